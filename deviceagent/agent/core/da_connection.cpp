// Connection state and the server exchanges of the main loop: registration,
// key exchange, steady state, synchronisation with fail-over and its limits,
// heartbeat, the connection state, server selection and the server list.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <ctime>
#include <mutex>
#include <string>

#include "agent/core/da.h"
#include "agent/core/da_protocol_services.h"
#include "agent/core/da_proxy.h"
#include "comm/http/http_call_curl.h"
#include "comm/protocol/da_protocol.h"
#include "common/agent_helpers.h"
#include "common/agent_keys.h"
#include "common/da_results.h"
#include "common/startup.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/stelvane_log.h"
#include "common/system_info.h"
#include "common/xml_node.h"
#include "comm/http/certificate_store.h"
#include "platform/settings.h"
#include "modules/dsm_host.h"
#include "modules/tray_proxy.h"

namespace {

bool serverRelated(int result) {
  return result == da_result::kServerUnreachable || result == da_result::kHttpServerError;
}

bool sameServer(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// Registration back-off: 2^min(n, 5) minutes.
constexpr DWORD kBackoffBaseMs = 60000;
constexpr DWORD kBackoffMaxShift = 5;
// How many times one registration call repeats on a server error before it
// gives up for this call, so a server that keeps failing cannot hold the loop
// (the back-off above then spaces the next calls).
constexpr int kRegisterServerErrorRepeats = 3;
constexpr INT64 kExplicitProximitySeconds = 360;

std::string localTimeText(std::time_t t) {
  char text[64] = {};
  std::tm local{};
  localtime_r(&t, &local);
  std::strftime(text, sizeof(text), "%c", &local);
  return text;
}

std::string spanText(INT64 seconds) {
  if (seconds < 0) seconds = 0;
  char text[32] = {};
  std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// The transport keeps its observers for the life of the process: the agent is
// reached through this one forwarder, which forgets an agent that goes.
class SslErrorForwarder : public SslErrorObserver {
 public:
  void updateSslErrorOccured(int requestType) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_agent != nullptr) m_agent->updateSslErrorOccured(requestType);
  }
  void set(CDA* agent) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_agent = agent;
  }
  CDA* get() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_agent;
  }

 private:
  std::mutex m_mutex;
  CDA* m_agent = nullptr;
};

SslErrorForwarder& sslForwarder() {
  static auto* forwarder = [] {
    auto* created = new SslErrorForwarder();
    CHTTPCall_curl::AttachSslErrorObserver(created);
    return created;
  }();
  return *forwarder;
}

}  // namespace

struct CDA::ProtocolParts {
  explicit ProtocolParts(CDA& agent) : services(agent), payloads(agent, tokens), protocol(services, services) {
    protocol.setSyncServices(&services);
    protocol.setPayloadServices(&payloads);
    protocol.setTokenStore(&tokens);
  }
  CDAProtocolServices services;
  CUninstallToken tokens;
  CDAPayloadServices payloads;
  CDAProtocol protocol;
};

void CDA::createProtocol() {
  m_protocolParts = std::unique_ptr<ProtocolParts, void (*)(ProtocolParts*)>(
      new ProtocolParts(*this), [](ProtocolParts* parts) { delete parts; });
  m_protocolServices = &m_protocolParts->services;
  m_protocol = &m_protocolParts->protocol;
}

void CDA::attachSslErrorObserver(bool attach) {
  if (attach) {
    sslForwarder().set(this);
  } else if (sslForwarder().get() == this) {
    sslForwarder().set(nullptr);
  }
}

void CDA::setAgentPolicyHandler(IPolicyHandler* handler) { m_protocolServices->setAgentPolicyHandler(handler); }

bool CDA::isRegistered() { return !m_config.getDAID().isNull(); }

bool CDA::hasQmdocKey() {
  m_qmdocKeyHeld = m_protocol->getPeer().hasDefaultKey();
  return m_qmdocKeyHeld;
}

bool CDA::isProtocolReady() { return isRegistered() && hasQmdocKey() && !m_updateRegisterNeeded; }

void CDA::addSyncReason(int bit) { m_syncReason |= 1u << bit; }

void CDA::reportUpdateStatus(int status) { m_trayProxy->reportUpdateStatus(status); }

void CDA::handleRemoteCallEventOnline() {
  const char* scope = "CDA::handleRemoteCallEventOnline";
  log(scope, LOG_DEBUG, L"Start remote call event handling.");
  if (m_computerResumed) doComputerResumed();
  if (m_ordinaryRemoteCall) doOrdinaryRemoteCall();

  if (!isRegistered() || m_updateRegisterNeeded) {
    doRegister();
    if (!isRegistered() || m_updateRegisterNeeded) {
      m_syncRequested = false;
      return;
    }
  }
  doProximityTimeoutEstimate();
  if (!hasQmdocKey()) {
    doFetchNewQmdocKey();
    if (!hasQmdocKey()) {
      if (m_legacyUpgradeState == 1) {
        log(scope, LOG_INFO, L"LuPG: QmDocKey unavailabe but legacy upgrade is in progress, thus continuing");
      }
      m_syncRequested = false;
      return;
    }
  }

  const DWORD startup = readSystemStartUpGracePeriodFromReg();
  const DWORD uiDown = readSystemClientUIDownReportGracePeriodFromReg();
  if (startup != m_startupGracePeriod || uiDown != m_clientUiDownGracePeriod) {
    m_startupGracePeriod = startup;
    m_clientUiDownGracePeriod = uiDown;
    log("CDA::getValuesFromReg", LOG_DEBUG,
        L"GracePeriod: Values updated, StartupGracePeriod: %lu, ClientUiDownGracePeriod: %lu", startup / 60,
        uiDown / 60);
  }

  doSteadyState();

  if (m_config.getPendingPushTimestamp() != 0) {
    log(scope, LOG_DEBUG, L"PushOps: Push timestamp was updated, executing doGetPushOperations");
    doGetPushOperations();
  }
  m_config.updatePushTimestamp(0);

  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS) {
    DWORD reset = 0;
    DWORD type = 0;
    DWORD size = sizeof(reset);
    if (RegQueryValueExW(key, L"ResetOperationTimeStamp", nullptr, &type, reinterpret_cast<BYTE*>(&reset), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD) {
      log(scope, LOG_DEBUG, L"PushOpsReset: Read reset push time stamp value from registry: %lu", reset);
      if (reset != 0) {
        log(scope, LOG_DEBUG, L"PushOpsReset: Resetting push time stamp to 0");
        m_config.setPushTimestamp(0);
      }
    }
    RegCloseKey(key);
  }
  doUninstallTokenAuth();
}

void CDA::handleRemoteCallEventOffline() {
  log("CDA::handleRemoteCallEventOffline", LOG_DEBUG, L"Start remote call event handling, offline mode");
  m_computerResumed = false;
  if (m_ordinaryRemoteCall) doOrdinaryRemoteCall();
  doSteadyState();
}

void CDA::doRegister() {
  const char* scope = "CDA::doRegister";
  const std::wstring start = getCurrentHVName();
  const bool update = m_updateRegisterNeeded;
  log(scope, LOG_DEBUG, L"Startup: %s", update ? L"Update register required" : L"Endpoint not registered yet");
  bool available = false;
  if (start.empty()) {
    // Nothing to register with: the call ends here (the boundary's failure).
    log(scope, LOG_ERROR, L"No current server");
    setActiveHVAvailability(false);
    return;
  }
  for (;;) {
    const int result = m_updateRegisterNeeded ? m_protocol->sendUpdateRegisterEndpoint(UPDATE_REASON_NOT_SET)
                                              : m_protocol->sendRegisterEndpoint();
    if (result == da_result::kSuccess) {
      if (update) {
        log(scope, LOG_DEBUG, L"Startup: Update Register endpoint OK");
        m_updateRegisterNeeded = false;
        m_proxy->resetDaErrorCode();
      } else {
        log(scope, LOG_DEBUG, L"Startup: Register endpoint OK");
      }
      m_serverErrorBackoffCount = 0;
      available = true;
      break;
    }
    log(scope, LOG_ERROR, L"Startup: Failed to register or update register endpoint");
    if (result == da_result::kHttpServerError || result == da_result::kGeneralFailure) {
      if (SleepOnServerInternalError()) return;
    }
    if (m_stopFlag.load()) return;
    if (result != da_result::kServerUnreachable) {
      // A refusal or a server error: every repeat above waited first; the
      // next remote call carries on instead of this loop spinning here.
      if (result != da_result::kHttpServerError && result != da_result::kGeneralFailure) {
        log(scope, LOG_ERROR, L"Startup: Registration refused (%d), trying again at the next remote call", result);
        break;
      }
      continue;
    }
    m_config.setNextHVAsCurrent();
    const std::wstring next = getCurrentHVName();
    if (next.empty()) {
      // No server to talk to: this call ends; the main loop goes on.
      log(scope, LOG_ERROR, L"No current server");
      break;
    }
    if (!sameServer(next, start)) {
      log(scope, LOG_DEBUG, L"Startup: Trying another GRD/HV");
      continue;
    }
    log(scope, LOG_DEBUG, L"Startup: All HVs tried, giving up for a while - registering/updating registration endpoint");
    if (m_proxy->getDaErrorCode() == 0) m_proxy->setDaErrorCode(update ? 6 : 9);
    break;
  }
  setActiveHVAvailability(available);
}

bool CDA::SleepOnServerInternalError() {
  const DWORD n = m_serverErrorBackoffCount++;
  const DWORD sleepMs = kBackoffBaseMs << std::min<DWORD>(n, kBackoffMaxShift);
  log("CDA::SleepOnServerInternalError", LOG_DEBUG, L"Some problem on a server, main thread is about to sleep %d ms.",
      static_cast<int>(sleepMs));
  return WaitForSingleObject(m_shutdownEvent, sleepMs) == WAIT_OBJECT_0;
}

void CDA::doFetchNewQmdocKey() {
  const char* scope = "CDA::doFetchNewQmdocKey";
  log(scope, LOG_DEBUG, L"Startup: No QMDoc client key available, fetching a key");
  const std::wstring start = getCurrentHVName();
  bool giveUp = false;
  for (;;) {
    const int result = m_protocol->sendNewQMDocKey();
    if (result == da_result::kSuccess) break;
    log(scope, LOG_ERROR, L"Failed to fetch QMDoc key");
    if (!serverRelated(result)) break;
    m_config.setNextHVAsCurrent();
    const std::wstring next = getCurrentHVName();
    if (!sameServer(next, start)) {
      log(scope, LOG_DEBUG, L"Startup: Trying another GRD/HV");
      continue;
    }
    if (m_legacyUpgradeState == 1) {
      log(scope, LOG_DEBUG, L"LuPG: All HVs tried, legacy products process removal was succeessful, thus continuing.");
    } else {
      log(scope, LOG_DEBUG, L"Startup: All HVs tried, giving up for a while - fetching QMDoc key");
    }
    giveUp = true;
    break;
  }
  hasQmdocKey();
  setActiveHVAvailability(!giveUp);
}

void CDA::doSteadyState() {
  const char* scope = "CDA::doSteadyState";
  if (m_connected) {
    bool needed = false;
    isSyncNeeded(true, needed);
    if (needed) {
      log(scope, LOG_DEBUG, L"SyncReason: Sync needed according to isSyncNeeded");
      m_syncRequested = true;
    }
    if (!m_syncRequested) m_heartbeatRequested = true;
  } else {
    log(scope, LOG_DEBUG, L"SyncReason: Not synced yet");
    if (!m_firstSyncReasonGiven) {
      addSyncReason(6);
      m_firstSyncReasonGiven = true;
    }
    m_syncRequested = true;
  }
}

void CDA::doOrdinaryRemoteCall() {
  // Compliance and the running torvels belong to the module host; with no
  // module hosted nothing changes here.
  m_ordinaryRemoteCall = false;
  m_complianceCalculated = true;
}

void CDA::isSyncNeeded(bool, bool& needed) {
  const char* scope = "CDA::isSyncNeeded";
  needed = false;
  const std::wstring lastUser = getLastUsedUserId();
  LoggedInUserData user;
  m_protocolServices->getLoggedInUserData(user);
  if (_wcsicmp(user.id.c_str(), lastUser.c_str()) != 0) {
    log(scope, LOG_DEBUG, L"SyncReason: Id for logged in user changed");
    log(scope, LOG_INFO, L"Current logged in user id: |%s|, last used user id: |%s|", user.id.c_str(), lastUser.c_str());
    needed = true;
    addSyncReason(3);
  }
  if (m_caCertChanged) {
    log(scope, LOG_DEBUG, L"SyncReason: caCert was changed");
    m_caCertChanged = false;
    needed = true;
  }
}

void CDA::handleIsSyncNeededEvent() {
  m_hits.syncCheck = true;
  if (!m_connected || m_syncRequested) return;
  bool needed = false;
  isSyncNeeded(false, needed);
  if (needed) m_syncRequested = true;
}

int CDA::doSync(bool ntlocal) {
  const char* scope = "CDA::doSync";
  log(scope, LOG_DEBUG, L"===== Do Sync =====");
  bool joined = false;
  if (!isDomainJoined(joined)) {
    log(scope, LOG_ERROR, L"Failed to get netBIOS domain name, or Unexpected join info");
    reportUpdateStatus(2);
    return da_result::kGeneralFailure;
  }
  std::wstring fqdn;
  if (!g_getCompFQDNWithWorkgroup(fqdn)) {
    log(scope, LOG_ERROR, L"Failed to get computer FQDN");
    reportUpdateStatus(2);
    return da_result::kGeneralFailure;
  }
  const bool fqdnChanged = _wcsicmp(fqdn.c_str(), m_config.getLastFqdn().c_str()) != 0;
  const bool joinChanged = joined != m_config.getLastJoinedStatus();
  if (fqdnChanged || joinChanged) {
    log(scope, LOG_DEBUG, L"Computer ID changed. CompFQDN changed? %s. Last joined status changed? %s",
        fqdnChanged ? L"YES" : L"NO", joinChanged ? L"YES" : L"NO");
    addSyncReason(4);
  }
  int result = m_protocol->sendSynchronization(m_syncReason, ntlocal);
  if (result == da_result::kSyncNewPolicies) {
    CServer found;
    const std::wstring current = getCurrentHVName();
    result = m_config.isOfflineMode() || m_config.getServerList().findServer(current.c_str(), found)
                 ? da_result::kSuccess
                 : da_result::kCurrentServerRemoved;
  } else if (result == da_result::kSyncNothingNew) {
    result = da_result::kSuccess;
  }
  const int modules = m_config.getDSMCount();
  if (result != da_result::kSuccess) {
    if (result == da_result::kServerHoldsOlderAssignment) log(scope, LOG_ERROR, L"Old PAT on HV");
    reportUpdateStatus(2);
    for (int i = 0; i < modules; ++i) dsm_host::resetSyncEvent(*m_config.getDSM(i));
    return result;
  }
  reportUpdateStatus(0);
  m_syncReason = 0;
  if (fqdnChanged || joinChanged) {
    m_config.setLastFqdn(fqdn);
    m_config.setLastJoinedStatus(joined);
    if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
  }
  for (int i = 0; i < modules; ++i) dsm_host::resetSyncEvent(*m_config.getDSM(i));
  return da_result::kSuccess;
}

// The first limit that holds after a failed synchronisation makes the next
// connection-state update a DISCONNECTED one.
void CDA::applySyncFailureLimits(const char* scope, bool countServers) {
  if (m_serverLimitReached) {
    if (countServers) {
      log(scope, LOG_DEBUG,
          L"SyncFailed: Max Server failed to syncUsed limit reached, switching to DISCONNECTED state. Failed servers: %lu",
          m_failedServers);
    } else {
      log(scope, LOG_DEBUG, L"SyncFailed: Max Server failed to syncUsed limit reached, switching to DISCONNECTED state.");
    }
    m_serverLimitReached = false;
    addSyncReason(1);
    m_disconnectPending = true;
  } else if (m_heartbeatLimitReached) {
    log(scope, LOG_DEBUG,
        L"SyncFailed: Max HB sequential failure limit reached and sync failed, switching to DISCONNECTED state");
    m_disconnectPending = true;
    m_heartbeatLimitReached = false;
    addSyncReason(30);
  } else if (m_syncLimitReached) {
    log(scope, LOG_DEBUG,
        L"SyncFailed: Max SYNCs sequential failure limit reached, switching to DISCONNECTED state. Failed syncs: %lu",
        m_syncFailures);
    m_syncLimitReached = false;
    addSyncReason(29);
    m_disconnectPending = true;
  }
}

// A successful synchronisation: connected, every failure count and limit cleared.
void CDA::clearFailures() {
  m_connected = true;
  m_heartbeatLimitReached = m_syncLimitReached = m_serverLimitReached = false;
  m_heartbeatFailures = m_syncFailures = 0;
  m_disconnectPending = false;
}

void CDA::doSyncronizationOnline(bool ntlocal) {
  const char* scope = "CDA::doSyncronizationOnline";
  if (!isProtocolReady()) {
    log(scope, LOG_DEBUG, L"SyncIgnore: Sync was requested but client is in early protocol stage. No Sync will be sent");
    m_syncRequested = false;
    if (!hasQmdocKey()) {
      log(scope, LOG_INFO, L"qmDocKey not available, try to get qmdoc key");
      m_config.isOfflineMode() ? handleRemoteCallEventOffline() : handleRemoteCallEventOnline();
    }
    return;
  }
  const std::wstring oldGroup = m_protocolServices->getLastGroup();
  const std::wstring oldListId = m_config.getServerListId();
  const std::wstring before = getCurrentHVName();
  if (!m_complianceCalculated) {
    log(scope, LOG_INFO, L"Sync to be sent, compliance not calculated yet, going to calculate compliance");
    m_complianceCalculated = true;
  }
  // While connected, only the proxy that worked last is tried for the other servers.
  const int stateBefore = m_connectionState.load();
  startup::mainProxyResolver().setUseLastGoodProxy(stateBefore >= 1 && stateBefore <= 3);
  std::wstring start = getCurrentHVName();
  m_failedServers = 0;
  bool giveUp = false;
  int result = 0;
  for (;;) {
    result = doSync(ntlocal);
    if (result == da_result::kSuccess) break;
    log(scope, LOG_DEBUG, L"SyncFailed: fail retCode: %lu", static_cast<DWORD>(result));
    const int state = m_connectionState.load();
    if (state == 0) log(scope, LOG_INFO, L"Client is in DISCONNECTED state");
    if (state == 1 && m_failedServers > 0) log(scope, LOG_INFO, L"Client is in CONNECTED state");

    bool tryingAnother = false;
    bool otherFailure = false;
    if (result == da_result::kServerHoldsOlderAssignment || result == da_result::kServerUnreachable ||
        result == da_result::kHttpRedirection || result == da_result::kHttpServerError) {
      if (serverRelated(result)) {
        addSyncReason(22);
        log(scope, LOG_DEBUG, L"SyncFailed: RetCode was SERVER_ERROR");
      } else if (result == da_result::kServerHoldsOlderAssignment) {
        addSyncReason(24);
        log(scope, LOG_DEBUG, L"SyncFailed: Sync response contains old PAT");
      } else {
        addSyncReason(26);
        log(scope, LOG_DEBUG, L"SyncFailed: Http redirection");
      }
      log(scope, LOG_DEBUG, L"SyncFailed: Selecting next HV to try and sync with (if exist)");
      m_config.setNextHVAsCurrent();
      const std::wstring next = getCurrentHVName();
      if (++m_failedServers >= 3) m_serverLimitReached = true;
      if (next.empty()) {
        log(scope, LOG_ERROR, L"No current server");
        giveUp = true;
      } else if (!sameServer(next, start) &&
          (!m_serverLimitReached ||
           (state != 1 && m_config.getServerList().getNumServersCacertSuited() > 0))) {
        if (startup::mainProxyResolver().isUseLastGoodProxy()) {
          log(scope, LOG_INFO, L"SyncFailed: Trying another GRD/HV with only last good proxy. Failed Server syncs: %lu",
              m_failedServers);
        } else {
          log(scope, LOG_INFO, L"SyncFailed: Trying another GRD/HV. Failed Server syncs: %lu", m_failedServers);
        }
        tryingAnother = true;
      } else {
        if (sameServer(next, start)) log(scope, LOG_INFO, L"SyncFailed: All HVs tried, giving up for a while - sending Sync");
        giveUp = true;
      }
    } else if (result == da_result::kCurrentServerRemoved) {
      const std::wstring removed = getCurrentHVName();
      log(scope, LOG_INFO, L"SyncFailed: Current HV removed from server list. Server removed: %s", removed.c_str());
      log(scope, LOG_DEBUG, L"SyncFailed: Selecting next HV to try and sync with (if exist)");
      m_config.setNextHVAsCurrent();
      if (++m_failedServers >= 3) m_serverLimitReached = true;
      const std::wstring next = getCurrentHVName();
      if (next.empty()) {
        log(scope, LOG_ERROR, L"SyncFailed: No more server in server list");
        giveUp = true;
      } else {
        if (sameServer(start, removed)) start = next;
        addSyncReason(23);
      }
    } else {
      otherFailure = true;
      if (m_legacyUpgradeState == 1) {
        log(scope, LOG_INFO, L"LuPG: SyncFailed - but Legacy upgrade is in progress, thus continuing.");
        addSyncReason(28);
      } else {
        ++m_syncFailures;
        if (result == da_result::kHttpClientError) addSyncReason(25);
        if (result == da_result::kGeneralFailure) addSyncReason(8);
        if (m_syncFailures >= 2) m_syncLimitReached = true;
      }
    }

    if (giveUp || otherFailure) {
      m_connected = false;
      m_heartbeatRequested = false;
    }
    if (!tryingAnother && m_connectionState.load() != 0) applySyncFailureLimits(scope, true);
    const bool repeatable = result == da_result::kServerHoldsOlderAssignment ||
                            result == da_result::kServerUnreachable || result == da_result::kCurrentServerRemoved ||
                            result == da_result::kHttpServerError;
    if (!repeatable || giveUp || m_disconnectPending || m_stopFlag.load()) break;
  }

  if (result == da_result::kSuccess) {
    log(scope, LOG_INFO, L"SyncOK: Sync succeeded");
    if (!m_connected) {
      m_pollImmediately = true;
      log(scope, LOG_INFO, L"Do poll and start heart beating");
    }
    clearFailures();
    startup::mainProxyResolver().setUseLastGoodProxy(true);

    bool reevaluate = false;
    const std::wstring& newGroup = m_protocolServices->getLastGroup();
    if (!newGroup.empty() && newGroup != oldGroup) {
      log(scope, LOG_INFO, L"Group restriction has been changed, reavaluate proximity. Old group: %s, new group: %s",
          oldGroup.c_str(), newGroup.c_str());
      reevaluate = true;
    }
    const bool listChanged = m_config.getServerListId() != oldListId;
    CServerList& list = m_config.getServerList();
    if (listChanged) {
      const std::time_t now = std::time(nullptr);
      if ((now - list.getLastEvaluationTime()) / 60 >= list.getProximityTimeout()) {
        log(scope, LOG_INFO,
            L"Server list ID has been changed, and non-full proximity evaluation timeout was reached. Performing non "
            L"full proximity evaluation. Current time: %S, Previous evaluaion: %S",
            localTimeText(now).c_str(), localTimeText(static_cast<std::time_t>(list.getLastEvaluationTime())).c_str());
        reevaluate = true;
      }
    }
    if (reevaluate) list.evalAndSortByRespTime(m_config.getExtraHeaders(), false);
    CServer current;
    if (!newGroup.empty() && list.findServer(getCurrentHVName().c_str(), current) &&
        std::none_of(current.groups.begin(), current.groups.end(),
                     [&](const CPSWString& g) { return newGroup == g.getStr(); })) {
      log(scope, LOG_INFO, L"Change HV since current HV not within group to be used");
      reevaluate = true;
    }
    if (listChanged) log(scope, LOG_INFO, L"Possible change HV since new server list");
    if (listChanged || reevaluate) {
      m_config.useFirstHVAsCurrent();
      const std::wstring after = getCurrentHVName();
      if (!sameServer(after, before)) {
        log(scope, LOG_DEBUG, L"Changed server. Server after sync: %s, Server before sync: %s", after.c_str(),
            before.c_str());
      }
    }
  }

  if (result == da_result::kSuccess || result == da_result::kServerHoldsOlderAssignment ||
      result == da_result::kServerUnreachable || result == da_result::kCurrentServerRemoved ||
      result == da_result::kHttpRedirection || result == da_result::kHttpServerError) {
    m_syncRetryCountdown = -1;
  } else if (m_syncRetryCountdown > 0) {
    --m_syncRetryCountdown;
  } else if (m_syncRetryCountdown == -1) {
    log(scope, LOG_DEBUG, L"The last Sync failure wasn't server related. Need to lower the Remote Call interval.");
    m_syncRetryCountdown = 3;
    m_rearmRemoteCall = true;
  }
  setActiveHVAvailability(!giveUp);
}

void CDA::doSyncronizationOffline() {
  const char* scope = "CDA::doSyncronizationOffline";
  const int result = doSync(false);
  if (result == da_result::kSuccess) {
    log(scope, LOG_INFO, L"Sync OK");
    if (!m_connected) {
      m_pollImmediately = true;
      log(scope, LOG_INFO, L"Do poll and start heart beating");
    }
    clearFailures();
    return;
  }
  log(scope, LOG_ERROR, L"Sync failed, retCode: %lu", static_cast<DWORD>(result));
  const int state = m_connectionState.load();
  if (state == 0) log(scope, LOG_INFO, L"Client is in DISCONNECTED state");
  if (state == 1) log(scope, LOG_INFO, L"Client is in CONNECTED state");
  if (serverRelated(result)) addSyncReason(22);
  if (result == da_result::kHttpClientError) addSyncReason(25);
  if (result == da_result::kGeneralFailure) addSyncReason(8);
  // The offline failures are counted here too, so that their limit can be
  // reached (they were never counted, and the limit never held).
  if (++m_syncFailures >= 2) m_syncLimitReached = true;
  m_connected = false;
  m_heartbeatRequested = false;
  if (state != 0) applySyncFailureLimits(scope, false);
}

void CDA::doHeartBeat() {
  const char* scope = "CDA::doHeartBeat";
  if (!m_config.isOfflineMode() && !isProtocolReady()) {
    log(scope, LOG_DEBUG, L"HBIgnore: HB was requested but client is in early protocol stage, no HB will be sent");
    m_heartbeatRequested = false;
    return;
  }
  const int result = m_protocol->sendHeartbeat();
  if (result == da_result::kSuccess) {
    log(scope, LOG_INFO, L"HB_OK: HB succeeded, sync not needed");
    reportUpdateStatus(5);
    m_heartbeatFailures = m_syncFailures = 0;
    m_heartbeatLimitReached = m_syncLimitReached = m_serverLimitReached = false;
    m_disconnectPending = false;
    startup::mainProxyResolver().setUseLastGoodProxy(true);
    if (m_announceActiveServer) setActiveHVAvailability(true);
  } else if (result == da_result::kHeartbeatAsksSync) {
    log(scope, LOG_INFO, L"SyncReason: HB response indicates sync needed");
    m_connected = false;
    addSyncReason(7);
    m_fastRemoteCall = true;
    if (m_announceActiveServer) setActiveHVAvailability(true);
  } else if (result == da_result::kKeldraDown) {
    log(scope, LOG_INFO, L"SyncReason: KLDServer communication to down.");
    reportUpdateStatus(2);
    addSyncReason(11);
    m_connected = false;
    m_fastRemoteCall = true;
  } else {
    if (m_routeChanged && m_connectionState.load() != 0) {
      log(scope, LOG_DEBUG,
          L"HB_Failed: There was IP routing table change event and Heartbeat fail: force transition to DISCONNECTED "
          L"state");
      m_disconnectPending = true;
      m_connected = false;
    } else {
      log(scope, LOG_ERROR, L"HB_Failed: Heartbeat failed");
      if (++m_heartbeatFailures >= 2) {
        log(scope, LOG_INFO,
            L"HB_Failed: HB consecutive FAIL limit reached -> go to not synced state. Sync will be sent immediately");
        m_heartbeatLimitReached = true;
        addSyncReason(30);
        m_fastRemoteCall = true;
        m_connected = false;
      }
    }
    reportUpdateStatus(2);
  }
  m_routeChanged = false;

  const INT64 pending = m_config.getPendingPushTimestamp();
  if (pending != 0) {
    if (pending > m_lastPushTimestampTried) {
      log(scope, LOG_DEBUG, L"PushOps: Push timestamp was updated, setting ImmediateRemoteCall to true, due to push update");
      m_fastRemoteCall = true;
    } else if (pending == m_lastPushTimestampTried) {
      log(scope, LOG_DEBUG,
          L"PushOps: Received Push timestamp in HB was already tried and failed, delayed remoteCall will be done");
      m_payloadRetry = true;
    }
  }
}

void CDA::updateClientConnectionState() {
  const char* scope = "CDA::updateClientConnectionState";
  const int state = m_connectionState.load();
  auto enter = [&](int target, const wchar_t* text) {
    log(scope, LOG_INFO, L"%s", text);
    informDSMs_ClientConnectionState(target);
    m_connectionState = target;
    // The address in use towards the server, for the route-change check.
    if (target >= 1 && target <= 3) storeConnectSourceAddress();
  };
  auto stay = [&](const wchar_t* text) { log(scope, LOG_INFO, L"%s", text); };

  if (m_config.isOfflineMode()) {
    const int target = m_disconnectPending ? 0 : 1;
    if (state == target) {
      stay(target == 0 ? L"ConnectionState: Client is in DISCONNECTED state (OFFLINE mode)"
                       : L"ConnectionState: Client is in CONNECTED state (OFFLINE mode)");
    } else {
      enter(target, target == 0 ? L"ConnectionState: Entering DISCONNECTED state (OFFLINE mode)"
                                : L"ConnectionState: Entering CONNECTED state (OFFLINE mode)");
    }
    return;
  }
  if (m_activeHVAvailable.load()) {
    if (m_disconnectPending) {
      m_disconnectPending = false;
      if (state != 0) {
        enter(0, L"ConnectionState: Entering DISCONNECTED state - Max Server limit reached or HB/SYNC fail limit reached");
      } else {
        stay(L"ConnectionState: Client is in DISCONNECTED state");
      }
      return;
    }
    if (!isProtocolReady()) {
      if (state != 0) {
        enter(0, L"ConnectionState: Entering DISCONNECTED state - Not registered, update register required or no qmdockey "
                 L"available");
      } else {
        stay(L"ConnectionState: Client is in DISCONNECTED state");
      }
      return;
    }
    if (!m_connected) return;
    if (state == 1) {
      stay(L"ConnectionState: Client is in HV CONNECTED state");
    } else {
      enter(1, L"ConnectionState: Entering CONNECTED state - Active HV available and sync performed");
    }
    return;
  }
  // No active server: location awareness decides; its checks belong to the
  // common library's rules, which an agent without them has switched off.
  if (_stricmp(m_config.getLocationAwarenessEnabled().c_str(), "true") == 0 &&
      !m_config.getLocationAwarenessSetting().empty()) {
    if (m_config.getLocationAwarenessSetting() == "0") log(scope, LOG_DEBUG, L"The PMR setting is not yet implemented");
    return;
  }
  if (state != 0) {
    enter(0, L"ConnectionState: Entering DISCONNECTED state - No HV available and Location Awareness disabled");
  } else {
    stay(L"ConnectionState: Client is in DISCONNECTED state");
  }
}

void CDA::informDSMs_ClientConnectionState(int state) {
  static const wchar_t* const kTexts[] = {L"Disconnected", L"Connected to HV", L"Connected to Secure Beacon",
                                          L"Connected according to LA rules", L"Not set yet"};
  const wchar_t* text = state >= 0 && state <= 4 ? kTexts[state] : L"Unexpected value";
  log("CDA::informDSMs_ClientConnectionState", LOG_INFO,
      L"Setting client connection state to: %s. Informing DSM's and Client UI", text);
  if (state < 0 || state > 3) {
    for (int i = 0; i < m_config.getDSMCount(); ++i) log("CDSM::setClientConnectionStatus", LOG_ERROR, L"Unexpected state");
  }
  m_proxy->setConnectedState(static_cast<DWORD>(state));
  m_trayProxy->notifyTray();
}

void CDA::setActiveHVAvailability(bool available) {
  m_activeHVAvailable = available;
  const std::wstring current = getCurrentHVName();
  log("CDA::setActiveHVAvailability", LOG_DEBUG, L"ActiveHvSet: %s", available ? current.c_str() : L"NONE");
  m_announceActiveServer = false;
}

void CDA::doGetPushOperations() {
  const char* scope = "CDA::doGetPushOperations";
  log(scope, LOG_DEBUG, L"PushOps: Enter doGetPushOperations");
  if (!m_connected) {
    log(scope, LOG_DEBUG, L"Sync set as needed, payload GetActions will be sent after sync. SYNC has higher priority");
    m_payloadRetry = true;
    return;
  }
  const INT64 pending = m_config.getPendingPushTimestamp();
  const int result = sendGetActions();
  if (result == da_result::kSuccess) {
    log(scope, LOG_DEBUG, L"GetPushOperations succeeded");
    m_config.setPushTimestamp(pending);
  } else {
    log(scope, LOG_ERROR, L"GetPushOperations fail");
  }
  m_lastPushTimestampTried = pending;
  log(scope, LOG_DEBUG, L"PushOps: lastPushOpTimeStampTried updated to:  %I64d", pending);
  // With a stored time stamp, announcing 0 clears the pending one.
  if (m_config.getPushTimestamp() != 0) m_config.updatePushTimestamp(0);
  if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
  log(scope, LOG_DEBUG, L"PushOps: Exit doGetPushOperations");
}

int CDA::sendGetActions() { return m_protocol->sendGetActionsRequest(); }

void CDA::doUninstallTokenAuth() {
  // The uninstall-authentication settings come with the client settings,
  // which this agent does not receive yet: without them there is nothing to do.
}

void CDA::doGetTokenChallengeResponse() {
  const char* scope = "CDA::doGetTokenChallengeResponse";
  log(scope, LOG_DEBUG, L"UninstallAuthenticationInfo: Enter doGetTokenChallengeResponse");
  if (m_protocol->sendGetUninstallAuthInfoRequest() != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"UninstallAuthenticationInfo: Could not sendGetUninstallAuthInfoRequest");
  }
  log(scope, LOG_DEBUG, L"UninstallAuthenticationInfo: Exit doGetTokenChallengeResponse");
}

// Server selection.

void CDA::doProximityTimeoutEstimate() {
  CServerList& list = m_config.getServerList();
  const std::time_t now = std::time(nullptr);
  const INT64 elapsed = now - list.getLastFullEvaluationTime();
  if (elapsed / 60 <= list.getProximityTimeout()) return;
  log("CDA::doProximityTimeoutEstimate", LOG_DEBUG,
      L"ProximityTimeout: Timeout reached, perform evaluation. Elapsed time: %S, Current time: %S, Previous evaluaion: "
      L"%S",
      spanText(elapsed).c_str(), localTimeText(now).c_str(),
      localTimeText(static_cast<std::time_t>(list.getLastFullEvaluationTime())).c_str());
  list.evalAndSortByRespTime(m_config.getExtraHeaders(), false);
  m_config.useFirstHVAsCurrent();
  m_announceActiveServer = true;
  if (m_config.write() != da_result::kSuccess) log("CDA::doProximityTimeoutEstimate", LOG_ERROR, L"Failed to save config");
}

void CDA::doComputerResumed() {
  const char* scope = "CDA::doComputerResumed";
  m_computerResumed = false;
  const std::wstring before = getCurrentHVName();
  log(scope, LOG_INFO, L"CompResumed: Computer resumed, possibly server proximity re-evaluation will be performed");
  doProximityTimeoutEstimate();
  m_config.useFirstHVAsCurrent();
  const std::wstring after = getCurrentHVName();
  if (after.empty()) {
    log(scope, LOG_ERROR, L"No current server");
    return;
  }
  log(scope, LOG_INFO,
      L"CompResumed: Selected hv: %s, HV is not set as active yet. Register, NewQmdoc, Sync or HB, messages should be done",
      after.c_str());
  if (!sameServer(after, before)) {
    log(scope, LOG_DEBUG, L"CompResumed: Changed server to: %s, previous server: %s", after.c_str(), before.c_str());
  } else {
    log(scope, LOG_DEBUG, L"CompResumed: Didn't change server");
  }
}

void CDA::handleExplicitCalculateProximityEvent() {
  const char* scope = "CDA::handleExplicitCalculateProximityEvent";
  m_hits.explicitProximity = false;
  CServerList& list = m_config.getServerList();
  const std::time_t now = std::time(nullptr);
  const INT64 elapsed = now - list.getLastFullEvaluationTime();
  const std::string previous = localTimeText(static_cast<std::time_t>(list.getLastFullEvaluationTime()));
  if (elapsed < kExplicitProximitySeconds) {
    log(scope, LOG_DEBUG,
        L"ExplicitCalculateProximity: Timeout [%d minutes] didn't reached, will not perform evaluation. Elapsed time: "
        L"%S, Current time: %S, Previous evaluation: %S",
        static_cast<int>(kExplicitProximitySeconds / 60), spanText(elapsed).c_str(), localTimeText(now).c_str(),
        previous.c_str());
    return;
  }
  log(scope, LOG_DEBUG,
      L"ExplicitCalculateProximity: Timeout reached, perform evaluation. Elapsed time: %S, Current time: %S, Previous "
      L"evaluation: %S",
      spanText(elapsed).c_str(), localTimeText(now).c_str(), previous.c_str());
  log(scope, LOG_DEBUG, L"ExplicitCalculateProximity: Explicit request to calculate Proximity received, starting handling");
  list.evalAndSortByRespTime(m_config.getExtraHeaders(), false);
  m_config.useFirstHVAsCurrent();
  m_announceActiveServer = true;
  if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
}

void CDA::handleNewCaCertEvent() {
  const char* scope = "CDA::handleNewCaCertEvent";
  log(scope, LOG_DEBUG, L"NewCaCert: Start handling new caCert event");
  m_hits.newCaCert = false;
  // The prepared list of a CA-certificate change is filled by the push
  // operation; until it exists the current list stays and is re-chosen.
  m_config.getServerList().waitForProbes();
  m_config.useFirstHVAsCurrent();
  m_announceActiveServer = true;
  if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"NewCaCert: Failed to save config");
  m_caCertChanged = true;
  if (setActiveCacertIdReg()) {
    log(scope, LOG_DEBUG, L"NewCaCert: caCert id in register was set");
  } else {
    log(scope, LOG_ERROR, L"NewCaCert: Fail to set caCert id in register");
  }
}

void CDA::updateSslErrorOccured(int requestType) {
  if (requestType == HTTP_REQUEST_TYPE_PROXIMITY || requestType == HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA) return;
  log("CDA::updateSslErrorOccured", LOG_DEBUG,
      L"NewCaCert: SSL caCert error occured, possibly server changed caCert, setting DA to recalculate proximity");
  SetCalculateProximityEvent();
}

void CDA::CurrentHVChanged(CDAConfig*, const wchar_t* host) {
  log("CDA::CurrentHVChanged", LOG_DEBUG, L"CurrentHV: HV selected or changed, hv: %s. Updating UI", nullToText(host));
  if (m_trayProxy != nullptr) m_trayProxy->notifyTray();
}

int CDA::downloadServerCertificate(const std::wstring& server, std::string& certificate) {
  CServerCertificate record;
  const int result = m_protocol->downloadServerCertificate(server.c_str(), record);
  if (result != 0) {
    log("CDA::downloadServerCertificate", LOG_ERROR, L"Failed to download server certificate");
    return result;
  }
  certificate = record.pem;
  log("CDA::downloadServerCertificate", LOG_DEBUG, L"Server certificate downloaded");
  return 0;
}

int CDA::setServerCertificate(const std::string& certificate) {
  m_config.setCaCert(certificate);
  const int result = m_config.createAndLockServerVerifCertFile(true);
  if (result != 0) {
    log("CDA::setServerCertificate", LOG_ERROR, L"Failed to set server certificate");
  } else {
    log("CDA::setServerCertificate", LOG_DEBUG, L"Server certificate set");
  }
  return result;
}

int CDA::connectToNewServer(const std::wstring& server) {
  const char* scope = "CDA::connectToNewServer";
  if (downloadServerList(server) != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"Could not connect to server, failed to download server list");
    return 70009;
  }
  if (registerEndpoint() != da_result::kSuccess) {
    m_config.setDAID(CGUID());
    log(scope, LOG_ERROR, L"Could not connect to server, failed to register endpoint");
    return 70006;
  }
  if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
  m_noConfig = false;
  m_proxy->setNoConfig(false);
  SetEvent(m_exitNoConfigEvent);
  log(scope, LOG_DEBUG, L"Connected to server. Updating UI");
  m_proxy->setConnectionInfo(false, server);
  m_trayProxy->notifyTray();
  m_config.setMachineType(static_cast<int>(SystemInfo::GetInstance(0).getMachineType()));
  return 0;
}

int CDA::downloadServerList(const std::wstring& server) {
  const char* scope = "CDA::downloadServerList";
  const std::string file = hvda::platform::machinePath("serverlist." + std::to_string(GetCurrentProcessId()) + ".xml");
  const std::wstring caFile = m_config.getVerifCertPath();
  const std::string dnText = CCertificateStore::getInstance().getDn();
  const std::wstring dn(dnText.begin(), dnText.end());
  log(scope, LOG_DEBUG, L"Expected server DN: %s", dn.c_str());
  HttpRequest request;
  request.host = server;
  request.path = L"/hv/file/50/last/";
  // The list decides where the agent talks from now on: it is fetched over
  // HTTPS from the server whose certificate was just accepted, never over
  // plain HTTP where anyone on the way could hand over another list.
  request.https = true;
  request.port = 443;
  request.verifCertPath = caFile;
  request.verifyHost = true;
  request.expectedServerName = dn;
  std::wstring wideFile(file.begin(), file.end());
  request.respFile = wideFile;
  request.useCache = true;
  DWORD connectMs = 0;
  DWORD transferMs = 0;
  readDARegister(L"HvConnectingTimeoutMS", connectMs);
  readDARegister(L"HvTransferTimeoutMS", transferMs);
  if (connectMs != 0) request.connectTimeoutMs = connectMs;
  request.transferTimeoutMs = transferMs;
  request.requestType = HTTP_REQUEST_TYPE_SERVER_LIST;
  CHTTPCall_curl call;
  if (caFile.empty() || call.sendReq(request) != 0) {
    log(scope, LOG_ERROR, L"Failed to download server list");
    DeleteFileW(wideFile.c_str());
    return da_result::kGeneralFailure;
  }
  CBlob blob;
  const bool read = blob.read(file.c_str()) == 0;
  DeleteFileW(wideFile.c_str());
  if (!read) {
    log(scope, LOG_ERROR, L"Failed to read policy from tmp file");
    return da_result::kGeneralFailure;
  }
  if (setServerList(blob) != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"Failed to set server list");
    return da_result::kGeneralFailure;
  }
  log(scope, LOG_DEBUG, L"Server list downloaded and set");
  return da_result::kSuccess;
}

int CDA::setServerList(const CBlob& bytes) {
  const char* scope = "CDA::setServerList";
  log(scope, LOG_INFO, L"DA got server list, size: %lu", bytes.getSize());
  std::string text(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
  text = text.c_str();
  log(scope, LOG_DEBUG, L"Server list content: %S", text.c_str());
  CXMLNode document;
  if (document.parseDocument(text.c_str(), false) != 0) {
    log(scope, LOG_ERROR, L"Failed to parse raw server list XML");
    return da_result::kGeneralFailure;
  }
  CXMLNode* network = document.getChildNode("HVGRDNetwork");
  if (network == nullptr) {
    log(scope, LOG_ERROR, L"No HVGRDNetwork tag in server list");
    return da_result::kGeneralFailure;
  }
  CServerList list;
  if (list.init(network, true) != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"Failed to parse server list XML");
    return da_result::kGeneralFailure;
  }
  m_config.setServerList(list, L"1", L"{00000000-0000-0000-0000-000000000000}", L"0");
  m_config.useFirstHVAsCurrent();
  log(scope, LOG_INFO, L"Server list set");
  return da_result::kSuccess;
}

int CDA::registerEndpoint() {
  const char* scope = "CDA::registerEndpoint";
  const std::wstring start = getCurrentHVName();
  int result = 0;
  int serverErrors = 0;
  for (;;) {
    result = m_protocol->sendRegisterEndpoint();
    if (result == da_result::kSuccess) {
      log(scope, LOG_INFO, L"RegisterOK: Registered endpoint");
      break;
    }
    log(scope, LOG_ERROR, L"RegisterFail: Failed to register endpoint with current HV");
    if (result == da_result::kServerUnreachable) {
      m_config.setNextHVAsCurrent();
      if (sameServer(getCurrentHVName(), start)) {
        log(scope, LOG_INFO, L"RegisterFail: All HVs tried");
        break;
      }
      log(scope, LOG_INFO, L"RegisterFail: Trying another GRD/HV");
      continue;
    }
    // Server errors are repeated a few times, each after a short wait on the
    // shutdown event, instead of at once and without end.
    if (result == da_result::kHttpServerError && ++serverErrors <= kRegisterServerErrorRepeats &&
        WaitForSingleObject(m_shutdownEvent, 1000) != WAIT_OBJECT_0) {
      continue;
    }
    break;
  }
  if (result != da_result::kSuccess && m_proxy->getDaErrorCode() == 0) m_proxy->setDaErrorCode(9);
  return result;
}
