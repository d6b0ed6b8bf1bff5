#include "platform/modules.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace {

using hvda::platform::MessageTable;
using hvda::platform::StandInExport;
using hvda::platform::StandInOptions;

struct StandIn {
  bool registered = false;
  bool absent = false;
  std::map<std::string, FARPROC> exports;  // export names are case-sensitive, as on Windows
  std::set<std::string> absentExports;
  StandInOptions options;
};

enum class ModuleKind { Program, StandIn, Shared, DataFile };

struct Module {
  ModuleKind kind;
  std::wstring key;   // normalised stand-in name, or the file's path
  std::wstring path;  // as loaded
  void* dl = nullptr;
  int refs = 1;
  bool pinned = false;
};

struct State {
  std::mutex lock;
  std::unordered_map<std::wstring, StandIn> standIns;  // by normalised name
  std::unordered_set<Module*> modules;
  std::unordered_map<std::wstring, Module*> standInModules;  // normalised name -> loaded code module
  std::unordered_map<std::wstring, Module*> standInData;     // normalised name -> loaded data module
  std::unordered_map<void*, Module*> sharedModules;          // dlopen handle -> module
  Module program{ModuleKind::Program, L"", L"", nullptr, 1, true};
};

// Never destroyed: modules may be freed from threads still running at exit.
State& state() {
  static State* s = new State;
  return *s;
}

std::wstring baseName(const std::wstring& name) {
  const size_t cut = name.find_last_of(L"\\/");
  return cut == std::wstring::npos ? name : name.substr(cut + 1);
}

bool hasFolder(const std::wstring& name) { return name.find_first_of(L"\\/") != std::wstring::npos; }

// The key a DLL name is compared by: file name only, lower case, ".dll" when it has
// no extension (a trailing dot means "no extension", as on Windows).
std::wstring normalise(const std::wstring& name) {
  std::wstring base = baseName(name);
  for (wchar_t& c : base)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  if (!base.empty() && base.back() == L'.')
    base.pop_back();
  else if (base.find(L'.') == std::wstring::npos)
    base += L".dll";
  return base;
}

HMODULE toHandle(Module* m) { return reinterpret_cast<HMODULE>(m); }

Module* findModule(State& s, HMODULE h) {
  auto* m = reinterpret_cast<Module*>(h);
  if (h == nullptr || m == &s.program) return &s.program;
  return s.modules.count(m) ? m : nullptr;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

HMODULE loadStandIn(State& s, const std::wstring& key, const std::wstring& name, bool dataFile) {
  auto& table = dataFile ? s.standInData : s.standInModules;
  auto found = table.find(key);
  if (found != table.end()) {
    ++found->second->refs;
    return toHandle(found->second);
  }
  auto* m = new Module{dataFile ? ModuleKind::DataFile : ModuleKind::StandIn, key, name};
  s.modules.insert(m);
  table[key] = m;
  return toHandle(m);
}

// A file loaded as data: a handle without exports (we cannot read foreign images).
HMODULE loadDataFile(State& s, const std::string& path, const std::wstring& name) {
  if (!fileExists(path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto* m = new Module{ModuleKind::DataFile, name, name};
  s.modules.insert(m);
  return toHandle(m);
}

HMODULE loadShared(State& s, const std::string& path, const std::wstring& name, bool searchLinker) {
  if (!searchLinker && !fileExists(path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    SetLastError(searchLinker || !fileExists(path) ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto found = s.sharedModules.find(dl);
  if (found != s.sharedModules.end()) {
    ::dlclose(dl);  // our module keeps the one reference the linker holds for it
    ++found->second->refs;
    return toHandle(found->second);
  }
  auto* m = new Module{ModuleKind::Shared, name, name, dl};
  s.modules.insert(m);
  s.sharedModules[dl] = m;
  return toHandle(m);
}

HMODULE load(const std::wstring& name, DWORD flags) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool dataFile =
      (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::wstring key = normalise(name);
  auto standIn = s.standIns.find(key);
  if (standIn != s.standIns.end() && standIn->second.registered) {
    if (standIn->second.absent) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return loadStandIn(s, key, name, dataFile);
  }
  // Not a stand-in: a shared library of ours (or a data file) from the file system.
  std::string path = hvda::platform::nativePath(name);
  bool searchLinker = false;
  if (!hasFolder(name)) {
    const std::string inProgramDir = hvda::platform::programDir() + "/" + path;
    if (fileExists(inProgramDir) || (flags & LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) {
      path = inProgramDir;
    } else {
      searchLinker = !dataFile;
    }
  }
  return dataFile ? loadDataFile(s, path, name) : loadShared(s, path, name, searchLinker);
}

void release(State& s, Module* m) {
  s.modules.erase(m);
  switch (m->kind) {
    case ModuleKind::StandIn:
      s.standInModules.erase(m->key);
      break;
    case ModuleKind::DataFile:
      if (auto found = s.standInData.find(m->key); found != s.standInData.end() && found->second == m)
        s.standInData.erase(found);
      break;
    case ModuleKind::Shared:
      s.sharedModules.erase(m->dl);
      ::dlclose(m->dl);
      break;
    case ModuleKind::Program:
      return;
  }
  delete m;
}

}  // namespace

extern "C" HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags) {
  if (name == nullptr || reserved != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(name, flags);
}

extern "C" HMODULE LoadLibraryW(LPCWSTR name) { return LoadLibraryExW(name, nullptr, 0); }

extern "C" HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryExW(hvda::platform::fromAnsi(name).c_str(), reserved, flags);
}

extern "C" HMODULE LoadLibraryA(LPCSTR name) { return LoadLibraryExA(name, nullptr, 0); }

extern "C" BOOL FreeLibrary(HMODULE module) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  Module* m = module == nullptr ? nullptr : findModule(s, module);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (m->pinned) return TRUE;
  if (--m->refs == 0) release(s, m);
  return TRUE;
}

extern "C" FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  Module* m = findModule(s, module);
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Lookups by ordinal (a small integer in place of the name) are not offered.
  if (name == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000 || m->kind == ModuleKind::DataFile) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (m->kind == ModuleKind::StandIn) {
    const StandIn& standIn = s.standIns[m->key];
    auto found = standIn.exports.find(name);
    if (found == standIn.exports.end() || standIn.absentExports.count(name)) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return found->second;
  }
  void* dl = m->kind == ModuleKind::Program ? RTLD_DEFAULT : m->dl;
  void* address = ::dlsym(dl, name);
  if (address == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

namespace {

// The loaded module of a name, or null (ERROR_MOD_NOT_FOUND).
Module* moduleNamed(State& s, const std::wstring& name) {
  const std::wstring key = normalise(name);
  auto standIn = s.standIns.find(key);
  if (standIn != s.standIns.end() && standIn->second.registered) {
    auto loaded = s.standInModules.find(key);
    if (loaded != s.standInModules.end()) return loaded->second;
    if (standIn->second.options.alwaysLoaded && !standIn->second.absent) {
      // First sight of a system DLL that every process has: it stays loaded.
      auto* m = new Module{ModuleKind::StandIn, key, name};
      m->pinned = true;
      s.modules.insert(m);
      s.standInModules[key] = m;
      return m;
    }
    return nullptr;
  }
  for (Module* m : s.modules) {
    if (m->kind != ModuleKind::Shared) continue;
    if (hasFolder(name) ? m->path == name : normalise(m->path) == key) return m;
  }
  return nullptr;
}

}  // namespace

extern "C" BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (module == nullptr ||
      (flags & ~(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                 GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  Module* m = nullptr;
  if (name == nullptr) {
    m = &s.program;
  } else if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    // The address lies in one of our shared libraries, or else in the program.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(name), &info) == 0 || info.dli_fname == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    void* dl = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (dl != nullptr) {
      auto found = s.sharedModules.find(dl);
      ::dlclose(dl);
      m = found == s.sharedModules.end() ? &s.program : found->second;
    } else {
      m = &s.program;
    }
  } else {
    m = moduleNamed(s, name);
  }
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) m->pinned = true;
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && m != &s.program) ++m->refs;
  *module = toHandle(m);
  return TRUE;
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR name) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module) ? module : nullptr;
}

extern "C" HMODULE GetModuleHandleA(LPCSTR name) {
  if (name == nullptr) return GetModuleHandleW(nullptr);
  return GetModuleHandleW(hvda::platform::fromAnsi(name).c_str());
}

namespace hvda::platform {

void registerStandIn(const std::wstring& name, std::vector<StandInExport> exports, StandInOptions options) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  StandIn& standIn = s.standIns[normalise(name)];
  standIn.registered = true;
  standIn.exports.clear();
  for (const StandInExport& e : exports) standIn.exports[e.name] = e.address;
  standIn.options = std::move(options);
}

void setStandInAbsent(const std::wstring& name, bool absent) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.standIns[normalise(name)].absent = absent;
}

void setExportAbsent(const std::wstring& name, const std::string& exportName, bool absent) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  StandIn& standIn = s.standIns[normalise(name)];
  if (absent)
    standIn.absentExports.insert(exportName);
  else
    standIn.absentExports.erase(exportName);
}

bool isStandIn(const std::wstring& name) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto found = s.standIns.find(normalise(name));
  return found != s.standIns.end() && found->second.registered;
}

const MessageTable* standInMessageTable(HMODULE module) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  Module* m = module == nullptr ? nullptr : findModule(s, module);
  if (m == nullptr || (m->kind != ModuleKind::StandIn && m->kind != ModuleKind::DataFile)) return nullptr;
  auto found = s.standIns.find(m->key);
  if (found == s.standIns.end() || found->second.options.messages.empty()) return nullptr;
  return &found->second.options.messages;
}

bool modulePath(HMODULE module, std::wstring* path) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  Module* m = findModule(s, module);
  if (m == &s.program) {
    if (path != nullptr) *path = widePath(programPath());
    return true;
  }
  if (m == nullptr) return false;
  if (path != nullptr) *path = m->path;
  return true;
}

}  // namespace hvda::platform

namespace {
// GetModuleFileNameW of a loaded module asks us for its file.
[[maybe_unused]] const bool kResolverInstalled = (hvda::platform::setModulePathResolver(&hvda::platform::modulePath), true);
}  // namespace
