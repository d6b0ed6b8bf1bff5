#include "platform/com.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/maker/nectrin.h"
#include "platform/registry.h"
#include "platform/text.h"

extern "C" const IID IID_IUnknown = __uuidof(IUnknown);
extern "C" const IID IID_IDispatch = __uuidof(IDispatch);
extern "C" const IID IID_IClassFactory = __uuidof(IClassFactory);

namespace {

// ---- apartments ------------------------------------------------------------------------
struct Apartment {
  int count = 0;
  DWORD model = 0;
};
thread_local Apartment t_apartment;

// ---- loaded servers ----------------------------------------------------------------------
struct Server {
  std::wstring path;  // as registered
  dev_t device;
  ino_t inode;
  void* dl;
  int fd;  // the file it was loaded from, held while loaded (see loadLibrary)
  LPFNGETCLASSOBJECT getClassObject;
  LPFNCANUNLOADNOW canUnloadNow;  // null: the server stays loaded
};

struct Servers {
  // Recursive: a server's DllGetClassObject may itself create objects of other servers.
  std::recursive_mutex lock;
  std::vector<Server> loaded;
  std::map<int, hvda::platform::InProcServerCheck> checks;
  int nextCheck = 1;
};

Servers& servers() {
  static Servers* s = new Servers;  // never destroyed: servers may be used up to exit
  return *s;
}

struct BuiltIns {
  std::mutex lock;
  std::vector<std::pair<GUID, LPFNGETCLASSOBJECT>> classes;
};

BuiltIns& builtIns() {
  static BuiltIns* b = new BuiltIns;  // never destroyed, like the servers
  return *b;
}

LPFNGETCLASSOBJECT builtInClass(REFCLSID clsid) {
  BuiltIns& b = builtIns();
  std::lock_guard<std::mutex> guard(b.lock);
  for (const auto& entry : b.classes)
    if (entry.first == clsid) return entry.second;
  return nullptr;
}

// The default value of HKCR\CLSID\{...}\InProcServer32; empty when not registered.
std::wstring registeredServer(REFCLSID clsid) {
  wchar_t text[40];
  if (StringFromGUID2(clsid, text, 40) == 0) return {};
  const std::wstring keyName = std::wstring(L"CLSID\\") + text + L"\\InProcServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  std::wstring value;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, L'\0');
    DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(WCHAR));
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
        ERROR_SUCCESS)
      value.assign(buffer.data());
  }
  RegCloseKey(key);
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  return value;
}

// What every server file must be: a regular file that only its owner (root or
// this process's user) can change, so no other user can put code into the agent.
HRESULT checkOwnership(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return E_ACCESSDENIED;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return E_ACCESSDENIED;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return E_ACCESSDENIED;
  return S_OK;
}

std::string fdName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The name under which the dynamic linker already holds the file, if it does.
std::string loadedNameOf(const struct stat& file) {
  struct Search {
    const struct stat* file;
    std::string name;
  } search{&file, {}};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        struct stat st {};
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/' && ::stat(info->dlpi_name, &st) == 0 &&
            st.st_dev == s->file->st_dev && st.st_ino == s->file->st_ino) {
          s->name = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &search);
  return search.name;
}

// Loads the very file that was checked, through its open descriptor, not whatever
// the path names by now. The linker knows a library by the name it was opened
// with, so the descriptor stays open while the library is loaded: otherwise a
// later server opened under the same descriptor number would be taken for this
// one. A file the linker already holds under another name is opened by that name.
void* loadLibrary(int fd, const struct stat& st, int* heldFd) {
  *heldFd = -1;
  const std::string known = loadedNameOf(st);
  if (!known.empty()) {
    ::close(fd);
    return ::dlopen(known.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  }
  void* dl = ::dlopen(fdName(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr)
    ::close(fd);
  else
    *heldFd = fd;
  return dl;
}

void unloadLibrary(void* dl, int heldFd) {
  ::dlclose(dl);
  if (heldFd < 0) return;
  // A library that stayed loaded (pinned by something else) keeps its name, so
  // its descriptor is kept too.
  void* still = ::dlopen(fdName(heldFd).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (still != nullptr)
    ::dlclose(still);
  else
    ::close(heldFd);
}

// The loaded server of a registered path, loading it when needed. Called under the lock.
HRESULT serverFor(Servers& s, const std::wstring& path, Server** out) {
  const std::string native = hvda::platform::nativePath(path);
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HRESULT_FROM_WIN32(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
  struct stat st {};
  HRESULT hr = ::fstat(fd, &st) == 0 ? checkOwnership(st) : E_ACCESSDENIED;
  // A path the maker's validity check accepted must still name the very file it
  // accepted: one replaced or rewritten since is refused, loaded before or not.
  if (SUCCEEDED(hr) && !hvda::platform::nectrin::matchesAcceptedFile(path, fd).value_or(true)) hr = E_ACCESSDENIED;
  // The added checks judge every activation from a file, also of one loaded already.
  for (auto it = s.checks.begin(); SUCCEEDED(hr) && it != s.checks.end(); ++it) {
    hr = it->second(fd, path);
    if (hr == S_FALSE) hr = E_ACCESSDENIED;
  }
  if (FAILED(hr)) {
    ::close(fd);
    return hr;
  }
  for (Server& loaded : s.loaded) {
    if (loaded.device == st.st_dev && loaded.inode == st.st_ino) {
      ::close(fd);
      *out = &loaded;
      return S_OK;
    }
  }
  int heldFd = -1;
  void* dl = loadLibrary(fd, st, &heldFd);
  if (dl == nullptr) return CO_E_ERRORINDLL;
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(dl, "DllGetClassObject"));
  if (getClassObject == nullptr) {
    unloadLibrary(dl, heldFd);
    return CO_E_ERRORINDLL;
  }
  auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(::dlsym(dl, "DllCanUnloadNow"));
  s.loaded.push_back(Server{path, st.st_dev, st.st_ino, dl, heldFd, getClassObject, canUnloadNow});
  *out = &s.loaded.back();
  return S_OK;
}

HRESULT guidText(REFGUID guid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, 39);
  return S_OK;
}

}  // namespace

// ---- apartments ------------------------------------------------------------------------------
extern "C" HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved != nullptr) return E_INVALIDARG;
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  Apartment& a = t_apartment;
  if (a.count > 0) {
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.model = model;
  a.count = 1;
  return S_OK;
}

extern "C" HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

extern "C" void CoUninitialize() {
  Apartment& a = t_apartment;
  if (a.count > 0) --a.count;
}

// ---- activation ---------------------------------------------------------------------------------
extern "C" HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* serverInfo, REFIID iid,
                                    LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (serverInfo != nullptr) return E_INVALIDARG;  // no remote activation
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (LPFNGETCLASSOBJECT builtIn = builtInClass(clsid)) return builtIn(clsid, iid, object);
  const std::wstring path = registeredServer(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  Servers& s = servers();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Server* server = nullptr;
  HRESULT hr = serverFor(s, path, &server);
  if (FAILED(hr)) return hr;
  // Copy: a nested activation may grow the list while the server runs.
  LPFNGETCLASSOBJECT getClassObject = server->getClassObject;
  return getClassObject(clsid, iid, object);
}

extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  factory->Release();
  return hr;
}

extern "C" void CoFreeUnusedLibrariesEx(DWORD, DWORD) {
  Servers& s = servers();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (size_t i = 0; i < s.loaded.size();) {
    Server& server = s.loaded[i];
    if (server.canUnloadNow != nullptr && server.canUnloadNow() == S_OK) {
      unloadLibrary(server.dl, server.fd);
      s.loaded.erase(s.loaded.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

extern "C" void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(INFINITE, 0); }

extern "C" HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return guidText(clsid, text); }
extern "C" HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return guidText(iid, text); }

namespace hvda::platform {

void registerBuiltInClass(REFCLSID clsid, LPFNGETCLASSOBJECT getClassObject) {
  BuiltIns& b = builtIns();
  std::lock_guard<std::mutex> guard(b.lock);
  for (auto& entry : b.classes) {
    if (entry.first == clsid) {
      entry.second = getClassObject;
      return;
    }
  }
  b.classes.emplace_back(clsid, getClassObject);
}

int addInProcServerCheck(InProcServerCheck check) {
  Servers& s = servers();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  const int id = s.nextCheck++;
  s.checks[id] = std::move(check);
  return id;
}

void removeInProcServerCheck(int id) {
  Servers& s = servers();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.checks.erase(id);
}

bool isInProcServerLoaded(const std::wstring& path) {
  struct stat st {};
  if (::stat(nativePath(path).c_str(), &st) != 0) return false;
  Servers& s = servers();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (const Server& server : s.loaded)
    if (server.device == st.st_dev && server.inode == st.st_ino) return true;
  return false;
}

}  // namespace hvda::platform
