// Checks around the creation of a feature module's COM object: find the class's
// server file, have the maker's library check it, and watch the class's
// registration from the check until the class object has been obtained.
//
// The check and the load are tied together: the file comsec::IsPEFileValid
// accepts is remembered by its identity, and the COM loader (which opens the
// server once and loads that open file) refuses any other file in its place,
// so a library replaced after the check is never run. The first in-process load
// on the checking thread after an accepted check, before StopMonitor, must be
// the accepted file itself, whatever path the loader reads from the registration.
#pragma once

#include <atomic>
#include <string>

#include "platform/win32.h"

namespace comsec {

// Owns a handle whose empty value is null (threads, events).
class CHandleWrapper {
 public:
  CHandleWrapper() = default;
  ~CHandleWrapper() { reset(); }
  CHandleWrapper(const CHandleWrapper&) = delete;
  CHandleWrapper& operator=(const CHandleWrapper&) = delete;

  HANDLE get() const { return m_handle; }
  operator HANDLE() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  // Closes the old handle when given a different one.
  void reset(HANDLE handle = nullptr) {
    if (m_handle != nullptr && m_handle != handle) CloseHandle(m_handle);
    m_handle = handle;
  }

 private:
  HANDLE m_handle = nullptr;
};

// Owns a folder change notification; its empty value is INVALID_HANDLE_VALUE.
class CloseFileChangeHandleWrapper {
 public:
  explicit CloseFileChangeHandleWrapper(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
  ~CloseFileChangeHandleWrapper() { reset(); }
  CloseFileChangeHandleWrapper(const CloseFileChangeHandleWrapper&) = delete;
  CloseFileChangeHandleWrapper& operator=(const CloseFileChangeHandleWrapper&) = delete;

  HANDLE get() const { return m_handle; }
  bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    // A failed release is not reported: nothing could be done about it.
    if (valid() && m_handle != handle) FindCloseChangeNotification(m_handle);
    m_handle = handle;
  }

 private:
  HANDLE m_handle;
};

// Watches one class's registration (its key under HKCR "CLSID\{...}", the whole
// subtree) and its server's folder on the thread "COMSecEventMon", once: the
// thread ends at the first signal. A registry change, or a watch that could not
// be set up, sets the changed flag; a change in the folder ends the watch and
// leaves the flag as it is.
class CEventMonitor {
 public:
  CEventMonitor();
  ~CEventMonitor();
  CEventMonitor(const CEventMonitor&) = delete;
  CEventMonitor& operator=(const CEventMonitor&) = delete;

  // True when the monitor thread runs. False for a class without a server, a
  // key that does not open, a monitor already started, or a failed creation.
  bool StartMonitor(const GUID& clsid, const GUID& iid);
  // Ends the thread (waiting at most 90 s) and releases it and the stop event.
  void StopMonitor();

  // Read after StartMonitor succeeded and before StopMonitor.
  bool IsChanged() const { return m_changed.load(); }

 private:
  friend DWORD WINAPI EventMonitorThreadProc(LPVOID parameter);
  void SetChanged() { m_changed.store(true); }

  std::atomic<bool> m_changed;
  GUID m_clsid;
  GUID m_iid;  // kept with the monitor, not used by it
  std::wstring m_serverPath;
  HKEY m_classKey;
  CHandleWrapper m_thread;
  CHandleWrapper m_stopEvent;
};

DWORD WINAPI EventMonitorThreadProc(LPVOID parameter);

// Opens HKCR "CLSID\{...}" with KEY_READ; false on failure.
bool OpenClassIdKey(const GUID& clsid, HKEY* key);
// The default value of the class key's subkey, without enclosing quotes; empty on failure.
std::wstring QueryServerKeyValue(HKEY classKey, const wchar_t* subkey);
// The server file of a class: "LocalServer32", else "InProcServer32"; empty when none.
std::wstring GetComServerPath(const GUID& clsid);
// The maker's validity check of a file (Nectrin's IsPEFileValidExT with 1 and 9).
bool IsPEFileValid(const std::wstring& path);
bool IsComServerFileValid(const GUID& clsid);
// The full path of a process's image file; empty on failure.
std::wstring GetProcessImageName(HANDLE process);

}  // namespace comsec
