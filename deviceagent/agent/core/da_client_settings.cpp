// The client settings the server sends for the agent itself: user controls,
// report intervals, installation behaviour, uninstall passwords, secure
// uninstall, uninstall tokens, package and patch locations and telemetry,
// copied into the configuration, the shared state and the registry.
#include <cstdlib>
#include <cstring>

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "agent/feature/feature_api_wrapper.h"
#include "common/agent_keys.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/system_info.h"
#include "common/xml_node.h"

namespace {

using da_result::kGeneralFailure;
using da_result::kSuccess;

constexpr const char* kScope = "CDA::handleClientSettingsDelivery";
constexpr DWORD kDefaultUpdateCheckIntervalMs = 43200000;
constexpr const wchar_t* kDownloadCenterLocation = L"\\\\HVDownloadCenter";

// Kinds of the patch-source order.
enum : int { kSourceLocalServer = 0, kSourceDownloadCenter = 1, kSourceOtherLocations = 2 };

int fail(const wchar_t* text) {
  log(kScope, LOG_ERROR, L"%s", text);
  return kGeneralFailure;
}

const char* attribute(CXMLValue* element, const char* name) {
  return element != nullptr ? element->getAttributes()->getValue(name) : nullptr;
}

// A decimal attribute; 0 when absent or not a number.
DWORD number(CXMLValue* element, const char* name) {
  const char* text = attribute(element, name);
  return text != nullptr ? static_cast<DWORD>(strtoul(text, nullptr, 10)) : 0;
}

const wchar_t* yesNo(bool value) { return value ? L"true" : L"false"; }

// The Base64 value of a required attribute of the "uninstall" element.
int decodeUninstallValue(CXMLValue* uninstall, const char* name, CBlob& blob, const wchar_t* missing,
                         const wchar_t* undecodable, const wchar_t* empty) {
  const char* text = attribute(uninstall, name);
  if (text == nullptr) return fail(missing);
  if (*text == '\0') {
    log(kScope, LOG_INFO, L"%s", empty);
    blob.clear();
    return kSuccess;
  }
  if (blob.fromBase64(text) != kSuccess) return fail(undecodable);
  return kSuccess;
}

void SaveTelemetryInfoToReg(bool allow) {
  const char* scope = "CDA::SaveTelemetryInfoToReg";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Failed to open regKey: %s", kProductRegistryKey);
    return;
  }
  const DWORD value = allow ? 1 : 0;
  if (RegSetValueExW(key, L"Telemetry", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) !=
      ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Failed to set Telemetry value");
  } else {
    log(scope, LOG_DEBUG, L"Telemetry value was set to registry. Val: %lu", value);
  }
  RegCloseKey(key);
}

}  // namespace

bool CDA::GetClientSetting(CXMLNode* node, const char* element, const char* attributeName, const char* subNode) {
  const char* scope = "CDA::GetClientSetting";
  if (subNode != nullptr) {
    log(scope, LOG_DEBUG, L"Subnode name is NOT NULL, thus trying to get subnode");
    node = node != nullptr ? node->getChildNode(subNode) : nullptr;
    if (node == nullptr) {
      log(scope, LOG_DEBUG, L"Subnode '%S' NOT found, thus defaulting returned value to false", subNode);
      return false;
    }
    log(scope, LOG_DEBUG, L"Subnode '%S' found, thus value will be taken from this subnode", subNode);
  } else {
    log(scope, LOG_DEBUG, L"Subnode name is NULL, thus value will be taken from nHVSetting");
  }
  CXMLValue* value = node != nullptr ? node->findValue(element) : nullptr;
  if (value == nullptr) {
    log(scope, LOG_DEBUG, L"VALUE '%S' NOT found, thus defaulting result to FALSE", element);
    return false;
  }
  log(scope, LOG_INFO, L"VALUE '%S' found", element);
  const char* text = attribute(value, attributeName);
  if (text == nullptr) {
    log(scope, LOG_DEBUG, L"ATTRIBUTE '%S' NOT found, thus defaulting to FALSE", attributeName);
    return false;
  }
  log(scope, LOG_DEBUG, L"ATTRIBUTE '%S' found: '%S'", attributeName, text);
  // "allow..." in any case, or exactly "true" in any case.
  const bool result = _strnicmp(text, "allow", 5) == 0 || _stricmp(text, "true") == 0;
  log(scope, LOG_DEBUG, L"result is set to %s", result ? L"TRUE" : L"FALSE");
  return result;
}

DWORD CDA::getDefaultUpdateCheckInterval() {
  const char* scope = "CDA::getDefaultUpdateCheckInterval";
  DWORD interval = kDefaultUpdateCheckIntervalMs;
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"getDefaultUpdateCheckInterval: failed to open the registry %s. err:%u",
        kProductRegistryKey, static_cast<DWORD>(rc));
  } else {
    DWORD minutes = 0, type = 0, size = sizeof(minutes);
    if (RegQueryValueExW(key, L"UpdateCheckIntervalMinutes", nullptr, &type, reinterpret_cast<BYTE*>(&minutes),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD) {
      interval = minutes * 60000u;
    }
    RegCloseKey(key);
  }
  log(scope, LOG_DEBUG, L"getDefaultUpdateCheckInterval: returned %u ms", interval);
  return interval;
}

bool CDA::handleUpdateOtherLocations(CXMLNode* node) {
  const char* scope = "CDA::handleUpdateOtherLocations";
  std::vector<std::wstring>& locations = m_config.getPatchLocations();
  locations.clear();
  if (node == nullptr) {
    log(scope, LOG_INFO,
        L"CCS: \"patchInstallation\" or \"otherLocationsPath\" tag not found, no explicit patch locations set, "
        L"removing current locations if existed");
    return false;
  }
  if (node->getCount() == 0) {
    log(scope, LOG_ERROR, L"No locations were found under patchInstallation");
    return false;
  }
  for (int i = 0; i < node->getCount(); ++i) {
    CXMLValue* child = node->getValueAt(i);
    if (child == nullptr) {
      log(scope, LOG_ERROR, L"No xml element found under patch locations element");
      continue;
    }
    if (_stricmp(child->getName(), "location") != 0) continue;
    const char* text = child->getText();
    std::wstring path = config_text::utf8ToWide(text != nullptr ? text : "");
    if (path.empty()) {
      log(scope, LOG_ERROR, L"xml element \"%S\" found, but it is empty", child->getName());
      continue;
    }
    log(scope, LOG_DEBUG, L"PatchMng: Found location[%d] in config: %s", i, path.c_str());
    locations.push_back(path);
  }
  return true;
}

bool CDA::handleUpdatesPath(CXMLNode* updateSettings, const char* kind) {
  const char* scope = "CDA::handleUpdatesPath";
  log(scope, LOG_DEBUG, L"PatchMng: source for hanlde %S", kind);
  std::vector<int>& order = m_config.getUpdateOrderLocations();
  if (strcmp(kind, "localServer") == 0) {
    const std::string element = std::string(kind) + "Path";
    const char* path = updateSettings != nullptr ? updateSettings->getValue(element.c_str()) : nullptr;
    if (path == nullptr) {
      log(scope, LOG_ERROR, L"PatchMng: NO Path value");
      return false;
    }
    m_config.setUpdateLocalServerPath(config_text::utf8ToWide(path));
    log(scope, LOG_DEBUG, L"PatchMng: local server path %s", m_config.getUpdateLocalServerPath().c_str());
    order.push_back(kSourceLocalServer);
    return true;
  }
  if (strcmp(kind, "quarnet") == 0) {
    order.push_back(kSourceDownloadCenter);
    return true;
  }
  if (strcmp(kind, "otherLocations") == 0) {
    CXMLNode* paths = updateSettings != nullptr ? updateSettings->getChildNode("otherLocationsPath") : nullptr;
    if (paths == nullptr) {
      log(scope, LOG_ERROR, L"PatchMng: NO Path value");
      return false;
    }
    if (!handleUpdateOtherLocations(paths)) {
      log(scope, LOG_ERROR, L"PatchMng: NO other locations");
      return false;
    }
    order.push_back(kSourceOtherLocations);
    return true;
  }
  log("updateLocationType", LOG_ERROR, L"PatchMng: unknown location type %S", kind);
  log(scope, LOG_ERROR, L"PatchMng: UNKNOWN location type");
  return false;
}

int CDA::handleClientSettingsDelivery(CXMLNode* document, const std::wstring& pac, const std::wstring& id,
                                      const std::wstring& modDate) {
  // 1. The settings' node.
  CXMLNode* settings = document != nullptr ? document->getChildNode("HVSettings") : nullptr;
  if (settings == nullptr) return fail(L"HVSettings tag not found");

  // 2. User controls, also where the tray reads them.
  const bool npShutdown = GetClientSetting(settings, "shutdownPermission", "networkProtection", "userControls");
  const bool showTray = GetClientSetting(settings, "userControls", "showTray", nullptr);
  m_config.setEnableNpShutdown(npShutdown);
  m_proxy->setAllowShutdown(npShutdown);
  m_config.setShowTray(showTray);
  m_proxy->setShowTrayIcon(showTray);

  // 3. Report intervals.
  CXMLValue* logs = settings->findValue("logs");
  if (logs == nullptr) return fail(L"logs tag not found");
  if (DWORD interval = number(logs, "ReportInterval3D")) m_config.setSecurityReportInterval(static_cast<long>(interval));
  if (DWORD seconds = number(logs, "PushOpsServerUpdateIntervalSec")) {
    m_config.setPushServerUpdateIntervalSec(static_cast<long>(seconds));
  }

  // 4. Installation and restart behaviour.
  CXMLNode* installation = settings->getChildNode("installation");
  if (installation == nullptr) return fail(L"installation tag not found");
  const bool silentRestart = GetClientSetting(settings, "installation", "silentRestart", nullptr);
  m_config.setForceRestart(silentRestart);
  if (!silentRestart) {
    CXMLValue* element = settings->findValue("installation");
    if (element == nullptr) return fail(L"installation tag not found");
    if (DWORD hours = number(element, "forceInstallationTimeoutHours")) m_config.setForceInstallationTimeout(hours);
    const DWORD remind = number(element, "remindUserPeriodMinutes");
    if (remind != 0 && remind != m_config.getRemindUserPeriod()) {
      m_config.setRemindUserPeriod(remind);
      if (m_config.getInstallDialogShown() && !m_config.setRemindUserPeriodChangedEvent()) {
        log(kScope, LOG_ERROR, L"Fail to signal RemindUserPeriodChangedEvent");
      }
    }
  }

  // 5. Passwords of the legacy clients.
  if (CXMLValue* legacy = installation->findValue("legacyUninstall")) {
    const char* password = attribute(legacy, "password");
    if (password == nullptr) {
      log(kScope, LOG_WARNING,
          L"No Legacy Uninstall password attribute found. YOU might be connected to an older server version. "
          L"Setting to default empty string");
    } else if (*password == '\0') {
      log(kScope, LOG_DEBUG, L"Legacy uninstall password received is empty");
    }
    m_config.setLegacyUninstallPassword(password != nullptr ? password : "");
    const char* fdePassword = attribute(legacy, "fdePassword");
    if (fdePassword == nullptr) {
      log(kScope, LOG_WARNING,
          L"No FDE legacy uninstall password attribute found. YOU might be connected to an older server version. "
          L"Setting to default empty string");
    } else if (*fdePassword == '\0') {
      log(kScope, LOG_DEBUG, L"FDE legacy unistall password received is empty");
    }
    m_config.setLegacyFdeUninstallPassword(fdePassword != nullptr ? fdePassword : "");
  }

  // 6. Secure uninstall.
  if (CXMLValue* secure = installation->findValue("secureUninstall")) {
    log(kScope, LOG_DEBUG, L"secureUninstall tag found");
    const DWORD responseLength = number(secure, "responseLength");
    const char* enable = attribute(secure, "enableSecureUninstall");
    const bool enabled = enable != nullptr && _stricmp(enable, "true") == 0;
    const char* keyGuid = nullptr;
    const char* keyData = nullptr;
    CXMLNode* children = secure->getChildNode();
    CXMLNode* key = children != nullptr ? children->getChildNode("asymmetricKey") : nullptr;
    if (key == nullptr) {
      log(kScope, LOG_WARNING, L"Missing Secure Uninstall asymmetric key - not using this feature");
    } else {
      keyGuid = key->getValue("keyGUID");
      keyData = key->getValue("keyData");
      if (keyGuid == nullptr || keyData == nullptr) {
        log(kScope, LOG_WARNING, L"Missing Secure Uninstall asymmetric key GUID or data - not using this feature");
        keyGuid = keyData = nullptr;
      }
    }
    log(kScope, LOG_DEBUG, L"respLen:%d keyGuid:%S keyData:%S", static_cast<int>(responseLength),
        keyGuid != nullptr ? keyGuid : "NULL", keyData != nullptr ? keyData : "NULL");
    bool made = false;
    if (enabled && IsSecuredUninstallDataGenerationNeeded(keyGuid, responseLength)) {
      log(kScope, LOG_DEBUG, L"SecuredUninstallDataGenerationNeeded");
      made = GenerateSecuredUninstallData(keyGuid, keyData, responseLength);
      // An empty key id makes the next delivery generate the data again.
      if (!made) StoreUninstallationKeyGuid("");
    } else if (!enabled) {
      StoreUninstallationKeyGuid("");
    }
  }

  // 7. The uninstall password's hash and salt.
  CXMLValue* uninstall = installation->findValue("uninstall");
  if (uninstall == nullptr) return fail(L"uninstall tag not found");
  CBlob hash, salt;
  if (decodeUninstallValue(uninstall, "password", hash, L"No password attribute found",
                           L"Failed to base 64 decode pwd hash", L"No pwd hash in client settings") != kSuccess ||
      decodeUninstallValue(uninstall, "passwordKey", salt, L"No passwordKey attribute found",
                           L"Failed to base 64 decode pwd salt", L"No pwd salt in client settings") != kSuccess) {
    return kGeneralFailure;
  }

  // 8. Uninstall tokens.
  CUninstallToken::TokenMap& tokens = m_uninstallTokens.getTokenIdAndUpdateMap();
  // An element without children is no node here: an enabled list without
  // tokens must still fail.
  CXMLValue* tokenElement = installation->findValue("tokenAuthentication");
  CXMLNode* tokenNode = tokenElement != nullptr ? tokenElement->getChildNode() : nullptr;
  bool tokensOn = false;
  if (tokenElement == nullptr) {
    log(kScope, LOG_INFO,
        L"UninstallAuthenticationInfo: No tokenAuthentication tag found, hence we will not have two way token "
        L"authentication");
  } else if (!GetClientSetting(installation, "tokenAuthentication", "isTokenAuthenticationEnabled", nullptr)) {
    log(kScope, LOG_INFO,
        L"Found tokenAuthentication tag with value false, hence we will not have two way token authentication");
  } else {
    tokens.clear();
    if (tokenNode == nullptr || tokenNode->getCount() < 1) {
      return fail(L"The number of tokens in CCS must be at least one for UninstallAuthentication Enable");
    }
    for (int i = 0; i < tokenNode->getCount(); ++i) {
      CXMLValue* token = tokenNode->getValueAt(i);
      if (token == nullptr) return fail(L"No Token found");
      const char* tokenId = attribute(token, "id");
      if (tokenId == nullptr) return fail(L"No tokenId attribute found");
      log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: tokenId attribute found '%S'", tokenId);
      if (m_uninstallTokens.addTokenIdAndUpdateToMap(tokenId) != kSuccess) return kGeneralFailure;
    }
    log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: Token map (after parsing CCS): ");
    m_uninstallTokens.showTokenIdAndUpdateMap();
    log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: TokenAuthentication was parsed successfully");
    tokensOn = true;
    m_config.getUninstallTokens() = tokens;
  }
  m_config.setTokenAuthenticationEnabled(tokensOn);
  m_tokenAuthenticationReceived = true;

  // 9. Packages from the server.
  const bool serverDeployment =
      GetClientSetting(installation, "deploymentLocations", "EnableServerDeployment", nullptr);
  m_config.setEnableServerDeployment(serverDeployment);
  log(kScope, LOG_DEBUG, L"ExplicitLocations: CCS setting enableServerDeployment read, value: %s",
      yesNo(serverDeployment));

  // 10. Explicit package locations.
  CXMLValue* locationsElement = installation->findValue("deploymentLocations");
  CXMLNode* locations = locationsElement != nullptr ? locationsElement->getChildNode() : nullptr;
  if (locationsElement == nullptr) {
    log(kScope, LOG_DEBUG,
        L"ExplicitLocations: CCS \"%S\" tag not found, no explicit deployment locations set, removing current "
        L"locations if existed",
        "deploymentLocations");
    m_deplPkgLocations.clear();
  } else if (locations == nullptr || locations->getCount() == 0) {
    log(kScope, LOG_WARNING,
        L"ExplicitLocations: \"%S\" tag was found, but no subelements were found, at least one must be set. Leaving "
        L"current locations as they are",
        "deploymentLocations");
  } else {
    const bool os64 = SystemInfo::GetInstance(m_config.getMachineType()).is64BitProcessor();
    std::vector<std::wstring> found;
    for (int i = 0; i < locations->getCount(); ++i) {
      CXMLValue* child = locations->getValueAt(i);
      if (child == nullptr) {
        log(kScope, LOG_ERROR, L"Failed to get location XML value: %d under \"%S\"", i, "deploymentLocations");
        continue;
      }
      if (_stricmp(child->getName(), "location") != 0) {
        log(kScope, LOG_DEBUG, L"ExplicitLocations: Found an unrecognized: \"%S\", element under \"%S\", expected for \"%S\"",
            child->getName(), "deploymentLocations", "location");
        continue;
      }
      CXMLNode* parts = child->getChildNode();
      if (parts == nullptr) {
        log(kScope, LOG_ERROR, L"Failed to get \"%S\" node", "location");
        return kGeneralFailure;
      }
      log(kScope, LOG_DEBUG, L"Found \"%S\" xml node, checking for sub xml elements", "location");
      const char* platform = parts->getValue("supportedPlatform");
      const char* pkgPath = parts->getValue("pkgPath");
      if (platform == nullptr || pkgPath == nullptr) {
        log(kScope, LOG_ERROR, L"ExplicitLocations: Failed to get \"%S\" sub node",
            platform == nullptr ? "supportedPlatform" : "pkgPath");
        continue;
      }
      const std::wstring platformText = config_text::utf8ToWide(platform);
      const std::wstring path = config_text::utf8ToWide(pkgPath);
      const bool is64 = _stricmp(platform, "64Bit") == 0;
      if (!is64 && _stricmp(platform, "32Bit") != 0) {
        log(kScope, LOG_ERROR, L"ExplicitLocations: Non supported platform value received: %s", platformText.c_str());
        continue;
      }
      if (path.empty()) {
        log(kScope, LOG_WARNING, L"ExplicitLocations: Package path is empty");
        continue;
      }
      log(kScope, LOG_DEBUG, L"ExplicitLocations: Found DeplPkgLocation[%d] in CCS, osPlatform: %s, pkgPath: %s", i,
          platformText.c_str(), path.c_str());
      if (is64 != os64) continue;
      log(kScope, LOG_DEBUG,
          os64 ? L"ExplicitLocations: OS is 64bit, accepting the path, adding to path locations: %s"
               : L"ExplicitLocations: OS is 32bit, accepting the path, adding to path locations: %s",
          path.c_str());
      bool known = false;
      for (const std::wstring& location : found) known = known || location == path;
      if (known) {
        log("CDeplPkgLocations::Add", LOG_DEBUG, L"Location already added: %s, not adding again", path.c_str());
      } else {
        found.push_back(path);
      }
    }
    m_deplPkgLocations = found;
    log(kScope, LOG_DEBUG, L"ExplicitLocations: CCS contained: %d explicit deployment locations",
        static_cast<int>(m_deplPkgLocations.size()));
  }

  // 11. Patch sources.
  std::vector<int>& order = m_config.getUpdateOrderLocations();
  m_config.getPatchLocations().clear();
  order.clear();
  // The element carries the sources; its children (the paths) may be absent.
  CXMLValue* update = settings->findValue("updateSettings");
  CXMLNode* updateNode = update != nullptr ? update->getChildNode() : nullptr;
  if (update != nullptr) {
    log(kScope, LOG_DEBUG, L"CCS setting enableUpdates");
    m_config.setEnablePatchInstallation(true);
    const DWORD reboot = number(update, "remindRebootAfterUpdatePeriodMinutes");
    if (reboot != 0 && reboot != m_remindUpdateRebootPeriod.load()) {
      m_remindUpdateRebootPeriod.store(reboot);
      if (m_rebootDialogShown && !m_config.setRemindUpdateRebootPeriodChangedEvent()) {
        log(kScope, LOG_ERROR, L"Fail to signal AskRebootAfterUpdatePeriodChangedEvent");
      }
    }
    const char* minutes = attribute(update, "updateSearchIntervalMinutes");
    if (minutes != nullptr && *minutes != '\0') {
      const DWORD value = static_cast<DWORD>(strtoul(minutes, nullptr, 10));
      log(kScope, LOG_DEBUG, L"PatchMng: checkNewPatchInterval (sec) read, value: %lu", value);
      const DWORD ms = value * 60000u;
      if (ms != 0 && ms != m_config.getPatchCheckIntervalMs()) {
        m_config.setPatchCheckIntervalMs(ms);
        log(kScope, LOG_DEBUG, L"CCS setting checkNewPatchInterval (msec) read, value: %lu", ms);
      }
    }
    m_config.setUpdateEnablePostponeRestart(
        GetClientSetting(settings, "updateSettings", "enablePostponeRestartAfterUpdate", nullptr));
    const char* first = attribute(update, "firstSource");
    if (first == nullptr) {
      log(kScope, LOG_ERROR, L"PatchMng: NO first source attribute");
      m_config.setEnablePatchInstallation(false);
    } else if (!handleUpdatesPath(updateNode, first)) {
      log(kScope, LOG_ERROR, L"PatchMng: fail to parse first location, updates disabled");
      m_config.setEnablePatchInstallation(false);
    } else {
      const struct {
        const char* name;
        const wchar_t* missing;
      } later[] = {{"secondSource", L"PatchMng: NO second source attribute"},
                   {"thirdSource", L"PatchMng: NO third source attribute"}};
      for (const auto& source : later) {
        const char* kind = attribute(update, source.name);
        if (kind == nullptr) {
          log(kScope, LOG_ERROR, L"%s", source.missing);
          break;
        }
        if (!handleUpdatesPath(updateNode, kind)) {
          log(kScope, LOG_ERROR, L"PatchMng: fail to parse updates node");
          break;
        }
      }
    }
  } else {
    // 12. The older form of patch settings.
    log(kScope, LOG_ERROR, L"PatchMng: updateSetting tag was NOT found");
    log(kScope, LOG_DEBUG, L"PatchMng: NO updateSetting tag was found, try find patchInstallation tag");
    std::vector<std::wstring>& others = m_config.getPatchLocations();
    others.clear();
    if (installation->findValue("patchInstallation") != nullptr) {
      const bool patches = GetClientSetting(installation, "patchInstallation", "enablePatchInstallation", nullptr);
      m_config.setEnablePatchInstallation(patches);
      log(kScope, LOG_DEBUG, L"CCS setting enablePatchInstallation read, value: %s", yesNo(patches));
      const DWORD interval = getDefaultUpdateCheckInterval();
      log(kScope, LOG_DEBUG, L"PatchMng: updateInterval=%u ms", interval);
      m_config.setPatchCheckIntervalMs(interval);
    } else {
      log(kScope, LOG_DEBUG, L"PatchMng: No patches support according to CCS");
      m_config.setEnablePatchInstallation(false);
    }
    CXMLNode* patchLocations = installation->getChildNode("patchInstallation");
    if (patchLocations == nullptr) {
      log(kScope, LOG_DEBUG,
          L"CCS: \"patchInstallation\" tag not found, no explicit patch locations set, removing current locations if "
          L"existed");
    } else if (patchLocations->getCount() == 0) {
      log(kScope, LOG_ERROR, L"No locations were found under patchInstallation");
    } else {
      for (int i = 0; i < patchLocations->getCount(); ++i) {
        CXMLValue* child = patchLocations->getValueAt(i);
        if (child == nullptr) {
          log(kScope, LOG_ERROR, L"No xml element found under patch locations element");
          continue;
        }
        if (_stricmp(child->getName(), "location") != 0) continue;
        const char* text = child->getText();
        const std::wstring path = config_text::utf8ToWide(text != nullptr ? text : "");
        if (path.empty()) {
          log(kScope, LOG_ERROR, L"xml element \"%S\" found, but it is empty", child->getName());
          continue;
        }
        log(kScope, LOG_DEBUG, L"PatchMng: Found location[%d] in config: %s", i, path.c_str());
        if (_wcsicmp(path.c_str(), kDownloadCenterLocation) == 0) {
          order.clear();
          order.push_back(kSourceDownloadCenter);
          log(kScope, LOG_DEBUG, L"PatchMng: Download Center location added to location order");
        } else {
          others.push_back(path);
        }
      }
    }
    if (!others.empty()) {
      order.push_back(kSourceOtherLocations);
      log(kScope, LOG_DEBUG, L"PatchMng: other location added to location order");
    }
  }

  // 13. Telemetry.
  const bool telemetry = GetClientSetting(settings, "telemetry", "AllowTelemetry", nullptr);
  log(kScope, LOG_DEBUG, L"AllowTelemetry attribute read, value: %s", yesNo(telemetry));
  SaveTelemetryInfoToReg(telemetry);

  // 14. The feature library takes the whole document as the policy of the component's features.
  if (m_faw != nullptr) {
    if (const char* text = document->serializeChildren()) m_faw->setAllFeaturesPolicy(text);
  }

  // 15, 16. The uninstall verification data, then the policy's identity.
  if (const int stored = m_config.update(hash, salt, pac, id, modDate); stored != kSuccess) {
    fail(L"Failed to update config with received client settings");
    return stored;
  }
  log(kScope, LOG_INFO, L"New CCS handled. Updating UI");
  notifyTray();
  return kSuccess;
}
