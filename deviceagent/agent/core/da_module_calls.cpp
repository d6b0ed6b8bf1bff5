// The agent's calls to its feature modules as a group: their outstanding
// management steps, polling and payload relay, and the group questions.
#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "modules/dsm_host.h"

void CDA::execOutstandingDSMMgmt() {
  const char* scope = "CDA::execOutstandingDSMMgmt";
  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    CDSM* module = m_config.getDSM(i);
    if (module == nullptr) continue;
    const char letter = module->getStateLetter();
    const CGUID guid = module->getGuid();
    const std::wstring name = module->getName();
    const int result = dsm_host::manage(*module, false, nullptr);
    bool remove = false;
    switch (result) {
      case da_result::kSuccess:
        break;
      case da_result::kGeneralFailure:
        log(scope, LOG_ERROR, L"Failed to manage DSM (MI_ERROR)");
        if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save DA config");
        break;
      case da_result::kModuleBroughtUp:
        if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save DA config");
        break;
      case da_result::kModuleTakenDown:
        remove = true;
        break;
      case da_result::kModuleInstallRolledBack:
        log(scope, LOG_ERROR, L"DSM management fail");
        if (letter == 'e' || letter == 'f') {
          log(scope, LOG_DEBUG, L"Do NOT Remove module");
        } else {
          log(scope, LOG_DEBUG, L"Remove module");
          remove = true;
        }
        break;
      default:
        log(scope, LOG_ERROR, L"Unexpected return code, not handled: %lu", static_cast<DWORD>(result));
        break;
    }
    if (!remove) continue;
    if (removeModule(guid) != da_result::kSuccess) {
      log(scope, LOG_ERROR, L"Failed to uninstall module");
    } else {
      std::wstring line = L"The module \"" + name + L"\" has been uninstalled .";
      if (line.size() > 500) line.resize(500);
      log(scope, LOG_INFO, L"%s", line.c_str());
      // The later records moved down into this slot.
      --i;
    }
    if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to store config");
  }
}

namespace {

// A call reaches a module when its host has the module object and, during an
// installation, its copy of the Keldra communication is not down.
bool reaches(CDSM& module, bool installing) {
  return dsm_host::hasModuleObject(module) && !(installing && dsm_host::isKldCommunicationDown(module));
}

}  // namespace

int CDA::deliverPayloadToDSM(const std::wstring& name, const CBlob& payload, const wchar_t* sender) {
  CDSM* module = m_config.findDSMByName(name);
  if (module == nullptr) {
    log("CDA::deliverPayloadToDSM", LOG_ERROR, L"DSM not found when trying to deliver payload");
    return da_result::kGeneralFailure;
  }
  return dsm_host::payloadDelivery(*module, payload, sender);
}

int CDA::calcCompliance(bool& changed, bool& compliant) {
  const char* scope = "CDA::calcCompliance";
  log(scope, LOG_DEBUG, L"Calc compliance");
  changed = false;
  compliant = true;
  const bool installing = isInstallationRunning();
  if (installing && m_kldCommunicationDown) {
    log(scope, LOG_DEBUG, L"KLDServer communication is down, no compliance calculation will be done");
    return da_result::kKeldraDown;
  }
  if (m_config.getDSMCount() == 0) {
    log(scope, LOG_DEBUG, L"No DSM available, assume compliant");
    return da_result::kSuccess;
  }
  bool failed = false;
  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    CDSM* module = m_config.getDSM(i);
    if (module == nullptr || !reaches(*module, installing)) continue;
    DWORD result = 0;
    const HRESULT hr = dsm_host::calcCompliance(*module, result);
    if (SUCCEEDED(hr)) {
      compliant = (result & 1) != 0;
      changed = (result & 2) != 0;
      log("CDSM::calcCompliance", LOG_DEBUG, L"CalcCompliance returned: hr=0x%08x, compliance_changed: %u, compliant: %u",
          static_cast<DWORD>(hr), changed ? 1u : 0u, compliant ? 1u : 0u);
      return da_result::kSuccess;
    }
    log(scope, LOG_DEBUG, L"Calc compliance failed, error: 0x%08x, dsm: %s", static_cast<DWORD>(hr),
        module->getName().c_str());
    if (hr != E_NOTIMPL) failed = true;
  }
  if (!failed) {
    log(scope, LOG_DEBUG, L"No DSM implements compliance calculation.");
    return da_result::kSuccess;
  }
  log(scope, LOG_ERROR, L"Failed to calc compliance/check if compliance changed");
  return da_result::kGeneralFailure;
}

int CDA::clearNotifications() {
  if (m_config.getDSMCount() == 0) return da_result::kSuccess;
  const bool installing = isInstallationRunning();
  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    CDSM* module = m_config.getDSM(i);
    if (module == nullptr) continue;
    if (installing && dsm_host::isKldCommunicationDown(*module)) {
      log("CDSM::clearNotifications", LOG_DEBUG, L"KLDServer communication is down, returned PS_MI_KLD_SERVER_DOWN");
      return da_result::kKeldraDown;
    }
    const HRESULT hr = dsm_host::hasModuleObject(*module) ? dsm_host::clearNotifications(*module) : E_FAIL;
    if (SUCCEEDED(hr)) return da_result::kSuccess;
    if (hr != E_NOTIMPL)
      log("CDA::clearNotifications", LOG_ERROR, L"DSM returned failure when clearNotifications was called");
  }
  log("CDA::clearNotifications", LOG_ERROR, L"Failed to clear notifications");
  return da_result::kGeneralFailure;
}

bool CDA::setRestrictedStatus(bool restricted) {
  const char* scope = "CDA::setRestrictedStatus";
  const bool installing = isInstallationRunning();
  bool succeeded = false;
  for (int i = 0; i < m_config.getDSMCount() && !succeeded; ++i) {
    CDSM* module = m_config.getDSM(i);
    if (module == nullptr || !dsm_host::hasModuleObject(*module)) continue;
    if (installing && dsm_host::isKldCommunicationDown(*module)) {
      log("CDSM::setRestirctedStatus", LOG_DEBUG, L"KLDServer communication is down, returned true");
      succeeded = true;
      continue;
    }
    const HRESULT hr = dsm_host::setRestrictedStatus(*module, restricted);
    if (SUCCEEDED(hr)) {
      succeeded = true;
    } else {
      log(scope, LOG_ERROR, L"DSM returned failure when setRestirctedStatus was called, hr=0x%08X",
          static_cast<DWORD>(hr));
    }
  }
  const wchar_t* flag = restricted ? L"true" : L"false";
  if (!succeeded) {
    log(scope, LOG_ERROR, L"setRestirctedStatus(%s) has failed, ", flag);
    setRestrictedStatus(static_cast<DWORD>(1));
    m_proxy->setRestrictedStatus(1);
    return false;
  }
  log(scope, LOG_DEBUG, L"setRestirctedStatus(%s) succeeded", flag);
  const DWORD status = restricted ? 3 : 2;
  setRestrictedStatus(status);
  m_proxy->setRestrictedStatus(status);
  notifyTray();
  return true;
}

bool CDA::setRestricted() {
  log("CDA::setRestricted", LOG_DEBUG, L"Set status to RESTRICTED");
  return setRestrictedStatus(true);
}

bool CDA::setUnrestricted() {
  log("CDA::setUnrestricted", LOG_DEBUG, L"Set status to UNRESTRICTED");
  return setRestrictedStatus(false);
}
