#include "common/comsec.h"

#include <boost/format.hpp>

#include "common/stelvane_log.h"
#include "common/win_helpers.h"
#include "platform/maker/nectrin.h"

namespace comsec {

namespace {

// Every kind of change to the server's folder: names of files and folders,
// attributes, size, last write, last access, creation and security.
const DWORD kFolderFilter = 0x17F;
const DWORD kRegistryFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                              REG_NOTIFY_CHANGE_SECURITY;
const DWORD kStopWaitMs = 90000;

struct Nectrin {
  PFN_NtrGetSecurityAttributes securityAttributes = nullptr;
  PFN_NtrCreateNamedThread createThread = nullptr;
  PFN_IsPEFileValidExT isPEFileValid = nullptr;
};

// Resolved once; the library stays loaded for the life of the process.
const Nectrin& nectrin() {
  static const Nectrin entries = [] {
    Nectrin n;
    if (HMODULE module = LoadLibraryW(L"Nectrin.dll")) {
      n.securityAttributes =
          reinterpret_cast<PFN_NtrGetSecurityAttributes>(GetProcAddress(module, "NtrGetSecurityAttributes"));
      n.createThread = reinterpret_cast<PFN_NtrCreateNamedThread>(GetProcAddress(module, "NtrCreateNamedThread"));
      n.isPEFileValid = reinterpret_cast<PFN_IsPEFileValidExT>(GetProcAddress(module, "IsPEFileValidExT"));
    }
    return n;
  }();
  return entries;
}

LPSECURITY_ATTRIBUTES securityAttributes() {
  const Nectrin& n = nectrin();
  return n.securityAttributes != nullptr ? n.securityAttributes() : nullptr;
}

// The file the last successful validity check of this thread accepted. The
// creation that follows loads its server on this thread, and the server it loads
// must be that very file even where the registration names another one for the
// loader than for the lookup (InProcServer32 beside LocalServer32). The COM
// loader itself refuses any accepted path whose file changed since its check.
thread_local std::wstring t_checkedServer;

HRESULT checkServerToLoad(int fd, const std::wstring&) {
  if (t_checkedServer.empty()) return S_OK;
  const std::wstring checked = std::move(t_checkedServer);
  t_checkedServer.clear();
  return hvda::platform::nectrin::matchesAcceptedFile(checked, fd).value_or(false) ? S_OK : E_ACCESSDENIED;
}

void installLoadCheck() {
  static const int id = hvda::platform::addInProcServerCheck(checkServerToLoad);
  (void)id;
}

}  // namespace

// ---- the monitor -------------------------------------------------------------------

CEventMonitor::CEventMonitor() : m_changed(false), m_clsid(GUID_NULL), m_iid(GUID_NULL), m_classKey(nullptr) {}

CEventMonitor::~CEventMonitor() {
  if (m_thread) StopMonitor();
  // A thread that outlived the bounded wait still uses this object: it ends at
  // its stop event, so wait for that before the object goes.
  if (m_thread) WaitForSingleObject(m_thread, INFINITE);
  if (m_classKey != nullptr) RegCloseKey(m_classKey);
  m_classKey = nullptr;
  m_clsid = GUID_NULL;
  m_iid = GUID_NULL;
  m_stopEvent.reset();
  m_thread.reset();
}

bool CEventMonitor::StartMonitor(const GUID& clsid, const GUID& iid) {
  // Refused before anything changes: a running thread reads the path and the key,
  // and a change it already saw must not be cleared away.
  if (m_thread || m_stopEvent) return false;
  m_clsid = clsid;
  m_iid = iid;
  m_serverPath = GetComServerPath(clsid);
  if (m_serverPath.empty()) return false;
  HKEY key = nullptr;
  if (!OpenClassIdKey(clsid, &key)) return false;
  if (m_classKey != nullptr) RegCloseKey(m_classKey);
  m_classKey = key;
  m_changed.store(false);
  LPSECURITY_ATTRIBUTES attributes = securityAttributes();
  m_stopEvent.reset(CreateEventW(attributes, TRUE, FALSE, nullptr));
  if (!m_stopEvent) return false;
  const Nectrin& n = nectrin();
  DWORD threadId = 0;
  if (n.createThread != nullptr)
    m_thread.reset(n.createThread(attributes, 0, EventMonitorThreadProc, this, 0, &threadId, L"COMSecEventMon"));
  if (!m_thread) {
    m_stopEvent.reset();  // so that a later start is not refused for it
    return false;
  }
  return true;
}

void CEventMonitor::StopMonitor() {
  t_checkedServer.clear();  // the creation this monitor guarded is over
  if (!m_stopEvent) return;
  if (m_thread) {
    SetEvent(m_stopEvent);
    const DWORD result = WaitForSingleObject(m_thread, kStopWaitMs);
    DWORD exitCode = 0;
    GetExitCodeThread(m_thread, &exitCode);
    if (result != WAIT_OBJECT_0) {
      const std::string text = (boost::format("CEventMonitor::StopMonitor():  wait result = %1%") % result).str();
      log("CEventMonitor::StopMonitor", LOG_ERROR, L"%S", text.c_str());
      // Still running: it keeps what it uses (the stop event stays signalled),
      // and destruction waits for it.
      return;
    }
  }
  m_thread.reset();
  m_stopEvent.reset();
}

DWORD WINAPI EventMonitorThreadProc(LPVOID parameter) {
  auto* monitor = static_cast<CEventMonitor*>(parameter);
  if (monitor == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    std::wstring drive, folder, name, extension;
    SplitPath(monitor->m_serverPath, drive, folder, name, extension);
    const std::wstring watched = drive + folder;
    CloseFileChangeHandleWrapper folderChange(FindFirstChangeNotificationW(watched.c_str(), FALSE, kFolderFilter));
    if (!folderChange.valid()) {
      monitor->SetChanged();
      return static_cast<DWORD>(E_FAIL);
    }
    CHandleWrapper registryChange;
    registryChange.reset(CreateEventW(securityAttributes(), TRUE, FALSE, nullptr));
    if (registryChange &&
        RegNotifyChangeKeyValue(monitor->m_classKey, TRUE, kRegistryFilter, registryChange, TRUE) != ERROR_SUCCESS)
      registryChange.reset();
    if (!registryChange) {
      monitor->SetChanged();
      return static_cast<DWORD>(E_FAIL);
    }
    const HANDLE handles[3] = {monitor->m_stopEvent, folderChange.get(), registryChange};
    switch (WaitForMultipleObjects(3, handles, FALSE, INFINITE)) {
      case WAIT_OBJECT_0:
      case WAIT_OBJECT_0 + 1:
        return 0;
      case WAIT_OBJECT_0 + 2:
        monitor->SetChanged();
        return 0;
      default:
        monitor->SetChanged();
        return static_cast<DWORD>(E_FAIL);
    }
  } catch (...) {
    hvda::platform::passThreadExit();
    return static_cast<DWORD>(E_FAIL);
  }
}

// ---- lookups ----------------------------------------------------------------------------

bool OpenClassIdKey(const GUID& clsid, HKEY* key) {
  *key = nullptr;
  std::wstring name = L"CLSID\\";
  wchar_t text[40] = {};
  if (StringFromGUID2(clsid, text, 40) != 0) name += text;
  return RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, key) == ERROR_SUCCESS;
}

std::wstring QueryServerKeyValue(HKEY classKey, const wchar_t* subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(classKey, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::wstring value;
  const LONG rc = QueryDefaultValue(key, L"", value);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return {};
  if (!value.empty() && value.front() == L'"' && value.back() == L'"')
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::wstring();
  return value;
}

std::wstring GetComServerPath(const GUID& clsid) {
  HKEY key = nullptr;
  if (!OpenClassIdKey(clsid, &key)) return {};
  std::wstring path = QueryServerKeyValue(key, L"LocalServer32");
  if (path.empty()) path = QueryServerKeyValue(key, L"InProcServer32");
  RegCloseKey(key);
  return path;
}

bool IsPEFileValid(const std::wstring& path) {
  installLoadCheck();
  t_checkedServer.clear();
  const Nectrin& n = nectrin();
  if (n.isPEFileValid == nullptr) return false;
  const bool valid = n.isPEFileValid(path.c_str(), 1, 9) != FALSE;
  if (valid) t_checkedServer = path;
  return valid;
}

bool IsComServerFileValid(const GUID& clsid) {
  const std::wstring path = GetComServerPath(clsid);
  return !path.empty() && IsPEFileValid(path);
}

std::wstring GetProcessImageName(HANDLE process) {
  wchar_t buffer[MAX_PATH] = {};
  // A length of the whole buffer means the path was cut: not a path to go by.
  const DWORD length = K32GetModuleFileNameExW(process, nullptr, buffer, MAX_PATH);
  if (length != 0 && length < MAX_PATH) return std::wstring(buffer, length);
  typedef BOOL(WINAPI * QueryImageName)(HANDLE, DWORD, LPWSTR, PDWORD);
  static const QueryImageName query = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) kernel = LoadLibraryW(L"kernel32.dll");
    return kernel != nullptr ? reinterpret_cast<QueryImageName>(GetProcAddress(kernel, "QueryFullProcessImageNameW"))
                             : nullptr;
  }();
  if (query == nullptr) return {};
  DWORD size = MAX_PATH;
  if (!query(process, 0, buffer, &size)) return {};
  return std::wstring(buffer, size);
}

}  // namespace comsec
