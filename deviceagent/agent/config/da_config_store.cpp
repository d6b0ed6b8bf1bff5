// Where the configuration lives: the registry value of the agent's key and the
// backup file beside the program, both holding the sealed document; and the
// server-verification certificate file that the configuration keeps locked.
#include <cstring>
#include <vector>

#include "agent/config/config_blob.h"
#include "agent/config/da_config.h"
#include "common/agent_keys.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"

using da_result::kGeneralFailure;
using da_result::kNoStoredConfig;
using da_result::kSuccess;

namespace {

constexpr const wchar_t* kConfigValue = L"HVDA_Config";

class SectionGuard {
 public:
  explicit SectionGuard(CRITICAL_SECTION* section) : m_section(section) { EnterCriticalSection(m_section); }
  ~SectionGuard() { LeaveCriticalSection(m_section); }
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  CRITICAL_SECTION* m_section;
};

const wchar_t* methodName(int method) { return method == CONFIG_BLOB_OLD ? L"old" : L"regular"; }

}  // namespace

std::string CDAConfig::backupPath() { return config_text::wideToAnsi(getModuleFolder()) + "/config.bak"; }

// ---------------------------------------------------------------- load

int CDAConfig::retrieveReg(CBlob& blob) {
  static const char* kScope = "CDAConfig::retrieveReg";
  blob.clear();
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    if (rc == ERROR_ACCESS_DENIED) {
      log(kScope, LOG_ERROR, L"InitConfig: Failed to read DA config from registry. Access denied");
    } else if (rc == ERROR_FILE_NOT_FOUND) {
      log(kScope, LOG_INFO, L"InitConfig: DA registry key does not exist");
    } else {
      log(kScope, LOG_INFO, L"InitConfig: Could not open DA registry key");
    }
    return kSuccess;
  }
  DWORD size = 0;
  DWORD type = 0;
  rc = RegQueryValueExW(key, kConfigValue, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) {
    if (rc == ERROR_ACCESS_DENIED) {
      log(kScope, LOG_ERROR, L"Failed to read DA config from registry. Access denied");
    } else if (rc == ERROR_FILE_NOT_FOUND) {
      log(kScope, LOG_INFO, L"DA config value does not exist in registry");
    } else {
      log(kScope, LOG_ERROR, L"Failure when tried to get DA config in registry");
    }
    RegCloseKey(key);
    return kSuccess;
  }
  std::vector<BYTE> buffer(static_cast<size_t>(size) + 1, 0);
  DWORD read = size;
  rc = RegQueryValueExW(key, kConfigValue, nullptr, &type, buffer.data(), &read);
  if (rc != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to read DA config");
  }
  if (RegCloseKey(key) != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to close DA regkey");
    rc = ERROR_INVALID_HANDLE;
  }
  if (rc == ERROR_SUCCESS && read != 0) {
    blob.assign(buffer.data(), read);
  }
  SecureZeroMemory(buffer.data(), buffer.size());
  return kSuccess;
}

int CDAConfig::retrieveFile(CBlob& blob) {
  blob.clear();
  const std::string path = backupPath();
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return kNoStoredConfig;
  }
  int rc = blob.read(path.c_str(), 0);
  if (rc != kSuccess) {
    log("CDAConfig::retrieveFile", LOG_ERROR, L"Failed to open backup config");
  }
  return rc;
}

int CDAConfig::TryDecriptAndParseConfiguration(const CBlob& blob, CBlob& plain, bool& machineTypeDetected,
                                               int method) {
  static const char* kScope = "CDAConfig::TryDecriptAndParseConfiguration";
  log(kScope, LOG_DEBUG, L"InitConfig: Going to decrypt configuration");
  int rc = decryptConfigBlob(blob, plain, method);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to decrypt configuration. Decryption method used: %s, error code: 0x%08x",
        methodName(method), static_cast<DWORD>(rc));
    return kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"InitConfig: Succeeded to decrypt configuration. Decryption method used: %s",
      methodName(method));
  log(kScope, LOG_DEBUG, L"InitConfig: Going to structurize XML from configuration");
  std::string text(reinterpret_cast<const char*>(plain.getData()), plain.getSize());
  CXMLNode node;
  rc = node.parse(text.c_str());
  SecureZeroMemory(text.data(), text.size());
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to structurize XML from configuration with code: 0x%08x", static_cast<DWORD>(rc));
    return kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"InitConfig: Succeeded to structurize XML from configuration");
  log(kScope, LOG_DEBUG, L"InitConfig: Going to initialize internal data out of XML");
  machineTypeDetected = false;
  if (init(&node, false, machineTypeDetected) != kSuccess) {
    log(kScope, LOG_ERROR, L"Failed to initialize internal data");
    return kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"InitConfig: Succeeded to initialize internal data out of XML");
  return kSuccess;
}

int CDAConfig::read() {
  static const char* kScope = "CDAConfig::read";
  log(kScope, LOG_INFO, L"InitConfig: Trying to read configuration from registry first, if fails than from file");

  // Regular method first, then the old one, each on a fresh copy.
  auto tryBlob = [this](const CBlob& blob, bool& usedOld, bool& detected) {
    CBlob plain;
    usedOld = false;
    if (TryDecriptAndParseConfiguration(CBlob(blob), plain, detected, CONFIG_BLOB_REGULAR) == kSuccess) {
      return true;
    }
    usedOld = true;
    CBlob oldPlain;
    return TryDecriptAndParseConfiguration(CBlob(blob), oldPlain, detected, CONFIG_BLOB_OLD) == kSuccess;
  };

  CBlob blob;
  retrieveReg(blob);
  bool fromRegistry = blob.getSize() != 0;
  bool usedOld = false;
  bool detected = false;
  bool loaded = false;
  bool repairRegistry = false;
  if (fromRegistry) {
    log(kScope, LOG_INFO, L"InitConfig: Read configuration from registry");
    loaded = tryBlob(blob, usedOld, detected);
    if (!loaded) {
      // A damaged registry value must not hide a good backup: the two are
      // written by every save, and the backup may well have survived.
      log(kScope, LOG_ERROR, L"InitConfig: Configuration in registry is unusable, trying backup file");
      repairRegistry = true;
    }
  }
  if (!loaded) {
    log(kScope, LOG_INFO, L"InitConfig: Trying to read configuration from backup file");
    int rc = retrieveFile(blob);
    if (rc != kSuccess) {
      log(kScope, LOG_INFO,
          rc == kNoStoredConfig ? L"InitConfig: No backup configuration file found"
                                : L"InitConfig: Failed to read configuration from backup file");
      if (fromRegistry) {
        log(kScope, LOG_ERROR, L"InitConfig: Failed to decrypt and structurize configuration read");
        return kGeneralFailure;
      }
      return kNoStoredConfig;
    }
    log(kScope, LOG_INFO, L"InitConfig: Read configuration from file");
    if (blob.getSize() == 0) {
      log(kScope, LOG_INFO, L"InitConfig: Configuration read is empty, exiting");
      return fromRegistry ? kGeneralFailure : kNoStoredConfig;
    }
    loaded = tryBlob(blob, usedOld, detected);
    if (!loaded) {
      log(kScope, LOG_ERROR, L"InitConfig: Failed to decrypt and structurize configuration read");
      return kGeneralFailure;
    }
  }

  log(kScope, LOG_INFO,
      m_allInformation ? L"InitConfig: Configuration found and successfully initiated with all information"
                       : L"InitConfig: Configuration found but with missing information in CCS. Probably due to DA "
                         L"upgrade. CCS will be redownloaded");
  if (usedOld || detected || repairRegistry) {
    log(kScope, LOG_DEBUG, L"InitConfig: Config save needed");
    if (write() != kSuccess) {
      log(kScope, LOG_ERROR, L"Failed to write config");
    }
  }
  return kSuccess;
}

// ---------------------------------------------------------------- save

int CDAConfig::storeReg(const CBlob& blob) {
  static const char* kScope = "CDAConfig::storeReg";
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, &disposition) != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to create DA regkey");
    return kGeneralFailure;
  }
  LONG rc = RegSetValueExW(key, kConfigValue, 0, REG_BINARY, blob.getData(), blob.getSize());
  if (rc != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed save to config variable. lRet: %ld", rc);
    RegCloseKey(key);
    return kGeneralFailure;
  }
  if (RegFlushKey(key) != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"Failed to close DA regkey");
    RegCloseKey(key);
    return kGeneralFailure;
  }
  RegCloseKey(key);
  return kSuccess;
}

int CDAConfig::storeFile(const CBlob& blob) {
  // Written beside the file and renamed over it, so a crash leaves the old
  // backup or the new one.
  int rc = blob.write(backupPath().c_str());
  if (rc != kSuccess) {
    log("CDAConfig::storeFile", LOG_ERROR, L"Failed to write to backup config file");
  }
  return rc;
}

int CDAConfig::write() {
  static const char* kScope = "CDAConfig::write";
  SectionGuard guard(&m_configLock);
  CXMLNode node;
  if (getXML(&node) != kSuccess) {
    log(kScope, LOG_ERROR, L"Failed to get config");
    return kGeneralFailure;
  }
  const char* text = node.serializeChildren();
  CBlob plain;
  if (text != nullptr) {
    plain.assign(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text)));
  }
  CBlob sealed;
  int rc = encryptConfigBlob(plain, sealed);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Write config failed with code: 0x%08x", static_cast<DWORD>(rc));
    return kGeneralFailure;
  }
  // Both copies are written whatever happens to the first, and the save
  // succeeds only when both were: a failure of either is one the caller must
  // hear of.
  const bool registryStored = storeReg(sealed) == kSuccess;
  if (!registryStored) {
    log(kScope, LOG_ERROR, L"Failed to store config to reg");
  }
  if (storeFile(sealed) != kSuccess) {
    log(kScope, LOG_ERROR, L"Failed to store config to backup file");
    return kGeneralFailure;
  }
  if (!registryStored) {
    return kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"Config data stored successfully");
  return kSuccess;
}

// ---------------------------------------------------------------- certificate file

int CDAConfig::createAndLockServerVerifCertFile(bool closeFirst) {
  static const char* kScope = "CDAConfig::createAndLockServerVerifCertFile";
  if (m_verifCertHandle != nullptr && closeFirst) {
    unlockCaCertFile();
  }
  if (!DeleteFileW(m_verifCertPath.c_str())) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      log(kScope, LOG_ERROR, L"Failed to delete verif cert file, err: %lu ", error);
      return kGeneralFailure;
    }
  }
  if (m_caCert.empty()) {
    return kSuccess;
  }
  HANDLE file = CreateFileW(m_verifCertPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    log(kScope, LOG_ERROR, L"Failed to create verif cert file");
    return kGeneralFailure;
  }
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(m_caCert.size());
  if (!WriteFile(file, m_caCert.data(), size, &written, nullptr)) {
    log(kScope, LOG_ERROR, L"Failed to write to verif cert file");
    CloseHandle(file);
    return kGeneralFailure;
  }
  if (written != size) {
    log(kScope, LOG_ERROR, L"Failed to write complete verif cert file");
    CloseHandle(file);
    return kGeneralFailure;
  }
  CloseHandle(file);
  if (!lockCaCertFile()) {
    return kGeneralFailure;
  }
  return kSuccess;
}

bool CDAConfig::lockCaCertFile() {
  HANDLE file = CreateFileW(m_verifCertPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    log("CDAConfig::lockCaCertFile", LOG_ERROR, L"Failed to open verif cert file");
    return false;
  }
  m_verifCertHandle = file;
  return true;
}

void CDAConfig::unlockCaCertFile() {
  if (m_verifCertHandle != nullptr) {
    CloseHandle(m_verifCertHandle);
    m_verifCertHandle = nullptr;
  }
}

bool CDAConfig::readNewCacertFile(CBlob& blob) {
  const std::string path = config_text::wideToAnsi(m_verifCertPath);
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  if (blob.read(path.c_str(), 0) != kSuccess) {
    log("CDAConfig::readNewCacertFile", LOG_ERROR, L"Failed to open newCacert file");
    return false;
  }
  return true;
}

void CDAConfig::readAndLockCaCert() {
  CBlob blob;
  m_caCert.clear();
  if (readNewCacertFile(blob) && blob.getSize() != 0) {
    m_caCert.assign(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
  }
  unlockCaCertFile();
  lockCaCertFile();
  if (write() != kSuccess) {
    log("CDAConfig::readAndLockCaCert", LOG_ERROR, L"Failed to write config");
  }
}

// ---------------------------------------------------------------- small services

void CDAConfig::updatePushTimestamp(INT64 timestamp) {
  if (timestamp == m_pushTimestamp) {
    return;
  }
  if (timestamp != 0) {
    log("CDAConfig::updatePushTimestamp", LOG_DEBUG, L"PushOps: New push timestamp: %I64d, old: %I64d", timestamp,
        m_pushTimestamp);
  }
  m_pendingPushTimestamp = timestamp;
}

bool CDAConfig::setRemindUserPeriodChangedEvent() {
  if (m_remindUserPeriodChangedEvent == nullptr || !SetEvent(m_remindUserPeriodChangedEvent)) {
    log("CDAConfig::setRemindUserPeriodChangedEvent", LOG_ERROR, L"Fail to set RemindUserPeriodChangedEvent");
    return false;
  }
  return true;
}

bool CDAConfig::setRemindUpdateRebootPeriodChangedEvent() {
  if (m_remindUpdateRebootPeriodChangedEvent == nullptr || !SetEvent(m_remindUpdateRebootPeriodChangedEvent)) {
    log("CDAConfig::setRemindUpdateRebootPeriodChangedEvent", LOG_ERROR,
        L"Fail to set RemindUpdateRebootPeriodChangedEvent");
    return false;
  }
  return true;
}

int CDAConfig::update(const CBlob& hash, const CBlob& salt, const std::wstring& pac, const std::wstring& id,
                      const std::wstring& modDate) {
  CBlob scrambled(hash);
  scrambled.scramble();
  int rc = g_storeUninstVerifDataInReg(false, scrambled.getData(), scrambled.getSize(), salt.getData(), salt.getSize());
  if (rc != kSuccess) {
    log("CDAConfig::update", LOG_ERROR, L"Failed to store uninstall data in registry");
    return rc;
  }
  setClientSettingsIdentity(pac, id, modDate);
  return kSuccess;
}

// ---------------------------------------------------------------- agent-key values

bool ReadRegistryW(const wchar_t* name, std::wstring& value) {
  static const char* kScope = "ReadRegistryW";
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    if (rc == ERROR_FILE_NOT_FOUND) {
      log(kScope, LOG_DEBUG, L"ReadRegistryW RegOpenKeyExW(%s) failed - path not found", kAgentRegistryKey);
    } else {
      log(kScope, LOG_ERROR, L"ReadRegistryW RegOpenKeyExW(%s) failed %d", kAgentRegistryKey, rc);
    }
    return false;
  }
  DWORD size = 0;
  DWORD type = 0;
  rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS || size == 0) {
    if (rc == ERROR_FILE_NOT_FOUND) {
      log(kScope, LOG_DEBUG, L"ReadRegistryW RegQueryValueExW(%s\\%s) failed - path not found", kAgentRegistryKey, name);
    } else if (rc != ERROR_SUCCESS) {
      log(kScope, LOG_ERROR, L"ReadRegistryW RegQueryValueExW(%s\\%s) failed %d", kAgentRegistryKey, name, rc);
    }
    RegCloseKey(key);
    return false;
  }
  // One character more than the value's size, so the text always ends.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
  DWORD read = size;
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    log(kScope, LOG_ERROR, L"ReadRegistryW - RegQueryValueExW(%s\\%s,%d) failed %d", kAgentRegistryKey, name, size, rc);
    return false;
  }
  buffer[read / sizeof(wchar_t)] = L'\0';
  value = buffer.data();
  log(kScope, LOG_DEBUG, L"ReadRegistryW - (%s\\%s) = \"%s\"", kAgentRegistryKey, name, value.c_str());
  return true;
}

bool g_isRegistryFlagEnabled(const wchar_t* name) {
  std::wstring value;
  return !(ReadRegistryW(name, value) && !value.empty() && value[0] == L'0');
}

bool g_writeRegistryFlag(const wchar_t* name, bool value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  const wchar_t text[2] = {value ? L'1' : L'0', L'\0'};
  LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 2 * sizeof(WCHAR));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}
