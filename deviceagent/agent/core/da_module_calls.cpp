// The agent's calls to its feature modules as a group: their outstanding
// management steps, polling and payload relay, and the group questions.
#include "agent/core/da.h"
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
