// The main loop's handlers of module, push-operation, proximity, policy-refresh,
// package and schema events, and the waits of the unconfigured agent.
#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "modules/dsm_host.h"
#include "pushops/agent_services.h"


HANDLE CDA::getDSMPollEvent(int module) { return dsm_host::getPollEvent(*m_config.getDSM(module)); }

HANDLE CDA::getDSMSyncEvent(int module) { return dsm_host::getSyncEvent(*m_config.getDSM(module)); }

void CDA::destroyDSMObjects() {
  for (int i = 0; i < m_config.getDSMCount(); ++i) dsm_host::destroyCOMObject(*m_config.getDSM(i));
}

void CDA::handlelDSMLocalPollEvent() {
  const char* scope = "CDA::handlelDSMLocalPollEvent";
  if (!m_connected) return;
  if (m_kldCommunicationDown) {
    log(scope, LOG_DEBUG, L"KLDServer communication is down. No polling is performed");
    return;
  }
  log(scope, LOG_DEBUG, L"===== DSM's Polling Start  =====");
  log(scope, LOG_DEBUG, L"===== DSM's Polling Finished =====");
}

void CDA::handleDSMTrigerPollEvent(int module) {
  log("CDA::handleDSMTrigerPollEvent", LOG_DEBUG, L"DSM poll requested by module %d", module);
}

void CDA::handleDSMTrigerSyncEvent() {
  if (m_connected) {
    log("CDA::handleDSMTrigerSyncEvent", LOG_INFO, L"SyncReason: DSM trigger of a sync request");
    m_syncRequested = true;
    m_syncReason |= 1u << 10;
    return;
  }
  Sleep(2000);
  for (int i = 0; i < m_config.getDSMCount(); ++i) dsm_host::resetSyncEvent(*m_config.getDSM(i));
}

void CDA::handleSendOpUpdatesEvent() {
  const char* scope = "CDA::handleSendOpUpdatesEvent";
  isInstallationRunning();
  if (m_connected && m_qmdocKeyHeld && !m_updateRegisterNeeded) {
    log(scope, LOG_DEBUG, L"PushOpsUpdate: Sending Push ops Updates");
    sendPushOpsUpdates();
    return;
  }
  log(scope, LOG_DEBUG,
      L"PushOpsUpdate: Updates were ready to send, but DA in non steady state. Setting OpManager state to sendUpdates "
      L"needed");
  pushops_agent::setSendUpdatesNeeded();
}

void CDA::handleRefreshPoliciesOfNtlocalEvent() {
  const char* scope = "CDA::handleRefreshPoliciesOfNtlocalEvent";
  log(scope, LOG_DEBUG, L"RefreshNtlocalPolicies: enter");
  m_syncReason |= 1u << 27;
  m_ntlocalPoliciesRefreshed = false;
  doSyncronizationOnline(true);
  if (m_ntlocalPoliciesRefreshed.load()) {
    log(scope, LOG_DEBUG,
        L"RefreshNtlocalPolicies: ntlocal user polcies were refeshed, now setting real user sync to be sent");
    m_syncRequested = true;
  }
  m_firstRefreshDone = m_firstRefreshDone || m_ntlocalSyncSent.load();
  m_hits.refreshNtlocal = false;
  m_refreshTimerArmed = false;
}

void CDA::handleUpgradeabilityEvent() {
  m_hits.newPackage = false;
  log("CDA::handleUpgradeabilityEvent", LOG_DEBUG, L"Enter");
  if (m_config.write() != da_result::kSuccess) log("CDA::handleUpgradeabilityEvent", LOG_ERROR, L"Failed to save config");
}


void CDA::handeAfterUpdateInstalled() {}

void CDA::FetchAndHandleCCSPolicy() {}

int CDA::sendPushOpsUpdates() { return da_result::kSuccess; }
