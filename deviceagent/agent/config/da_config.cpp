#include "agent/config/da_config.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "agent/config/config_blob.h"
#include "common/agent_keys.h"
#include "common/da_results.h"
#include "common/location_awareness.h"
#include "common/stelvane_log.h"
#include "common/system_info.h"
#include "common/xml_node.h"

using config_text::ansiToWide;
using config_text::utf8ToWide;
using config_text::wideToAnsi;
using da_result::kGeneralFailure;
using da_result::kSuccess;

namespace {

// A password of the document: sealed in a stored configuration, clear in an
// initial configuration file.
void readSecret(const char* text, CSecretText& secret, bool& allInformation) {
  if (!config_blob::openText(text, secret)) {
    log("CDAConfig::init", LOG_ERROR, L"A sealed password does not open. Will re-download Common Client settings");
    allInformation = false;
  }
}

constexpr const char* kInitScope = "CDAConfig::init";
constexpr const char* kWriteScope = "CDAConfig::getXML";
constexpr const char* kZeroGuid = "00000000-0000-0000-0000-000000000000";

// ---- reading

bool readText(CXMLNode* node, const char* name, std::wstring& out) {
  const char* text = node->getValue(name);
  if (text == nullptr) {
    return false;
  }
  out = utf8ToWide(text);
  return true;
}

bool readNarrow(CXMLNode* node, const char* name, std::string& out) {
  const char* text = node->getValue(name);
  if (text == nullptr) {
    return false;
  }
  out = text;
  return true;
}

bool readFlag(CXMLNode* node, const char* name, bool& out) {
  const char* text = node->getValue(name);
  if (text == nullptr) {
    return false;
  }
  out = _stricmp(text, "1") == 0;
  return true;
}

bool readStrictFlag(CXMLNode* node, const char* name, bool& out) {
  const char* text = node->getValue(name);
  if (text == nullptr) {
    return false;
  }
  out = std::strcmp(text, "1") == 0;
  return true;
}

// "true"/"TRUE" or "false"/"FALSE"; anything else or nothing is false.
bool readBool(CXMLNode* node, const char* name) {
  bool value = false;
  return node->getBoolValue(name, value) && value;
}

bool readInt64(CXMLNode* node, const char* name, INT64& out) {
  const char* text = node->getValue(name);
  if (text == nullptr) {
    return false;
  }
  out = _atoi64(text);
  return true;
}

// ---- writing: stops at the first element that cannot be added.

class DocumentWriter {
 public:
  explicit DocumentWriter(CXMLNode* node) : m_node(node) {}

  bool ok() const { return m_ok; }
  CXMLNode* node() const { return m_node; }

  DocumentWriter& narrow(const char* name, const char* value) {
    return check(m_ok && m_node->addElement(name, value != nullptr ? value : "") != nullptr);
  }
  // A password never stands in the document's clear text: it is written sealed.
  DocumentWriter& secret(const char* name, const CSecretText& value) {
    std::string stored;
    if (m_ok && !config_blob::sealText(value, stored)) {
      log("CDAConfig::getXML", LOG_ERROR, L"Failed to seal %S", name);
      m_ok = false;
      return *this;
    }
    return narrow(name, stored.c_str());
  }
  DocumentWriter& text(const char* name, const std::wstring& value) {
    return check(m_ok && m_node->addElement(name, value.c_str()) != nullptr);
  }
  DocumentWriter& number(const char* name, int value) {
    return check(m_ok && m_node->addElement(name, value) != nullptr);
  }
  DocumentWriter& number64(const char* name, INT64 value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%" PRId64, static_cast<int64_t>(value));
    return narrow(name, buffer);
  }
  DocumentWriter& flag(const char* name, bool value) { return narrow(name, value ? "1" : "0"); }
  DocumentWriter& boolean(const char* name, bool value) {
    return check(m_ok && m_node->addElement(name, value) != nullptr);
  }
  // A failure logged by the step itself.
  DocumentWriter& step(bool succeeded) {
    if (m_ok && !succeeded) {
      m_ok = false;
    }
    return *this;
  }

 private:
  DocumentWriter& check(bool added) {
    if (m_ok && !added) {
      log(kWriteScope, LOG_ERROR, L"addValue failed");
      m_ok = false;
    }
    return *this;
  }

  CXMLNode* m_node;
  bool m_ok = true;
};

const char* machineTypeText(int type) {
  switch (type) {
    case 1:
      return "unknown";
    case 2:
      return "desktop";
    case 3:
      return "laptop";
    default:
      return "notset";
  }
}

bool hasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

// ---------------------------------------------------------------- CStoredElement

void CStoredElement::init(CXMLValue* element) {
  m_markup.clear();
  if (element != nullptr && element->getType() == CXMLValue::KIND_NODE) {
    const char* content = element->getContent();
    m_markup = content != nullptr ? content : "";
  }
}

int CStoredElement::getXML(CXMLNode* node, const char* name) const {
  if (m_markup.empty()) {
    return node->addChildNode(name) != nullptr ? kSuccess : kGeneralFailure;
  }
  // The markup was serialised by the document model from a parsed element, so
  // it is well-formed and its values are escaped.
  return node->addXmlFragment(name, m_markup.c_str()) != nullptr ? kSuccess : kGeneralFailure;
}

// ---------------------------------------------------------------- CDAConfig

CDAConfig::CDAConfig(CDAConfigObserver* observer)
    : m_observer(observer),
      m_dsmCount(0),
      m_currentInstallationIsUpgrade(0),
      m_remindUserPeriod(5),
      m_enablePatchInstallation(true),
      m_updateEnablePostponeRestart(true),
      m_patchCheckIntervalMs(60000),
      m_enableServerDeployment(false),
      m_deplPkgLocations(nullptr),
      m_verifCertHandle(nullptr) {
  InitializeCriticalSection(&m_configLock);
  m_verifCertPath = getModuleFolder() + L"\\caCert.txt";
  m_remindUserPeriodChangedEvent = CreateEventW(nullptr, FALSE, FALSE, L"RemindUserPeriodChangedEvent");
  m_remindUpdateRebootPeriodChangedEvent = CreateEventW(nullptr, FALSE, FALSE, L"RemindUpdateRebootPeriodChangedEvent");
  reset();
}

CDAConfig::~CDAConfig() {
  unlockCaCertFile();
  if (m_remindUserPeriodChangedEvent != nullptr) {
    CloseHandle(m_remindUserPeriodChangedEvent);
  }
  if (m_remindUpdateRebootPeriodChangedEvent != nullptr) {
    CloseHandle(m_remindUpdateRebootPeriodChangedEvent);
  }
  DeleteCriticalSection(&m_configLock);
}

void CDAConfig::reset() {
  m_firstStartTime.clear();
  m_offlineMode = false;
  m_caCert.clear();
  m_deplState.clear();
  m_lastDeplInstallMask = 0;
  m_lastDeplInstallVersion.clear();
  m_lastDeplInstallPassword.clear();
  m_serverList.clear();
  m_serverListPac.clear();
  m_serverListId.clear();
  m_serverListModDate.clear();
  m_deplPolicy.clear();
  m_deplPolicyPac.clear();
  m_deplPolicyId.clear();
  m_deplPolicyModDate.clear();
  m_clientSettingsPac.clear();
  m_clientSettingsId.clear();
  m_clientSettingsModDate.clear();
  m_laRules.clear();
  m_laEnabled.clear();
  m_laSetting.clear();
  m_laPac.clear();
  m_laId.clear();
  m_laModDate.clear();
  m_localPoll = 60;
  m_daid.clear();
  m_allowInvalidCertDate = true;
  m_allowInvalidSiteName = true;
  m_allowNonTrustedCa = true;
  m_checkForRevocation = false;
  m_vdsLocation.clear();
  m_patVersion = 0;
  m_compRestartNeeded = false;
  m_installDialogShown = false;
  m_installStartDialogShown = false;
  m_currentInstallationForceTime = 0;
  m_currentInstallationScheduleTime = 0;
  m_currentInstallationIsUpgrade.store(0);
  m_upgradeNowButtonEnable = false;
  m_lastFqdn.clear();
  m_lastJoinedStatus = false;
  m_lastComputerSid.clear();
  m_lastComputerRegistrationSid.clear();
  m_machineType = 0;
  m_legacyProductInstalled = -2;
  m_restartReason = 0;
  m_installedTorvelsMask = 1;
  m_supportedTorvelsMask = 0xFFFFFFFFu;
  m_requestedTorvelsMask = 0xFFFFFFFFu;
  m_forceRestart = false;
  m_forceInstallationTimeout = 12;
  m_remindUserPeriod.store(5);
  m_showTray = true;
  m_enableNpShutdown = false;
  m_legacyUninstallPassword.clear();
  m_legacyFdeUninstallPassword.clear();
  m_securityReportInterval = -1;
  m_pushServerUpdateIntervalSec = 300;
  m_pushTimestamp = 0;
  m_tokenAuthenticationEnabled = false;
  m_uninstallTokens.clear();
  m_activeCaCertId.clear();
  m_standbyCaCertId.clear();
  m_caCertAppliedOn.clear();
  m_installationEndedTellimo = false;
  m_askRestartTellimo = false;
  m_schemaVersionOnServer = 0;
  m_updateLocalServerPath.clear();
  m_header.clear();
  m_extraHeaders.clear();
  unlockCaCertFile();
  m_allInformation = true;
  m_pendingPushTimestamp = 0;
  m_restartCountdown = 90;
}

// ---------------------------------------------------------------- writing

int CDAConfig::getXML(CXMLNode* node) {
  if (node == nullptr) {
    return kGeneralFailure;
  }
  return writeDocument(node);
}

int CDAConfig::writeDocument(CXMLNode* node) {
  DocumentWriter w(node);
  w.narrow("FIRST_START_TIME", wideToAnsi(m_firstStartTime).c_str())
      .flag("OFFLINE_MODE", m_offlineMode)
      .narrow("CA_CERT", m_caCert.c_str());
  if (w.ok() && m_deplState.getXML(node, "deployModules") != kSuccess) {
    log(kWriteScope, LOG_ERROR, L"_deplState.getXML failed");
    return kGeneralFailure;
  }

  CXMLNode* install = w.ok() ? node->addChildNode("LAST_DEPL_INSTALL_INFO") : nullptr;
  if (w.ok() && install == nullptr) {
    log(kWriteScope, LOG_ERROR, L"addNode failed PS_TAG_CONFIG_LAST_DEPL_INSTALL_INFO");
    return kGeneralFailure;
  }
  if (install != nullptr) {
    std::string text =
        config_text::wideToUtf8(m_lastDeplInstallPassword.getStr() != nullptr ? m_lastDeplInstallPassword.getStr() : L"");
    CSecretText password;
    password.assign(text.c_str());
    SecureZeroMemory(text.data(), text.size());
    DocumentWriter inner(install);
    inner.number("LAST_DEPL_INSTALL_INFO_MASK", m_lastDeplInstallMask)
        .text("LAST_DEPL_INSTALL_INFO_VERSION", m_lastDeplInstallVersion)
        .secret("LAST_DEPL_INSTALL_INFO_PASSWORD", password);
    w.step(inner.ok());
  }

  CXMLNode* network = w.ok() ? node->addChildNode("HVGRDNetwork") : nullptr;
  if (w.ok() && network == nullptr) {
    log(kWriteScope, LOG_ERROR, L"addNode failed");
    return kGeneralFailure;
  }
  if (network != nullptr && m_serverList.getXML(network) != kSuccess) {
    log(kWriteScope, LOG_ERROR, L"_serverList.getXML failed");
    return kGeneralFailure;
  }
  w.text("SERVER_LIST_PAC", m_serverListPac)
      .text("SERVER_LIST_ID", m_serverListId)
      .text("SERVER_LIST_MOD_DATE", m_serverListModDate);

  if (w.ok() && !m_deplPolicyId.empty()) {
    if (m_deplPolicy.getXML(node, "DeplPolicy") != kSuccess) {
      log(kWriteScope, LOG_ERROR, L"DeplPolicy.getXML failed");
      return kGeneralFailure;
    }
    w.text("DEPL_POLICY_PAC", m_deplPolicyPac)
        .text("DEPL_POLICY_ID", m_deplPolicyId)
        .text("DEPL_POLICY_MOD_DATE", m_deplPolicyModDate);
  }
  w.text("CLIENT_SETTINGS_PAC", m_clientSettingsPac)
      .text("CLIENT_SETTINGS_ID", m_clientSettingsId)
      .text("CLIENT_SETTINGS_MOD_DATE", m_clientSettingsModDate);

  if (w.ok() && !m_laRules.empty() && !m_laEnabled.empty()) {
    // The rules are markup the model serialised from the server's element.
    CXMLValue* rules = node->addXmlFragment("LocationAwarenessRules", m_laRules.c_str());
    w.step(rules != nullptr && rules->getAttributes()->addAttribute("enabled", m_laEnabled.c_str()) == 0);
    if (!w.ok()) {
      log(kWriteScope, LOG_ERROR, L"addValue failed");
      return kGeneralFailure;
    }
    w.text("LOCATION_AWARENESS_PAC", m_laPac)
        .text("LOCATION_AWARENESS_ID", m_laId)
        .text("LOCATION_AWARENESS_MOD_DATE", m_laModDate);
  }
  w.number("LOCPOLL", static_cast<int>(m_localPoll));
  if (w.ok() && !m_daid.isNull()) {
    w.narrow("DAID", m_daid.getString(false));
  }

  bool anyStored = false;
  for (int i = 0; i < m_dsmCount; ++i) {
    anyStored = anyStored || !m_dsm[i].isNotStored();
  }
  if (w.ok() && anyStored) {
    CXMLNode* records = node->addChildNode("DSM_CONFIG");
    if (records == nullptr) {
      log(kWriteScope, LOG_ERROR, L"addNode failed");
      return kGeneralFailure;
    }
    for (int i = 0; i < m_dsmCount; ++i) {
      if (!m_dsm[i].isNotStored() && m_dsm[i].getXML(records) != kSuccess) {
        return kGeneralFailure;
      }
    }
  }

  w.flag("ALLOW_INVALID_CERT_DATE", m_allowInvalidCertDate)
      .flag("ALLOW_INVALID_SITE_NAME", m_allowInvalidSiteName)
      .flag("ALLOW_NON_TRUSTED_CA", m_allowNonTrustedCa)
      .flag("CHECK_FOR_REVOCATION", m_checkForRevocation)
      .text("VDS_LOCATION", m_vdsLocation)
      .number64("PAT_VERSION", m_patVersion)
      .boolean("COMP_RESTART_NEEDED", m_compRestartNeeded)
      .boolean("INSTALL_DIALOG_SHOWN", m_installDialogShown)
      .boolean("INSTALL_START_DIALOG_SHOWN", m_installStartDialogShown)
      .number64("CURRENT_INSTALLATION_FORCE_TIME", m_currentInstallationForceTime)
      .number64("CURRENT_INSTALLATION_SCHEDULE_TIME", m_currentInstallationScheduleTime)
      .boolean("CURRENT_INSTALLATION_IS_UPGRADE", m_currentInstallationIsUpgrade.load() != 0)
      .boolean("UPGRADE_NOW_BUTTON_ENABLE", m_upgradeNowButtonEnable)
      .text("LAST_FQDN", m_lastFqdn)
      .boolean("LAST_JOINED_STATUS", m_lastJoinedStatus)
      .text("LAST_COMPUTER_SID", m_lastComputerSid)
      .text("LAST_COMPUTER_REGISTRATION_SID", m_lastComputerRegistrationSid)
      .narrow("MACHINE_TYPE", machineTypeText(m_machineType))
      .number("LEGACY_PRODUCT_INSTALLED", m_legacyProductInstalled)
      .number("RESTART_REASON", m_restartReason)
      .number("LAST_KNOWN_TORVELS_MASK", static_cast<int>(m_installedTorvelsMask))
      .number("LAST_KNOWN_SUPPORTED_TORVELS_MASK", static_cast<int>(m_supportedTorvelsMask))
      .number("LAST_KNOWN_REQUESTED_TORVELS_MASK", static_cast<int>(m_requestedTorvelsMask))
      .flag("CLIENT_SETTINGS_FORCE_RESTART", m_forceRestart)
      .number("CLIENT_SETTINGS_FORCE_INSTALLATION_TIMEOUT", static_cast<int>(m_forceInstallationTimeout))
      .number("CLIENT_SETTINGS_REMIND_USER_PERIOD", static_cast<int>(m_remindUserPeriod.load()))
      .flag("CLIENT_SETTINGS_SHOW_TRAY", m_showTray)
      .flag("CLIENT_SETTINGS_ENABLE_NP_SHUTDOWN", m_enableNpShutdown)
      .secret("CLIENT_SETTINGS_LEGACY_UNINSTALL_PASSWORD", m_legacyUninstallPassword)
      .secret("CLIENT_SETTINGS_LEGACY_FDE_UNINSTALL_PASSWORD", m_legacyFdeUninstallPassword)
      .number("SECURITY_REPORT_INTERVAL", static_cast<int>(m_securityReportInterval))
      .number("PUSH_SERVER_UPDATE_INTERVAL_SEC", static_cast<int>(m_pushServerUpdateIntervalSec))
      .number64("PUSH_TIMESTAMP", m_pushTimestamp)
      .flag("CLIENT_SETTINGS_TOKEN_AUTHENTICATION_ENABLED", m_tokenAuthenticationEnabled);

  if (w.ok() && m_tokenAuthenticationEnabled) {
    CXMLNode* tokens = node->addChildNode("uninstallTokens");
    if (tokens == nullptr) {
      log(kWriteScope, LOG_ERROR, L"add uninstall Token List Node failed");
      return kGeneralFailure;
    }
    for (const auto& token : m_uninstallTokens) {
      CXMLValue* element = tokens->addElement("token", "");
      if (element == nullptr || element->getAttributes()->addAttribute("id", token.first.c_str()) != 0) {
        log("CUninstallToken::getXML", LOG_ERROR, L"addValue TOKEN_ID");
        log(kWriteScope, LOG_ERROR, L"get Token XML failed");
        return kGeneralFailure;
      }
    }
  }

  w.text("ACTIVE_CACERT_ID", m_activeCaCertId)
      .text("STANDBY_CACERT_ID", m_standbyCaCertId)
      .text("CACERT_APPLIED_ON", m_caCertAppliedOn)
      .flag("INSTALLATION_ENDED_TELLIMO", m_installationEndedTellimo)
      .flag("ASK_RESTART_TELLIMO", m_askRestartTellimo)
      .number("SCHEMA_VERSION_ON_SERVER", static_cast<int>(m_schemaVersionOnServer))
      .flag("ENABLE_PATCH_INSTALLATION", m_enablePatchInstallation)
      .flag("UPDATE_ENABLE_POSTPONE_RESTART", m_updateEnablePostponeRestart)
      .number("PATCH_CHECK_INTERVAL_MS", static_cast<int>(m_patchCheckIntervalMs.load()))
      .text("UPDATE_LOCAL_SERVER_PATH", m_updateLocalServerPath);

  if (w.ok() && !m_updateOrderLocations.empty()) {
    CXMLNode* list = node->addChildNode(kOrderLocationsElement);
    if (list == nullptr) {
      log(kWriteScope, LOG_ERROR, L"add %S node failed", kOrderLocationsElement);
      return kGeneralFailure;
    }
    DocumentWriter inner(list);
    for (int location : m_updateOrderLocations) {
      inner.number("UPDATE_ORDER_LOCATION", location);
    }
    w.step(inner.ok());
  }
  if (w.ok() && !m_patchLocations.empty()) {
    CXMLNode* list = node->addChildNode(kOtherLocationsElement);
    if (list == nullptr) {
      log(kWriteScope, LOG_ERROR, L"add %S node failed", kOtherLocationsElement);
      return kGeneralFailure;
    }
    DocumentWriter inner(list);
    for (const std::wstring& location : m_patchLocations) {
      inner.text("PATCH_LOCATION", location);
    }
    w.step(inner.ok());
  }
  w.flag("ENABLE_SERVER_DEPLOYMENT", m_enableServerDeployment);
  if (w.ok() && m_deplPkgLocations != nullptr && !m_deplPkgLocations->empty()) {
    CXMLNode* list = node->addChildNode("CLIENT_SETTINGS_DEPLOYMENT_LOCATIONS");
    if (list == nullptr) {
      log(kWriteScope, LOG_ERROR, L"add %S node failed", "CLIENT_SETTINGS_DEPLOYMENT_LOCATIONS");
      return kGeneralFailure;
    }
    DocumentWriter inner(list);
    for (const std::wstring& location : *m_deplPkgLocations) {
      inner.text("location", location);
    }
    w.step(inner.ok());
  }
  w.narrow("HEADER", m_header.c_str());
  return w.ok() ? kSuccess : kGeneralFailure;
}

// ---------------------------------------------------------------- reading

int CDAConfig::init(CXMLNode* node, bool initialFile, bool& machineTypeDetected) {
  log(kInitScope, LOG_DEBUG, L"InitCDAConfig: initializing internal data");
  m_dsmCount = 0;
  reset();
  machineTypeDetected = false;
  // The lists are loaded whole from the document, so a second load into the
  // same object does not repeat their entries.
  m_updateOrderLocations.clear();
  m_patchLocations.clear();

  const char* failure = nullptr;
  auto fail = [&failure](const char* message) {
    failure = message;
    return false;
  };

  auto load = [&]() -> bool {
    if (node == nullptr) {
      return fail("No configuration document");
    }
    if (const char* daid = node->getValue("DAID")) {
      m_daid.set(daid);
    }

    CXMLNode* install = node->getChildNode("LAST_DEPL_INSTALL_INFO");
    if (install == nullptr) {
      log(kInitScope, LOG_DEBUG, L"PS_TAG_CONFIG_LAST_DEPL_INSTALL_INFO tag not found");
    } else {
      log(kInitScope, LOG_DEBUG, L"PS_TAG_CONFIG_LAST_DEPL_INSTALL_INFO tag found");
      if (const char* mask = install->getValue("LAST_DEPL_INSTALL_INFO_MASK")) {
        m_lastDeplInstallMask = atoi(mask);
        log(kInitScope, LOG_DEBUG, L"PS_TAG_CONFIG_LAST_DEPL_INSTALL_INFO_MASK tag found %lu",
            static_cast<DWORD>(m_lastDeplInstallMask));
      }
      if (readText(install, "LAST_DEPL_INSTALL_INFO_VERSION", m_lastDeplInstallVersion)) {
        log(kInitScope, LOG_DEBUG, L"PS_TAG_CONFIG_LAST_DEPL_INSTALL_INFO_VERSION tag found %s",
            m_lastDeplInstallVersion.c_str());
      }
      if (const char* stored = install->getValue("LAST_DEPL_INSTALL_INFO_PASSWORD")) {
        CSecretText opened;
        readSecret(stored, opened, m_allInformation);
        std::wstring password = config_text::utf8ToWide(opened.c_str());
        m_lastDeplInstallPassword = password.c_str();
        SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
      }
    }

    if (const char* time = node->getValue("FIRST_START_TIME")) {
      m_firstStartTime = ansiToWide(time);
    } else if (!initialFile) {
      log(kInitScope, LOG_ERROR, L"No first start time found.");
    }
    readFlag(node, "OFFLINE_MODE", m_offlineMode);
    if (!readNarrow(node, "CA_CERT", m_caCert)) {
      if (!m_offlineMode) {
        return fail("No CA_CERT found");
      }
      log(kInitScope, LOG_INFO, L"DA is in Offline mode, no CA_CERT");
    }
    readMachineType(node, machineTypeDetected);

    log(kInitScope, LOG_DEBUG, L"Going to initialize deployment policy from saved configuration");
    if (CXMLValue* policy = node->findValue("DeplPolicy")) {
      m_deplPolicy.init(policy);
    }
    readText(node, "DEPL_POLICY_PAC", m_deplPolicyPac);
    readText(node, "DEPL_POLICY_ID", m_deplPolicyId);
    readText(node, "DEPL_POLICY_MOD_DATE", m_deplPolicyModDate);
    readText(node, "CLIENT_SETTINGS_PAC", m_clientSettingsPac);
    readText(node, "CLIENT_SETTINGS_ID", m_clientSettingsId);
    readText(node, "CLIENT_SETTINGS_MOD_DATE", m_clientSettingsModDate);
    readClientSettings(node);
    readLocationLists(node);
    readTokens(node);
    if (readLocationAwareness(node) != kSuccess) {
      return fail("Failed to parse deployment policy XML");
    }

    if (const char* poll = node->getValue("LOCPOLL")) {
      m_localPoll = strtol(poll, nullptr, 10);
    } else if (!initialFile) {
      return fail("No LocalPoll found");
    }

    log(kInitScope, LOG_DEBUG, L"Going to initialize deployment modules from saved configuration");
    if (CXMLValue* modules = node->findValue("deployModules")) {
      m_deplState.init(modules);
    }
    log(kInitScope, LOG_DEBUG, L"Going to initialize dsm info from saved configuration");
    if (readDsmRecords(node) != kSuccess) {
      return false;  // logged by the record reader
    }

    log(kInitScope, LOG_DEBUG, L"Going to initialize server list policy from saved configuration");
    CXMLNode* network = node->getChildNode("HVGRDNetwork");
    if (network == nullptr) {
      return fail("HVGRDNetwork tag not found");
    }
    if (m_serverList.init(network, false) != kSuccess) {
      return fail("Failure parsing HVGRDNetwork element");
    }
    readText(node, "SERVER_LIST_PAC", m_serverListPac);
    readText(node, "SERVER_LIST_ID", m_serverListId);
    readText(node, "SERVER_LIST_MOD_DATE", m_serverListModDate);
    if (!m_serverList.hasFullText()) {
      // Without the server's own text the list cannot be compared with the
      // server's, so its identity must not claim to be current.
      m_serverListPac = L"1";
      m_serverListId = utf8ToWide(kZeroGuid);
      m_serverListModDate = L"0";
    }
    if (!readFlag(node, "ALLOW_INVALID_CERT_DATE", m_allowInvalidCertDate)) {
      return fail("No allow invalid cert date found");
    }
    if (!readFlag(node, "ALLOW_INVALID_SITE_NAME", m_allowInvalidSiteName)) {
      return fail("No allow invalid site name found");
    }
    if (!readFlag(node, "ALLOW_NON_TRUSTED_CA", m_allowNonTrustedCa)) {
      return fail("No allow non trusted ca found");
    }
    if (!readFlag(node, "CHECK_FOR_REVOCATION", m_checkForRevocation)) {
      return fail("No check for revocation found");
    }
    if (!readText(node, "VDS_LOCATION", m_vdsLocation)) {
      log(kInitScope, LOG_INFO, L"No VDS_LOCATION tag found in config file");
    }
    if (!readInt64(node, "PAT_VERSION", m_patVersion)) {
      if (!initialFile) {
        return fail("No PAT version found");
      }
      m_patVersion = 0;
    }
    m_serverList.printServerList();

    // The restart request is not taken back: it was for the run that stored it.
    m_compRestartNeeded = false;
    m_installDialogShown = readBool(node, "INSTALL_DIALOG_SHOWN");
    m_installStartDialogShown = readBool(node, "INSTALL_START_DIALOG_SHOWN");
    readInt64(node, "CURRENT_INSTALLATION_FORCE_TIME", m_currentInstallationForceTime);
    readInt64(node, "CURRENT_INSTALLATION_SCHEDULE_TIME", m_currentInstallationScheduleTime);
    m_currentInstallationIsUpgrade.store(readBool(node, "CURRENT_INSTALLATION_IS_UPGRADE") ? 1 : 0);
    m_upgradeNowButtonEnable = readBool(node, "UPGRADE_NOW_BUTTON_ENABLE");
    readText(node, "LAST_FQDN", m_lastFqdn);
    m_lastJoinedStatus = readBool(node, "LAST_JOINED_STATUS");
    readText(node, "LAST_COMPUTER_SID", m_lastComputerSid);
    if (!readText(node, "LAST_COMPUTER_REGISTRATION_SID", m_lastComputerRegistrationSid)) {
      m_lastComputerRegistrationSid = m_lastComputerSid;
    }
    if (const char* text = node->getValue("LEGACY_PRODUCT_INSTALLED")) {
      m_legacyProductInstalled = atoi(text);
    }
    if (const char* text = node->getValue("RESTART_REASON")) {
      m_restartReason = atoi(text);
    }
    if (const char* text = node->getValue("LAST_KNOWN_TORVELS_MASK")) {
      m_installedTorvelsMask = static_cast<DWORD>(atoi(text));
    }
    if (const char* text = node->getValue("LAST_KNOWN_SUPPORTED_TORVELS_MASK")) {
      m_supportedTorvelsMask = static_cast<DWORD>(atoi(text));
    }
    if (const char* text = node->getValue("LAST_KNOWN_REQUESTED_TORVELS_MASK")) {
      m_requestedTorvelsMask = static_cast<DWORD>(atoi(text));
    }
    if (const char* text = node->getValue("SECURITY_REPORT_INTERVAL")) {
      m_securityReportInterval = atol(text);
    }
    if (const char* text = node->getValue("PUSH_SERVER_UPDATE_INTERVAL_SEC")) {
      m_pushServerUpdateIntervalSec = atol(text);
    }
    if (const char* text = node->getValue("PUSH_TIMESTAMP")) {
      m_pushTimestamp = _atoi64(text);
      log(kInitScope, LOG_DEBUG, L"PushOps: Push operations timestamp read from config: %S", text);
    } else {
      log(kInitScope, LOG_WARNING, L"No push operations timestamp found");
    }
    readText(node, "ACTIVE_CACERT_ID", m_activeCaCertId);
    readText(node, "STANDBY_CACERT_ID", m_standbyCaCertId);
    readText(node, "CACERT_APPLIED_ON", m_caCertAppliedOn);
    if (readStrictFlag(node, "INSTALLATION_ENDED_TELLIMO", m_installationEndedTellimo) && m_installationEndedTellimo) {
      log(kInitScope, LOG_DEBUG, L"PatchMng: notify user about end of update installation");
    }
    if (readStrictFlag(node, "ASK_RESTART_TELLIMO", m_askRestartTellimo) && m_askRestartTellimo) {
      log(kInitScope, LOG_DEBUG, L"PatchMng: ask restart from user set");
    }
    if (const char* text = node->getValue("SCHEMA_VERSION_ON_SERVER")) {
      DWORD version = static_cast<DWORD>(strtoul(text, nullptr, 10));
      if (version != 0) {
        m_schemaVersionOnServer = version;
        log(kInitScope, LOG_DEBUG, L"SyncSchemaWithServer: from config: schema version on server %lu", version);
      }
    }
    readHeader(node);
    return true;
  };

  if (!load()) {
    if (failure != nullptr) {
      log(kInitScope, LOG_ERROR, L"%S", failure);
    }
    log(kInitScope, LOG_DEBUG, L"InitConfig: Initializing internal data - finish unsuccessfully");
    return kGeneralFailure;
  }
  log(kInitScope, LOG_DEBUG, L"InitConfig: Initializing internal data - finish successfully");
  return kSuccess;
}

void CDAConfig::readMachineType(CXMLNode* node, bool& machineTypeDetected) {
  if (const char* text = node->getValue("MACHINE_TYPE")) {
    if (_strnicmp(text, "laptop", 6) == 0) {
      m_machineType = 3;
    } else if (_strnicmp(text, "desktop", 7) == 0) {
      m_machineType = 2;
    } else if (_strnicmp(text, "unknown", 7) == 0) {
      m_machineType = 1;
    } else {
      m_machineType = 0;
      log(kInitScope, LOG_DEBUG,
          L"Machine type read is not laptop or desktop or unknown. Setting machineType value to not set yet");
    }
  } else {
    log(kInitScope, LOG_DEBUG, L"No PS_TAG_CONFIG_MACHINE_TYPE was read from config. Check registry");
    DWORD value = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      log(kInitScope, LOG_ERROR, L"Could not open registry key=%s", kProductRegistryKey);
    } else {
      DWORD type = 0;
      DWORD size = sizeof(value);
      if (RegQueryValueExW(key, L"MachineType", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
              ERROR_SUCCESS ||
          size != sizeof(DWORD)) {
        log(kInitScope, LOG_INFO, L"Could not open DWORD value=%s", L"MachineType");
        value = 0;
      }
      RegCloseKey(key);
    }
    if (value >= 1 && value <= 3) {
      m_machineType = static_cast<int>(value);
    } else {
      log(kInitScope, LOG_DEBUG, L"No PS_TAG_CONFIG_MACHINE_TYPE was read from config. Will set to not set");
      m_machineType = 0;
    }
  }
  if (m_machineType == 2 || m_machineType == 3) {
    SystemInfo::GetInstance(m_machineType);
    return;
  }
  log(kInitScope, LOG_DEBUG, L"Calling SystemInfo::GetInstance to find machine type");
  SystemInfo& info = SystemInfo::GetInstance(m_machineType);
  m_machineType = info.getMachineType();
  log(kInitScope, LOG_DEBUG, L"Machine type is: %s", info.getMachineTypeName().c_str());
  machineTypeDetected = true;
}

void CDAConfig::readClientSettings(CXMLNode* node) {
  static const wchar_t* kAgain = L"Will re-download Common Client settings";
  if (!readFlag(node, "CLIENT_SETTINGS_FORCE_RESTART", m_forceRestart)) {
    m_forceRestart = false;
    log(kInitScope, LOG_INFO, L"No FORCE_RESTART was read from config. Silent reset is set to false. %s", kAgain);
    m_allInformation = false;
  }
  if (!m_forceRestart) {
    const char* text = node->getValue("CLIENT_SETTINGS_FORCE_INSTALLATION_TIMEOUT");
    if (text == nullptr || *text == '\0') {
      log(kInitScope, LOG_INFO, L"No ForceInstallationTimeout was read from config. %s", kAgain);
      m_allInformation = false;
    } else if (DWORD value = static_cast<DWORD>(strtoul(text, nullptr, 10)); value != 0) {
      m_forceInstallationTimeout = value;
    }
    text = node->getValue("CLIENT_SETTINGS_REMIND_USER_PERIOD");
    if (text == nullptr || *text == '\0') {
      log(kInitScope, LOG_INFO, L"No RemindUserPeriodMinutes was read from config. %s", kAgain);
      m_allInformation = false;
    } else if (DWORD value = static_cast<DWORD>(strtoul(text, nullptr, 10)); value != 0) {
      m_remindUserPeriod.store(value);
    }
  }
  if (!readFlag(node, "CLIENT_SETTINGS_SHOW_TRAY", m_showTray)) {
    m_showTray = true;
    log(kInitScope, LOG_INFO, L"No SHOW_TRAY was read from config. Show tray is set to true. %s", kAgain);
    m_allInformation = false;
  }
  if (!readFlag(node, "CLIENT_SETTINGS_ENABLE_NP_SHUTDOWN", m_enableNpShutdown)) {
    log(kInitScope, LOG_INFO, L"No ENABLE_NP_SHUTDOWN was read from config. %s", kAgain);
    m_allInformation = false;
  }
  if (const char* text = node->getValue("CLIENT_SETTINGS_LEGACY_UNINSTALL_PASSWORD")) {
    readSecret(text, m_legacyUninstallPassword, m_allInformation);
  } else {
    log(kInitScope, LOG_INFO, L"No LEGACY_UNINSTALL_PASSWORD was read from config. %s", kAgain);
    m_allInformation = false;
  }
  if (const char* text = node->getValue("CLIENT_SETTINGS_LEGACY_FDE_UNINSTALL_PASSWORD")) {
    readSecret(text, m_legacyFdeUninstallPassword, m_allInformation);
  } else {
    log(kInitScope, LOG_INFO, L"No FDE_UNINSTALL_PASSWORD was read from config. %s", kAgain);
    m_allInformation = false;
  }

  if (readFlag(node, "ENABLE_PATCH_INSTALLATION", m_enablePatchInstallation)) {
    log(kInitScope, LOG_INFO, m_enablePatchInstallation ? L"Found enablePatchInstallation configuration, value: true"
                                                        : L"Found enablePatchInstallation configuration, value: false");
  }
  if (readFlag(node, "UPDATE_ENABLE_POSTPONE_RESTART", m_updateEnablePostponeRestart)) {
    log(kInitScope, LOG_INFO,
        m_updateEnablePostponeRestart ? L"Found enablePostponeRestartAfterUpdate configuration, value: true"
                                      : L"Found enablePostponeRestartAfterUpdate configuration, value: false");
  }
  const char* interval = node->getValue("PATCH_CHECK_INTERVAL_MS");
  if (interval == nullptr || *interval == '\0') {
    log(kInitScope, LOG_INFO, L"No patchCheckIntervalMS was read from config, %s", kAgain);
    m_allInformation = false;
  } else if (DWORD value = static_cast<DWORD>(strtoul(interval, nullptr, 10)); value != 0) {
    m_patchCheckIntervalMs.store(value);
  }
}

namespace {

// Walks a location list node: each child of `itemName` (ignoring case) must
// have text; `take` receives it. 0 or 70001 after the list's own message.
struct LocationListTexts {
  const wchar_t* noElement;
  const wchar_t* noChildren;
  const wchar_t* noMatch;
  const wchar_t* found;
  const wchar_t* total;
};

template <typename Take>
int readLocationList(CXMLNode* node, const char* itemName, const LocationListTexts& texts, Take take) {
  static const char* kScope = "CDAConfig::initPatchLocations";
  if (node == nullptr || node->getCount() == 0) {
    log(kScope, LOG_ERROR, texts.noChildren);
    return kGeneralFailure;
  }
  int matched = 0;
  for (int i = 0; i < node->getCount(); ++i) {
    CXMLValue* child = node->getValueAt(i);
    if (child == nullptr) {
      log(kScope, LOG_ERROR, texts.noElement);
      return kGeneralFailure;
    }
    if (child->getName() == nullptr || _stricmp(child->getName(), itemName) != 0) {
      continue;
    }
    const char* text = child->getText();
    if (text == nullptr || *text == '\0') {
      log(kScope, LOG_ERROR, L"xml element \"%S\" found, but it is empty", itemName);
      return kGeneralFailure;
    }
    take(text);
    log(kScope, LOG_INFO, texts.found, matched, utf8ToWide(text).c_str());
    ++matched;
  }
  if (matched == 0) {
    log(kScope, LOG_ERROR, texts.noMatch);
    return kGeneralFailure;
  }
  log(kScope, LOG_INFO, texts.total, matched);
  return kSuccess;
}

}  // namespace

int CDAConfig::initPatchLocations(CXMLNode* node) {
  static const LocationListTexts kTexts = {
      L"No xml element found under PatchLocations element", L"No subelements were found, at least one must be set",
      L"No location was found, at least one must be", L"PatchMng: Found location[%d]: %s",
      L"PatchMng: Config contained: %d explicit patch locations"};
  std::vector<std::wstring> read;
  int result = readLocationList(node, "PATCH_LOCATION", kTexts, [&read](const char* text) { read.push_back(utf8ToWide(text)); });
  if (result == kSuccess) {
    m_patchLocations.insert(m_patchLocations.end(), read.begin(), read.end());
  }
  return result;
}

int CDAConfig::initUpdatesLocationOrder(CXMLNode* node) {
  static const LocationListTexts kTexts = {
      L"No xml element found under update order locations element",
      L"No subelements were found in update order location, at least one must be set",
      L"No order location was found, at least one must be", L"PatchMng: Found updateOrderLocation[%d]: %s",
      L"PatchMng: Config contained: %d order update locations"};
  std::vector<int> read;
  int result = readLocationList(node, "UPDATE_ORDER_LOCATION", kTexts, [&read](const char* text) { read.push_back(atoi(text)); });
  if (result == kSuccess) {
    m_updateOrderLocations.insert(m_updateOrderLocations.end(), read.begin(), read.end());
  }
  return result;
}

void CDAConfig::readLocationLists(CXMLNode* node) {
  auto failed = [this](const char* name) {
    log(kInitScope, LOG_ERROR, L"Failure parsing %S, Will re-download Common Client settings", name);
    m_allInformation = false;
  };
  if (node->findValue(kOtherLocationsElement) == nullptr) {
    log(kInitScope, LOG_DEBUG, L"Not found: %S element in config. Going to instantiate PatchLocations from config",
        kOtherLocationsElement);
  } else {
    log(kInitScope, LOG_DEBUG, L"Found: %S element in config. Going to instantiate PatchLocations from config",
        kOtherLocationsElement);
    if (initPatchLocations(node->getChildNode(kOtherLocationsElement)) != kSuccess) {
      failed(kOtherLocationsElement);
    }
  }

  // Read under the name it is written under, in stored documents and initial
  // files alike.
  const char* orderName = kOrderLocationsElement;
  if (node->findValue(orderName) != nullptr) {
    log(kInitScope, LOG_DEBUG, L"Found: %S element in config. Going to instantiate PatchLocations from config", orderName);
    if (initUpdatesLocationOrder(node->getChildNode(orderName)) != kSuccess) {
      failed(orderName);
    }
  }

  readText(node, "UPDATE_LOCAL_SERVER_PATH", m_updateLocalServerPath);
  if (readFlag(node, "ENABLE_SERVER_DEPLOYMENT", m_enableServerDeployment)) {
    log(kInitScope, LOG_INFO, m_enableServerDeployment ? L"Found enableServerDeployment configuration, value: true"
                                                       : L"Found enableServerDeployment configuration, value: false");
  }

  static const char* kPackages = "CLIENT_SETTINGS_DEPLOYMENT_LOCATIONS";
  if (node->findValue(kPackages) == nullptr) {
    log(kInitScope, LOG_DEBUG, L"No explcit %S found in config. CCS probably did not contain it", kPackages);
  } else if (m_deplPkgLocations == nullptr) {
    log(kInitScope, LOG_DEBUG, L"Can't instantiate DeplPkgLocations, because no object does not exist");
  } else {
    log(kInitScope, LOG_DEBUG, L"Found: %S element in config. Going to instantiate DeplPkgLocations from config",
        kPackages);
    CXMLNode* list = node->getChildNode(kPackages);
    bool ok = list != nullptr;
    std::vector<std::wstring> read;
    for (int i = 0; ok && i < list->getCount(); ++i) {
      CXMLValue* child = list->getValueAt(i);
      if (child == nullptr || child->getName() == nullptr || std::strcmp(child->getName(), "location") != 0) {
        continue;
      }
      const char* text = child->getText();
      if (text == nullptr || *text == '\0') {
        ok = false;
        break;
      }
      read.push_back(utf8ToWide(text));
    }
    if (!ok) {
      failed(kPackages);
    } else {
      m_deplPkgLocations->clear();
      for (const std::wstring& location : read) {
        bool present = false;
        for (const std::wstring& existing : *m_deplPkgLocations) {
          present = present || existing == location;
        }
        if (present) {
          log(kInitScope, LOG_DEBUG, L"Location already added: %s, not adding again", location.c_str());
        } else {
          m_deplPkgLocations->push_back(location);
        }
      }
    }
  }
}

void CDAConfig::readTokens(CXMLNode* node) {
  if (!readFlag(node, "CLIENT_SETTINGS_TOKEN_AUTHENTICATION_ENABLED", m_tokenAuthenticationEnabled)) {
    m_tokenAuthenticationEnabled = false;
    log(kInitScope, LOG_DEBUG,
        L"UnistallAuthenticationInfo: No CLIENT_SETTINGS_TOKEN_AUTHENTICATION_ENABLED was read from config.");
  }
  if (!m_tokenAuthenticationEnabled) {
    return;
  }
  CXMLNode* tokens = node->getChildNode("uninstallTokens");
  if (tokens == nullptr) {
    log(kInitScope, LOG_DEBUG, L"UninstallAuthenticationInfo: PS_TAG_CONFIG_CLIENT_SETTINGS_TOKEN_LIST tag not found");
    return;
  }
  log(kInitScope, LOG_DEBUG, L"UninstallAuthenticationInfo: Going to initialize Token list from saved configuration");
  bool ok = true;
  for (int i = 0; i < tokens->getCount(); ++i) {
    CXMLValue* child = tokens->getValueAt(i);
    if (child == nullptr || child->getName() == nullptr || std::strcmp(child->getName(), "token") != 0) {
      continue;
    }
    const char* id = child->getAttributes()->getValue("id");
    if (id == nullptr) {
      log("CUninstallToken::init", LOG_ERROR, L"Attr TOKEN_ID missing");
      ok = false;
      continue;
    }
    m_uninstallTokens.emplace(id, false);
  }
  if (!ok) {
    log(kInitScope, LOG_ERROR, L"Failure parsing Token list element, will re-download Common Client settings");
    m_allInformation = false;
  }
}

int CDAConfig::readLocationAwareness(CXMLNode* node) {
  CXMLValue* rules = node->findValue("LocationAwarenessRules");
  if (rules == nullptr) {
    return kSuccess;
  }
  // The rules' own element is the first child; the reader takes that one.
  CXMLNode* held = rules->getChildNode();
  if (held != nullptr && CLocationAwareness::init(held->getValueAt(0)) != 0) {
    return kGeneralFailure;
  }
  readText(node, "LOCATION_AWARENESS_PAC", m_laPac);
  readText(node, "LOCATION_AWARENESS_ID", m_laId);
  readText(node, "LOCATION_AWARENESS_MOD_DATE", m_laModDate);
  const char* enabled = rules->getAttributes()->getValue("enabled");
  m_laEnabled = enabled != nullptr ? enabled : "";
  CXMLNode* content = rules->getChildNode();
  if (content == nullptr) {
    log(kInitScope, LOG_ERROR, L"Failed to parse Location Awareness XML: Expressions node missing");
    return kSuccess;
  }
  const char* text = content->serializeChildren();
  m_laRules = text != nullptr ? text : "";
  CXMLNode* first = content->getChildNodeAt(0);
  CXMLValue* expression = first != nullptr ? first->getValueAt(0) : nullptr;
  if (expression == nullptr) {
    log(kInitScope, LOG_ERROR, L"Failed to parse Location Awareness XML: Expressions value missing");
    return kSuccess;
  }
  if (expression->getAttributes()->size() == 0) {
    log(kInitScope, LOG_ERROR, L"Failed to parse Location Awareness XML: Expressions attribute missing");
    return kSuccess;
  }
  const char* setting = expression->getAttributes()->getValue("setting");
  if (setting == nullptr) {
    log(kInitScope, LOG_ERROR, L"Failed to parse Location Awareness XML: Setting missing");
    return kSuccess;
  }
  m_laSetting = setting;
  return kSuccess;
}

int CDAConfig::readDsmRecords(CXMLNode* node) {
  CXMLNode* records = node->getChildNode("DSM_CONFIG");
  if (records == nullptr) {
    return kSuccess;
  }
  const int count = records->getCount();
  if (count > kMaxDsmRecords) {
    log(kInitScope, LOG_ERROR, L"Too many DSMs on device");
    return kGeneralFailure;
  }
  for (int i = 0; i < count; ++i) {
    CXMLNode* record = records->getChildNodeAt(i);
    if (record == nullptr) {
      log(kInitScope, LOG_ERROR, L"Value in DSM config not a node. Terminating");
      return kGeneralFailure;
    }
    CDSM& slot = m_dsm[m_dsmCount++];
    slot.clear();
    if (slot.parseXML(record) != kSuccess) {
      log(kInitScope, LOG_ERROR, L"Failure parsing DSM info from config");
      return kGeneralFailure;
    }
  }
  return kSuccess;
}

void CDAConfig::readHeader(CXMLNode* node) {
  m_header.clear();
  m_extraHeaders.clear();
  const char* text = node->getValue("HEADER");
  if (text != nullptr && *text != '\0') {
    setHeader(text);
  }
}

bool CDAConfig::setHeader(const char* header) {
  m_header.clear();
  m_extraHeaders.clear();
  if (header == nullptr || *header == '\0') {
    return true;
  }
  // A line break would let the value add header lines (or a body) of its own
  // to every server request.
  if (hasLineBreak(header)) {
    log("CDAConfig::setHeader", LOG_ERROR, L"Extra header line holds a line break; it is not used");
    return false;
  }
  m_header = header;
  m_extraHeaders.push_back(ansiToWide(header));
  return true;
}

// ---------------------------------------------------------------- identities

void CDAConfig::setServerList(const CServerList& list, const std::wstring& pac, const std::wstring& id,
                              const std::wstring& modDate) {
  m_serverList.assign(list);
  m_serverListPac = pac;
  m_serverListId = id;
  m_serverListModDate = modDate;
}

void CDAConfig::setDeplPolicy(const std::string& markup, const std::wstring& pac, const std::wstring& id,
                              const std::wstring& modDate) {
  m_deplPolicy.setMarkup(markup);
  m_deplPolicyPac = pac;
  m_deplPolicyId = id;
  m_deplPolicyModDate = modDate;
}

void CDAConfig::setClientSettingsIdentity(const std::wstring& pac, const std::wstring& id, const std::wstring& modDate) {
  m_clientSettingsPac = pac;
  m_clientSettingsId = id;
  m_clientSettingsModDate = modDate;
}

void CDAConfig::setLocationAwareness(const std::string& rules, const std::string& enabled, const std::string& setting,
                                     const std::wstring& pac, const std::wstring& id, const std::wstring& modDate) {
  m_laRules = rules;
  m_laEnabled = enabled;
  m_laSetting = setting;
  m_laPac = pac;
  m_laId = id;
  m_laModDate = modDate;
}

// ---------------------------------------------------------------- torvel masks

namespace {

bool storeMask(DWORD& stored, DWORD mask, const wchar_t* kind) {
  if (stored == mask) {
    return false;
  }
  log("CDAConfig::setTorvelsMask", LOG_DEBUG, L"Setting %s torvels mask to=%lu(0x%08x)", kind, mask, mask);
  stored = mask;
  return true;
}

}  // namespace

void CDAConfig::setInstalledTorvelsMask(DWORD mask) {
  storeMask(m_installedTorvelsMask, mask, L"installed");
  for (int i = 0; i < m_dsmCount; ++i) {
    m_dsm[i].setInstalledTorvelsMask(mask);
  }
}

void CDAConfig::setSupportedTorvelsMask(DWORD mask) {
  storeMask(m_supportedTorvelsMask, mask, L"supported");
  for (int i = 0; i < m_dsmCount; ++i) {
    m_dsm[i].setSupportedTorvelsMask(mask);
  }
}

void CDAConfig::setRequestedTorvelsMask(DWORD mask) {
  storeMask(m_requestedTorvelsMask, mask, L"requested");
  for (int i = 0; i < m_dsmCount; ++i) {
    m_dsm[i].setRequestedTorvelsMask(mask);
  }
}

// ---------------------------------------------------------------- module records

CDSM* CDAConfig::getDSM(int index) { return index >= 0 && index < m_dsmCount ? &m_dsm[index] : nullptr; }

CDSM* CDAConfig::findDSM(const CGUID& guid) {
  for (int i = 0; i < m_dsmCount; ++i) {
    if (m_dsm[i].getGuid().isEqual(guid)) {
      return &m_dsm[i];
    }
  }
  return nullptr;
}

CDSM* CDAConfig::findDSMByName(const std::wstring& name) {
  for (int i = 0; i < m_dsmCount; ++i) {
    if (m_dsm[i].getName() == name) {
      return &m_dsm[i];
    }
  }
  return nullptr;
}

CDSM* CDAConfig::addDSM(const CGUID& guid, const CGUID& clsid, const std::wstring& name, char state, bool notStored,
                        const std::wstring& path) {
  if (m_dsmCount >= kMaxDsmRecords) {
    log("CDAConfig::addDSM", LOG_ERROR, L"Too many DSMs on device");
    return nullptr;
  }
  CDSM& slot = m_dsm[m_dsmCount];
  slot.clear();
  if (!slot.setParams(guid, clsid, name, state, notStored, path)) {
    return nullptr;
  }
  ++m_dsmCount;
  return &slot;
}

void CDAConfig::removeDSMAt(int index) {
  for (int j = index; j + 1 < m_dsmCount; ++j) {
    m_dsm[j] = m_dsm[j + 1];
  }
  m_dsm[--m_dsmCount].clear();
}

void CDAConfig::removeDSM(const CGUID& guid) {
  for (int i = 0; i < m_dsmCount; ++i) {
    if (m_dsm[i].getGuid().isEqual(guid)) {
      removeDSMAt(i);
      return;
    }
  }
}

bool CDAConfig::removeDSMByName(const std::wstring& name) {
  for (int i = 0; i < m_dsmCount; ++i) {
    if (_wcsicmp(m_dsm[i].getName().c_str(), name.c_str()) == 0) {
      removeDSMAt(i);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- current connection point

void CDAConfig::setCurrentHV(const CPSWString& host) {
  m_currentHV = host;
  if (m_observer != nullptr) {
    m_observer->CurrentHVChanged(this, m_currentHV.getStr());
  }
}

void CDAConfig::useFirstHVAsCurrent() {
  static const char* kScope = "CDAConfig::useFirstHVAsCurrent";
  if (m_offlineMode) {
    return;
  }
  CServer first;
  if (!m_serverList.getServer(0, first)) {
    log(kScope, LOG_ERROR, L"No server in server list");
    return;
  }
  log(kScope, LOG_DEBUG, L"Selecting first HV in server list as current HV (not active yet)");
  setCurrentHV(first.host);
}

const wchar_t* CDAConfig::getCurrentHV() {
  if (m_offlineMode) {
    return nullptr;
  }
  if (m_currentHV.isEmpty()) {
    CServer first;
    if (!m_serverList.getServer(0, first)) {
      log("CDAConfig::getCurrentHV", LOG_ERROR, L"No server in server list");
      return nullptr;
    }
    setCurrentHV(first.host);
  }
  return m_currentHV.getStr();
}

void CDAConfig::setNextHVAsCurrent() {
  const int suited = m_serverList.getNumServersCacertSuited();
  if (suited == 0) {
    log("CDAConfig::setNextHVAsCurrent", LOG_ERROR, L"No servers in server list");
    setCurrentHV(CPSWString(L""));
    return;
  }
  int next = (suited + 1) % suited;
  for (int i = 0; i < suited; ++i) {
    CServer server;
    if (m_serverList.getServer(i, server) && server.host == m_currentHV) {
      next = (i + 1) % suited;
      break;
    }
  }
  CServer chosen;
  if (m_serverList.getServer(next, chosen)) {
    setCurrentHV(chosen.host);
  }
}
