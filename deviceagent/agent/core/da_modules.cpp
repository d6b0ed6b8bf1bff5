// Feature modules installed and removed by the agent itself (their COM servers
// under the data folder's "Modules"), and the records of modules that the
// product's installer registered under the "DSM" key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <string>

#include "agent/core/da.h"
#include "agent/core/da_modules.h"
#include "common/agent_helpers.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "modules/dsm_host.h"
#include "platform/private_files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/wintrust.h"

namespace {

constexpr const wchar_t* kDsmKey = L"SOFTWARE\\Halvorn\\Guardline\\DSM";

std::wstring clsidText(const CGUID& clsid) {
  const char* text = clsid.getString(false);
  return text != nullptr ? hvda::platform::fromUtf8(text) : std::wstring();
}

// Writes a blob to an agent path; false when it cannot.
bool writeBlob(const CBlob& blob, const std::wstring& path) {
  return blob.write(hvda::platform::toAnsi(path).c_str()) == da_result::kSuccess;
}

// A folder made for the agent: created owner-only, and refused when what is
// there already (made by someone else, or a link) could be changed by others.
bool makePrivateFolder(const std::wstring& folder) {
  if (CreateDirectoryW(folder.c_str(), nullptr) == FALSE && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  std::string problem;
  if (hvda::platform::checkPrivateFolder(folder.c_str(), &problem) != ERROR_SUCCESS) {
    log("makePrivateFolder", LOG_ERROR, L"Folder refused: %S", problem.c_str());
    return false;
  }
  return true;
}

// Runs an export of a module library with no arguments that returns a result.
// The library is opened once, its signature is checked on that open file, and
// the very file that was checked is the one loaded, so nothing unsigned ever
// runs in the agent. -1 when the library cannot be opened, checked or loaded;
// 0 when it does not have the export; else the export's result (1 for a failure).
int runModuleExport(const char* dllPath, const char* exportName) {
  const char* scope = "runModuleExport";
  const std::wstring wide = hvda::platform::fromAnsi(dllPath);
  const int fd = ::open(hvda::platform::nativePath(wide).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    log(scope, LOG_ERROR, L"Failed to open module library: %S", dllPath);
    return -1;
  }
  struct stat st {};
  int signedByMaker = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    hvda::platform::TrustSubjectDescriptor subject(fd);
    signedByMaker = g_checkSignature(wide.c_str());
  }
  if (signedByMaker != 1) {
    log(scope, LOG_ERROR, L"Module library is not signed by the maker, not loaded: %S", dllPath);
    ::close(fd);
    return -1;
  }
  const std::string loadName = "/proc/self/fd/" + std::to_string(fd);
  HMODULE library = LoadLibraryA(loadName.c_str());
  if (library == nullptr) {
    ::close(fd);
    return -1;
  }
  int result = 0;
  if (FARPROC address = GetProcAddress(library, exportName); address != nullptr) {
    const HRESULT hr = reinterpret_cast<HRESULT(WINAPI*)()>(address)();
    result = hr != S_OK ? 1 : 0;
  }
  FreeLibrary(library);
  ::close(fd);
  return result;
}

}  // namespace

bool isPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || c < 0x20) return false;
  }
  return true;
}

bool moduleFilePaths(const std::wstring& name, const CGUID& clsid, std::wstring& folder, std::wstring& dllPath) {
  const std::wstring clsidName = clsidText(clsid);
  if (!isPlainFileName(name) || !isPlainFileName(clsidName)) return false;
  folder = getMSILogFolderPath() + L"\\Modules\\" + name + L"\\";
  dllPath = folder + clsidName + L".dll";
  return dllPath.size() < MAX_PATH;
}

int CDA::registerCOMServer(const char* dllPath) {
  const char* scope = "CDA::registerCOMServer";
  log(scope, LOG_DEBUG, L"Registration of COM DLL");
  const int result = runModuleExport(dllPath, "DllRegisterServer");
  if (result < 0) {
    log(scope, LOG_ERROR, L"LoadLibraryA failed");
    return da_result::kGeneralFailure;
  }
  if (result != 0) {
    log(scope, LOG_ERROR, L"DLLRegisterServer failed");
    return da_result::kGeneralFailure;
  }
  return da_result::kSuccess;
}

int CDA::unregisterCOMServer(const char* dllPath) {
  const char* scope = "CDA::unregisterCOMServer";
  log(scope, LOG_DEBUG, L"Unregistration of COM DLL");
  const int result = runModuleExport(dllPath, "DllUnregisterServer");
  if (result < 0) {
    log(scope, LOG_ERROR, L"LoadLibraryA failed");
    return da_result::kGeneralFailure;
  }
  return result == 0 ? da_result::kSuccess : da_result::kGeneralFailure;
}

int CDA::installModule(const CBlob& file, const CBlob* signature, const CGUID& moduleGuid, const CGUID& clsid,
                       const std::wstring& name, CSerializedMessage& error) {
  const char* scope = "CDA::installModule";
  log(scope, LOG_DEBUG, L"Enter installModule");
  log(scope, LOG_INFO, L"Installing: Module name: |%s| MVGUID: |%S| clsid: |%S|", name.c_str(),
      moduleGuid.getString(false), clsid.getString(false));
  if (m_config.findDSM(moduleGuid) != nullptr) {
    log(scope, LOG_ERROR, L"Trying to install already existing module");
    return da_result::kSuccess;
  }
  std::wstring folder, dllPath;
  // The name and the CLSID become a folder and a file name: anything that is
  // not one plain name (a separator, "..") would reach outside "Modules".
  if (!moduleFilePaths(name, clsid, folder, dllPath)) {
    log(scope, LOG_ERROR, L"Module name or CLSID is not a plain file name, refused: |%s|", name.c_str());
    error.clear();
    error.appendString("Module name or CLSID is not a plain file name.");
    return da_result::kModuleInstallRolledBack;
  }

  bool failed = false;
  const std::wstring modulesFolder = getMSILogFolderPath() + L"\\Modules\\";
  if (!makePrivateFolder(modulesFolder) || !makePrivateFolder(folder)) {
    log(scope, LOG_ERROR, L"Failed to create module path string");
    failed = true;
  }
  if (!failed && (!writeBlob(file, dllPath) || (signature != nullptr && !writeBlob(*signature, dllPath + L".p7s")))) {
    log(scope, LOG_ERROR, L"Failed to store module on disk");
    failed = true;
  }
  const std::string ansiDll = hvda::platform::toAnsi(dllPath);
  if (!failed && registerCOMServer(ansiDll.c_str()) != da_result::kSuccess) {
    log(scope, LOG_ERROR, L"Failed to install module");
    failed = true;
  }
  CDSM* record = nullptr;
  if (!failed) {
    record = m_config.addDSM(moduleGuid, clsid, name, 'a', false, L"");
    if (record == nullptr) {
      log(scope, LOG_ERROR, L"Failed to add module to config");
      failed = true;
    } else if (m_config.write() != da_result::kSuccess) {
      log(scope, LOG_ERROR, L"Failed to write updated config");
      failed = true;
    }
  }
  if (!failed) {
    if (dsm_host::manage(*record, false, nullptr) != da_result::kModuleBroughtUp)
      log(scope, LOG_ERROR, L"Failed to execute install on module");
    if (m_config.write() != da_result::kSuccess) {
      log(scope, LOG_ERROR, L"Failed to write updated config, 2");
      failed = true;
    }
  }
  if (!failed) {
    log(scope, LOG_DEBUG, L"Exit installModule");
    return da_result::kSuccess;
  }

  log(scope, LOG_ERROR, L"Exit installModule, error");
  record = m_config.findDSM(moduleGuid);
  const std::string message = record != nullptr ? dsm_host::getErrorMessage(*record) : std::string();
  error.clear();
  error.appendString(message.empty() ? "Unknown failure during module installation." : message.c_str());
  installModuleRollback(moduleGuid, folder, dllPath);
  return da_result::kModuleInstallRolledBack;
}

int CDA::installModuleRollback(const CGUID& moduleGuid, const std::wstring& folder, const std::wstring& dllPath) {
  const char* scope = "CDA::installModuleRollback";
  log(scope, LOG_INFO, L"Rolling back module install");
  if (!dllPath.empty()) {
    const std::string ansiDll = hvda::platform::toAnsi(dllPath);
    // A library that never registered (or cannot be loaded) has nothing to undo.
    unregisterCOMServer(ansiDll.c_str());
    DeleteFileW(dllPath.c_str());
  }
  removeFolder(folder.c_str());
  m_config.removeDSM(moduleGuid);
  if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to write updated config");
  return da_result::kSuccess;
}

int CDA::uninstallSoftware(const CGUID& moduleGuid, const CBlob& uninstallData, CSerializedMessage& error) {
  const char* scope = "CDA::uninstallSoftware";
  log(scope, LOG_INFO, L"Uninstall of %S ordered", moduleGuid.getString(false));
  CDSM* record = m_config.findDSM(moduleGuid);
  if (record == nullptr) {
    log(scope, LOG_ERROR, L"Trying to uninstall unknown module");
    return da_result::kModuleTakenDown;
  }
  log(scope, LOG_INFO, L"Uninstalling: Module name: \"%s\", MVGUID: %S, clsid: %S", record->getName().c_str(),
      moduleGuid.getString(false), record->getClsid().getString(false));
  record->setStateLetter('i');
  bool failed = false;
  if (m_config.write() == da_result::kGeneralFailure) {
    log(scope, LOG_ERROR, L"Failed to store state");
    failed = true;
  }
  if (!failed) {
    const int managed = dsm_host::manage(*record, true, &uninstallData);
    if (managed == da_result::kModuleTakenDown) return managed;
    if (managed == da_result::kGeneralFailure) {
      log(scope, LOG_ERROR, L"Failed to init uninstall");
      failed = true;
    } else {
      log(scope, LOG_INFO, L"Initiate uninstallation done");
      return da_result::kSuccess;
    }
  }
  log(scope, LOG_INFO, L"Error when initiate uninstall");
  const std::string message = dsm_host::getErrorMessage(*record);
  error.clear();
  error.appendString(message.empty() ? "Unknown failure during uninstallation of module." : message.c_str());
  return da_result::kGeneralFailure;
}

int CDA::removeModule(const CGUID& moduleGuid) {
  const char* scope = "CDA::removeModule";
  log(scope, LOG_DEBUG, L"Enter removeModule");
  CDSM* record = m_config.findDSM(moduleGuid);
  if (record == nullptr) {
    log(scope, LOG_ERROR, L"No such DSM");
    log(scope, LOG_ERROR, L"Failed to remove DSM");
    log(scope, LOG_DEBUG, L"Exit removeModule with error");
    return da_result::kGeneralFailure;
  }
  std::wstring folder, dllPath;
  if (!moduleFilePaths(record->getName(), record->getClsid(), folder, dllPath)) {
    // Only the record goes: a name that is no plain folder name never names
    // anything of ours to delete.
    log(scope, LOG_ERROR, L"Module name is not a plain file name, no files removed: |%s|", record->getName().c_str());
    removeDSM(moduleGuid, nullptr, nullptr);
  } else {
    removeDSM(moduleGuid, hvda::platform::toAnsi(folder).c_str(), hvda::platform::toAnsi(dllPath).c_str());
  }
  log(scope, LOG_DEBUG, L"Exit removeModule");
  return da_result::kSuccess;
}

int CDA::removeDSM(const CGUID& moduleGuid, const char* folder, const char* dllPath) {
  const char* scope = "CDA::removeDSM";
  log(scope, LOG_INFO, L"Remove DSM");
  if (CDSM* record = m_config.findDSM(moduleGuid); record != nullptr) dsm_host::destroyCOMObject(*record);
  m_config.removeDSM(moduleGuid);
  if (m_config.write() != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to save config");
  if (dllPath != nullptr && *dllPath != '\0') {
    if (unregisterCOMServer(dllPath) != da_result::kSuccess) log(scope, LOG_ERROR, L"Failed to unregister DSM COM DLL");
    log(scope, LOG_DEBUG, L"Delete DSM DLL");
    const std::wstring wide = hvda::platform::fromAnsi(dllPath);
    if (DeleteFileW(wide.c_str()) == FALSE) log(scope, LOG_ERROR, L"Failed to delete DSM DLL");
  }
  if (folder != nullptr && *folder != '\0') {
    log(scope, LOG_DEBUG, L"Delete DSM folder");
    const std::wstring wide = hvda::platform::fromAnsi(folder);
    if (FAILED(removeFolder(wide.c_str()))) log(scope, LOG_ERROR, L"Failed to delete DSM folder");
  }
  log(scope, LOG_INFO, L"Removing DSM done");
  return da_result::kSuccess;
}

namespace {

// The "CLSID" string of an open module key: ERROR_SUCCESS or the query's error.
LONG readClsidValue(HKEY key, std::wstring& clsid) {
  // 512 bytes of a Windows wide text: 256 characters with the terminator.
  WCHAR buffer[256] = {};
  DWORD size = static_cast<DWORD>(sizeof(buffer) - sizeof(WCHAR));
  DWORD type = 0;
  const LONG result = RegQueryValueExW(key, L"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (result != ERROR_SUCCESS) return result;
  if (type != REG_SZ) return ERROR_INVALID_DATA;
  clsid.assign(buffer, wcsnlen(buffer, size / sizeof(WCHAR)));
  return ERROR_SUCCESS;
}

bool sameClsid(const CGUID& used, const std::wstring& registry) {
  CGUID parsed;
  return parsed.set(hvda::platform::toUtf8(registry).c_str()) && parsed.isEqual(used);
}

}  // namespace

int CDA::checkForInstalledDSMs(bool& changed) {
  const char* scope = "CDA::checkForInstalledDSMs";
  changed = false;
  HKEY dsmKey = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDsmKey, 0, KEY_READ, &dsmKey);
  if (opened == ERROR_FILE_NOT_FOUND) return da_result::kSuccess;
  if (opened != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, L"Failed to open registry key for installed DSMs");
    return da_result::kGeneralFailure;
  }
  LONG enumerated = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    wchar_t name[257] = {};
    DWORD nameLength = 257;
    enumerated = RegEnumKeyExW(dsmKey, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (enumerated != ERROR_SUCCESS) break;
    HKEY moduleKey = nullptr;
    LONG result = RegOpenKeyExW(dsmKey, name, 0, KEY_READ, &moduleKey);
    if (result != ERROR_SUCCESS) {
      log(scope, LOG_ERROR, L"Failed to open registry key for DSM: %s, code: %ld", name, result);
      continue;
    }
    std::wstring clsid;
    result = readClsidValue(moduleKey, clsid);
    RegCloseKey(moduleKey);
    if (result != ERROR_SUCCESS) {
      log(scope, LOG_ERROR, L"Failed to get CLSID value for DSM: %s, code: %ld", name, result);
      continue;
    }
    if (CDSM* existing = m_config.findDSMByName(name); existing != nullptr) {
      if (sameClsid(existing->getClsid(), clsid)) continue;
      log(scope, LOG_DEBUG,
          L"DSM name in registry: %s, DSM object already created in DA but other CLSID. Used: %S, registry: %s", name,
          existing->getClsid().getString(true), clsid.c_str());
      log(scope, LOG_DEBUG, L"Close existing object");
      dsm_host::destroyCOMObject(*existing);
      if (!m_config.removeDSMByName(name)) log(scope, LOG_ERROR, L"DSM to remove not found");
      changed = true;
    } else {
      log(scope, LOG_DEBUG, L"Key for a DSM: %s, found in registry, but no DSM object created in DA", name);
    }
    log(scope, LOG_INFO, L"Create DSM object, DSM: %s, CLSID: %s", name, clsid.c_str());
    CGUID parsedClsid;
    if (!parsedClsid.set(hvda::platform::toUtf8(clsid).c_str())) {
      log(scope, LOG_ERROR, L"Failed to create GUID from CLSID: %s, DSM: %s", clsid.c_str(), name);
      continue;
    }
    GUID generated{};
    if (FAILED(CoCreateGuid(&generated))) {
      log(scope, LOG_ERROR, L"CoCreateGuid failed");
      continue;
    }
    wchar_t generatedText[40] = {};
    if (StringFromGUID2(generated, generatedText, 40) == 0) {
      log(scope, LOG_ERROR, L"StringFromCLSID failed");
      continue;
    }
    CGUID moduleGuid;
    if (!moduleGuid.set(hvda::platform::toUtf8(generatedText).c_str())) {
      log(scope, LOG_ERROR, L"Failed to create GUID from gen GUID");
      continue;
    }
    if (m_config.addDSM(moduleGuid, parsedClsid, name, 'a', true, L"") == nullptr) {
      log(scope, LOG_ERROR, L"Failed to add DSM");
      continue;
    }
    changed = true;
  }
  if (enumerated != ERROR_NO_MORE_ITEMS) log(scope, LOG_ERROR, L"RegEnumKey failed");
  RegCloseKey(dsmKey);
  return da_result::kSuccess;
}

int CDA::checkForUninstalledDSMs(bool& changed) {
  const char* scope = "CDA::checkForUninstalledDSMs";
  changed = false;
  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    CDSM* record = m_config.getDSM(i);
    // Records the agent installed itself are its own to remove.
    if (record == nullptr || !record->isNotStored()) continue;
    const std::wstring name = record->getName();
    const std::wstring path = std::wstring(kDsmKey) + L"\\" + name;
    HKEY key = nullptr;
    bool remove = false;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (result == ERROR_FILE_NOT_FOUND) {
      log(scope, LOG_DEBUG, L"DSM key not in registry anymore, DSM name: %s", name.c_str());
      remove = true;
    } else if (result != ERROR_SUCCESS) {
      log(scope, LOG_ERROR, L"RegOpenKeyEx failed");
      continue;
    } else {
      std::wstring clsid;
      result = readClsidValue(key, clsid);
      RegCloseKey(key);
      if (result == ERROR_FILE_NOT_FOUND) {
        log(scope, LOG_DEBUG, L"Value name CLSID not in registry");
        remove = true;
      } else if (result != ERROR_SUCCESS) {
        log(scope, LOG_ERROR, L"RegQueryValueEx failed");
        continue;
      } else if (!sameClsid(record->getClsid(), clsid)) {
        log(scope, LOG_DEBUG,
            L"Found other CLSID in registry for this DSM than currently used. DSM: %s, used CLSID: %S, registry CLSID: "
            L"%s",
            name.c_str(), record->getClsid().getString(true), clsid.c_str());
        remove = true;
      }
    }
    if (!remove) continue;
    log(scope, LOG_INFO,
        L"DA has DSM object open, but did not find DSM key/CLSID info for it in registry anymore. Close... DSM name: %s",
        name.c_str());
    dsm_host::destroyCOMObject(*record);
    if (!m_config.removeDSMByName(name)) {
      log(scope, LOG_ERROR, L"DSM to remove not found");
      continue;
    }
    changed = true;
    // The next record moved into this slot: look at it in this same pass.
    --i;
  }
  return da_result::kSuccess;
}

bool CDA::checkDSMs() {
  bool removed = false, added = false;
  checkForUninstalledDSMs(removed);
  checkForInstalledDSMs(added);
  return removed || added;
}

int CDA::resetDSMSyncEvents() {
  for (int i = 0; i < m_config.getDSMCount(); ++i) {
    if (ResetEvent(dsm_host::getSyncEvent(*m_config.getDSM(i))) == FALSE)
      log("CDSM::resetSyncEvent", LOG_ERROR, L"ResetEvent failed");
  }
  return da_result::kSuccess;
}

bool CDA::checkForInstalledDSMs() {
  bool changed = false;
  return checkForInstalledDSMs(changed) == da_result::kSuccess;
}
