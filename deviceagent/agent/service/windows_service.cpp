#include "agent/service/windows_service.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "common/stelvane_log.h"

std::atomic<CWindowsService*> g_serviceInstance{nullptr};

namespace {

constexpr DWORD kAlwaysAccepted = SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;
constexpr DWORD kStopAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
constexpr DWORD kWaitHintMs = 12000;
constexpr DWORD kVerbWaitMs = 12000;

typedef ULONG(CALLBACK* PowerCallback)(PVOID context, ULONG type, PVOID setting);
struct PowerSubscribeParameters {
  PowerCallback callback;
  PVOID context;
};
typedef DWORD(WINAPI* PowerRegisterFunction)(DWORD flags, HANDLE recipient, HANDLE* registration);
typedef DWORD(WINAPI* PowerUnregisterFunction)(HANDLE registration);

// Closes a service-manager handle on every path.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : m_handle(handle) {}
  ~ScHandle() {
    if (m_handle != nullptr) CloseServiceHandle(m_handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  SC_HANDLE m_handle;
};

// Sends a control and waits for the state it leads to; the request's result.
bool controlAndWait(const wchar_t* name, DWORD serviceAccess, DWORD control, DWORD wanted) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScHandle service(OpenServiceW(manager.get(), name, serviceAccess));
  if (!service) return false;
  SERVICE_STATUS status{};
  if (!ControlService(service.get(), control, &status)) return false;
  CWindowsService::waitForServiceState(service.get(), wanted, status, kVerbWaitMs);
  return true;
}

void copyField(WCHAR (&field)[512], const wchar_t* text, bool list = false) {
  std::fill(std::begin(field), std::end(field), L'\0');
  if (text == nullptr) return;
  size_t length = 0;
  if (list) {
    for (const wchar_t* p = text; *p != L'\0'; p += std::wcslen(p) + 1) length = (p - text) + std::wcslen(p) + 1;
  } else {
    length = std::wcslen(text);
  }
  // Room for the terminator, and for a list's second one.
  length = std::min<size_t>(length, list ? 510 : 511);
  std::wmemcpy(field, text, length);
}

const wchar_t* textOrNoChange(const WCHAR* field) { return field[0] != L'\0' ? field : nullptr; }

}  // namespace

CWindowsService::CWindowsService(const wchar_t* serviceName)
    : m_statusHandle(nullptr),
      m_serviceName(serviceName),
      m_currentState(SERVICE_STOPPED),
      m_previousState(SERVICE_STOPPED),
      m_powerLibrary(nullptr),
      m_powerRegistration(nullptr) {}

CWindowsService::~CWindowsService() {
  if (m_powerLibrary != nullptr) {
    auto unregister = reinterpret_cast<PowerUnregisterFunction>(
        GetProcAddress(m_powerLibrary, "PowerUnregisterSuspendResumeNotification"));
    if (unregister != nullptr && m_powerRegistration != nullptr) {
      DWORD result = unregister(m_powerRegistration);
      if (result != 0) {
        log("CWindowsService::~CWindowsService", LOG_ERROR,
            L"Failed on PowerUnregisterSuspendResumeNotification. returned:%d err:%d", result, GetLastError());
      } else {
        log("CWindowsService::~CWindowsService", LOG_DEBUG, L"PowerUnregisterSuspendResumeNotification succeeded");
      }
    }
    FreeLibrary(m_powerLibrary);
  }
  CWindowsService* self = this;
  g_serviceInstance.compare_exchange_strong(self, nullptr);
}

bool CWindowsService::SetStatus(DWORD state, DWORD win32ExitCode, DWORD progressCount, bool forceAcceptStop) {
  std::lock_guard<std::mutex> guard(m_statusLock);
  m_previousState = m_currentState.load();
  m_currentState = state;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = kAlwaysAccepted | (IsStoppable() || forceAcceptStop ? kStopAccepted : 0);
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = progressCount;
  status.dwWaitHint = kWaitHintMs;
  m_lastAccepted = status.dwControlsAccepted;
  return SetServiceStatus(m_statusHandle, &status) != FALSE;
}

BOOL CWindowsService::StartServiceMainThread() {
  const char* scope = "CWindowsService::StartServiceMainThread";
  log(scope, LOG_DEBUG, L"StartServiceMainThread: Enter");
  log(scope, LOG_DEBUG, L"StartServiceMainThread: Connecting ServiceMainThread to Service Control Manager (SCM)");
  std::vector<wchar_t> name(m_serviceName, m_serviceName + std::wcslen(m_serviceName) + 1);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &CWindowsService::ServiceMainThread}, {nullptr, nullptr}};
  BOOL result = StartServiceCtrlDispatcherW(table);
  if (!result) {
    log(scope, LOG_ERROR,
        L"StartServiceMainThread: Failed to connect ServiceMainThread to Service Control Manager (SCM), error: %lu",
        GetLastError());
  }
  log(scope, LOG_DEBUG, L"StartServiceMainThread: Exit");
  return result;
}

void WINAPI CWindowsService::ServiceMainThread(DWORD, LPWSTR*) {
  const char* scope = "CWindowsService::ServiceMainThread";
  CWindowsService* service = g_serviceInstance.load();
  if (service == nullptr) return;
  log(scope, LOG_DEBUG, L"ServiceMainThread: Started service main thread");
  log(scope, LOG_DEBUG, L"ServiceMainThread: Setting service console control handler");
  if (!SetConsoleCtrlHandler(&CWindowsService::ServiceConsoleControlHandler, TRUE)) {
    log(scope, LOG_ERROR, L"ServiceMainThread: Setting service console control handler failed, error: %lu",
        GetLastError());
  }
  log(scope, LOG_DEBUG, L"ServiceMainThread: Registering service control handler");
  service->m_statusHandle =
      RegisterServiceCtrlHandlerExW(service->m_serviceName, &CWindowsService::ServiceControlManagerHandlerEx, service);
  if (service->m_statusHandle == nullptr) {
    log(scope, LOG_ERROR, L"ServiceMainThread: Failed to register service control handler, error: %lu. exiting",
        GetLastError());
    return;
  }
  service->TryToRegisterModernStandbyEvents();

  log(scope, LOG_DEBUG, L"ServiceMainThread: Calling OnServiceInitialize");
  if (!service->SetStatus(SERVICE_START_PENDING, 0, 1, false) || !service->OnServiceInitialize()) {
    service->SetStatus(SERVICE_STOPPED, 0, 0, false);
    return;
  }
  log(scope, LOG_DEBUG, L"ServiceMainThread: Calling OnServiceStart");
  if (!service->SetStatus(SERVICE_START_PENDING, 0, 2, false) || !service->OnServiceStart()) {
    service->SetStatus(SERVICE_STOPPED, 0, 0, false);
    return;
  }
  log(scope, LOG_DEBUG, L"ServiceMainThread: Calling OnServiceRunning");
  const bool reported = service->SetStatus(SERVICE_RUNNING, 0, 0, false);
  if (!reported || !service->OnServiceRunning()) service->SetStatus(SERVICE_STOPPED, 0, 0, false);
  log(scope, LOG_DEBUG, L"ServiceMainThread: Exit service main thread");
}

void CWindowsService::runSequence(DWORD pending, bool (CWindowsService::*first)(), DWORD done, DWORD doneProgress,
                                  bool (CWindowsService::*second)()) {
  if (SetStatus(pending, 0, 1, false) && (this->*first)() && SetStatus(done, 0, doneProgress, false) &&
      (this->*second)()) {
    return;
  }
  SetStatus(m_previousState.load(), 0, 0, false);
}

void CWindowsService::runStopSequence() {
  if (m_stopping.exchange(true)) {
    log("CWindowsService::ServiceControlManagerHandler", LOG_INFO,
        L"########## Service control event. Stop already in progress, ignored");
    return;
  }
  runSequence(SERVICE_STOP_PENDING, &CWindowsService::OnServiceStopping, SERVICE_STOPPED, 0,
              &CWindowsService::OnServiceStopped);
  // A stop that did not get through may be asked for again.
  if (m_currentState.load() != SERVICE_STOPPED) m_stopping = false;
}

void CWindowsService::ServiceControlManagerHandler(DWORD control) {
  const char* scope = "CWindowsService::ServiceControlManagerHandler";
  switch (control) {
    case SERVICE_CONTROL_STOP:
      log(scope, LOG_DEBUG, L"########## Service control event. Stop service");
      runStopSequence();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      log(scope, LOG_DEBUG, L"########## Service control event. Shutdown system");
      runStopSequence();
      break;
    case SERVICE_CONTROL_PAUSE:
      runSequence(SERVICE_PAUSE_PENDING, &CWindowsService::OnServicePausing, SERVICE_PAUSED, 1,
                  &CWindowsService::OnServicePaused);
      break;
    case SERVICE_CONTROL_CONTINUE:
      runSequence(SERVICE_CONTINUE_PENDING, &CWindowsService::OnServiceResuming, SERVICE_RUNNING, 0,
                  &CWindowsService::OnServiceResumed);
      break;
    case SERVICE_CONTROL_INTERROGATE:
      SetStatus(m_currentState.load(), 0, 0, false);
      break;
    default:
      break;
  }
}

DWORD WINAPI CWindowsService::ServiceControlManagerHandlerEx(DWORD control, DWORD eventType, LPVOID eventData,
                                                             LPVOID) {
  const char* scope = "CWindowsService::ServiceControlManagerHandlerEx";
  CWindowsService* service = g_serviceInstance.load();
  log(scope, LOG_DEBUG, L"Enter ServiceControlManagerEx: Received service control: 0x%X, eventType: 0x%X", control,
      eventType);
  if (service == nullptr) return ERROR_SUCCESS;
  if (control == SERVICE_CONTROL_POWEREVENT) {
    if (eventType == PBT_APMSUSPEND) {
      service->OnPowerSuspend();
      log(scope, LOG_DEBUG, L"########## Service control power event, suspend event");
    } else if (eventType == PBT_APMRESUMESUSPEND) {
      service->OnPowerResume();
      log(scope, LOG_DEBUG, L"########## Service control power event, resume suspended event");
    } else if (eventType == PBT_APMRESUMEAUTOMATIC) {
      service->OnPowerResume();
      log(scope, LOG_DEBUG, L"########## Service control power event, resumeautomatic event");
    }
  } else if (control == SERVICE_CONTROL_SESSIONCHANGE) {
    static const wchar_t* const kTexts[] = {
        L"A session was connected to the console session.",
        L"A session was disconnected from the console session.",
        L"A session was connected to the remote session.",
        L"A session was disconnected from the remote session.",
        L"A user has logged on to the session.",
        L"A user has logged off of the session.",
        L"A session has been locked.",
        L"A session has been unlocked.",
        L"A session has changed its remote controlled status",
    };
    const wchar_t* text = eventType >= 1 && eventType <= 9 ? kTexts[eventType - 1] : L"Unexpected";
    service->OnSessionChange(eventType);
    DWORD sessionId = static_cast<DWORD>(-1);
    if (eventData == nullptr) {
      log(scope, LOG_DEBUG, L"Oops, session notif pointer is NULL");
    } else {
      sessionId = static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId;
    }
    log(scope, LOG_DEBUG, L"########## Service control event. Session change, session id: %lu, event: %s", sessionId,
        text);
  }
  service->ServiceControlManagerHandler(control);
  log(scope, LOG_DEBUG, L"Exit ServiceControlManagerEx");
  return ERROR_SUCCESS;
}

BOOL WINAPI CWindowsService::ServiceConsoleControlHandler(DWORD controlType) {
  const char* scope = "CWindowsService::ServiceConsoleControlHandler";
  log(scope, LOG_DEBUG, L"Enter ServiceConsoleControlHandler");
  CWindowsService* service = g_serviceInstance.load();
  if (controlType == CTRL_LOGOFF_EVENT) {
    log(scope, LOG_DEBUG, L"########## Service console signal. Logoff (control type: 0x%X)", controlType);
  } else if (controlType == CTRL_SHUTDOWN_EVENT) {
    log(scope, LOG_DEBUG, L"########## Service console signal. Shutdown (control type: 0x%X)", controlType);
    log(scope, LOG_DEBUG, L"########## Service control event. Shutdown system");
    if (service != nullptr) service->runStopSequence();
  } else {
    log(scope, LOG_DEBUG, L"Exit ServiceConsoleControlHandler");
  }
  return FALSE;
}

void CWindowsService::TryToRegisterModernStandbyEvents() {
  const char* scope = "CWindowsService::TryToRegisterModernStandbyEvents";
  WCHAR systemDirectory[MAX_PATH] = {};
  if (GetSystemDirectoryW(systemDirectory, MAX_PATH) == 0) {
    log(scope, LOG_ERROR, L"fail to get system directory");
    return;
  }
  WCHAR path[MAX_PATH] = {};
  swprintf(path, MAX_PATH, L"%ls\\%ls", systemDirectory, L"Powrprof.dll");
  m_powerLibrary = LoadLibraryW(path);
  if (m_powerLibrary == nullptr) {
    log(scope, LOG_ERROR, L"can't find Powrprof.dll");
    return;
  }
  auto registerFunction = reinterpret_cast<PowerRegisterFunction>(
      GetProcAddress(m_powerLibrary, "PowerRegisterSuspendResumeNotification"));
  if (registerFunction == nullptr) {
    log(scope, LOG_DEBUG, L"PowerRegisterSuspendResumeNotification is not supported");
    FreeLibrary(m_powerLibrary);
    m_powerLibrary = nullptr;
    return;
  }
  PowerSubscribeParameters parameters{&CWindowsService::OnPowerSuspendResumeNotification, this};
  DWORD result = registerFunction(DEVICE_NOTIFY_CALLBACK, &parameters, &m_powerRegistration);
  if (result != 0) {
    log(scope, LOG_ERROR, L"Failed on PowerRegisterSuspendResumeNotification. returned:%d err:%d", result,
        GetLastError());
  } else {
    log(scope, LOG_DEBUG, L"PowerRegisterSuspendResumeNotification succeeded");
  }
}

ULONG CALLBACK CWindowsService::OnPowerSuspendResumeNotification(PVOID, ULONG, PVOID) {
  log("CWindowsService::OnPowerSuspendResumeNotification", LOG_DEBUG,
      L"OnPowerSuspendResumeNotification, should be handled by ServiceControlManagerHandlerEx");
  return 0;
}

// ---- the service operations by name ----------------------------------------------------

bool CWindowsService::Install(const wchar_t* name, const wchar_t* displayName, const wchar_t* description,
                              DWORD startType, const wchar_t* executablePath, DWORD serviceType,
                              const wchar_t* account, const wchar_t* password, const wchar_t* dependencies) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return false;
  WCHAR path[MAX_PATH] = {};
  if (executablePath != nullptr) {
    std::wcsncpy(path, executablePath, MAX_PATH - 1);
  } else if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
    return false;
  }
  std::wstring accountText;
  if (account != nullptr) accountText = std::wstring(L".\\") + account;
  ScHandle service(CreateServiceW(manager.get(), name, displayName, SERVICE_ALL_ACCESS, serviceType, startType,
                                  SERVICE_ERROR_NORMAL, path, nullptr, nullptr, dependencies,
                                  account != nullptr ? accountText.c_str() : nullptr, password));
  if (!service) return false;
  std::wstring descriptionText = description != nullptr ? description : L"";
  SERVICE_DESCRIPTIONW info{descriptionText.data()};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info);
  return true;
}

bool CWindowsService::Remove(const wchar_t* name) {
  if (GetState(name) != SERVICE_STOPPED) {
    log("CWindowsService::Remove", LOG_DEBUG, L"Enter Stop");
    const bool stopped = controlAndWait(name, SERVICE_ALL_ACCESS, SERVICE_CONTROL_STOP, SERVICE_STOPPED);
    log("CWindowsService::Remove", LOG_DEBUG, L"Exit Stop");
    if (!stopped) return false;
  }
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScHandle service(OpenServiceW(manager.get(), name, DELETE));
  if (!service) return false;
  return DeleteService(service.get()) != FALSE;
}

bool CWindowsService::Start(const wchar_t* name) {
  log("CWindowsService::Start", LOG_DEBUG, L"Enter Start");
  bool started = false;
  {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Execute access alone does not include querying the status, without which
    // the wait below would end at its first query.
    ScHandle service(manager ? OpenServiceW(manager.get(), name, GENERIC_EXECUTE | SERVICE_QUERY_STATUS) : nullptr);
    if (service) {
      started = StartServiceW(service.get(), 0, nullptr) != FALSE;
      if (started) {
        SERVICE_STATUS status{};
        waitForServiceState(service.get(), SERVICE_RUNNING, status, kVerbWaitMs);
      }
    }
  }
  log("CWindowsService::Start", LOG_DEBUG, L"Exit Start");
  return started;
}

bool CWindowsService::Stop(const wchar_t* name) {
  log("CWindowsService::Stop", LOG_DEBUG, L"Enter Stop");
  const bool result = controlAndWait(name, SERVICE_ALL_ACCESS, SERVICE_CONTROL_STOP, SERVICE_STOPPED);
  log("CWindowsService::Stop", LOG_DEBUG, L"Exit Stop");
  return result;
}

bool CWindowsService::Pause(const wchar_t* name) {
  return controlAndWait(name, SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS, SERVICE_CONTROL_PAUSE, SERVICE_PAUSED);
}

bool CWindowsService::Continue(const wchar_t* name) {
  return controlAndWait(name, SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS, SERVICE_CONTROL_CONTINUE,
                        SERVICE_RUNNING);
}

DWORD CWindowsService::GetState(const wchar_t* name) {
  ServiceStatusRecord record{};
  return QueryStatus(name, record) ? record.dwCurrentState : 0;
}

bool CWindowsService::QueryStatus(const wchar_t* name, ServiceStatusRecord& record) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScHandle service(OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
  if (!service) return false;
  return QueryServiceStatus(service.get(), &record) != FALSE;
}

bool CWindowsService::QueryConfig(const wchar_t* name, ServiceConfigRecord& record) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScHandle service(OpenServiceW(manager.get(), name, SERVICE_QUERY_CONFIG));
  if (!service) return false;
  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return false;
  record.startType = config->dwStartType;
  record.serviceType = config->dwServiceType;
  record.errorControl = config->dwErrorControl;
  record.tag = config->dwTagId;
  copyField(record.displayName, config->lpDisplayName);
  copyField(record.binaryPath, config->lpBinaryPathName);
  copyField(record.dependencies, config->lpDependencies, true);
  copyField(record.loadOrderGroup, config->lpLoadOrderGroup);
  copyField(record.account, config->lpServiceStartName);
  copyField(record.password, nullptr);
  needed = 0;
  QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<BYTE> description(needed);
  if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, description.data(), needed, &needed)) {
    return false;
  }
  copyField(record.description, reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription);
  return true;
}

bool CWindowsService::ChangeConfig(const wchar_t* name, const ServiceConfigRecord& record) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  ScHandle service(OpenServiceW(manager.get(), name, SERVICE_CHANGE_CONFIG));
  if (!service) return false;
  SC_LOCK lock = LockServiceDatabase(manager.get());
  if (lock == nullptr) return false;
  const wchar_t* account = textOrNoChange(record.account);
  if (account != nullptr && std::wcscmp(account, L"LocalSystem") == 0) account = nullptr;
  const bool changed =
      ChangeServiceConfigW(service.get(), record.serviceType, record.startType, record.errorControl,
                           textOrNoChange(record.binaryPath), textOrNoChange(record.loadOrderGroup), nullptr,
                           textOrNoChange(record.dependencies), account, textOrNoChange(record.password),
                           textOrNoChange(record.displayName)) != FALSE;
  std::wstring descriptionText = record.description;
  SERVICE_DESCRIPTIONW info{descriptionText.data()};
  const bool described = ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info) != FALSE;
  UnlockServiceDatabase(lock);
  return changed && described;
}

bool CWindowsService::IsInstalled(const wchar_t* name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScHandle service(OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

bool CWindowsService::waitForServiceState(SC_HANDLE service, DWORD wanted, SERVICE_STATUS& status, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  bool first = true;
  DWORD lastState = 0;
  DWORD lastProgress = 0;
  for (;;) {
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == wanted) return true;
    if (timeoutMs != INFINITE && GetTickCount64() - start > timeoutMs) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (!first && status.dwCurrentState == lastState && status.dwCheckPoint < lastProgress) return false;
    first = false;
    Sleep(std::clamp<DWORD>(status.dwWaitHint / 10, 1000, 10000));
    lastState = status.dwCurrentState;
    lastProgress = status.dwCheckPoint;
  }
}
