// The agent's own provider element of the synchronisation request: its
// properties and the deployment module that matters most.
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/logon_session.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "deployment/depl_model.h"
#include "platform/text.h"

namespace {

std::wstring number(DWORD value) { return std::to_wstring(value); }

const wchar_t* getStateName(int state) {
  switch (state) {
    case 1: return L"scheduled";
    case 2: return L"downloading";
    case 3: return L"installing";
    case 4: return L"installFailed";
    case 5: return L"installed";
    default:
      log("getStateName", LOG_ERROR, L"Unexpected state");
      return L"Unknown";
  }
}

// Seconds since 1970 in local time as the agent writes times; "?" when they do not convert.
std::wstring formatSeconds(INT64 seconds) {
  FILETIME utc{}, local{};
  SYSTEMTIME time{};
  unixTimeToFileTime(seconds, &utc);
  if (FileTimeToLocalFileTime(&utc, &local) == FALSE || FileTimeToSystemTime(&local, &time) == FALSE) return L"?";
  return formatSystemTime(time);
}

// -1 when a is the lower version, 1 when the higher, 0 when equal or not
// comparable: up to four dot-separated numbers compared from the left.
int versionOrder(const std::wstring& a, const std::wstring& b) {
  std::vector<unsigned long> x, y;
  for (const auto& [text, parts] : {std::pair{&a, &x}, std::pair{&b, &y}}) {
    size_t start = 0;
    while (parts->size() < 4) {
      const size_t dot = text->find(L'.', start);
      const std::wstring part = text->substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
      if (part.empty() || part.find_first_not_of(L"0123456789") != std::wstring::npos) return 0;
      parts->push_back(std::wcstoul(part.c_str(), nullptr, 10));
      if (dot == std::wstring::npos) break;
      start = dot + 1;
    }
  }
  x.resize(4, 0);
  y.resize(4, 0);
  for (size_t i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

int addAttribute(CXMLValue* element, const char* name, const std::wstring& value) {
  if (element->getAttributes()->addAttribute(name, value.c_str()) != 0) {
    log("CDA::addDeplModules", LOG_ERROR, L"Failed to add attr");
    return da_result::kGeneralFailure;
  }
  return da_result::kSuccess;
}

}  // namespace

int addProp(const std::wstring& value, CXMLNode* node, const char* name, bool shortForm) {
  const char* scope = "addProp";
  if (value.empty()) return da_result::kSuccess;
  CXMLValue* element = node->addElement(shortForm ? "prop" : "property", "");
  if (element == nullptr) {
    log(scope, LOG_ERROR, L"Failed to add node");
    return da_result::kGeneralFailure;
  }
  if (element->getAttributes()->addAttribute("name", name) != 0) {
    log(scope, LOG_ERROR, L"Failed to add name attr");
    return da_result::kGeneralFailure;
  }
  if (element->getAttributes()->addAttribute("value", value.c_str()) != 0) {
    log(scope, LOG_ERROR, L"Failed to add value attr");
    return da_result::kGeneralFailure;
  }
  return da_result::kSuccess;
}

int CDA::addDeplModuleProps(CXMLNode* props, const CDeplModule& module) {
  const char* scope = "CDA::addDeplModuleProps";
  const bool failedOrRetrying = !module.hasNoError();
  switch (module.state) {
    case CDeplModule::Scheduled:
      if (failedOrRetrying) {
        addProp(module.errorDescription, props, "errorDescription", true);
        addProp(number(module.errorCode), props, "errorCode", true);
      }
      addProp(formatSeconds(module.scheduledTime), props, "toStateTime", true);
      break;
    case CDeplModule::Download:
      addProp(formatSeconds(module.downloadStartTime), props, "toStateTime", true);
      break;
    case CDeplModule::Installing:
      addProp(formatSeconds(module.installStartTime), props, "toStateTime", true);
      break;
    case CDeplModule::InstallFailed:
      addProp(module.errorDescription, props, "errorDescription", true);
      addProp(number(module.errorCode), props, "errorCode", true);
      addProp(formatSeconds(module.installEndTime), props, "toStateTime", true);
      break;
    case CDeplModule::Installed:
      addProp(formatSeconds(module.installEndTime), props, "toStateTime", true);
      break;
    default:
      log(scope, LOG_ERROR, L"Unknown deployment state discovered: %d", module.state);
      break;
  }
  if (module.state != CDeplModule::Installed) {
    if (module.installMask != kNoMask) addProp(number(module.installMask), props, "install_mask", true);
    addProp(number(module.tryCount), props, "tryCount", true);
  }
  return da_result::kSuccess;
}

int CDA::addDeplModules(CXMLNode* node, const std::vector<CDeplModule>& modules, CDAProxy* proxy) {
  const char* scope = "CDA::addDeplModules";
  DWORD installedCount = 0;
  DWORD installedMask = kNoMask;
  for (const CDeplModule& m : modules) {
    if (m.state != CDeplModule::Installed) continue;
    ++installedCount;
    if (m.installMask != kNoMask) installedMask = m.installMask;
  }
  const CDeplModule* chosen = nullptr;
  for (const CDeplModule& m : modules) {
    if (m.state == CDeplModule::InstallFailed) {
      chosen = &m;
      break;
    }
  }
  for (const CDeplModule& m : modules) {
    if (chosen == nullptr && (m.state == CDeplModule::Download || m.state == CDeplModule::Installing)) chosen = &m;
  }
  for (const CDeplModule& m : modules) {
    if (m.state == CDeplModule::Scheduled && chosen == nullptr) chosen = &m;
    if (m.state == CDeplModule::Scheduled && chosen->state == CDeplModule::Scheduled &&
        versionOrder(m.version, chosen->version) < 0)
      chosen = &m;
  }
  DWORD stage = installedCount + 1;
  if (chosen == nullptr) {
    for (const CDeplModule& m : modules) {
      if (m.state != CDeplModule::Installed) continue;
      if (chosen == nullptr || versionOrder(m.version, chosen->version) > 0) chosen = &m;
    }
    stage = installedCount;
  }
  if (chosen == nullptr) return da_result::kSuccess;

  CXMLValue* element = nullptr;
  CXMLNode* props = nullptr;
  if (node->addChildNode("deployModule", &element) == nullptr || element == nullptr) {
    log(scope, LOG_ERROR, L"Failed to add node");
    return da_result::kGeneralFailure;
  }
  int rc = da_result::kSuccess;
  if (installedMask != kNoMask) {
    log(scope, LOG_DEBUG, L"Found module in INSTALLED state, adding installed_mask info to DA element");
    rc |= addAttribute(element, "installed_mask", number(installedMask));
  } else {
    log(scope, LOG_WARNING, L"Did not found module in INSTALLED state, NOT adding installed_mask info to DA element");
  }
  rc |= addAttribute(element, "type", chosen->installMask == kNoMask ? L"1" : L"0");
  rc |= addAttribute(element, "name", chosen->name);
  rc |= addAttribute(element, "packageCode", chosen->getGuidString());
  // Patches are software deployment's: without a patch record the module's own
  // version, state and error code are reported.
  rc |= addAttribute(element, "version", chosen->version);
  std::wstring state = getStateName(chosen->state);
  if (chosen->state == CDeplModule::Scheduled && !chosen->hasNoError()) {
    log(scope, LOG_DEBUG, L"Module is in Failed_Retrying state");
    state = L"Failed.Retrying";
  }
  rc |= addAttribute(element, "state", state);
  rc |= addAttribute(element, "stage", number(stage) + L":" + number(static_cast<DWORD>(modules.size())));
  if (rc != da_result::kSuccess) return da_result::kGeneralFailure;
  props = element->getChildNode();
  if (props == nullptr || props->addChildNode("props") == nullptr) {
    log(scope, LOG_ERROR, L"Failed to add node");
    return da_result::kGeneralFailure;
  }
  addDeplModuleProps(props->getChildNode("props"), *chosen);
  if (proxy != nullptr) {
    proxy->setStatusText(chosen->errorDescription);
    proxy->setStatusCode(static_cast<LONG>(chosen->errorCode));
  }
  return da_result::kSuccess;
}

int CDA::getDAProviderElement(CPSWString& output, bool allInformation) {
  const char* scope = "CDA::getDAProviderElement";
  CXMLNode document;
  CXMLValue* provider = nullptr;
  CXMLNode* content = document.addChildNode("provider", &provider);
  if (content == nullptr || provider == nullptr) {
    log(scope, LOG_ERROR, L"Failed to add node");
    return da_result::kGeneralFailure;
  }
  if (provider->getAttributes()->addAttribute("name", "deviceAgent") != 0) {
    log(scope, LOG_ERROR, L"Failed to add attr");
    return da_result::kGeneralFailure;
  }
  CXMLNode* properties = content->addChildNode("properties");
  if (properties == nullptr) {
    log(scope, LOG_ERROR, L"Failed to add node");
    return da_result::kGeneralFailure;
  }
  CDeplModule master;
  const bool haveMaster = getInstalledMasterDeplModuleFromRegistry(master, 0) == da_result::kSuccess;
  if (haveMaster) {
    if (master.version.empty()) log(scope, LOG_ERROR, L"Failed to get GRD version");
    addProp(master.version, properties, "version", false);
  }
  addProp(m_config.getFirstStartTime(), properties, "installDate", false);
  if (allInformation) {
    log(scope, LOG_DEBUG, L"Status OK, all information from KLD_DSM is available");
    addProp(L"ok", properties, "status", false);
  } else {
    log(scope, LOG_DEBUG, L"Status NOT OK, not all information from KLD_DSM is available");
    addProp(L"error", properties, "status", false);
  }
  CLogonSessionEnumerator sessions;
  const int interactive = sessions.CountInteractiveSessions(false, false);
  const DWORD installed = haveMaster ? master.installMask : 0;
  const DWORD runningMask = getRunningTorvelsMask();
  DWORD notRunning = 0;
  const DWORD sinceStart = static_cast<DWORD>((GetTickCount64() - m_constructedTick) / 1000);
  if (sinceStart >= m_startupGracePeriod) {
    // The tray's peer state (client UI down, 0x8000) comes with the tray
    // channel; until then only the Keldra communication counts.
    notRunning = installed == 1 ? (m_kldCommunicationDown ? 0x4000u : 0u) : installed & ~runningMask;
  } else {
    log(scope, LOG_DEBUG,
        L"GracePeriod: SystemStartupGracePeriod did not passed: %lu (max). Torvels mask running: %d(0x%X), "
        L"non-running: %d(0x%X)",
        m_startupGracePeriod, runningMask, runningMask, 0, 0);
  }
  if ((runningMask & ~installed) != 0) {
    log(scope, LOG_ERROR,
        L"Incorrect combination of installed and running torvels received running=%u, installed=%u, "
        L"not-installed=%u, runinng/not-installed=%u",
        runningMask, installed, ~installed, runningMask & ~installed);
  } else if (notRunning != 0) {
    if (interactive == 0 && (notRunning & 0x8000u) != 0) {
      log(scope, LOG_DEBUG,
          L"RunninTorvelsMaks: ClientUI: No interactive session found, client UI considered as running");
      notRunning &= ~0x8000u;
    }
    addProp(std::to_wstring(static_cast<int>(notRunning)), properties, "endpointTorvelsStatus", false);
  }
  if (!running()) addProp(L"yes", properties, "isShutingDown", false);
  addProp(std::to_wstring(interactive), properties, "numOfInteractiveSessions", false);
  addProp(m_config.getActiveCaCertId(), properties, "activeCaCertId", false);
  addProp(m_config.getStandbyCaCertId(), properties, "standbyCaCertId", false);
  addProp(m_config.getCaCertAppliedOn(), properties, "activeCaCertAppliedOn", false);
  CXMLNode* deployModules = content->addChildNode("deployModules");
  if (deployModules == nullptr) {
    log(scope, LOG_ERROR, L"Failed to add node");
    return da_result::kGeneralFailure;
  }
  CDeplState state;
  loadDeplState(state);
  addDeplModules(deployModules, state.modules, m_proxy.get());
  const char* text = document.serializeChildren();
  output = CPSWString(hvda::platform::fromAnsi(text != nullptr ? text : "").c_str());
  return da_result::kSuccess;
}
