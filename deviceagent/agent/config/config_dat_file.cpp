#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config_dat.h"
#include "agent/config/da_config.h"
#include "common/agent_keys.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/vdi_manager.h"
#include "common/xml_node.h"

using da_result::kGeneralFailure;
using da_result::kInitConfigInvalid;
using da_result::kInitConfigMissing;
using da_result::kSuccess;

namespace {

constexpr const char* kScope = "CDA::saveConfigDatConfiguration";

int leave(int result) {
  log(kScope, LOG_DEBUG, L"Exit saveInitConfig");
  return result;
}

}  // namespace

int applyConfigDatFile(const char* path, VdiManager::IVdiManager* vdiManager, CDAConfig* target) {
  log(kScope, LOG_DEBUG, L"Enter saveConfigDatConfiguration");
  std::unique_ptr<CDAConfig> own;
  CDAConfig* config = target;
  if (config == nullptr) {
    own = std::make_unique<CDAConfig>(nullptr);
    config = own.get();
    if (config->read() == kSuccess) {
      log(kScope, LOG_INFO, L"Previous configuration was found. Not using new configuration file, will delete it");
      if (path == nullptr || !DeleteFileA(path)) {
        log(kScope, LOG_ERROR, L"Failed to delete new configuration file");
      }
      return kSuccess;
    }
  }

  if (vdiManager != nullptr) {
    vdiManager->setLogCallback(&log);
    if (vdiManager->CheckGoldenImageVdi()) {
      log(kScope, LOG_DEBUG,
          L"Golden image VDI detected - skip reading new configuration file to avoid registring to server");
      return kSuccess;
    }
  }

  log(kScope, LOG_DEBUG, L"Previous configuration was not found. Reading new configuration file");
  FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    log(kScope, LOG_ERROR, L"New configuration file missing");
    return leave(kInitConfigMissing);
  }
  // One byte more than the largest file, so a file that fills the buffer is
  // known to be too large; the zero after it ends the text.
  std::vector<char> buffer(kConfigDatMaxSize + 2, '\0');
  const size_t read = std::fread(buffer.data(), 1, kConfigDatMaxSize + 1, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (read > kConfigDatMaxSize) {
    log(kScope, LOG_ERROR, L"New configuration file is too large");
    return leave(kInitConfigInvalid);
  }
  if (failed) {
    log(kScope, LOG_ERROR, L"File error while reading new configuration file");
    return leave(kInitConfigInvalid);
  }

  CXMLNode document;
  if (document.parseDocument(buffer.data(), false) != 0) {
    log(kScope, LOG_ERROR, L"Failed to XML-parse new configuration file");
    return leave(kInitConfigInvalid);
  }
  CXMLNode* content = document.getChildNode("DA_CONFIG");
  if (content == nullptr) {
    log(kScope, LOG_ERROR, L"No DA_CONFIG tag found in new configuration file");
    return leave(kInitConfigInvalid);
  }
  log(kScope, LOG_INFO, L"Initiating internal data from new configuration file");
  bool detected = false;
  if (config->init(content, true, detected) != kSuccess) {
    log(kScope, LOG_ERROR, L"Failed to to initiate internal data using the new configuartion file");
    return leave(kInitConfigInvalid);
  }
  config->setFirstStartTime(getLocalTimeText());

  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, &disposition) != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to create DA registry key");
    return leave(kGeneralFailure);
  }
  RegCloseKey(key);

  log(kScope, LOG_DEBUG, L"Storing internal data to local storage for persistancy");
  if (config->write() != kSuccess) {
    log(kScope, LOG_ERROR, L"Failed to store internal data to local drive");
    return leave(kGeneralFailure);
  }
  log(kScope, LOG_DEBUG, L"Store succeded. Deleting initial configuartion file (config.dat)");
  const int count = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  std::wstring wide(count > 0 ? static_cast<size_t>(count) : 0, L'\0');
  if (count <= 0 || MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), count) != count) {
    log(kScope, LOG_ERROR, L"Failed to convert filename to wide string");
    return leave(kGeneralFailure);
  }
  if (!DeleteFileW(wide.c_str())) {
    log(kScope, LOG_ERROR, L"Failed to delete the new configuration file");
    return leave(kGeneralFailure);
  }
  CStelvaneLog::getInstance().setLogLevel(LOG_DEBUG);
  return kSuccess;
}
