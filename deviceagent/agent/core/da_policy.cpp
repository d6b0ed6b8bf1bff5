// The agent as a policy handler of its own: the types it supports and holds,
// the delivery of a deployment policy, a server list, client settings or
// location-awareness rules, the commit of a delivered server list and the
// restart of the network-protection service.
#include "agent/core/da_policy.h"

#include <cctype>
#include <cstring>

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "comm/protocol/sync_services.h"
#include "common/da_results.h"
#include "common/location_awareness.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "modules/dsm_host.h"
#include "pushops/agent_services.h"

namespace {

using da_result::kGeneralFailure;
using da_result::kSuccess;

constexpr const wchar_t* kFdeRegistryKey = L"SOFTWARE\\Halvorn\\Guardline\\Full Disk Encryption";
constexpr const wchar_t* kNetworkProtectionService = L"rutak";
constexpr DWORD kDeplModuleInstalled = 5;

std::string toUtf8(const std::wstring& text) { return config_text::wideToUtf8(text); }

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True while the disk-encryption product's removal keeps new deployment
// policies away.
bool fdeUninstallInProgress() {
  bool flag = false;
  DWORD state = 0;
  return isFDEUninstalling(flag, state, false) == kSuccess && flag && (state == 1 || state == 2);
}

// The state attribute of every stored deployment module record.
std::vector<DWORD> deplModuleStates(const std::string& markup) {
  std::vector<DWORD> states;
  CXMLNode node;
  if (markup.empty() || node.parse(markup.c_str()) != 0) return states;
  for (int i = 0; i < node.getCount(); ++i) {
    CXMLValue* module = node.getValueAt(i);
    const char* state = module != nullptr ? module->getAttributes()->getValue("state") : nullptr;
    if (state != nullptr) states.push_back(static_cast<DWORD>(strtoul(state, nullptr, 10)));
  }
  return states;
}

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
  ~ServiceHandle() {
    if (m_handle != nullptr && CloseServiceHandle(m_handle) == FALSE) {
      log("CDA::handleShutdownNetworkProtectionChange", LOG_ERROR, L"CloseServiceHandle failed: %d",
          static_cast<int>(GetLastError()));
    }
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return m_handle; }

 private:
  SC_HANDLE m_handle;
};

}  // namespace

void appendPolicyFileElement(std::wstring& text, int type, const std::wstring& pac, const std::wstring& id,
                             const std::wstring& modDate) {
  text += L"<file type=\"" + std::to_wstring(type) + L"\"";
  if (!pac.empty()) text += L" pac=\"" + pac + L"\"";
  if (!id.empty()) text += L" id=\"" + id + L"\"";
  if (!modDate.empty()) text += L" modDate=\"" + modDate + L"\"";
  text += L" />";
}

std::string maskPolicyPasswords(const std::string& text) {
  std::string masked;
  masked.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // The next attribute name that holds "password", any case.
    size_t hit = std::string::npos;
    for (size_t i = pos; i + 8 <= text.size(); ++i) {
      if (strncasecmp(text.c_str() + i, "password", 8) == 0) {
        hit = i;
        break;
      }
    }
    if (hit == std::string::npos) break;
    size_t end = hit + 8;
    while (end < text.size() && isNameChar(text[end])) ++end;
    size_t cursor = end;
    while (cursor < text.size() && isSpace(text[cursor])) ++cursor;
    if (cursor >= text.size() || text[cursor] != '=') {
      masked.append(text, pos, end - pos);
      pos = end;
      continue;
    }
    ++cursor;
    while (cursor < text.size() && isSpace(text[cursor])) ++cursor;
    if (cursor >= text.size() || (text[cursor] != '"' && text[cursor] != '\'')) {
      masked.append(text, pos, cursor - pos);
      pos = cursor;
      continue;
    }
    const char quote = text[cursor];
    masked.append(text, pos, cursor + 1 - pos);
    size_t close = text.find(quote, cursor + 1);
    // An unclosed value hides the rest of the text rather than show it.
    if (close == std::string::npos) close = text.size();
    if (close > cursor + 1) masked += "Not_Empty";
    if (close < text.size()) masked += quote;
    pos = close + 1;
  }
  if (pos < text.size()) masked.append(text, pos, std::string::npos);
  return masked;
}

bool deplPolicyMissesPlatform(const std::string& markup) {
  CXMLNode node;
  if (markup.empty() || node.parse(markup.c_str()) != 0) return false;
  for (int i = 0; i < node.getCount(); ++i) {
    CXMLValue* request = node.getValueAt(i);
    if (request == nullptr || _stricmp(request->getName(), "depl") != 0) continue;
    const char* platform = request->getAttributes()->getValue("supportedPlatform");
    if (platform == nullptr || *platform == '\0') return true;
  }
  return false;
}

int isFDEUninstalling(bool& flag, DWORD& state, bool logging) {
  const char* scope = "isFDEUninstalling";
  flag = false;
  state = 0;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFdeRegistryKey, 0, KEY_READ | KEY_WRITE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) {
    if (logging) log(scope, LOG_DEBUG, L"FDE: Key is not in registry: %s", kFdeRegistryKey);
    return kSuccess;
  }
  if (rc != ERROR_SUCCESS) {
    if (logging) log(scope, LOG_ERROR, L"FDE: Failed to get uninstall info from registry");
    return kGeneralFailure;
  }
  DWORD value = 0, type = 0, size = sizeof(value);
  rc = RegQueryValueExW(key, L"Uninstall", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  int result = kSuccess;
  if (rc == ERROR_FILE_NOT_FOUND) {
    // Nothing is being removed.
  } else if (rc != ERROR_SUCCESS || type != REG_DWORD) {
    if (logging) log(scope, LOG_ERROR, L"FDE: Failed to get uninstall info from registry");
    result = kGeneralFailure;
  } else {
    const bool tovasker = RegQueryValueExW(key, L"TovaskerIsRunning", nullptr, nullptr, nullptr, nullptr) ==
                          ERROR_SUCCESS;
    if (value == 0 && tovasker) {
      if (logging) {
        log(scope, LOG_DEBUG,
            L"TovaskerIsRunning key found in registry at FDE, this indicates that Tovasker was Running and .Net 4 "
            L"was installed, registry will be removed");
      }
      RegDeleteValueW(key, L"TovaskerIsRunning");
    } else if (value == 1) {
      if (logging) log(scope, LOG_DEBUG, L"FDE: Decryption in progress");
      flag = true;
      state = 1;
    } else if (value == 2) {
      if (logging) log(scope, LOG_DEBUG, L"FDE: Decrypted");
      if (!tovasker) {
        flag = true;
        state = 2;
      } else {
        if (RegDeleteValueW(key, L"TovaskerIsRunning") != ERROR_SUCCESS && logging) {
          log(scope, LOG_ERROR, L"Could not Delete TovaskerIsRunning in registry");
        }
        if (RegDeleteValueW(key, L"Uninstall") != ERROR_SUCCESS && logging) {
          log(scope, LOG_ERROR, L"Could not Delete FDE Uninstall in registry");
        }
      }
    }
  }
  RegCloseKey(key);
  return result;
}

int CDA::getSupportedPolicies(std::wstring& text) {
  text = L"<files>";
  if (fdeUninstallInProgress()) {
    log("CDA::getSupportedPolicies", LOG_DEBUG,
        L"FDE: FDE unistalltion is in progress, SD policy will be omited from DA supported policies list to "
        L"disalow arrival of new SD policy");
  } else {
    appendPolicyFileElement(text, kPolicyTypeDeployment);
  }
  appendPolicyFileElement(text, kPolicyTypeServerList);
  appendPolicyFileElement(text, kPolicyTypeLocationAwareness);
  if (g_listStoredCcs.load() || m_kldCommunicationDown) appendPolicyFileElement(text, kPolicyTypeClientSettings);
  text += L"</files>";
  return kSuccess;
}

int CDA::getKnownPolicies(const std::wstring&, std::wstring& text) {
  const char* scope = "CDA::getKnownPolicies";
  text = L"<files>";
  if (m_config.getDeplPolicyId().empty()) {
    log(scope, LOG_DEBUG, L"No Deployment policy in config - going to ommit as known policy");
  } else if (deplPolicyMissesPlatform(m_config.getDeplPolicy().getMarkup())) {
    log(scope, LOG_DEBUG, L"Deployment policy in config is missing information - going to ommit as known policy");
  } else if (fdeUninstallInProgress()) {
    log(scope, LOG_DEBUG,
        L"FDE: FDE unistalltion is in progress, SD policy will be omited from DA known policies list to prevent "
        L"arrival of new SD policies");
  } else {
    appendPolicyFileElement(text, kPolicyTypeDeployment, m_config.getDeplPolicyPac(), m_config.getDeplPolicyId(),
                            m_config.getDeplPolicyModDate());
  }
  if ((g_listStoredCcs.load() || m_kldCommunicationDown) && !m_config.getClientSettingsId().empty()) {
    appendPolicyFileElement(text, kPolicyTypeClientSettings, m_config.getClientSettingsPac(),
                            m_config.getClientSettingsId(), m_config.getClientSettingsModDate());
  }
  if (!m_config.getServerListId().empty()) {
    appendPolicyFileElement(text, kPolicyTypeServerList, m_config.getServerListPac(), m_config.getServerListId(),
                            m_config.getServerListModDate());
  }
  if (!m_config.getLocationAwarenessId().empty()) {
    appendPolicyFileElement(text, kPolicyTypeLocationAwareness, m_config.getLocationAwarenessPac(),
                            m_config.getLocationAwarenessId(), m_config.getLocationAwarenessModDate());
  }
  text += L"</files>";
  return kSuccess;
}

int CDA::policyEnforcements(const std::wstring&, const std::wstring&) { return savePolicy(nullptr, true); }

int CDA::policyDelivery(const std::wstring&, const std::wstring& file, const BYTE* content, DWORD length) {
  const char* scope = "CDA::policyDelivery";
  const char* bytes = reinterpret_cast<const char*>(content);
  std::string text;
  if (bytes != nullptr) {
    text = length == static_cast<DWORD>(-1) ? std::string(bytes) : std::string(bytes, length);
    // Only what comes before a zero byte is the policy.
    text.resize(strlen(text.c_str()));
  }
  log(scope, LOG_INFO, L"DA got policy version: %s, size: %lu", file.c_str(), static_cast<DWORD>(text.size()));
  {
    std::string masked = maskPolicyPasswords(text);
    log(scope, LOG_DEBUG, L"Policy content: \n %S \n", masked.c_str());
    SecureZeroMemory(masked.data(), masked.size());
  }

  CXMLNode document;
  const int parsed = document.parseDocument(text.c_str(), false);
  SecureZeroMemory(text.data(), text.size());
  if (parsed != 0) {
    log(scope, LOG_ERROR, L"Failed to parse policy XML");
    return kGeneralFailure;
  }
  CXMLNode version;
  if (version.parse(toUtf8(file).c_str()) != 0) {
    log(scope, LOG_ERROR, L"Failed to parse file XML");
    return kGeneralFailure;
  }
  CXMLValue* element = version.findValue("file");
  if (element == nullptr) {
    log(scope, LOG_ERROR, L"No file element");
    return kGeneralFailure;
  }
  CXMLAttributeList* attributes = element->getAttributes();
  const wchar_t* type = attributes->getValueW("type");
  const wchar_t* id = type != nullptr ? attributes->getValueW("id") : nullptr;
  const wchar_t* pac = id != nullptr ? attributes->getValueW("pac") : nullptr;
  const wchar_t* modDate = pac != nullptr ? attributes->getValueW("modDate") : nullptr;
  if (modDate == nullptr) {
    log(scope, LOG_ERROR, type == nullptr ? L"Missing type attr"
                          : id == nullptr ? L"Missing id attr"
                          : pac == nullptr ? L"Missing pac attr"
                                           : L"Missing modDate attr");
    return kGeneralFailure;
  }

  switch (static_cast<int>(wcstol(type, nullptr, 10))) {
    case kPolicyTypeDeployment: {
      CXMLValue* policy = document.findValue("DeplPolicy");
      if (policy == nullptr) {
        log(scope, LOG_ERROR, L"No deplPolicy tag in deployment policy");
        return kGeneralFailure;
      }
      if (policy->getType() != CXMLValue::KIND_NODE && policy->getType() != CXMLValue::KIND_EMPTY) {
        log(scope, LOG_ERROR, L"Failed to parse deployment policy XML");
        return kGeneralFailure;
      }
      log(scope, LOG_INFO, L"Updating config with new deployment policy");
      m_config.setDeplPolicy(policy->getContent(), pac, id, modDate);
      resetDeplModulesTryCount();
      if (m_config.write() != kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
      return kSuccess;
    }
    case kPolicyTypeServerList: {
      CXMLNode* network = document.getChildNode("HVGRDNetwork");
      if (network == nullptr) {
        log(scope, LOG_ERROR, L"No HVGRDNetwork tag in server list");
        return kGeneralFailure;
      }
      auto list = std::make_unique<CServerList>();
      if (list->init(network, true) != kSuccess) {
        log(scope, LOG_ERROR, L"Failed to parse server list XML");
        return kGeneralFailure;
      }
      // A second delivery before the commit replaces the first.
      if (m_pendingServerList) m_pendingServerList->waitForProbes();
      m_pendingServerList = std::move(list);
      m_pendingServerListPac = pac;
      m_pendingServerListId = id;
      m_pendingServerListModDate = modDate;
      return kSuccess;
    }
    case kPolicyTypeClientSettings: {
      const bool permissionBefore = m_config.getEnableNpShutdown();
      if (handleClientSettingsDelivery(&document, pac, id, modDate) != kSuccess) {
        log(scope, LOG_ERROR, L"Failed to handle new client settings");
        return kGeneralFailure;
      }
      if (m_config.write() != kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
      long seconds = m_config.getPushServerUpdateIntervalSec();
      if (seconds <= 0) {
        log(scope, LOG_WARNING,
            L"PushOps: Setting server update interval default: %lu seconds. Revceived request for zero", 300u);
        seconds = 300;
      } else if (seconds < 300) {
        log(scope, LOG_WARNING, L"PushOps: Setting server update interval to less than 5 minutes. Interval: %lu seconds",
            static_cast<DWORD>(seconds));
      }
      pushops_agent::setServerUpdateIntervalMs(static_cast<DWORD>(seconds) * 1000u);
      if (permissionBefore && !m_config.getEnableNpShutdown()) handleShutdownNetworkProtectionChange();
      return kSuccess;
    }
    case kPolicyTypeLocationAwareness: {
      CXMLValue* rules = document.findValue("LocationAwarenessRules");
      if (rules == nullptr) {
        log(scope, LOG_ERROR, L"Failed to get LocationAwareness XML");
        return kGeneralFailure;
      }
      if (rules->getAttributes()->size() == 0) {
        log(scope, LOG_ERROR, L"Failed to get LocationAwareness attributes");
        return kGeneralFailure;
      }
      const char* enabled = rules->getAttributes()->getValue("enabled");
      if (enabled == nullptr) {
        log(scope, LOG_ERROR, L"Failed to get LocationAwareness enabled");
        return kGeneralFailure;
      }
      CXMLNode* children = rules->getChildNode();
      if (children == nullptr) {
        log(scope, LOG_ERROR, L"Failed to get LocationAwareness node");
        return kGeneralFailure;
      }
      CXMLValue* first = children->getValueAt(0);
      if (first == nullptr) {
        log(scope, LOG_ERROR, L"Failed to get LocationAwareness node value");
        return kGeneralFailure;
      }
      if (first->getAttributes()->size() == 0) {
        log(scope, LOG_ERROR, L"Failed to get LocationAwareness node attributes");
        return kGeneralFailure;
      }
      const char* setting = first->getAttributes()->getValue("setting");
      const char* markup = children->serializeChildren();
      if (setting == nullptr || markup == nullptr) {
        log(scope, LOG_ERROR, L"Failed to get LocationAwareness setting");
        return kGeneralFailure;
      }
      // The rules' text inside an element of their own: the stored
      // configuration reads the rules back through its first child.
      const std::string rulesText = std::string("<LocationAwareness>") + markup + "</LocationAwareness>";
      const std::string enabledText = enabled, settingText = setting;
      if (CLocationAwareness::init(rules) != 0) {
        log(scope, LOG_ERROR, L"Failed to parse LocationAwareness list XML");
        return kGeneralFailure;
      }
      log(scope, LOG_INFO, L"Updating config with new LocationAwareness policy");
      m_config.setLocationAwareness(rulesText, enabledText, settingText, pac, id, modDate);
      return kSuccess;
    }
    default:
      log(scope, LOG_ERROR, L"Unexpected policy type");
      return kGeneralFailure;
  }
}

int CDA::savePolicy(void*, bool save) {
  const char* scope = "CDA::savePolicy";
  if (m_pendingServerListId.empty() || !m_pendingServerList) return kSuccess;
  CServerList& pending = *m_pendingServerList;
  CServerList& current = m_config.getServerList();
  for (int i = 0; i < pending.getServerCount(); ++i) {
    CServer entry, measured;
    if (pending.getServer(i, entry) && entry.host.getStr() != nullptr &&
        current.findServer(entry.host.getStr(), measured)) {
      pending.setServerRespTime(i, measured.responseTime);
    }
  }
  pending.setLastEvaluationTime(current.getLastEvaluationTime());
  pending.setLastFullEvaluationTime(current.getLastFullEvaluationTime());
  log(scope, LOG_INFO, L"Updating CDAConfig with new server list");
  m_config.setServerList(pending, m_pendingServerListPac, m_pendingServerListId, m_pendingServerListModDate);

  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    if (CDSM* module = m_config.getDSM(i)) dsm_host::enableFireWallAllowRules(*module, current);
  }
  current.evalAndSortByRespTime(m_config.getExtraHeaders(), false);
  if (save && m_config.write() != kSuccess) log(scope, LOG_ERROR, L"Failed to write config");

  m_pendingServerList->waitForProbes();
  m_pendingServerList.reset();
  m_pendingServerListPac.clear();
  m_pendingServerListId.clear();
  m_pendingServerListModDate.clear();
  std::vector<CPSWString> hosts;
  current.getServerHostNames(hosts);
  std::vector<std::wstring> names;
  for (const CPSWString& host : hosts) names.emplace_back(host.getStr() != nullptr ? host.getStr() : L"");
  m_proxy->setServerList(names);
  return kSuccess;
}

int CDA::resetDeplModulesTryCount() {
  // The deployment module records are kept as stored markup until software
  // deployment reads them; their try counts live there.
  return kSuccess;
}

void CDA::handleShutdownNetworkProtectionChange() {
  const char* scope = "CDA::handleShutdownNetworkProtectionChange";
  for (DWORD state : deplModuleStates(m_config.getDeplState().getMarkup())) {
    // Patch module records are not kept apart yet, so only module states count.
    if (state != kDeplModuleInstalled) {
      log(scope, LOG_WARNING, L"some software deployment stuff in process, exiting...");
      return;
    }
  }
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) {
    log(scope, LOG_ERROR, L"OpenSCManager failed: %d", static_cast<int>(GetLastError()));
    return;
  }
  ServiceHandle service(OpenServiceW(manager.get(), kNetworkProtectionService, 0xF003F));
  if (service.get() == nullptr) {
    log(scope, LOG_ERROR, L"OpenService failed: %d", static_cast<int>(GetLastError()));
    return;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                           &needed) == FALSE) {
    log(scope, LOG_ERROR, L"QueryServiceStatusEx failed: %d", static_cast<int>(GetLastError()));
    return;
  }
  if (status.dwCurrentState == SERVICE_STOPPED && StartServiceW(service.get(), 0, nullptr) == FALSE) {
    log(scope, LOG_ERROR, L"StartService failed: %d", static_cast<int>(GetLastError()));
  }
}
