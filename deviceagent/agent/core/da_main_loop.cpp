// The agent's main thread: start-up, one wait per iteration on the fixed
// handles and two per module, the handler of the hit, the post-steps, and the
// shutdown sequence.
#include <ctime>
#include <vector>

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "agent/events/event_subscriptions.h"
#include "common/agent_helpers.h"
#include "common/agent_keys.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/startup.h"
#include "common/stelvane_log.h"
#include "common/system_info.h"
#include "modules/dsm_host.h"
#include "modules/tray_proxy.h"
#include "pushops/agent_services.h"
#include "telemetry/telemetry.h"

namespace {

constexpr const char* kScope = "CDA::threadMethod";
constexpr DWORD kDefaultHeartbeatInterval = 60;
constexpr DWORD kNotSteadyMaxInterval = 60;
constexpr DWORD kPayloadRetryMaxInterval = 120;
constexpr DWORD kOfflineRemoteCallInterval = 30;
constexpr DWORD kSyncCheckInterval = 10;

void logTimeLine(const wchar_t* label, const SYSTEMTIME& t) {
  log("logTime", LOG_INFO, L"%s%d-%02d-%02d %02d:%02d:%02d", label, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
      t.wSecond);
}

}  // namespace

void CDA::logTime() {
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  logTimeLine(L"Startup: Time (UTC)  : ", utc);
  logTimeLine(L"Startup: Time (local): ", local);
}

void CDA::setHitEventFlags(DWORD waitResult, DWORD moduleCount) {
  const char* scope = "CDA::setHitEventFlags";
  struct Fixed {
    bool Hits::*flag;
    const wchar_t* text;
  };
  static const Fixed fixed[kFixedHandles] = {
      {&Hits::shutdown, L"EventOccured: shutdown event"},
      {&Hits::syncCheck, L"EventOccured: checkIfSyncNeeded event"},
      {&Hits::localPoll, L"EventOccured: local poll event"},
      {&Hits::remoteCall, L"EventOccured: remote call event"},
      {&Hits::updateNow, L"EventOccured: update now event"},
      {&Hits::ipRouteChange, L"EventOccured: IP route change event"},
      {&Hits::sentOperationsUpdate, L"EventOccured: Sent Operations Update event"},
      {&Hits::newCaCert, L"EventOccured: New CaCert event"},
      {&Hits::explicitProximity, L"EventOccured: Explicit Calculate Proximity event"},
      {&Hits::refreshNtlocal, L"EventOccured: Refresh Policies Of ntlocal user event"},
      {&Hits::newPackage, L"EventOccured: new package received"},
      {&Hits::schemaExists, L"EventOccured: schema exists on server"},
      {&Hits::providerConfigChange, L"EventOccured: ProviderConfigChange"},
  };
  if (waitResult < kFixedHandles) {
    m_hits.*(fixed[waitResult].flag) = true;
    log(scope, LOG_DEBUG, fixed[waitResult].text);
  } else if (waitResult == WAIT_TIMEOUT) {
    m_hits.unexpected = true;
  } else if (moduleCount > 0 && waitResult < kFixedHandles + moduleCount) {
    log(scope, LOG_INFO, L"EventOccured: DSM triggered poll event");
    m_hits.modulePoll = true;
    m_moduleIndex = static_cast<int>(waitResult - kFixedHandles);
  } else if (moduleCount > 0 && waitResult < kFixedHandles + 2 * moduleCount) {
    log(scope, LOG_INFO, L"EventOccured: DSM triggered sync event");
    m_hits.moduleSync = true;
  } else {
    log(scope, LOG_ERROR, L"Wait result: Unexpected");
    m_hits.unexpected = true;
  }
}

void CDA::threadMethod() {
  if (startUp()) {
    while (!m_stopFlag.load()) runIteration();
    shutDown();
  }
  closeLoopHandles();
  m_mainThreadActive = false;
  log(kScope, LOG_DEBUG, L"Exit threadMethod");
}

bool CDA::startUp() {
  log(kScope, LOG_DEBUG, L"Startup: Enter threadMethod");
  log(kScope, LOG_DEBUG, L"Resets after udate flag to 0");
  setUrgentRestartFlag(0);
  checkIfCrashDuringUpgrade();

  m_ipRouteChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_ipRouteChangeEvent == nullptr) log(kScope, LOG_ERROR, L"Startup: Fail to create IP route change event");
  m_patchSearchStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_providerConfigChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_providerConfigChangeEvent == nullptr) {
    log(kScope, LOG_ERROR, L"threadMethod - CreateEventW failed %d", static_cast<int>(GetLastError()));
  }
  registerNetworkNotifications();

  m_hits = Hits{};
  m_hits.syncCheck = m_hits.localPoll = m_hits.remoteCall = true;
  // The first remote call comes after 1 s, not after a whole interval.
  m_firstRemoteCall = true;
  m_mainThreadActive = true;

  logTime();
  m_clientStartTime = static_cast<INT64>(std::time(nullptr));
  {
    const std::time_t now = std::time(nullptr);
    char text[128] = {};
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof(text), "%c", &local);
    log(kScope, LOG_DEBUG, L"Startup: Setting DA startup time: %S", text);
  }

  log(kScope, LOG_DEBUG, L"Startup: Init COM");
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    log(kScope, LOG_DEBUG, L"Startup: COM init failed, thread aborted");
    return false;
  }

  log(kScope, LOG_DEBUG, L"Startup: Calling SystemInfo::GetInstance");
  const int machineType = m_config.getMachineType();
  if (machineType == 0 || machineType == 1) {
    m_config.setMachineType(static_cast<int>(SystemInfo::GetInstance(0).getMachineType()));
    if (!m_noConfig && m_config.write() != da_result::kSuccess) log(kScope, LOG_ERROR, L"Failed to save config");
  } else {
    SystemInfo::GetInstance(machineType);
  }

  log(kScope, LOG_DEBUG, L"Startup: Checking for installed DSM's");
  if (!checkForInstalledDSMs()) {
    log(kScope, LOG_DEBUG, L"Startup: Could not check for installed DSMs, thread aborted");
    CoUninitialize();
    return false;
  }
  log(kScope, LOG_DEBUG, L"Startup: DSMs loaded. Number of installed DSM's: %d", m_config.getDSMCount());
  if (m_config.getDSMCount() > 0) {
    log(kScope, LOG_DEBUG, L"Startup: Updating DSM's with torvels mask info");
    m_config.setRequestedTorvelsMask(m_config.getRequestedTorvelsMask());
    m_config.setSupportedTorvelsMask(m_config.getSupportedTorvelsMask());
    m_config.setInstalledTorvelsMask(m_config.getInstalledTorvelsMask());
  }

  log(kScope, LOG_DEBUG, L"Startup: Calling COperationsManager::GetInstance");
  pushops_agent::initOperationsManager(this, &m_config, m_tellimo.get());

  log(kScope, LOG_DEBUG, L"Startup: TrayProxy, calling start method");
  m_trayProxy->start();

  const struct {
    HANDLE* timer;
    const wchar_t* failure;
  } timers[] = {{&m_syncCheckTimer, L"Startup: Could not create checkIfSyncNeeded timer, thread aborted"},
                {&m_localPollTimer, L"Startup: Could not create local poll timer, thread aborted"},
                {&m_remoteCallTimer, L"Startup: Could not create remote call timer, thread aborted"}};
  for (const auto& t : timers) {
    *t.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (*t.timer == nullptr) {
      log(kScope, LOG_ERROR, t.failure);
      CoUninitialize();
      return false;
    }
  }

  log(kScope, LOG_DEBUG, L"Startup: Updating DaConfig torvels info");
  m_runningTorvelsMask = m_config.getInstalledTorvelsMask();
  m_updatingTorvelsMask = 0;
  m_proxy->setInstalledTorvelsMask(m_config.getInstalledTorvelsMask());

  log(kScope, LOG_DEBUG, L"Startup: Checking if Deployment Status in registry is filled");
  loadPatchesInfoFromDaRegistry();
  updateDeplStatePatchRemoveNotSuitingCurrentEpsVerPatches();
  updateDeplStatePatchFromOs(0);
  updateDeplStatePatchFromPatchStorage();
  updateDaDeploymentStatusInDaRegistry();

  log(kScope, LOG_DEBUG, L"Startup: Calculating proximity with stored server list");
  handleProviderConfigChangeEvent(1);
  m_config.getServerList().evalAndSortByRespTime(m_config.getExtraHeaders(), false);
  m_config.useFirstHVAsCurrent();
  if (const wchar_t* current = m_config.getCurrentHV(); current != nullptr && *current != L'\0') {
    log(kScope, LOG_INFO,
        L"Startup: Selected hv is: %s. HV is not set as active yet. Register, newQmdoc or sync messages should be "
        L"done",
        current);
    setActiveHVAvailability(false);
    log(kScope, LOG_DEBUG, L"ConnectionState: Entering DISCONNECTED state - Startup");
    informDSMs_ClientConnectionState(0);
    m_connectionState = 0;
  }

  log(kScope, LOG_DEBUG, L"Startup: Checking if UpdateRegister in needed");
  m_updateRegisterNeeded = isUpdateRegisterRequired();
  log(kScope, LOG_DEBUG, L"UpdateRegister: Update register is %s, reason: %s",
      m_updateRegisterNeeded ? L"needed" : L"not needed", g_getRestartReasonName(static_cast<int>(m_updateRegisterReason)).c_str());

  DWORD minutes = 0;
  m_refreshIntervalRead = readDARegister(L"RefreshPoliciesOfNtlocalMins", minutes);
  if (m_refreshIntervalRead) {
    log(kScope, LOG_DEBUG, L"RefreshNtlocalPolicies: RefreshPoliciesOfNtlocal interval from register %lu mins",
        minutes);
    m_refreshIntervalSeconds = minutes * 60;
  } else {
    log(kScope, LOG_DEBUG,
        L"RefreshNtlocalPolicies: RefreshPoliciesOfNtlocal interval was not read from register, periodic refresh not "
        L"will be performed");
  }

  log(kScope, LOG_DEBUG, L"----- Starting Feature initialization procedures -----");
  initFeatures();
  log(kScope, LOG_DEBUG, L"----- Starting Telemetry -----");
  m_telemetry->SetupLog();
  log(kScope, LOG_DEBUG, L"----- Starting FeaturesDCThread -----");
  startFeaturesDCThread();
  log(kScope, LOG_DEBUG, L"----- Starting FeaturesTelemetryThread -----");
  m_featureTelemetry->startThread();
  log(kScope, LOG_DEBUG, L"----- Starting Health Telemetry Watcher thread -----");
  // The thread's end stands for the watcher's completion: the stop waits on it.
  m_healthWatcherThread = CreateThread(
      nullptr, 0,
      [](LPVOID watcher) -> DWORD {
        static_cast<hvda::HealthTelemetryWatcher*>(watcher)->run();
        return 0;
      },
      m_healthWatcher.get(), 0, nullptr);
  checkStateSchemaOnServer();

  m_standbySubscription->setDA(this);
  log(kScope, LOG_DEBUG, L"");
  log(kScope, LOG_DEBUG, L"----- STARTING THREAD LOOP -----");
  DWORD testMode = 0;
  if (readLocalMachineDword(L"SOFTWARE\\Halvorn\\Guardline\\Test", L"UpgradeTestMode", testMode)) {
    log("CDA::readIsTestModeFromReg", LOG_DEBUG, L"TestMode: TestMode %d", static_cast<int>(testMode));
    m_upgradeTestMode = testMode != 0;
  }
  return true;
}

bool CDA::isSteadyState() { return m_qmdocKeyHeld && m_syncRetryCountdown <= 0; }

DWORD CDA::remoteCallInterval() {
  DWORD interval = kOfflineRemoteCallInterval;
  if (!m_config.isOfflineMode()) {
    int heartbeat = 0;
    int restriction = 0;
    const wchar_t* current = m_config.getCurrentHV();
    if (current == nullptr || m_config.getServerList().getHBSettings(current, heartbeat, restriction) != 0 ||
        heartbeat <= 0) {
      log(kScope, LOG_ERROR, L"Failed to find HB interval in config, will use default value: %d",
          static_cast<int>(kDefaultHeartbeatInterval));
      heartbeat = static_cast<int>(kDefaultHeartbeatInterval);
    }
    interval = static_cast<DWORD>(heartbeat);
  }
  if (m_fastRemoteCall || m_firstRemoteCall) return 1;
  if (interval > kNotSteadyMaxInterval && !isSteadyState()) {
    log(kScope, LOG_DEBUG, L"remoteCallInterval: Not in SteadyState yet, setting remoteCallInterval to 60sec. It was higher");
    interval = kNotSteadyMaxInterval;
  }
  if (m_payloadRetry && interval > kPayloadRetryMaxInterval) {
    log(kScope, LOG_DEBUG, L"remoteCallInterval: Setting delay to 2mins, to retry failed or non-sent payloads");
    interval = kPayloadRetryMaxInterval;
  }
  return interval;
}

void CDA::armTimers(DWORD localPollInterval, DWORD remoteInterval) {
  if (!m_refreshTimerArmed && (m_refreshIntervalRead || !m_firstRefreshDone)) {
    DWORD seconds = m_refreshIntervalSeconds;
    if (!m_firstRefreshDone) {
      seconds = m_startupGracePeriod;
      log(kScope, LOG_DEBUG, L"RefreshNtlocalPolicies: set timer first time RefreshPoliciesOfSpecificUser to: %lu secs",
          seconds);
    } else {
      log(kScope, LOG_DEBUG, L"RefreshNtlocalPolicies: set timer RefreshPoliciesOfSpecificUser to: %lu secs", seconds);
    }
    if (setTimerSeconds(m_hRefreshPoliciesOfNtlocalUser, seconds, 0)) {
      m_refreshTimerArmed = true;
    } else {
      log(kScope, LOG_ERROR, L"Failed to set m_hRefreshPoliciesOfNtlocalUser timer");
    }
  }
  if (m_hits.syncCheck) {
    if (!setTimerSeconds(m_syncCheckTimer, kSyncCheckInterval, 0)) {
      log(kScope, LOG_ERROR, L"Failed to set checkIfSyncNeeded timer");
    }
    m_hits.syncCheck = false;
  }
  if (m_pollImmediately || m_hits.localPoll) {
    if (!setTimerSeconds(m_localPollTimer, localPollInterval, 0)) log(kScope, LOG_ERROR, L"Failed to set local poll timer");
    m_hits.localPoll = false;
  }
  if (m_firstRemoteCall || m_fastRemoteCall || m_hits.remoteCall || m_payloadRetry || m_rearmRemoteCall) {
    if (!setTimerSeconds(m_remoteCallTimer, remoteInterval, 0)) log(kScope, LOG_ERROR, L"Failed to set remote call timer");
    if (m_hits.remoteCall) {
      if (m_activeHVAvailable.load()) {
        const wchar_t* current = m_config.getCurrentHV();
        log(kScope, LOG_DEBUG, L"ActiveHVAvailable: %s", nullToText(current));
      } else if (m_firstRemoteCall) {
        if (m_config.isOfflineMode()) {
          log(kScope, LOG_DEBUG,
              L"Startup: Client is in offline mode, will not communicate directly to GRD/HV, but with OHV.");
          log(kScope, LOG_DEBUG, L"Startup: No Register, UpdateRegister or NewQmdocKey is sent, considered as Connected.");
        } else {
          log(kScope, LOG_DEBUG,
              L"Startup: Client just started, no active HV set yet. First needed register, new QmdocKey and sync");
        }
      } else {
        log(kScope, LOG_DEBUG, L"No active HV available");
      }
    }
    // The hit of the last wait is consumed here, by the re-arming: clearing it
    // in its handler left the timer unarmed after every remote call.
    m_hits.remoteCall = false;
    m_firstRemoteCall = false;
    m_ordinaryRemoteCall = !m_fastRemoteCall;
    m_rearmRemoteCall = false;
  }
}

void CDA::runIteration() {
  m_moduleIndex = 0;
  m_hits.unexpected = m_hits.shutdown = m_hits.modulePoll = m_hits.moduleSync = m_hits.sentOperationsUpdate = false;

  const DWORD remoteInterval = remoteCallInterval();
  const long configuredPoll = m_config.getLocalPoll();
  const DWORD localPollInterval = m_pollImmediately ? 1 : static_cast<DWORD>(configuredPoll > 0 ? configuredPoll : 60);

  std::vector<HANDLE> handles = {m_shutdownEvent,
                                 m_syncCheckTimer,
                                 m_localPollTimer,
                                 m_remoteCallTimer,
                                 m_updateNowEvent,
                                 m_ipRouteChangeEvent,
                                 m_sentOperationsUpdateEvent,
                                 m_newCaCertEvent,
                                 m_explicitProximityEvent,
                                 m_hRefreshPoliciesOfNtlocalUser,
                                 m_newPackageEvent,
                                 m_schemaExistsEvent,
                                 m_providerConfigChangeEvent};
  const int modules = m_config.getDSMCount();
  for (int i = 0; i < modules; ++i) handles.push_back(getDSMPollEvent(i));
  for (int i = 0; i < modules; ++i) handles.push_back(getDSMSyncEvent(i));

  armTimers(localPollInterval, remoteInterval);
  m_pollImmediately = m_fastRemoteCall = m_payloadRetry = false;

  if (m_noConfig) {
    UpdateRunningTorvelsStatus();
    UpdateUpdatingTorvelsStatus();
    if (m_connectionState.load() != 0) {
      log(kScope, LOG_INFO, L"ConnectionState: Entering DISCONNECTED state - Client in noConfig mode");
      informDSMs_ClientConnectionState(0);
      m_connectionState = 0;
    }
    int connected;
    {
      startup::ScopedLock turn(m_protocolLock);
      connected = connectToInitServer();
    }
    if (connected != da_result::kSuccess) WaitInUnconfiguredMode();
  }

  if (!m_stopFlag.load() && !m_hits.shutdown && !m_hits.unexpected) {
    const DWORD result =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    setHitEventFlags(result, static_cast<DWORD>(modules));
  } else {
    log(kScope, LOG_DEBUG, L"EventOccuredHandler: Leave thread loop after noConfig mode wait");
    m_stopFlag = true;
  }

  // The exchanges below and the log-schema check take turns on the protocol.
  startup::ScopedLock turn(m_protocolLock);
  m_heartbeatRequested = false;
  m_syncRequested = false;
  const bool leaving = m_hits.shutdown || m_hits.unexpected || m_stopFlag.load();
  if (leaving) {
    log(kScope, LOG_DEBUG, L"EventOccured: Shutdown or Unexpected event. Leaving thread loop");
    m_stopFlag = true;
  } else {
    runHandler();
  }
  postSteps(leaving);
}

void CDA::runHandler() {
  const bool offline = m_config.isOfflineMode();
  if (m_hits.remoteCall) {
    offline ? handleRemoteCallEventOffline() : handleRemoteCallEventOnline();
  } else if (m_hits.updateNow) {
    if (offline) {
      log(kScope, LOG_DEBUG, L"SyncReason: Client is in offline mode. Update now event found, and will do sync");
      m_syncRequested = true;
      m_syncReason |= 1u << 24;
    } else {
      m_heartbeatRequested = true;
    }
    m_hits.updateNow = false;
  } else if (m_hits.ipRouteChange) {
    handleIPRouteChangeEvent();
    if (!offline && !registerRouteChange()) {
      log(kScope, LOG_ERROR, L"Fail register to notification about IP address change");
    }
    m_hits.ipRouteChange = false;
  } else if (m_hits.providerConfigChange) {
    handleProviderConfigChangeEvent(0);
    m_hits.providerConfigChange = false;
  } else if (m_hits.syncCheck) {
    handleIsSyncNeededEvent();
  } else if (m_hits.localPoll) {
    handlelDSMLocalPollEvent();
  } else if (m_hits.modulePoll) {
    handleDSMTrigerPollEvent(m_moduleIndex);
  } else if (m_hits.moduleSync) {
    handleDSMTrigerSyncEvent();
  } else if (m_hits.sentOperationsUpdate) {
    if (!offline) handleSendOpUpdatesEvent();
  } else if (m_hits.newCaCert) {
    m_hits.newCaCert = false;
    handleNewCaCertEvent();
  } else if (m_hits.explicitProximity) {
    m_hits.explicitProximity = false;
    handleExplicitCalculateProximityEvent();
  } else if (m_hits.refreshNtlocal) {
    handleRefreshPoliciesOfNtlocalEvent();
  } else if (m_hits.newPackage) {
    handleUpgradeabilityEvent();
  } else if (m_hits.schemaExists) {
    handleSchemaOnServerExist();
  } else {
    log(kScope, LOG_ERROR, L"Unexpected event");
  }
}

void CDA::postSteps(bool leaving) {
  if (!leaving) {
    if (m_config.getServerList().getServerCount() > 0 && m_config.getServerList().getNumServersCacertSuited() == 0) {
      log(kScope, LOG_DEBUG, L"no server cacert suited was found, Calculate Proximity will be called");
      handleExplicitCalculateProximityEvent();
    }
    if (m_syncRequested) m_config.isOfflineMode() ? doSyncronizationOffline() : doSyncronizationOnline(false);
    if (m_heartbeatRequested) doHeartBeat();
  }
  updateClientConnectionState();
  if (m_syncRequested || m_heartbeatRequested) {
    const std::wstring server = getCurrentHVName();
    log(kScope, LOG_INFO, L"HB or Sync sent. Updating UI Connection status, isConfigAvail: %s, ConnServer: %s",
        m_noConfig ? L"No" : L"Yes", server.c_str());
    m_proxy->setConnectionInfo(m_noConfig, server);
    m_trayProxy->notifyTray();
  }
  handeAfterUpdateInstalled();
  if (m_runningMaskKnown && m_telemetry->isDailyReportDue()) {
    m_telemetry->SendDailyReport();
    m_telemetry->SendTerminationsReports();
  }
  const bool offline = m_config.isOfflineMode();
  if (offline) FetchAndHandleCCSPolicy();
  log(kScope, LOG_DEBUG, L"----- MAIN THREAD LOOP END REACHED%s-----", offline ? L" (offline mode) " : L" ");
}

void CDA::shutDown() {
  log(kScope, LOG_DEBUG, L"Thread loop finished");
  m_featureTelemetry->stopThread();
  stopFeaturesDCThread();
  stopCheckSchemaOnServerThread();

  log(kScope, LOG_DEBUG, L"----- Stopping Health Telemetry Watcher thread -----");
  m_healthWatcher->stop();
  if (m_healthWatcherThread != nullptr) {
    if (WaitForSingleObject(m_healthWatcherThread, 30000) != WAIT_OBJECT_0) {
      // The thread still runs on the watcher: it is left running and never freed.
      (void)m_healthWatcher.release();
      log(kScope, LOG_DEBUG, L"----- Health Telemetry Watcher thread failed to stop under 30 sec -----");
    } else {
      log(kScope, LOG_DEBUG, L"----- Health Telemetry Watcher thread stopped -----");
    }
    CloseHandle(m_healthWatcherThread);
    m_healthWatcherThread = nullptr;
  }

  log(kScope, LOG_DEBUG, L"Inform DSMs about HV status not available");
  setActiveHVAvailability(false);
  log(kScope, LOG_DEBUG, L"Close COM objects");
  destroyDSMObjects();
  CoUninitialize();
  markOrderlyStop();
}

void CDA::closeLoopHandles() {
  cancelNetworkNotifications();
  for (HANDLE* h : {&m_syncCheckTimer, &m_localPollTimer, &m_remoteCallTimer, &m_ipRouteChangeEvent,
                    &m_providerConfigChangeEvent, &m_patchSearchStopEvent}) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
}
