#include "agent/core/da_protocol_services.h"

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "modules/tray_proxy.h"

namespace {
constexpr const wchar_t kEmptyFiles[] = L"<files></files>";
constexpr const wchar_t kNoUser[] = L"ntlocal";
}  // namespace

int CDAOwnPolicies::getSupportedPolicies(std::wstring& text) {
  text = kEmptyFiles;
  return 0;
}

int CDAOwnPolicies::getKnownPolicies(const std::wstring&, std::wstring& text) {
  text = kEmptyFiles;
  return 0;
}

int CDAOwnPolicies::policyEnforcements(const std::wstring&, const std::wstring&) { return 0; }

int CDAOwnPolicies::policyDelivery(const std::wstring&, const std::wstring& file, const BYTE*, DWORD length) {
  log("CDAOwnPolicies::policyDelivery", LOG_DEBUG, L"Policy %s (%lu bytes) has no handler yet", file.c_str(), length);
  return 0;
}

CDAProtocolServices::CDAProtocolServices(CDA& agent) : m_agent(agent) {}

bool CDAProtocolServices::isOfflineMode() { return m_agent.m_config.isOfflineMode(); }

std::wstring CDAProtocolServices::getCaCertPath() {
  return m_agent.m_config.getCaCert().empty() ? std::wstring() : m_agent.m_config.getVerifCertPath();
}

bool CDAProtocolServices::isClientAuth() { return m_agent.m_config.getServerList().isAuthenticateEndpoints(); }

std::wstring CDAProtocolServices::getCurrentHV() { return m_agent.getCurrentHVName(); }

int CDAProtocolServices::getMsgConfig(const std::wstring& host, const std::wstring& messageType, MsgConfig& config) {
  CPSWString dn;
  CPSWString path;
  CPSWString authType;
  bool https = false;
  int port = 0;
  int mode = 0;
  const int result =
      m_agent.m_config.getServerList().getConfig(host.c_str(), messageType.c_str(), dn, https, port, path, mode, authType);
  if (result != da_result::kSuccess) return result;
  config.expectedServerName = dn.getStr();
  config.https = https;
  config.port = port;
  config.path = path.getStr();
  config.qmdocMode = mode;
  config.authType = authType.getStr();
  return 0;
}

std::vector<std::wstring> CDAProtocolServices::getExtraHeaders() { return m_agent.m_config.getExtraHeaders(); }

CGUID CDAProtocolServices::getDAID() { return m_agent.m_config.getDAID(); }

void CDAProtocolServices::setDAID(const CGUID& guid) { m_agent.m_config.setDAID(guid); }

std::wstring CDAProtocolServices::getVdsLocation() { return m_agent.m_config.getVdsLocation(); }

void CDAProtocolServices::setRegistrationSid(const std::wstring& sid) {
  m_agent.m_config.setLastComputerSid(sid);
  m_agent.m_config.setLastComputerRegistrationSid(sid);
}

INT64 CDAProtocolServices::getPatVersion() { return m_agent.m_config.getPatVersion(); }

void CDAProtocolServices::setPatVersion(INT64 version) { m_agent.m_config.setPatVersion(version); }

void CDAProtocolServices::setSigningPublicKey(const CBlob& key) { m_signingKey.copyFrom(key); }

int CDAProtocolServices::write() { return m_agent.m_config.write(); }

int CDAProtocolServices::deliverPayload(const std::wstring& receiver, const CBlob&, const std::wstring&, bool& found) {
  // No module is hosted yet: no receiver is found.
  found = false;
  log("CDAProtocolServices::deliverPayload", LOG_ERROR, L"No module host named %s", receiver.c_str());
  return da_result::kGeneralFailure;
}

DWORD CDAProtocolServices::getDaErrorCode() { return m_agent.m_proxy->getDaErrorCode(); }

void CDAProtocolServices::setDaErrorCode(DWORD code, const std::wstring& ticket) {
  if (!ticket.empty()) {
    m_agent.m_proxy->setDaErrorCode(ticket);
  } else {
    m_agent.m_proxy->setDaErrorCode(code);
  }
}

void CDAProtocolServices::clearDaErrorCode() { m_agent.m_proxy->resetDaErrorCode(); }

void CDAProtocolServices::notifyTray() { m_agent.m_trayProxy->notifyTray(); }

std::vector<IModulePolicyHost*> CDAProtocolServices::getModuleHosts() { return {}; }

IPolicyHandler& CDAProtocolServices::getAgentPolicyHandler() {
  return m_ownHandler != nullptr ? *m_ownHandler : m_defaultOwn;
}

void CDAProtocolServices::getLoggedInUserData(LoggedInUserData& user) {
  user = LoggedInUserData{};
  std::wstring sid;
  m_agent.getLoggedInUserData(false, user.found, user.domainUser, user.id, user.userName, user.displayName,
                              user.principalName, sid, &user.domain);
}

std::wstring CDAProtocolServices::getLoggedInUserUniqueName() { return m_agent.getLoggedInUserUniqueName(); }

std::wstring CDAProtocolServices::lookupDisplayName(const std::wstring&) { return std::wstring(); }

std::vector<std::wstring> CDAProtocolServices::getMacAddresses() { return {}; }

bool CDAProtocolServices::isKldServerCommUp() { return !m_agent.m_kldCommunicationDown; }

void CDAProtocolServices::setKldServerCommDown() { m_agent.setKldCommunicationDown(true); }

int CDAProtocolServices::validateKldServer() { return m_agent.validateKLD_DSM(L"KLD_DSM"); }

int CDAProtocolServices::getExtUserId(std::wstring& id) { return m_agent.getExtUserId(id); }

int CDAProtocolServices::getDAProviderElement(bool, std::wstring& text) {
  text = L"<provider name=\"DA\"/>";
  return 0;
}

void CDAProtocolServices::addPendingSyncReason(DWORD reason) { m_agent.m_syncReason |= reason; }

void CDAProtocolServices::setNtlocalPoliciesRefreshed() { m_agent.setNtlocalPoliciesRefreshed(); }

void CDAProtocolServices::setLastSyncForNtlocal(bool ntlocal) {
  if (ntlocal) m_agent.setNtlocalSyncSent();
}

void CDAProtocolServices::storeUserIds(const std::wstring& userId, const std::wstring& extUserId) {
  m_agent.setLastUsedUserIds(userId, extUserId);
}

void CDAProtocolServices::setLoadBalance(int, int, const std::wstring& group) { m_group = group; }

void CDAProtocolServices::updatePushTimestamp(INT64 timestamp) { m_agent.m_config.updatePushTimestamp(timestamp); }

// A stored configuration that held every client setting counts as well, so a
// restarted agent does not download its settings again.
bool CDAProtocolServices::hasAllCcsInformation() { return m_allCcs || m_agent.m_config.hasAllInformation(); }

void CDAProtocolServices::setAllCcsInformation() { m_allCcs = true; }

CBlob CDAProtocolServices::getSigningPublicKey() { return CBlob(m_signingKey); }

void CDAProtocolServices::printServerList() { m_agent.m_config.getServerList().printServerList(); }

DWORD CDAPayloadServices::getInstalledTorvelsMask() { return m_agent.m_config.getInstalledTorvelsMask(); }

INT64 CDAPayloadServices::getPushTimestamp() { return m_agent.m_config.getPushTimestamp(); }

HRESULT CDAPayloadServices::logFeatureEvent(int code, const wchar_t*, const wchar_t*, int, const wchar_t*,
                                            const wchar_t*) {
  // Feature telemetry is not kept yet: the event is only logged.
  log("CDAPayloadServices::logFeatureEvent", LOG_DEBUG, L"Feature event %d", code);
  return S_OK;
}
