// Connection state and the server exchanges of the main loop.
#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"

void CDA::handleRemoteCallEventOnline() {
  log("CDA::handleRemoteCallEventOnline", LOG_DEBUG, L"Remote call: %s", m_ordinaryRemoteCall ? L"ordinary" : L"fast");
}

void CDA::handleRemoteCallEventOffline() {
  log("CDA::handleRemoteCallEventOffline", LOG_DEBUG, L"Remote call through the offline connection point");
}

void CDA::handleIsSyncNeededEvent() { m_hits.syncCheck = true; }

void CDA::doSyncronizationOnline(bool ntlocal) {
  log("CDA::doSyncronizationOnline", LOG_DEBUG, L"Synchronisation%s", ntlocal ? L" of the local system user" : L"");
}

void CDA::doSyncronizationOffline() { log("CDA::doSyncronizationOffline", LOG_DEBUG, L"Offline synchronisation"); }

void CDA::doHeartBeat() { log("CDA::doHeartBeat", LOG_DEBUG, L"Heartbeat"); }

void CDA::updateClientConnectionState() {}

void CDA::setActiveHVAvailability(bool available) { m_activeHVAvailable = available; }

void CDA::informDSMs_ClientConnectionState(int state) { m_proxy->setConnectedState(static_cast<DWORD>(state)); }

void CDA::handleNewCaCertEvent() { log("CDA::handleNewCaCertEvent", LOG_DEBUG, L"NewCaCert: event"); }

void CDA::CurrentHVChanged(CDAConfig*, const wchar_t* host) {
  log("CDA::CurrentHVChanged", LOG_DEBUG, L"Current HV changed: %s", nullToText(host));
}

int CDA::downloadServerCertificate(const std::wstring&, std::string&) {
  log("CDA::downloadServerCertificate", LOG_ERROR, L"Failed to download server certificate");
  return da_result::kGeneralFailure;
}

int CDA::setServerCertificate(const std::string&) { return da_result::kGeneralFailure; }

int CDA::connectToNewServer(const std::wstring&) { return da_result::kGeneralFailure; }
