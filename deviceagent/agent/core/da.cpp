#include "agent/core/da.h"

#include <ctime>
#include <string>

#include "agent/core/da_protocol_services.h"
#include "agent/core/da_proxy.h"
#include "comm/protocol/da_protocol.h"
#include "agent/events/event_subscriptions.h"
#include "agent/service/da_service.h"
#include "agent/service/windows_service.h"
#include "common/agent_keys.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "modules/tellimo.h"
#include "modules/tray_proxy.h"
#include "telemetry/telemetry.h"

namespace {

constexpr DWORD kStopWaitMs = 20000;

HANDLE newEvent(const wchar_t* name = nullptr) { return CreateEventW(nullptr, FALSE, FALSE, name); }

void closeIfSet(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

bool readLocalMachineDword(const wchar_t* path, const wchar_t* name, DWORD& value) {
  const HKEY root = HKEY_LOCAL_MACHINE;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD read = 0;
  DWORD size = sizeof(read);
  const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(read)) return false;
  value = read;
  return true;
}

namespace {

// The common application-data folder followed by "\Halvorn\Guardline".
bool dataFolder(std::wstring& folder) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path))) return false;
  folder = path;
  return true;
}

bool createFolder(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) != FALSE || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

bool createDaFolders() {
  const char* scope = "createDaFolders";
  std::wstring folder;
  if (!dataFolder(folder)) {
    log(scope, LOG_ERROR, L"SHGetFolderPath, CSIDL_COMMON_APPDATA failed");
    return false;
  }
  folder += L"\\Halvorn";
  if (!createFolder(folder)) {
    log(scope, LOG_ERROR, L"CreateDirectory, Halvorn failed");
    return false;
  }
  folder += L"\\Guardline";
  if (!createFolder(folder)) {
    log(scope, LOG_ERROR, L"CreateDirectory, Guardline failed");
    return false;
  }
  const struct {
    const wchar_t* name;
    const wchar_t* text;
  } folders[] = {{L"PatchStorage", L"InitDA: Going to create PatchStorage Folder: %s"},
                 {L"PatchStorageTemp", L"InitDA: Going to create PatchStorageTemp Folder: %s"},
                 {L"MSIStorageTemp", L"InitDA: Going to create msiStorageTemp Folder: %s"}};
  for (const auto& f : folders) {
    const std::wstring path = folder + L"\\" + f.name;
    log(scope, LOG_DEBUG, f.text, path.c_str());
    if (!createFolder(path)) {
      log(scope, LOG_ERROR, L"CreateDirectory failed: %s", f.name);
      return false;
    }
  }
  return true;
}

std::wstring getMSILogFolderPath() {
  std::wstring folder;
  if (!dataFolder(folder)) {
    log("getMSILogFolderPath", LOG_ERROR, L"SHGetFolderPath, CSIDL_COMMON_APPDATA failed, using windows temp log");
    return L"c:\\windows\\temp";
  }
  return folder + L"\\Halvorn\\Guardline";
}

DWORD WINAPI CDA::MainThread::threadMethod(DWORD) {
  m_agent.threadMethod();
  return 0;
}

CDA::CDA() : m_mainThread(*this), m_config(this) {
  InitializeCriticalSection(&m_lock);
  m_config.setDeplPkgLocations(&m_deplPkgLocations);
  InitializeCriticalSection(&m_protocolLock);
  m_shutdownSubscription = {new ShutdownEventSubscriptions(), [](ShutdownEventSubscriptions* s) { delete s; }};
  m_standbySubscription = {new ConnectedStandByEventSubscriptions(),
                           [](ConnectedStandByEventSubscriptions* s) { delete s; }};
  m_shutdownEvent = newEvent();
  m_exitNoConfigEvent = newEvent();
  m_updateNowEvent = newEvent();
  m_sentOperationsUpdateEvent = newEvent();
  m_newCaCertEvent = newEvent();
  m_explicitProximityEvent = newEvent();
  m_hRefreshPoliciesOfNtlocalUser = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  m_newPackageEvent = newEvent();
  m_schemaExistsEvent = newEvent();
  m_installDialogCloseEvent = newEvent(L"InstallDialogCloseEvent");
  m_rebootDialogCloseEvent = newEvent(L"RebootDialogCloseEvent");

  m_proxy = std::make_unique<CDAProxy>(this);
  m_trayProxy = std::make_unique<CTrayProxy>(m_proxy.get());
  m_tellimo = std::make_unique<CTellimo>(m_trayProxy.get());
  m_telemetry = std::make_unique<Telemetry>();
  m_featureTelemetry = std::make_unique<FeatureTelemetryDAOImpl>();
  m_healthWatcher = std::make_unique<hvda::HealthTelemetryWatcher>();
  createFeatureObjects();
  createProtocol();
  // The agent holds policies of its own beside the modules'.
  setAgentPolicyHandler(this);

  m_hits.syncCheck = m_hits.localPoll = m_hits.remoteCall = true;
  m_lastHandledTime[0] = m_lastHandledTime[1] = static_cast<INT64>(std::time(nullptr));
  m_constructedTick = GetTickCount64();
  for (const wchar_t* scope : {L"Individual", L"Group", L"Global"}) m_featureScopes[scope] = L"";
}

CDA::~CDA() {
  attachSslErrorObserver(false);
  if (m_standbySubscription) m_standbySubscription->setDA(nullptr);
  // The main thread works on every member below: it must have ended.
  if (HANDLE thread = m_mainThread.getThreadHandle(); thread != nullptr) {
    if (m_mainThreadActive.load()) {
      m_stopFlag = true;
      SetEvent(m_shutdownEvent);
      WaitForSingleObject(thread, kStopWaitMs);
    }
    CloseHandle(thread);
  }
  releaseFeatureObjects();
  stopCheckSchemaOnServerThread();
  for (HANDLE* h : {&m_shutdownEvent, &m_exitNoConfigEvent, &m_updateNowEvent, &m_sentOperationsUpdateEvent,
                    &m_newCaCertEvent, &m_explicitProximityEvent, &m_hRefreshPoliciesOfNtlocalUser,
                    &m_newPackageEvent, &m_schemaExistsEvent, &m_installDialogCloseEvent, &m_rebootDialogCloseEvent,
                    &m_installDialogThread, &m_rebootDialogThread}) {
    closeIfSet(*h);
  }
  m_tellimo.reset();
  m_trayProxy.reset();
  m_proxy.reset();
  DeleteCriticalSection(&m_protocolLock);
  DeleteCriticalSection(&m_lock);
}

int CDA::init() {
  const char* scope = "CDA::init";
  log(scope, LOG_DEBUG, L"InitDA: Enter DA initialization");
  log(scope, LOG_DEBUG, L"InitDA: Going to create DA folders");
  if (!createDaFolders()) log(scope, LOG_ERROR, L"Failed to create DA folders");

  m_startupGracePeriod = readSystemStartUpGracePeriodFromReg();
  m_clientUiDownGracePeriod = readSystemClientUIDownReportGracePeriodFromReg();
  log(scope, LOG_DEBUG, L"InitDA: StartupGracePeriod: %lu, ClientUiDownGracePeriod: %lu", m_startupGracePeriod / 60,
      m_clientUiDownGracePeriod / 60);

  log(scope, LOG_DEBUG, L"InitDA: TrayProxy calling init");
  if (!m_trayProxy->init()) {
    log(scope, LOG_ERROR, L"Failed to initialize tray communication");
    return da_result::kGeneralFailure;
  }

  log(scope, LOG_DEBUG, L"InitDA: Looking for stored configuration to initialize internal data (CDAConfig)");
  const int read = m_config.read();
  if (read == da_result::kNoStoredConfig) {
    log(scope, LOG_INFO, L"InitDA: Stored configuration was not found");
    return da_result::kNoStoredConfig;
  }
  if (read != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"InitDA: Failed to read stored configuration");
    return da_result::kGeneralFailure;
  }
  log(scope, LOG_DEBUG, L"InitDA: Found stored configuration. CDAConfig initialized");

  bool locked = false;
  for (int attempt = 0; attempt < 5 && !locked; ++attempt) {
    locked = m_config.createAndLockServerVerifCertFile(false) == da_result::kSuccess;
    if (!locked) {
      log(scope, LOG_ERROR, L"InitDA: Failed to create and lock server verification cert file try %d", attempt);
      Sleep(1000);
    }
  }
  if (!locked) return da_result::kGeneralFailure;

  // The TLS verification reports its CA errors through SetCalculateProximityEvent.
  log(scope, LOG_DEBUG, L"InitDA: Attaching as SslErrorObserver");
  attachSslErrorObserver(true);
  if (!setActiveCacertIdReg()) log(scope, LOG_ERROR, L"Fail to set caCert id in register");
  log(scope, LOG_DEBUG, L"InitDA: Exit DA initialization procedure");
  return da_result::kSuccess;
}

int CDA::start(bool noConfig) {
  const char* scope = "CDA::start";
  m_noConfig = noConfig;
  DWORD offline = 0;
  const bool offlineRead = readLocalMachineDword(kAgentRegistryKey, L"OfflineMode", offline);
  if (noConfig && offlineRead) {
    log(scope, LOG_DEBUG, L"StartDA: Saving offline mode state in configuration, setting value to: %s",
        offline != 0 ? L"true" : L"false");
    m_config.setOfflineMode(offline != 0);
    if (offline != 0) {
      if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
      m_noConfig = false;
    }
  }
  if (m_config.isOfflineMode() && (!offlineRead || offline == 0)) {
    log(scope, LOG_WARNING,
        L"StartDA: Config says that we are in offline mode but registry says we should go online. Trying to go "
        L"online.");
    updateToOnlineClientMode();
  }
  log(scope, LOG_DEBUG, L"StartDA: Called in:  %s", m_config.isOfflineMode() ? L"OFFLINE mode" : L"ONLINE mode");
  log(scope, LOG_DEBUG, L"StartDA: Called in:  %s",
      m_noConfig ? L"CONFIGURATION NOT AVAILABLE mode" : L"CONFIGURATION AVAILABLE mode");

  log(scope, LOG_DEBUG, L"StartDA: Setting client UI data");
  m_proxy->setNoConfig(m_noConfig);
  std::vector<CPSWString> hosts;
  m_config.getServerList().getServerHostNames(hosts);
  std::vector<std::wstring> names;
  for (const CPSWString& host : hosts) names.emplace_back(host.getStr() != nullptr ? host.getStr() : L"");
  m_proxy->setServerList(names);
  m_proxy->setShowTrayIcon(m_config.getShowTray());
  m_proxy->setAllowShutdown(m_config.getEnableNpShutdown());
  m_proxy->setInstalledTorvelsMask(m_config.getInstalledTorvelsMask());

  log(scope, LOG_DEBUG, L"StartDA: Starting DA MAIN thread");
  // Set before the thread runs, so that a stop right after start waits for it.
  m_mainThreadActive = true;
  if (m_mainThread.start(0) != 0) m_mainThreadActive = false;
  log(scope, LOG_DEBUG, L"StartDA: Exit start");
  return da_result::kSuccess;
}

void CDA::stop() {
  const char* scope = "CDA::stop";
  log(scope, LOG_DEBUG, L"Enter stop");
  log(scope, LOG_DEBUG, L"Set shutdown event");
  m_stopFlag = true;
  m_trayProxy->stop();
  SetEvent(m_shutdownEvent);
  log(scope, LOG_DEBUG, L"Wait for DA main thread inactive ack (%d msec)", static_cast<int>(kStopWaitMs));
  // The thread's end is waited for, not polled; a thread that never ran is not active.
  HANDLE thread = m_mainThread.getThreadHandle();
  if (thread != nullptr && m_mainThreadActive.load()) WaitForSingleObject(thread, kStopWaitMs);
  log(scope, LOG_DEBUG, L"Done: Wait for DA main thread inactive ack");
  if (m_mainThreadActive.load()) log(scope, LOG_ERROR, L"DA thread still active!!!");
  Sleep(2000);
  log(scope, LOG_DEBUG, L"Exit stop");
}

bool CDA::running() const { return !m_stopFlag.load(); }

HANDLE CDA::getMainThreadHandle() const { return m_mainThread.getThreadHandle(); }

namespace {

DWORD WINAPI HandleExitThread(LPVOID) {
  const char* scope = "HandleExitThread";
  log(scope, LOG_DEBUG, L"Enter HandleExitThread");
  StopKld();
  if (auto* service = dynamic_cast<CDAService*>(g_serviceInstance.load()); service != nullptr) {
    service->reportStoppable();
  }
  CWindowsService::Stop(L"HVDA");
  log(scope, LOG_DEBUG, L"Leave HandleExitThread");
  return 0;
}

}  // namespace

void CDA::exitAfterUpdate() {
  log("CDA::exitAfterUpdate", LOG_DEBUG, L"Enter exitAfterUpdate");
  setUrgentRestartFlag(1);
  if (HANDLE thread = CreateThread(nullptr, 0, HandleExitThread, nullptr, 0, nullptr); thread != nullptr) {
    CloseHandle(thread);
  }
  log("CDA::exitAfterUpdate", LOG_DEBUG, L"Leave exitAfterUpdate");
}

void CDA::setUrgentRestartFlag(DWORD value) {
  const char* scope = "CDA::setUrgentRestartFlag";
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceRegistryKey, 0, KEY_SET_VALUE, &key);
  if (result == ERROR_SUCCESS) {
    result = RegSetValueExW(key, L"UrgentRestart", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }
  if (result != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Set reg key %s error: %d", L"UrgentRestart", static_cast<int>(result));
  } else {
    log(scope, LOG_DEBUG, L"Set reg key %s to %d", L"UrgentRestart", static_cast<int>(value));
  }
}

bool StopKld() {
  const char* scope = "StopKld";
  log(scope, LOG_DEBUG, L"Enter");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    log(scope, LOG_ERROR, L"fail to get handle to SCManager, error  %lu", GetLastError());
    return false;
  }
  SC_HANDLE service = OpenServiceW(manager, L"Halvorn Keldra", SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    log(scope, LOG_ERROR, L"fail to get handle to service, error  %lu", GetLastError());
    CloseServiceHandle(manager);
    return false;
  }
  bool result = true;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                           &needed) != FALSE &&
      status.dwCurrentState == SERVICE_RUNNING) {
    SERVICE_STATUS stopped{};
    if (ControlService(service, SERVICE_CONTROL_STOP, &stopped) == FALSE) {
      log(scope, LOG_ERROR, L"Service Keldra failed to stop");
      result = false;
    } else {
      log(scope, LOG_DEBUG, L"Service Keldra is stopped");
    }
  } else {
    log(scope, LOG_ERROR, L"QueryServiceStatusEx failed or IKLD is not running");
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

DWORD CDA::readGracePeriod(const wchar_t* name) {
  DWORD minutes = 5;
  if (readLocalMachineDword(kAgentRegistryKey, name, minutes) && minutes > 30) {
    minutes = 5;
    log("CDA::readGracePeriod", LOG_DEBUG, L"GracePeriod: %s out of permitted bounds. Set to default: %lu minutes",
        name, minutes);
  }
  return minutes * 60;
}

DWORD CDA::readSystemStartUpGracePeriodFromReg() { return readGracePeriod(L"SystemStartupGracePeriod"); }

DWORD CDA::readSystemClientUIDownReportGracePeriodFromReg() {
  return readGracePeriod(L"SystemClientUiDownGracePeriod");
}

DWORD CDA::readMachineSidRecalculationIntervalFromReg() {
  const char* scope = "CDA::readMachineSidRecalculationIntervalFromReg";
  DWORD minutes = 5;
  if (readLocalMachineDword(kAgentRegistryKey, L"MachineSIDReCalculationInterval", minutes)) {
    log(scope, LOG_DEBUG, L"Machine Sid Recalculation Interval read from registry: %lu minutes", minutes);
  }
  if (minutes < 5) {
    minutes = 5;
    log(scope, LOG_DEBUG, L"Machine Sid Recalculation Interval is out of permitted bounds. Set to default: %lu minutes",
        minutes);
  }
  return minutes;
}

bool CDA::readDARegister(const wchar_t* name, DWORD& value) {
  const char* scope = "CDA::readDARegister";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Could not open registry key: %s", kAgentRegistryKey);
    return false;
  }
  DWORD type = 0;
  DWORD read = 0;
  DWORD size = sizeof(read);
  const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(read)) {
    log(scope, LOG_DEBUG, L"Could not open registry key: %s", name);
    return false;
  }
  value = read;
  return true;
}

bool CDA::setActiveCacertIdReg() {
  const char* scope = "CDA::setActiveCacertIdReg";
  log(scope, LOG_DEBUG, L"NewCaCert: Go to set active caCert id in register");
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"NewCaCert: Failed to create DA regkey");
    return false;
  }
  const std::wstring& id = m_config.getActiveCaCertId();
  bool ok = true;
  const LONG result = RegSetValueExW(key, L"ActiveCaCertId", 0, REG_SZ, reinterpret_cast<const BYTE*>(id.c_str()),
                                     static_cast<DWORD>((id.size() + 1) * sizeof(WCHAR)));
  if (result != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"NewCaCert: Failed save to activeCaCertId variable. lRet: %ld", static_cast<long>(result));
    ok = false;
  }
  if (RegFlushKey(key) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"NewCaCert: Failed to close DA regkey");
    ok = false;
  }
  RegCloseKey(key);
  return ok;
}

int CDA::connectToInitServer() {
  const char* scope = "CDA::connectToInitServer";
  log(scope, LOG_DEBUG, L"Read initial server list from registry");
  std::wstring list;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ | KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    wchar_t buffer[261] = {};
    DWORD type = 0;
    DWORD size = sizeof(buffer) - sizeof(WCHAR);
    if (RegQueryValueExW(key, L"InitServerList", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      list.assign(buffer, wcsnlen(buffer, size / sizeof(WCHAR)));
    } else {
      RegCloseKey(key);
      key = nullptr;
    }
  }
  if (key == nullptr) {
    // A user's own hive is writable by that user: its server list would let
    // any local user choose the server that configures this machine.
    log(scope, LOG_DEBUG, L"No initial server list found in registry");
    return da_result::kNoStoredConfig;
  }
  int result = da_result::kNoStoredConfig;
  if (list.empty()) {
    log(scope, LOG_ERROR, L"Initial server list empty");
  } else {
    log(scope, LOG_DEBUG, L"Initial server list: %s", list.c_str());
    result = da_result::kGeneralFailure;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(L';', pos);
      if (end == std::wstring::npos) end = list.size();
      const std::wstring server = list.substr(pos, end - pos);
      pos = end + 1;
      if (server.empty()) continue;
      log(scope, LOG_DEBUG, L"Connecting to server from initial server list (IP: %s)", server.c_str());
      std::string certificate;
      if ((result = downloadServerCertificate(server, certificate)) != 0) {
        log(scope, LOG_ERROR, L"Fail to download server certificate from server %s", server.c_str());
      } else if ((result = setServerCertificate(certificate)) != 0) {
        log(scope, LOG_ERROR, L"Fail to set server certificate, received from server %s", server.c_str());
      } else if ((result = connectToNewServer(server)) != 0) {
        log(scope, LOG_ERROR, L"Fail to connect to new server (IP: %s)", server.c_str());
      } else {
        log(scope, LOG_DEBUG, L"Connection to server from initial server list completed (IP: %s)", server.c_str());
        if (RegDeleteValueW(key, L"InitServerList") != ERROR_SUCCESS) {
          log(scope, LOG_ERROR, L"Remove Initial Server List from registry fail");
        }
        break;
      }
    }
  }
  if (RegCloseKey(key) != ERROR_SUCCESS) log(scope, LOG_ERROR, L"Close Guardline key fail");
  return result;
}
