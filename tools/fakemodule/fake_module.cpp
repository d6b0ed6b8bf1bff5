// A feature module's COM server for tests. Its registration writes what a
// module's own registration writes: HKCR "CLSID\{<CLSID>}\InProcServer32"
// naming the library's file, the CLSID being the file's name without ".dll"
// (as the agent stores a module's server); unregistration removes the key.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "platform/text.h"
#include "platform/win32.h"

// Every load counts under HKLM "SOFTWARE\Halvorn\Test\FakeModule" "Loads", so
// tests see whether the agent ever ran the library's code.
__attribute__((constructor)) static void countLoad() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Test\\FakeModule", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  DWORD loads = 0, size = sizeof(loads), type = 0;
  if (RegQueryValueExW(key, L"Loads", nullptr, &type, reinterpret_cast<BYTE*>(&loads), &size) != ERROR_SUCCESS)
    loads = 0;
  ++loads;
  RegSetValueExW(key, L"Loads", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&loads), sizeof(loads));
  RegCloseKey(key);
}

#ifndef FAKEMODULE_NO_REGISTER
namespace {

// The library's file: the agent loads it through an open descriptor, whose
// link names the file.
std::string ownPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr) return std::string();
  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink(info.dli_fname, target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string(info.dli_fname);
}

std::wstring classKey(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  return L"CLSID\\{" + hvda::platform::fromUtf8(name) + L"}";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
#ifdef FAKEMODULE_FAIL_REGISTER
  return E_FAIL;
#else
  const std::string path = ownPath();
  if (path.empty()) return E_FAIL;
  HKEY key = nullptr;
  const std::wstring keyName = classKey(path) + L"\\InProcServer32";
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return E_FAIL;
  const std::wstring value = hvda::platform::fromUtf8(path);
  const LONG set = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return set == ERROR_SUCCESS ? S_OK : E_FAIL;
#endif
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  const std::string path = ownPath();
  if (path.empty()) return E_FAIL;
  const std::wstring key = classKey(path);
  const LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND ? S_OK : E_FAIL;
}
#endif

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return S_OK; }
