// The recurring exchanges: the synchronisation request and the heartbeat, the
// application of their answers and the delivery of the answer's policies to
// every policy handler.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/messages/heartbeat.h"
#include "comm/messages/request_messages.h"
#include "comm/messages/response_messages.h"
#include "comm/protocol/da_protocol.h"
#include "comm/protocol/policy.h"
#include "common/agent_helpers.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/win_helpers.h"
#include "common/xml_node.h"

std::atomic<bool> g_listStoredCcs{false};

namespace {

const int kPolicyDelivered = 70015;
const int kNothingDelivered = 70016;
const int kOldPat = 70017;
const int kSyncNeeded = 70014;
const int kKldDownHeartbeat = 70025;
const int kDeliveryAccepted = 70025;
const wchar_t kNtlocal[] = L"ntlocal";
const wchar_t kEmptyFiles[] = L"<files></files>";

// The handler's policy text, with the CCS listing flag set only for the call.
template <typename Call>
int listPolicies(Call call) {
  g_listStoredCcs = true;
  int rc = call();
  g_listStoredCcs = false;
  return rc;
}

// The "files" element's child node of a policies document.
CXMLNode* filesOf(CXMLNode& document) {
  for (int i = 0; i < document.getCount(); ++i) {
    CXMLValue* value = document.getValueAt(i);
    if (value->getName() != nullptr && std::strcmp(value->getName(), "files") == 0) {
      CXMLNode* child = value->getChildNode();
      static CXMLNode empty;
      return child != nullptr ? child : &empty;
    }
  }
  return nullptr;
}

std::string elementText(CXMLValue* element) {
  const char* attributes = element->getAttributes()->toString();
  std::string text = std::string("<") + element->getName() + (attributes != nullptr ? attributes : "");
  const char* content = element->getContent();
  if (content == nullptr || *content == '\0') return text + "/>";
  return text + ">" + content + "</" + element->getName() + ">";
}

bool attributeIs(CXMLValue* element, const char* name, const char* value) {
  const char* actual = element->getAttributes()->getValue(name);
  return actual != nullptr && std::strcmp(actual, value) == 0;
}

}  // namespace

// A module's known policies as the requests carry them: without type 50.
static CPSWString knownWithout50(const char* scope, const std::wstring& name, const std::wstring& text) {
  log(scope, LOG_INFO, L"Known policy version(s) from DSM: %s: %s", name.c_str(), text.c_str());
  std::wstring trimmed = removeKnownPolicy50(text);
  if (trimmed != text) {
    log(scope, LOG_INFO, L"Known policy version(s) from DSM without policy 50 (policy 50 will added by DA): %s: %s",
        name.c_str(), trimmed.c_str());
  }
  return CPSWString(trimmed.c_str());
}

std::wstring removeKnownPolicy50(const std::wstring& known) {
  std::string text = ToNarrow(known);
  CXMLNode document;
  if (document.parse(text.c_str()) != 0) return known;
  CXMLNode* files = filesOf(document);
  if (files == nullptr) return known;
  std::string kept = "<files>";
  bool removed = false;
  for (int i = 0; i < files->getCount(); ++i) {
    CXMLValue* file = files->getValueAt(i);
    if (file->getName() == nullptr) continue;
    if (std::strcmp(file->getName(), "file") == 0 && attributeIs(file, "type", "50")) {
      removed = true;
      continue;
    }
    kept += elementText(file);
  }
  if (!removed) return known;
  return ToWide(kept + "</files>");
}

int CDAProtocol::sendSynchronization(DWORD reason, bool refreshNtlocal) {
  static const char kScope[] = "CDAProtocol::sendSynchronization";
  log(kScope, LOG_INFO, L"##### Enter sendSynchronization");
  log(kScope, LOG_DEBUG, L"Collecting sync info: user, machine, os, providers and policies");
  if (m_syncServices == nullptr) return da_result::kGeneralFailure;
  ISyncServices& agent = *m_syncServices;

  LoggedInUserData user;
  agent.getLoggedInUserData(user);
  std::wstring uniqueName = agent.getLoggedInUserUniqueName();
  if (refreshNtlocal) {
    if (uniqueName == kNtlocal) {
      log(kScope, LOG_DEBUG, L"RefreshNtlocalPolicies: logged in user is ntlocal, NO refresh of ntlocal policies should be done");
      return 0;
    }
    log(kScope, LOG_DEBUG, L"RefreshNtlocalPolicies: set user name ntlocal");
    user.found = false;
    uniqueName = kNtlocal;
  }
  m_SyncUser = CPSWString(uniqueName.c_str());
  if (!refreshNtlocal && user.found) {
    if (user.displayName.empty()) {
      user.displayName = agent.lookupDisplayName(user.id);
      if (!user.displayName.empty()) log(kScope, LOG_DEBUG, L"Display name from canonical id: %s", user.displayName.c_str());
    }
    if (user.displayName.empty()) log(kScope, LOG_DEBUG, L"No display name found");
    if (!user.domainUser) {
      std::wstring netbios;
      if (getNetBiosName(netbios)) {
        user.principalName = user.userName + L"@" + netbios;
        log(kScope, LOG_INFO, L"Local user principal name: %s", user.principalName.c_str());
      } else {
        log(kScope, LOG_WARNING, L"Failed to get netbios comp name when about to create principle name");
      }
    } else if (user.principalName.empty()) {
      log(kScope, LOG_WARNING, L"Failed to retrieve user principal name for domain user, using empty value");
    }
  }

  std::vector<std::wstring> macs = agent.getMacAddresses();
  if (macs.size() > 32) macs.resize(32);
  if (macs.empty()) log(kScope, LOG_DEBUG, L"No MAC address found");
  std::vector<CPSWString> macTexts;
  for (const std::wstring& mac : macs) macTexts.emplace_back(mac.c_str());

  std::wstring netbiosName, netbiosDomain, dnsHost, dnsDomain;
  DWORD joinStatus = 0;
  if (!getNetBiosName(netbiosName)) {
    log(kScope, LOG_ERROR, L"Failed to get netBIOS comp name");
    return da_result::kGeneralFailure;
  }
  if (!g_getJoinInfo(netbiosDomain, joinStatus)) {
    log(kScope, LOG_ERROR, L"Failed to get netBIOS domain name");
    return da_result::kGeneralFailure;
  }
  bool joined = joinStatus == 3;
  if (joinStatus != 3 && joinStatus != 2) {
    log(kScope, LOG_ERROR, L"Unexpected join info");
    return da_result::kGeneralFailure;
  }
  if (!g_getDNSHostName(dnsHost)) {
    log(kScope, LOG_ERROR, L"Failed to get DNS host name");
    return da_result::kGeneralFailure;
  }
  if (!g_getDNSDomainName(dnsDomain)) {
    log(kScope, LOG_ERROR, L"Failed to get DNS domain name");
    return da_result::kGeneralFailure;
  }

  bool allInformation = true;
  bool markedDown = false;
  std::wstring extUserId;
  if (agent.isKldServerCommUp() && agent.getExtUserId(extUserId) != 0) {
    log(kScope, LOG_ERROR, L"Failure in getting external user id/gateway, validating KLDServer communication");
    if (agent.validateKldServer() == kKldServerDown) {
      agent.setKldServerCommDown();
      markedDown = true;
    } else {
      log(kScope, LOG_WARNING, L"Failure when fetching userid from vpn/gateway, empty value will be used.");
    }
    allInformation = false;
    extUserId.clear();
  }

  std::vector<IModulePolicyHost*> hosts = agent.getModuleHosts();
  const size_t n = hosts.size();
  std::vector<CPSWString> providers(n + 1), supported(n + 1), known(n + 1);
  auto resetModules = [&]() {
    for (size_t i = 0; i < n; ++i) {
      providers[i] = CPSWString(L"");
      supported[i] = CPSWString(kEmptyFiles);
      known[i] = CPSWString(kEmptyFiles);
    }
  };
  bool resetDone = false;
  if (!agent.isKldServerCommUp()) {
    log(kScope, LOG_DEBUG,
        L"KLDServer communication is down. No Torvels info added - provider info, supported and know policies");
    allInformation = false;
    resetModules();
    resetDone = true;
  } else {
    bool stop = false;
    for (size_t i = 0; i < n && !stop; ++i) {
      IModulePolicyHost& host = *hosts[i];
      std::wstring name = host.getName();
      auto validate = [&]() {
        if (agent.validateKldServer() == kKldServerDown) stop = true;
      };
      std::wstring text;
      if (host.getProviderElem(text) != 0) {
        log(kScope, LOG_ERROR, L"Failed to get provider from DSM: %s. Validating KLDServer communication", name.c_str());
        validate();
        continue;
      }
      if (!text.empty()) {
        log(kScope, LOG_INFO, L"Provider(s) from DSM: %s: %s", name.c_str(), text.c_str());
      } else {
        log(kScope, LOG_DEBUG, L"No provider returned from DSM: %s", name.c_str());
      }
      providers[i] = CPSWString(text.c_str());
      text.clear();
      if (listPolicies([&] { return host.getSupportedPolicies(text); }) != 0) {
        log(kScope, LOG_ERROR, L"Failed to get supported policy types from DSM: %s. Validating KLDServer communication",
            name.c_str());
        validate();
        continue;
      }
      log(kScope, LOG_INFO, L"Supported policy type(s) from DSM: %s: %s", name.c_str(), text.c_str());
      supported[i] = CPSWString(text.c_str());
      text.clear();
      if (listPolicies([&] { return host.getKnownPolicies(uniqueName, text); }) != 0) {
        log(kScope, LOG_ERROR, L"Failed to get known policies from DSM: %s. Validating KLDServer communication",
            name.c_str());
        validate();
        continue;
      }
      known[i] = knownWithout50(kScope, name, text);
    }
    if (stop) {
      agent.setKldServerCommDown();
      markedDown = true;
    }
  }
  if (markedDown) {
    log(kScope, LOG_WARNING, L"KldServerComm: Setting KLDServer communication to down. Sync reason added");
    agent.addPendingSyncReason(kSyncReasonKldServerDown);
  }
  if (!agent.isKldServerCommUp() && !resetDone) {
    log(kScope, LOG_WARNING,
        L"KLDServer communication is down. No provider info, supported or know policies are added from DSMs");
    allInformation = false;
    resetModules();
  }

  IPolicyHandler& own = agent.getAgentPolicyHandler();
  std::wstring text;
  if (agent.getDAProviderElement(allInformation, text) != 0) {
    log(kScope, LOG_ERROR, L"Failed to create DA provider element");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"DA provider element: %s", text.c_str());
  providers[n] = CPSWString(text.c_str());
  text.clear();
  if (own.getSupportedPolicies(text) != 0) {
    log(kScope, LOG_ERROR, L"Failed to get DA supported policy types");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"SyncInfoForUser: DA supported policy type(s): %s", text.c_str());
  supported[n] = CPSWString(text.c_str());
  text.clear();
  log(kScope, LOG_INFO, L"SyncInfoForUser: Get known policies for user: %s", uniqueName.c_str());
  if (own.getKnownPolicies(uniqueName, text) != 0) {
    log(kScope, LOG_ERROR, L"Failed to get DA known policies");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"DA known policy version(s) (CCS is added from KLD): %s", text.c_str());
  known[n] = CPSWString(text.c_str());

  SyncUserRecord record;
  record.hasUser = user.found;
  record.id = CPSWString(user.id.c_str());
  record.userName = CPSWString(uniqueName.c_str());
  record.displayName = CPSWString(user.displayName.c_str());
  record.userPrincipal = CPSWString(user.principalName.c_str());
  CDAMessageSynchronization message(m_Config.getDAID(), m_Config.getPatVersion(), record, macTexts.data(),
                                    static_cast<int>(macTexts.size()), extUserId.c_str(), netbiosName.c_str(),
                                    netbiosDomain.c_str(), joined, dnsHost.c_str(), dnsDomain.c_str(),
                                    static_cast<int>(n + 1), providers.data(), supported.data(), known.data(),
                                    static_cast<int>(reason));

  m_State = DA_STATE_NONE;
  if (!allInformation) log(kScope, LOG_DEBUG, L"KLDServer communication is down. Sync will be send with DA info only");
  CDAMessageResponse holder;
  int rc = m_Peer.sendTxt(message, holder);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to send Sync message (or problem with response)");
    return rc;
  }
  m_State = DA_STATE_SYNC;
  if (holder.getResponseObject() == nullptr) {
    log(kScope, LOG_ERROR, L"No response message to Sync");
    return da_result::kGeneralFailure;
  }
  rc = handleResponse(holder.getResponseObject());
  if (rc != kPolicyDelivered && rc != kNothingDelivered && rc != kOldPat) {
    log(kScope, LOG_ERROR, L"Failure while handling a synchronization response");
    return rc != 0 ? rc : da_result::kGeneralFailure;
  }
  if (refreshNtlocal) {
    log(kScope, LOG_DEBUG, L"RefreshNtlocalPolicies: refresh policies sync succeeded ");
    agent.setNtlocalPoliciesRefreshed();
  }
  agent.setLastSyncForNtlocal(uniqueName == kNtlocal);
  agent.storeUserIds(user.id, extUserId);
  log(kScope, LOG_INFO, L"##### Exit sendSynchronization");
  return rc;
}

int CDAProtocol::sendHeartbeat() {
  static const char kScope[] = "CDAProtocol::sendHeartbeat";
  log(kScope, LOG_INFO, L"##### Enter sendHeartbeat");
  if (m_syncServices == nullptr) return da_result::kGeneralFailure;
  ISyncServices& agent = *m_syncServices;
  std::wstring user = agent.getLoggedInUserUniqueName();
  log(kScope, LOG_INFO, L"Get policies info for user: %s", user.c_str());

  std::vector<IModulePolicyHost*> hosts = agent.getModuleHosts();
  const size_t n = hosts.size();
  std::vector<CPSWString> known(n + 1);
  bool markedDown = false;
  if (agent.isKldServerCommUp()) {
    for (size_t i = 0; i < n; ++i) {
      std::wstring name = hosts[i]->getName();
      std::wstring text;
      if (hosts[i]->getKnownPolicies(user, text) != 0) {
        log(kScope, LOG_ERROR, L"Failed to get know policies from DSM: %s, validating KLDServer communication",
            name.c_str());
        if (agent.validateKldServer() == kKldServerDown) {
          agent.setKldServerCommDown();
          markedDown = true;
        }
        known[i] = CPSWString(kEmptyFiles);
        continue;
      }
      known[i] = knownWithout50(kScope, name, text);
    }
  }
  std::wstring own;
  if (agent.getAgentPolicyHandler().getKnownPolicies(user, own) != 0) {
    log(kScope, LOG_ERROR, L"Failed to get DA known policies");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"DA known policy version(s) (CCS is added from KLD): %s", own.c_str());
  known[n] = CPSWString(own.c_str());

  // With the KLD server down only the agent's own entry goes out.
  bool down = !agent.isKldServerCommUp();
  if (down) log(kScope, LOG_DEBUG, L"KLDServer communication is down. Only DA known policies will be sent in HB");
  CDAMessageHeartbeat message(down ? 1 : static_cast<int>(n + 1), down ? &known[n] : known.data());

  m_State = DA_STATE_NONE;
  CDAMessageResponse holder;
  int rc = m_Peer.sendBin(message, holder);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to send HB message (or problem with response)");
    return rc;
  }
  m_State = DA_STATE_HEARTBEAT;
  if (holder.getResponseObject() == nullptr) {
    log(kScope, LOG_ERROR, L"No response message to HB");
    return da_result::kGeneralFailure;
  }
  rc = handleResponse(holder.getResponseObject());
  if (rc != 0 && rc != kSyncNeeded) {
    log(kScope, LOG_ERROR, L"Failure while handling a heartbeat response");
    return rc;
  }
  if (markedDown) {
    log(kScope, LOG_WARNING, L"KldServerComm: Setting KLDServer communication to down. Sync reason added");
    agent.addPendingSyncReason(kSyncReasonKldServerDown);
    rc = kKldDownHeartbeat;
  }
  log(kScope, LOG_INFO, L"##### Exit sendHeartbeat");
  return rc;
}

int CDAProtocol::handleHeartbeatResponse(CDAMessageResponse* response) {
  static const char kScope[] = "CDAProtocol::handleResponse";
  auto* heartbeat = dynamic_cast<CDAMessageHeartbeatResponse*>(response);
  if (heartbeat == nullptr) {
    log(kScope, LOG_ERROR, L"Unexpected response message to heartbeat");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"HB response has been received, handle...");
  g_storePATVersionInReg(static_cast<UINT64>(heartbeat->getPatVersion()));
  if (heartbeat->getEse().getSize() == 0) {
    log(kScope, LOG_ERROR, L"ESE size is 0");
    return da_result::kGeneralFailure;
  }
  m_Peer.setDefaultEse(heartbeat->getEse());
  if (m_syncServices != nullptr) m_syncServices->updatePushTimestamp(heartbeat->getPushTimestamp());
  log(kScope, LOG_DEBUG, L"HB result code: %d", heartbeat->getHeartbeatResponse());
  if (heartbeat->getHeartbeatResponse() == 0) return 0;
  log(kScope, LOG_DEBUG, L"HB result != 0, sync needed");
  return kSyncNeeded;
}

int CDAProtocol::handleSyncResponse(CDAMessageResponse* response) {
  static const char kScope[] = "CDAProtocol::handleResponse";
  auto* sync = dynamic_cast<CDAMessageSynchronizationResponse*>(response);
  if (sync == nullptr) {
    log(kScope, LOG_ERROR, L"Unexpected response message to Sync");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"A SynchResponse has been received, handle...");
  if (sync->getResultCode() == 1) {
    log(kScope, LOG_INFO, L"Old PAT on HV, no action.");
    return kOldPat;
  }
  g_storePATVersionInReg(static_cast<UINT64>(sync->getPatVersion()));
  if (sync->getDefaultEse().getSize() != 0) m_Peer.setDefaultEse(sync->getDefaultEse());
  if (sync->getDefaultClientKey().getSize() != 0 && m_Peer.setDefaultKey(sync->getDefaultClientKey()) != 0) {
    return da_result::kGeneralFailure;
  }
  if (sync->getLogEse().getSize() != 0) m_Peer.setLogEse(sync->getLogEse());
  if (sync->getLogClientKey().getSize() != 0 && m_Peer.setLogKey(sync->getLogClientKey()) != 0) return da_result::kGeneralFailure;
  if (m_syncServices != nullptr) {
    m_syncServices->setLoadBalance(sync->getLoadBalanceMethod(), sync->getLbt(), sync->getLoadBalanceGroup());
  }
  int delivered = handlePolicyDelivery(sync);
  if (delivered != kPolicyDelivered && delivered != kNothingDelivered) {
    log(kScope, LOG_ERROR, L"Policy delivery handling failed");
    return da_result::kGeneralFailure;
  }
  if (sync->getPatVersion() > m_Config.getPatVersion()) {
    m_Config.setPatVersion(sync->getPatVersion());
    if (m_Config.write() != 0) {
      log(kScope, LOG_ERROR, L"Failed to save config");
      return da_result::kGeneralFailure;
    }
    if (m_syncServices != nullptr) m_syncServices->printServerList();
  }
  return delivered;
}

int CDAProtocol::handlePolicyDelivery(CDAMessageSynchronizationResponse* response) {
  static const char kScope[] = "CDAProtocol::handlePolicyDelivery";
  log(kScope, LOG_DEBUG, L"Enter handlePolicyDelivery");
  if (m_syncServices == nullptr) return da_result::kGeneralFailure;
  std::vector<CPolicy>& policies = response->getPolicies();
  if (m_Config.isOfflineMode() && policies.empty()) {
    log(kScope, LOG_DEBUG, L"No policies found in sync response, DA in offline mode, exiting succesfully");
    return kNothingDelivered;
  }
  log(kScope, LOG_DEBUG, L"Handle policies for each DSM");
  bool delivered = false;
  bool failed = false;
  for (IModulePolicyHost* host : m_syncServices->getModuleHosts()) {
    if (!m_syncServices->isKldServerCommUp()) break;
    std::wstring name = host->getName();
    log(kScope, LOG_DEBUG, L"---> Handle policies for DSM: %s", name.c_str());
    int rc = handleSyncRespForModule(*host, policies);
    if (rc == kPolicyDelivered) {
      delivered = true;
    } else if (rc != kNothingDelivered) {
      log(kScope, LOG_ERROR, L"DSM: %s, failed to handle sync response policies", name.c_str());
      failed = true;
    }
    log(kScope, LOG_DEBUG, L"---> Done, DSM: %s policies handling", name.c_str());
  }
  log(kScope, LOG_INFO, L"---> Handle policies for the: DA");
  int rc = handleSyncRespForModule(m_syncServices->getAgentPolicyHandler(), policies);
  if (rc != kPolicyDelivered && rc != kNothingDelivered) {
    log(kScope, LOG_ERROR, L"DA failed to handle sync response policies");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"---> Done, DA policies handling");
  if (failed) {
    log(kScope, LOG_ERROR, L"Some error occured during DSM policy handling. Exit handlePolicyDelivery with error");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"Exit handlePolicyDelivery");
  return delivered || rc == kPolicyDelivered ? kPolicyDelivered : kNothingDelivered;
}

int CDAProtocol::isPolicyStored(IPolicyHandler& handler, int count, CXMLNode* files, const CPolicy& policy,
                                bool& stored, bool& ccsIncomplete) {
  static const char kScope[] = "CDAProtocol::isPolicyStored";
  stored = false;
  ccsIncomplete = false;
  const std::string type = std::to_string(static_cast<unsigned>(policy.getType()));
  const std::string id = ToNarrow(policy.getIdentifier().getStr() != nullptr ? policy.getIdentifier().getStr() : L"");
  for (int i = 0; i < count && files != nullptr && i < files->getCount(); ++i) {
    CXMLValue* file = files->getValueAt(i);
    if (file->getName() == nullptr || std::strcmp(file->getName(), "file") != 0) {
      log(kScope, LOG_ERROR, L"Unexpected XML tag found in known policies");
      return da_result::kGeneralFailure;
    }
    static const char* const kAttributes[][2] = {{"type", "File misses type attribute"},
                                                 {"pac", "File misses pac attribute"},
                                                 {"id", "File misses id attribute"},
                                                 {"modDate", "File misses modDate attribute"}};
    for (const auto& attribute : kAttributes) {
      if (file->getAttributes()->getValue(attribute[0]) == nullptr) {
        log(kScope, LOG_ERROR, L"%S", attribute[1]);
        return da_result::kGeneralFailure;
      }
    }
    if (!attributeIs(file, "type", type.c_str()) || !attributeIs(file, "pac", policy.getPac().c_str()) ||
        !attributeIs(file, "id", id.c_str()) || !attributeIs(file, "modDate", policy.getModDate().c_str())) {
      continue;
    }
    if (!handler.isOperational() && policy.getType() == 51 && !m_syncServices->hasAllCcsInformation() &&
        !m_Config.isOfflineMode()) {
      log(kScope, LOG_DEBUG,
          L"Policy with this type, pac, id and modDate already known by module. But not ALL CCS are known. Will "
          L"redownlaod the CCS. Possibly due to upgrade");
      ccsIncomplete = true;
    } else {
      log(kScope, LOG_DEBUG, L"Policy with this type, pac, id and modDate already known by module");
      stored = true;
    }
    break;
  }
  return 0;
}

int CDAProtocol::obtainPolicyContent(std::vector<CPolicy>& policies, size_t index, int duplicate) {
  static const char kScope[] = "CDAProtocol::handleSyncRespForModule";
  CPolicy& policy = policies[index];
  if (m_Config.isOfflineMode()) {
    if (policy.getContentLength() == 0) {
      log(kScope, LOG_ERROR,
          L"Policy not found in sync respone. Policies must be included in sync as they cannot be downloaded in "
          L"offline mode");
      return da_result::kGeneralFailure;
    }
    log(kScope, LOG_DEBUG, L"DownloadPolicy: Policy content is in sync response, no download is needed");
    return 0;
  }
  if (duplicate >= 0) {
    log(kScope, LOG_DEBUG,
        L"Policy with same type, id and mod date but with different pac, was already downloaded. It's content will "
        L"be taken instead of downloading from server/hv");
    policy.setContent(policies[static_cast<size_t>(duplicate)].getContent());
    return 0;
  }
  std::wstring host = m_Config.getCurrentHV();
  if (host.empty()) {
    log(kScope, LOG_ERROR, L"No server found");
    return da_result::kGeneralFailure;
  }
  const wchar_t* operation = policy.getType() == 50 ? L"SERVERLIST" : L"POLICY";
  MsgConfig settings;
  if (m_Config.getMsgConfig(host, operation, settings) != 0) {
    log(kScope, LOG_ERROR, L"Could not get config for op: %s, host: %s", operation, host.c_str());
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"Get policy content");
  CBlob publicKey = m_syncServices->getSigningPublicKey();
  std::wstring caCert = m_Config.getCaCertPath();
  std::vector<std::wstring> headers = m_Config.getExtraHeaders();
  std::wstring proxy;
  if (policy.getPolicy(host, settings.expectedServerName, settings.https ? L"https" : L"http", settings.port,
                       settings.path, m_Config.isClientAuth(), settings.authType, publicKey.getData(),
                       publicKey.getSize(), caCert.empty() ? nullptr : caCert.c_str(), proxy,
                       headers.empty() ? nullptr : &headers) == nullptr) {
    log(kScope, LOG_ERROR, L"Could not get policy");
    return da_result::kGeneralFailure;
  }
  return 0;
}

int CDAProtocol::handleSyncRespForModule(IPolicyHandler& handler, std::vector<CPolicy>& policies) {
  static const char kScope[] = "CDAProtocol::handleSyncRespForModule";
  const std::wstring user = m_SyncUser.getStr() != nullptr ? m_SyncUser.getStr() : L"";
  log(kScope, LOG_INFO, L"Handle sync response policies user: %s", user.c_str());

  std::wstring knownText;
  int rc = listPolicies([&] { return handler.getKnownPolicies(user, knownText); });
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to get known policies");
    return rc;
  }
  log(kScope, LOG_DEBUG, L"--- Known policies for the module: %s", knownText.c_str());
  CXMLNode knownDocument;
  std::string narrow = ToNarrow(knownText);
  rc = knownDocument.parse(narrow.c_str());
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Couldn't parse known policies XML");
    return rc;
  }
  CXMLNode* known = filesOf(knownDocument);
  if (known == nullptr) {
    log(kScope, LOG_ERROR, L"Could not find files tag in known policies XML");
    return da_result::kGeneralFailure;
  }

  std::wstring supportedText;
  rc = listPolicies([&] { return handler.getSupportedPolicies(supportedText); });
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to get supported policies");
    return rc;
  }
  log(kScope, LOG_DEBUG, L"--- Supported policy types for the module: %s", supportedText.c_str());
  CXMLNode supportedDocument;
  narrow = ToNarrow(supportedText);
  rc = supportedDocument.parse(narrow.c_str());
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Couldn't parse supported policies XML");
    return rc;
  }
  CXMLNode* supported = filesOf(supportedDocument);
  if (supported == nullptr) {
    log(kScope, LOG_ERROR, L"Could not find files tag in supported policies");
    return da_result::kGeneralFailure;
  }

  bool delivered = false;
  bool failed = false;
  std::string versions = "<files>";
  for (int s = 0; s < supported->getCount(); ++s) {
    CXMLValue* entry = supported->getValueAt(s);
    if (entry->getName() == nullptr || std::strcmp(entry->getName(), "file") != 0) {
      log(kScope, LOG_ERROR, L"Unexpected XML tag found in supported policies");
      return da_result::kGeneralFailure;
    }
    const char* typeText = entry->getAttributes()->getValue("type");
    if (typeText == nullptr) {
      log(kScope, LOG_ERROR, L"Policy misses type attribute");
      return da_result::kGeneralFailure;
    }
    log(kScope, LOG_DEBUG, L"-- Handle policy type: %S", typeText);
    const int type = std::atoi(typeText);
    bool found = false;
    for (size_t p = 0; p < policies.size(); ++p) {
      CPolicy& policy = policies[p];
      if (policy.getType() != type) continue;
      found = true;
      const std::string id = ToNarrow(policy.getIdentifier().getStr() != nullptr ? policy.getIdentifier().getStr() : L"");
      CXMLAttributeList attributes;
      if (attributes.addAttribute("type", typeText) != 0 || attributes.addAttribute("pac", policy.getPac().c_str()) != 0 ||
          attributes.addAttribute("id", id.c_str()) != 0 ||
          attributes.addAttribute("modDate", policy.getModDate().c_str()) != 0) {
        log(kScope, LOG_ERROR, L"Failed to add file node");
        return da_result::kGeneralFailure;
      }
      const std::string fileElement = std::string("<file") + attributes.toString() + "/>";
      log(kScope, LOG_DEBUG, L"- Found matching type in syncResp, file version: %S", fileElement.c_str());
      versions += fileElement;

      bool stored = false;
      bool ccsIncomplete = false;
      if (isPolicyStored(handler, known->getCount(), known, policy, stored, ccsIncomplete) != 0) {
        log(kScope, LOG_ERROR, L"Failed to check if policy is stored");
        return da_result::kGeneralFailure;
      }
      int duplicate = -1;
      for (size_t earlier = p; earlier-- > 0;) {
        const CPolicy& other = policies[earlier];
        if (other.getType() == policy.getType() && other.getIdentifier().isEqual(policy.getIdentifier()) &&
            other.getModDate() == policy.getModDate() && other.getContentLength() != 0) {
          duplicate = static_cast<int>(earlier);
        }
      }
      if (stored) continue;
      const bool ccsRefresh = !handler.isOperational() && type == 51 && ccsIncomplete;
      if (ccsRefresh) {
        log(kScope, LOG_DEBUG,
            L"The file version in sync resp is already known by module, BUT CCS information is not full, thus "
            L"redownload will be performed to update the missing information");
      } else {
        log(kScope, LOG_DEBUG, L"The file version in sync resp is NOT known by module");
      }
      if (policy.getContentLength() == 0 || m_Config.isOfflineMode()) {
        rc = obtainPolicyContent(policies, p, duplicate);
        if (rc != 0) return rc;
      }
      log(kScope, LOG_INFO, L"Deliver policy to module");
      const std::wstring fileText = ToWide(fileElement);
      int delivery = handler.policyDelivery(user, fileText, policy.getContent().getData(), policy.getContentLength());
      if (delivery != 0 && delivery != kDeliveryAccepted) {
        log(kScope, LOG_ERROR, L"Failed to deliver policy");
        failed = true;
      }
      if (ccsRefresh && !m_syncServices->hasAllCcsInformation()) {
        if (delivery == 0) {
          log(kScope, LOG_DEBUG,
              L"Earlier stored CCS which did not conatined all the information, possibly due to upgrade was "
              L"re-downlaoded and delivered");
        } else {
          log(kScope, LOG_DEBUG,
              L"Earlier stored CCS which did not conatined all the information, possibly due to upgrade, was not "
              L"delivered. Possibly still misssing the information");
        }
        log(kScope, LOG_DEBUG, L"Setting all CCS information as present, so that no retry for CCS will be performed");
        m_syncServices->setAllCcsInformation();
      }
      delivered = true;
    }
    if (!found) {
      if (m_Config.isOfflineMode()) {
        log(kScope, LOG_DEBUG, L"The policy was not found in sync resp. DA is in offline mode, considered ok");
      } else {
        log(kScope, LOG_ERROR, L"A supported policy type was unexpectedly not found in sync resp");
        failed = true;
      }
    }
  }
  versions += "</files>";
  const std::wstring set = ToWide(versions);
  log(kScope, LOG_INFO, L"Set of policy versions to use by the module: %s", set.c_str());
  log(kScope, LOG_DEBUG, L"Call policy enforcements");
  rc = handler.policyEnforcements(user, set);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Policy enforcements failed");
    return rc;
  }
  if (failed) return da_result::kGeneralFailure;
  if (delivered) {
    log(kScope, LOG_DEBUG, L"Policy/ies downloaded");
    return kPolicyDelivered;
  }
  log(kScope, LOG_DEBUG, L"No policy downloaded");
  return kNothingDelivered;
}
