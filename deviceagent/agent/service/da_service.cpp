#include "agent/service/da_service.h"

#include <stdexcept>

#include "agent/rpc/rpc_server.h"
#include "agent/service/win_main.h"
#include "common/agent_folders.h"
#include "common/agent_keys.h"
#include "common/da_results.h"
#include "common/startup.h"
#include "common/stelvane_log.h"

namespace {

constexpr const wchar_t* kServiceName = L"HVDA";
constexpr DWORD kPollMs = 500;
constexpr int kPowerSuspend = 0;

typedef HRESULT(WINAPI* WerExcludeFunction)(PCWSTR path, BOOL allUsers);

// Error Reporting's exclusion of the executable; nothing here stops the start.
void excludeFromErrorReporting() {
  const char* scope = "CDAService::OnServiceRunning";
  WCHAR path[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
    log(scope, LOG_DEBUG, L"GetModuleFileName() failed, WerAddExcludedApplication() will not be called");
    return;
  }
  HMODULE library = LoadLibraryW(L"Wer.dll");
  auto exclude = library != nullptr
                     ? reinterpret_cast<WerExcludeFunction>(GetProcAddress(library, "WerAddExcludedApplication"))
                     : nullptr;
  if (exclude == nullptr) {
    log(scope, LOG_DEBUG, L"WerAddExcludedApplication function was not found in the system");
  } else {
    exclude(path, TRUE);
  }
  if (library != nullptr) FreeLibrary(library);
}

// True when the main thread ended or was never made.
bool mainThreadGone(HANDLE thread) { return thread == nullptr || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

}  // namespace

CDAService::CDAService() : CWindowsService(kServiceName) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD value = 1;
    DWORD size = sizeof(value);
    DWORD type = 0;
    if (RegQueryValueExW(key, L"Stoppable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        size == sizeof(DWORD)) {
      m_stoppable = value != 0;
    }
    RegCloseKey(key);
    log("CDAService::CDAService", LOG_DEBUG, L"Read key from registry - %s. Value: %s", L"Stoppable",
        m_stoppable ? L"stoppable" : L"not stoppable");
  }
}

CDA* CDAService::getDA() {
  CDA* agent = m_agent.load();
  if (agent == nullptr) throw std::runtime_error("DA is not ready");
  return agent;
}

void CDAService::reportStoppable() { SetStatus(currentState(), 0, 1, true); }

void CDAService::stopAgent() {
  CDA* agent = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_agentLock);
    m_stopRequested = true;
    if (m_agentStarted) agent = m_agent.load();
    m_agentStarted = false;
  }
  if (agent == nullptr) return;
  // A pause may have suspended the main thread, more than once.
  if (HANDLE thread = m_agentThread.load(); thread != nullptr) {
    while (ResumeThread(thread) > 1) {
    }
  }
  agent->stop();
}

bool CDAService::OnServiceStopping() {
  log("CDAService::OnServiceStopping", LOG_DEBUG, L"Stop DA thread");
  stopAgent();
  log("CDAService::OnServiceStopping", LOG_DEBUG, L"After call: Stop DA thread");
  return true;
}

bool CDAService::OnServicePausing() {
  log("CDAService::OnServicePausing", LOG_INFO, L"Pausing Halvorn Device Agent Service");
  HANDLE thread = m_agentThread.load();
  return thread != nullptr && SuspendThread(thread) != static_cast<DWORD>(-1);
}

bool CDAService::OnServiceResuming() {
  log("CDAService::OnServiceResuming", LOG_INFO, L"Resuming Halvorn Device Agent Service");
  HANDLE thread = m_agentThread.load();
  return thread != nullptr && ResumeThread(thread) != static_cast<DWORD>(-1);
}

bool CDAService::OnServiceInitialize() {
  // The umask 077 and the check of the machine root, log and data folders: the
  // service does not start on folders that others could change.
  return checkAgentFolders();
}

bool CDAService::OnPowerResume() {
  if (CDA* agent = m_agent.load(); agent != nullptr) agent->setResumed(kPowerSuspend);
  return true;
}

bool CDAService::OnPowerSuspend() {
  if (CDA* agent = m_agent.load(); agent != nullptr) agent->setSuspended(kPowerSuspend);
  return true;
}

bool CDAService::OnSessionChange(DWORD eventType) {
  if (eventType == WTS_SESSION_LOGON) {
    log("CDA::UserLoggedOn", LOG_INFO, L"User logon detected - going to reset Proxy cache records");
    startup::mainProxyResolver().ClearProxyRecords();
    startup::newCaCertProxyResolver().ClearProxyRecords();
  }
  return true;
}

void CDAService::closeDialogThread(HANDLE& thread, HANDLE closeEvent) {
  if (thread == nullptr) return;
  if (closeEvent != nullptr) SetEvent(closeEvent);
  if (WaitForSingleObject(thread, 500) == WAIT_TIMEOUT) TerminateThread(thread, 0);
  CloseHandle(thread);
  thread = nullptr;
}

bool CDAService::OnServiceRunning() {
  const char* scope = "CDAService::OnServiceRunning";
  log(scope, LOG_DEBUG, L"DAService: Enter OnServiceRunning");

  if (g_initConfigFilePath[0] == '\0') {
    log(scope, LOG_DEBUG, L"DAService: No initial configuration file (config.dat) exists");
  } else {
    log(scope, LOG_INFO, L"DAService: Initial configuration file (config.dat) found, handle...");
    int result = 0;
    {
      VdiManager::CVdiManager vdiManager;
      result = CDA::saveConfigDatConfiguration(g_initConfigFilePath, &vdiManager, nullptr);
    }
    if (result == da_result::kSuccess) {
      log(scope, LOG_DEBUG,
          L"DAService: Initial configuration file (config.dat) handeled succesfully. Configuration stored");
    } else if (result == da_result::kInitConfigInvalid) {
      log(scope, LOG_ERROR,
          L"DAService: Initial configuration file (config.dat) is invalid. Configuration not stored (to config.bak)");
    } else {
      log(scope, LOG_ERROR, L"DAService: Initial configuration file fatal error occured. Exitting");
      return false;
    }
  }

  log(scope, LOG_DEBUG, L"DAService: Starting RPC thread");
  if (HANDLE rpc = CreateThread(nullptr, 0, RPCServerThreadProc, nullptr, 0, nullptr); rpc != nullptr) {
    CloseHandle(rpc);
  }
  log(scope, LOG_DEBUG, L"");
  log(scope, LOG_DEBUG, L"");

  log(scope, LOG_DEBUG, L"DAService: Creating CDA instance");
  CDA* agent = new CDA();  // kept for the life of the process
  m_agent = agent;

  log(scope, LOG_DEBUG, L"DAService: Initializing CDA instance (CDAConfig)");
  bool noConfig = false;
  const int initResult = agent->init();
  if (initResult == da_result::kNoStoredConfig) {
    log(scope, LOG_DEBUG, L"DAService: No stored configuration was found. Entering noConfig mode");
    noConfig = true;
  } else if (initResult != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"DAService: Failed to initialize CDA internal data: CDAConfig");
    return false;
  }

  excludeFromErrorReporting();

  {
    std::lock_guard<std::mutex> guard(m_agentLock);
    if (m_stopRequested) {
      // The stop handler has reported STOPPED already; the agent never runs.
      log(scope, LOG_INFO, L"DAService: Service stop requested during start-up, DA not started");
      return true;
    }
    log(scope, LOG_DEBUG, L"DAService: Calling DA start method");
    if (agent->start(noConfig) != da_result::kSuccess) {
      log(scope, LOG_ERROR, L"DAService: Failed to start DA");
      return false;
    }
    m_agentStarted = true;
    m_agentThread = agent->getMainThreadHandle();
  }
  log(scope, LOG_DEBUG, L"DAService: DA main thread is running. Entering wait till it finishes...");

  bool ended = false;
  while (agent->running()) {
    if (mainThreadGone(m_agentThread.load())) {
      // Unless a stop made it end just now.
      std::lock_guard<std::mutex> guard(m_agentLock);
      ended = !m_stopRequested;
      break;
    }
    Sleep(kPollMs);
  }
  if (ended) {
    // No agent is left to serve: the service must not stay RUNNING.
    log(scope, LOG_ERROR, L"DAService: DA main thread is not running, stopping the service");
    stopAgent();
  }

  closeDialogThread(agent->installDialogThread(), agent->installDialogCloseEvent());
  closeDialogThread(agent->rebootDialogThread(), agent->rebootDialogCloseEvent());
  agent->setRebootDialogShown(false);

  log(scope, LOG_DEBUG, L"DAService: Acoording to CDA::running(), DA is not running");
  log(scope, LOG_DEBUG, L"DAService: Exit OnServiceRunning");
  return !ended;
}
