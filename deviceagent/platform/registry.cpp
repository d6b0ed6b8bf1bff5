#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/environment.h"
#include "platform/identity.h"
#include "platform/registry_notify.h"
#include "platform/registry_store.h"
#include "platform/text.h"

namespace hvda::platform::registry {
namespace {

constexpr size_t kUnit = sizeof(WCHAR);
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// An open key: the stored key it names and the rights it was opened with. The
// upper-cased path below its root decides how the views apply to paths below it.
struct OpenKey {
  int64_t id = 0;
  int64_t root = 0;
  std::vector<std::wstring> upath;
  REGSAM access = 0;
  bool view64 = false;  // opened with KEY_WOW64_64KEY
  EnumCursor cursor;    // of the enumerations by index through this handle
};

std::mutex g_handleMutex;
std::unordered_map<uintptr_t, std::shared_ptr<OpenKey>> g_handles;
uintptr_t g_nextHandle = 0x1000;

HKEY insertKey(std::shared_ptr<OpenKey> key) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  uintptr_t value;
  do {
    value = g_nextHandle;
    g_nextHandle += 4;
    if (g_nextHandle >= 0x80000000u) g_nextHandle = 0x1000;
  } while (g_handles.count(value) != 0);
  g_handles[value] = std::move(key);
  return reinterpret_cast<HKEY>(value);
}

std::shared_ptr<OpenKey> findKey(HKEY hkey) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(hkey));
  return it == g_handles.end() ? nullptr : it->second;
}

bool isPredefined(HKEY hkey) {
  uintptr_t value = reinterpret_cast<uintptr_t>(hkey);
  return value >= 0x80000000u && value <= 0x800000FFu;
}

// The enumeration cursor of a handle. Predefined keys have no handle of their
// own to keep one in, so each thread keeps one for them.
std::shared_ptr<OpenKey> cursorOwner(HKEY hkey, EnumCursor** cursor) {
  thread_local EnumCursor t_predefinedCursor;
  auto key = isPredefined(hkey) ? nullptr : findKey(hkey);
  *cursor = key ? &key->cursor : &t_predefinedCursor;
  return key;
}

// Calls without a REGSAM of their own (RegDeleteTreeW, RegDeleteKeyW, ...) name
// subkeys in the view their handle was opened in.
REGSAM handleView(HKEY hkey) {
  auto key = findKey(hkey);
  return key && key->view64 ? KEY_WOW64_64KEY : 0;
}

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

// Wide text types are UTF-16LE when stored and WCHAR units in memory; sizes in
// memory count sizeof(WCHAR) per stored UTF-16 unit (an odd stored byte is half a unit).
uint64_t memorySize(DWORD type, size_t stored) { return isStringType(type) ? stored * kUnit / 2 : stored; }

std::string toStored(DWORD type, const BYTE* data, DWORD cb) {
  if (data == nullptr || cb == 0) return std::string();
  if (!isStringType(type)) return std::string(reinterpret_cast<const char*>(data), cb);
  size_t stored = static_cast<size_t>(cb) * 2 / kUnit;
  std::string out(stored, '\0');
  for (size_t i = 0; i < stored; ++i) out[i] = static_cast<char>(data[(i / 2) * kUnit + (i % 2)]);
  return out;
}

void toMemory(DWORD type, const std::string& stored, BYTE* out) {
  if (!isStringType(type)) {
    if (!stored.empty()) std::memcpy(out, stored.data(), stored.size());
    return;
  }
  std::memset(out, 0, memorySize(type, stored.size()));
  for (size_t i = 0; i < stored.size(); ++i) out[(i / 2) * kUnit + (i % 2)] = static_cast<BYTE>(stored[i]);
}

std::string storedFromWide(const std::wstring& text) { return toUtf16le(text); }
std::wstring wideFromStored(const std::string& stored) { return fromUtf16le(stored.data(), stored.size()); }

REGSAM mapGeneric(REGSAM sam) {
  REGSAM out = sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | KEY_WOW64_RES);
  if (sam & GENERIC_READ) out |= KEY_READ;
  if (sam & GENERIC_WRITE) out |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) out |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) out |= KEY_ALL_ACCESS;
  return out;
}

REGSAM fullRights() { return storeWritable() ? KEY_ALL_ACCESS : KEY_READ; }

// The rights an open with `sam` is granted, or ERROR_ACCESS_DENIED.
LONG grant(REGSAM sam, REGSAM* granted) {
  REGSAM want = mapGeneric(sam);
  if (want & MAXIMUM_ALLOWED) want = (want & ~MAXIMUM_ALLOWED) | fullRights();
  if ((want & kWriteRights) != 0 && !storeWritable()) return ERROR_ACCESS_DENIED;
  *granted = want;
  return ERROR_SUCCESS;
}

// Where a handle starts: the stored key, and the path a predefined key puts in
// front of every subkey path (HKCU: the user's SID; HKCR: SOFTWARE\Classes).
struct Base {
  std::shared_ptr<OpenKey> key;
  std::vector<std::wstring> prefix;
};

LONG resolveBase(HKEY hkey, Base* out) {
  auto predefined = [&](int64_t root, std::vector<std::wstring> prefix) {
    auto key = std::make_shared<OpenKey>();
    key->id = root;
    key->root = root;
    key->access = fullRights();
    out->key = std::move(key);
    out->prefix = std::move(prefix);
    return ERROR_SUCCESS;
  };
  if (hkey == HKEY_LOCAL_MACHINE) return predefined(kMachineRoot, {});
  if (hkey == HKEY_USERS) return predefined(kUsersRoot, {});
  // Resolved at every use: the thread's identity may have changed since.
  if (hkey == HKEY_CURRENT_USER) return predefined(kUsersRoot, {threadSid()});
  if (hkey == HKEY_CLASSES_ROOT) return predefined(kMachineRoot, {L"SOFTWARE", L"Classes"});
  auto key = findKey(hkey);
  if (!key) return ERROR_INVALID_HANDLE;
  out->key = std::move(key);
  out->prefix.clear();
  return ERROR_SUCCESS;
}

LONG splitPath(LPCWSTR subkey, std::vector<std::wstring>* parts) {
  if (subkey == nullptr) return ERROR_SUCCESS;
  if (subkey[0] == L'\\') return ERROR_BAD_PATHNAME;
  std::wstring part;
  for (const wchar_t* p = subkey;; ++p) {
    if (*p == L'\\' || *p == L'\0') {
      if (part.size() > kMaxKeyNameLen) return ERROR_INVALID_PARAMETER;
      if (!part.empty()) parts->push_back(part);
      part.clear();
      if (*p == L'\0') break;
    } else {
      part.push_back(*p);
    }
  }
  return ERROR_SUCCESS;
}

// A subkey path resolved against its handle: where the walk starts, the names
// to walk, and the stored path of the result.
struct Target {
  Base base;
  std::vector<std::wstring> walk;
  std::vector<std::wstring> upath;
  bool view64 = false;  // the view the result is opened in
};

// A registry tree is at most this deep below its root, as on Windows.
constexpr size_t kMaxDepth = 512;

LONG resolveTarget(HKEY hkey, LPCWSTR subkey, REGSAM sam, Target* t) {
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  LONG err = resolveBase(hkey, &t->base);
  if (err != ERROR_SUCCESS) return err;
  t->walk = t->base.prefix;
  err = splitPath(subkey, &t->walk);
  if (err != ERROR_SUCCESS) return err;
  const OpenKey& from = *t->base.key;
  // Without a view flag of its own, a relative open stays in its parent's view.
  t->view64 = (sam & KEY_WOW64_RES) == 0 ? from.view64 : (sam & KEY_WOW64_64KEY) != 0;
  t->upath = from.upath;
  for (const auto& part : t->walk) t->upath.push_back(upcaseName(part));
  // The 32-bit view (this program's own, or KEY_WOW64_32KEY) keeps HKLM
  // "SOFTWARE\..." under "SOFTWARE\WOW6432Node"; only a call that names a
  // subkey is redirected, and only while the insertion point is still ahead.
  if (!t->view64 && from.root == kMachineRoot && !t->walk.empty() && from.upath.size() <= 1 && !t->upath.empty() &&
      t->upath[0] == L"SOFTWARE" && (t->upath.size() == 1 || t->upath[1] != L"WOW6432NODE")) {
    size_t at = 1 - from.upath.size();
    t->walk.insert(t->walk.begin() + static_cast<ptrdiff_t>(at), L"WOW6432Node");
    t->upath.insert(t->upath.begin() + 1, L"WOW6432NODE");
  }
  return ERROR_SUCCESS;
}

// The stored key of a handle for a call that needs `need` rights on it.
LONG keyOf(HKEY hkey, REGSAM need, int64_t* id) {
  Base base;
  LONG err = resolveBase(hkey, &base);
  if (err != ERROR_SUCCESS) return err;
  if ((base.key->access & need) != need) return ERROR_ACCESS_DENIED;
  if (base.prefix.empty()) {
    *id = base.key->id;
    return ERROR_SUCCESS;
  }
  // HKCU and HKCR used directly; the user's own key is made on first use.
  err = openKey(base.key->id, base.prefix, id);
  if (err == ERROR_FILE_NOT_FOUND && hkey == HKEY_CURRENT_USER && storeWritable()) {
    bool created = false;
    err = createKey(base.key->id, base.prefix, L"", id, &created);
  }
  return err;
}

LONG openTarget(HKEY hkey, LPCWSTR subkey, REGSAM sam, std::shared_ptr<OpenKey>* out) {
  REGSAM granted = 0;
  LONG err = grant(sam, &granted);
  if (err != ERROR_SUCCESS) return err;
  Target t;
  err = resolveTarget(hkey, subkey, sam, &t);
  if (err != ERROR_SUCCESS) return err;
  int64_t id = 0;
  err = openKey(t.base.key->id, t.walk, &id);
  if (err != ERROR_SUCCESS) return err;
  auto key = std::make_shared<OpenKey>();
  key->id = id;
  key->root = t.base.key->root;
  key->upath = std::move(t.upath);
  key->access = granted;
  key->view64 = t.view64;
  *out = std::move(key);
  return ERROR_SUCCESS;
}

LONG checkValueName(LPCWSTR name) {
  if (name != nullptr && std::wcslen(name) > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// The size protocol of the query calls: no buffer gives the size; a buffer of
// `capacity` bytes too small gives ERROR_MORE_DATA and the size; otherwise the
// data and its size. Callers read the capacity before they write any
// out-parameter and write the size last, as Windows does, so that one variable
// given for both the type and the size ends up holding the size.
LONG deliver(DWORD type, const std::string& stored, LPBYTE data, DWORD capacity, DWORD* size) {
  uint64_t need = memorySize(type, stored.size());
  if (need > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  *size = static_cast<DWORD>(need);
  if (data == nullptr) return ERROR_SUCCESS;
  if (capacity < need) return ERROR_MORE_DATA;
  toMemory(type, stored, data);
  return ERROR_SUCCESS;
}

// The same for the ANSI calls, whose strings are converted: a string stored
// without its NUL gets one where the buffer has room, beyond the size reported.
LONG deliverAnsi(DWORD type, const std::string& stored, LPBYTE data, DWORD capacity, DWORD* size) {
  if (!isStringType(type)) return deliver(type, stored, data, capacity, size);
  std::string bytes = hvda::platform::toAnsi(wideFromStored(stored));
  *size = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (capacity < bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(data, bytes.data(), bytes.size());
  if (capacity > bytes.size() && (bytes.empty() || bytes.back() != '\0')) data[bytes.size()] = 0;
  return ERROR_SUCCESS;
}

// How many bytes of a string a set call stores: a size that leaves out the
// closing NUL takes it in when one follows in memory, as Windows does (so the
// caller's buffer is read one character past the size it gave).
DWORD withFollowingNul(DWORD type, const BYTE* data, DWORD cb, size_t unit) {
  if (data == nullptr || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) return cb;
  if (cb < unit || cb % unit != 0) return cb;
  auto isNul = [&](size_t at) {
    for (size_t i = 0; i < unit; ++i) {
      if (data[at + i] != 0) return false;
    }
    return true;
  };
  return !isNul(cb - unit) && isNul(cb) ? cb + static_cast<DWORD>(unit) : cb;
}

// Copies a name into a caller's buffer of *cch units (terminator included);
// too small gives ERROR_MORE_DATA and the units needed.
LONG deliverName(const std::wstring& name, LPWSTR buffer, LPDWORD cch) {
  if (buffer == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
  if (*cch < name.size() + 1) {
    *cch = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(buffer, name.data(), name.size());
  buffer[name.size()] = L'\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}


// A variable's value, its name matched without regard to case as the environment calls match it.
bool environmentValue(const std::wstring& name, std::wstring* value) {
  DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (needed == 0) return false;
  value->assign(needed, L'\0');
  DWORD n = GetEnvironmentVariableW(name.c_str(), &(*value)[0], needed);
  if (n >= needed) return false;  // it grew in between
  value->resize(n);
  return true;
}

// %NAME% from the environment; unknown names stay as written.
std::wstring expandEnvironment(const std::wstring& text) {
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find(L'%', i);
    if (open == std::wstring::npos) break;
    size_t close = text.find(L'%', open + 1);
    if (close == std::wstring::npos) break;
    out.append(text, i, open - i);
    std::wstring name = text.substr(open + 1, close - open - 1);
    std::wstring value;
    if (!name.empty() && environmentValue(name, &value)) {
      out += value;
      i = close + 1;
    } else {
      out.append(text, open, close - open);
      i = close;
    }
  }
  out.append(text, i, std::wstring::npos);
  return out;
}

DWORD typeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

// The value RegGetValue returns, as stored bytes: type restricted, REG_EXPAND_SZ
// expanded unless RRF_NOEXPAND, strings terminated.
LONG fetchValue(HKEY hkey, LPCWSTR subkey, LPCWSTR value, DWORD flags, DWORD* type, std::string* stored) {
  DWORD types = flags & RRF_RT_ANY;
  if (types == 0) return ERROR_INVALID_PARAMETER;
  if ((types & RRF_RT_REG_EXPAND_SZ) != 0 && (flags & RRF_NOEXPAND) == 0 && types != RRF_RT_ANY) {
    return ERROR_INVALID_PARAMETER;
  }
  int64_t id = 0;
  LONG err;
  if (subkey != nullptr && subkey[0] != L'\0') {
    REGSAM view = (flags & RRF_SUBKEY_WOW6464KEY)   ? KEY_WOW64_64KEY
                  : (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY
                                                    : handleView(hkey);
    std::shared_ptr<OpenKey> key;
    err = openTarget(hkey, subkey, KEY_QUERY_VALUE | view, &key);
    if (err != ERROR_SUCCESS) return err;
    id = key->id;
  } else {
    err = keyOf(hkey, KEY_QUERY_VALUE, &id);
    if (err != ERROR_SUCCESS) return err;
  }
  err = checkValueName(value);
  if (err != ERROR_SUCCESS) return err;
  ValueEntry v;
  err = queryValue(id, value != nullptr ? value : L"", &v);
  if (err != ERROR_SUCCESS) return err;
  if (v.type == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) {
    std::wstring text = wideFromStored(v.bytes);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    v.bytes = storedFromWide(expandEnvironment(text));
    v.type = REG_SZ;
  }
  // A type the flags leave out is refused, but the value still goes out with
  // the refusal, as Windows gives it.
  DWORD flag = typeFlag(v.type);
  if (types != RRF_RT_ANY && (flag & types) == 0) {
    *type = v.type;
    *stored = std::move(v.bytes);
    return ERROR_UNSUPPORTED_TYPE;
  }
  if (types == RRF_RT_DWORD || types == RRF_RT_REG_DWORD) {
    if (v.bytes.size() != 4) return ERROR_DATATYPE_MISMATCH;
  } else if (types == RRF_RT_QWORD || types == RRF_RT_REG_QWORD) {
    if (v.bytes.size() != 8) return ERROR_DATATYPE_MISMATCH;
  }
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
    if (v.bytes.size() % 2 != 0) v.bytes.push_back('\0');
    auto endsWithNul = [&](size_t units) {
      if (v.bytes.size() < units * 2) return false;
      for (size_t i = v.bytes.size() - units * 2; i < v.bytes.size(); ++i) {
        if (v.bytes[i] != '\0') return false;
      }
      return true;
    };
    size_t wanted = v.type == REG_MULTI_SZ ? 2 : 1;
    while (!endsWithNul(wanted)) v.bytes.append(2, '\0');
  }
  *type = v.type;
  *stored = std::move(v.bytes);
  return ERROR_SUCCESS;
}

LONG getValueCommon(HKEY hkey, LPCWSTR subkey, LPCWSTR value, DWORD flags, LPDWORD pdwType, PVOID pvData,
                    LPDWORD pcbData, bool ansi) {
  if (pvData != nullptr && pcbData == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD capacity = pcbData != nullptr ? *pcbData : 0;
  DWORD type = REG_NONE;
  std::string stored;
  LONG err = fetchValue(hkey, subkey, value, flags, &type, &stored);
  if (err == ERROR_SUCCESS || err == ERROR_UNSUPPORTED_TYPE) {
    if (pdwType != nullptr) *pdwType = type;
    DWORD size = 0;
    LONG delivered = ansi ? deliverAnsi(type, stored, static_cast<LPBYTE>(pvData), capacity, &size)
                          : deliver(type, stored, static_cast<LPBYTE>(pvData), capacity, &size);
    if (pcbData != nullptr) *pcbData = size;
    if (err == ERROR_SUCCESS) err = delivered;
  }
  if (err != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) != 0 && pvData != nullptr) {
    std::memset(pvData, 0, capacity);
  }
  return err;
}

std::wstring wideArg(LPCSTR text) { return text == nullptr ? std::wstring() : fromAnsi(text); }

// RegQueryValueEx's answer: a missing value sets the size to 0.
LONG answerQuery(int64_t id, const std::wstring& name, LPDWORD type, LPBYTE data, LPDWORD cbData, bool ansi) {
  DWORD capacity = cbData != nullptr ? *cbData : 0;
  ValueEntry v;
  LONG err = queryValue(id, name, &v);
  if (err == ERROR_FILE_NOT_FOUND && cbData != nullptr) *cbData = 0;
  if (err != ERROR_SUCCESS) return err;
  if (type != nullptr) *type = v.type;
  DWORD size = 0;
  err = ansi ? deliverAnsi(v.type, v.bytes, data, capacity, &size) : deliver(v.type, v.bytes, data, capacity, &size);
  if (cbData != nullptr) *cbData = size;
  return err;
}

}  // namespace
}  // namespace hvda::platform::registry

using namespace hvda::platform::registry;

extern "C" {

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // A predefined key without a subkey opens as itself.
  if (isPredefined(hKey) && (lpSubKey == nullptr || lpSubKey[0] == L'\0')) {
    REGSAM granted = 0;
    LONG err = grant(samDesired, &granted);
    if (err != ERROR_SUCCESS) return err;
    Base base;
    err = resolveBase(hKey, &base);
    if (err != ERROR_SUCCESS) return err;
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  std::shared_ptr<OpenKey> key;
  LONG err = openTarget(hKey, lpSubKey, samDesired, &key);
  if (err != ERROR_SUCCESS) return err;
  *phkResult = insertKey(std::move(key));
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  std::wstring sub = wideArg(lpSubKey);
  return RegOpenKeyExW(hKey, lpSubKey != nullptr ? sub.c_str() : nullptr, ulOptions, samDesired, phkResult);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpSecurityAttributes;
  (void)dwOptions;  // volatile keys are kept like any other: there is no boot to forget them at
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  REGSAM granted = 0;
  LONG err = grant(samDesired, &granted);
  if (err != ERROR_SUCCESS) return err;
  Target t;
  err = resolveTarget(hKey, lpSubKey, samDesired, &t);
  if (err != ERROR_SUCCESS) return err;
  if (t.upath.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
  int64_t id = 0;
  bool created = false;
  err = openKey(t.base.key->id, t.walk, &id);
  if (err == ERROR_FILE_NOT_FOUND) {
    // Whether a key may be made is the store's to say, not the parent handle's
    // rights: a handle opened for KEY_READ creates below it as on Windows.
    err = createKey(t.base.key->id, t.walk, lpClass != nullptr ? lpClass : L"", &id, &created);
  }
  if (err != ERROR_SUCCESS) return err;
  auto key = std::make_shared<OpenKey>();
  key->id = id;
  key->root = t.base.key->root;
  key->upath = std::move(t.upath);
  key->access = granted;
  key->view64 = t.view64;
  *phkResult = insertKey(std::move(key));
  if (lpdwDisposition != nullptr) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, phkResult,
                         nullptr);
}

LSTATUS RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  REGSAM granted = 0;
  LONG err = grant(samDesired, &granted);
  if (err != ERROR_SUCCESS) return err;
  int64_t id = 0;
  err = keyOf(HKEY_CURRENT_USER, 0, &id);
  if (err != ERROR_SUCCESS) return err;
  auto key = std::make_shared<OpenKey>();
  key->id = id;
  key->root = kUsersRoot;
  key->upath = {upcaseName(hvda::platform::threadSid())};
  key->access = granted;
  *phkResult = insertKey(std::move(key));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  uintptr_t value = reinterpret_cast<uintptr_t>(hKey);
  if (isPredefined(hKey)) return ERROR_SUCCESS;  // predefined keys stay open
  std::shared_ptr<OpenKey> key;
  {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = g_handles.find(value);
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    key = std::move(it->second);
    g_handles.erase(it);
  }
  cancelWatches(key.get());
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey) {
  int64_t id = 0;
  LONG err = keyOf(hKey, 0, &id);
  if (err != ERROR_SUCCESS) return err;
  return flush();
}

LSTATUS RegDisablePredefinedCache() {
  // Nothing is cached: HKCU is resolved from the thread's identity at every use.
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  (void)lpReserved;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  LONG err = checkValueName(lpValueName);
  if (err != ERROR_SUCCESS) return err;
  int64_t id = 0;
  err = keyOf(hKey, KEY_QUERY_VALUE, &id);
  if (err != ERROR_SUCCESS) return err;
  return answerQuery(id, lpValueName != nullptr ? lpValueName : L"", lpType, lpData, lpcbData, false);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  (void)lpReserved;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  int64_t id = 0;
  LONG err = keyOf(hKey, KEY_QUERY_VALUE, &id);
  if (err != ERROR_SUCCESS) return err;
  return answerQuery(id, wideArg(lpValueName), lpType, lpData, lpcbData, true);
}

LSTATUS RegQueryValueW(HKEY hKey, LPCWSTR lpSubKey, LPWSTR lpData, PLONG lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  int64_t id = 0;
  LONG err;
  if (lpSubKey != nullptr && lpSubKey[0] != L'\0') {
    std::shared_ptr<OpenKey> key;
    err = openTarget(hKey, lpSubKey, KEY_QUERY_VALUE | handleView(hKey), &key);
    if (err != ERROR_SUCCESS) return err;
    id = key->id;
  } else {
    err = keyOf(hKey, KEY_QUERY_VALUE, &id);
    if (err != ERROR_SUCCESS) return err;
  }
  ValueEntry v;
  err = queryValue(id, L"", &v);
  if (err == ERROR_FILE_NOT_FOUND) {
    // A key without a default value reads as the empty text.
    v.type = REG_SZ;
    v.bytes.assign(2, '\0');
  } else if (err != ERROR_SUCCESS) {
    return err;
  }
  DWORD size = 0;
  err = deliver(v.type, v.bytes, reinterpret_cast<LPBYTE>(lpData), lpcbData != nullptr ? static_cast<DWORD>(*lpcbData) : 0,
                &size);
  if (lpcbData != nullptr) *lpcbData = static_cast<LONG>(size);
  return err;
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
  return getValueCommon(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData, false);
}

LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
  std::wstring sub = wideArg(lpSubKey);
  std::wstring value = wideArg(lpValue);
  return getValueCommon(hkey, lpSubKey != nullptr ? sub.c_str() : nullptr, lpValue != nullptr ? value.c_str() : nullptr,
                        dwFlags, pdwType, pvData, pcbData, true);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  (void)Reserved;
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  LONG err = checkValueName(lpValueName);
  if (err != ERROR_SUCCESS) return err;
  int64_t id = 0;
  err = keyOf(hKey, KEY_SET_VALUE, &id);
  if (err != ERROR_SUCCESS) return err;
  cbData = withFollowingNul(dwType, lpData, cbData, kUnit);
  return setValue(id, lpValueName != nullptr ? lpValueName : L"", dwType, toStored(dwType, lpData, cbData));
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  (void)Reserved;
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  // The same limit as the wide call: a longer name would not fit the buffers enumerations are sized by.
  std::wstring name = wideArg(lpValueName);
  LONG err = checkValueName(name.c_str());
  if (err != ERROR_SUCCESS) return err;
  int64_t id = 0;
  err = keyOf(hKey, KEY_SET_VALUE, &id);
  if (err != ERROR_SUCCESS) return err;
  cbData = withFollowingNul(dwType, lpData, cbData, 1);
  std::string stored;
  if (isStringType(dwType) && lpData != nullptr) {
    stored = storedFromWide(hvda::platform::fromAnsi(std::string_view(reinterpret_cast<const char*>(lpData), cbData)));
  } else if (lpData != nullptr) {
    stored.assign(reinterpret_cast<const char*>(lpData), cbData);
  }
  return setValue(id, name, dwType, stored);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  LONG err = checkValueName(lpValueName);
  if (err != ERROR_SUCCESS) return err;
  int64_t id = 0;
  err = keyOf(hKey, KEY_SET_VALUE, &id);
  if (err != ERROR_SUCCESS) return err;
  return deleteValue(id, lpValueName != nullptr ? lpValueName : L"");
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  (void)Reserved;
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  if (!storeWritable()) return ERROR_ACCESS_DENIED;
  // The empty name deletes the key the handle is open on, which needs no DELETE
  // right on that handle (Windows opens the key anew for it); a predefined key is
  // never deleted.
  if (lpSubKey[0] == L'\0' && isPredefined(hKey)) return ERROR_ACCESS_DENIED;
  Target t;
  LONG err = resolveTarget(hKey, lpSubKey, samDesired & KEY_WOW64_RES, &t);
  if (err != ERROR_SUCCESS) return err;
  return deleteKey(t.base.key->id, t.walk, true);
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, handleView(hKey), 0); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!storeWritable()) return ERROR_ACCESS_DENIED;
  if (lpSubKey == nullptr || lpSubKey[0] == L'\0') {
    int64_t id = 0;
    LONG err = keyOf(hKey, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &id);
    if (err != ERROR_SUCCESS) return err;
    return deleteContents(id);
  }
  Target t;
  LONG err = resolveTarget(hKey, lpSubKey, handleView(hKey), &t);
  if (err != ERROR_SUCCESS) return err;
  return deleteKey(t.base.key->id, t.walk, false);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  (void)lpReserved;
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  int64_t id = 0;
  LONG err = keyOf(hKey, KEY_ENUMERATE_SUB_KEYS, &id);
  if (err != ERROR_SUCCESS) return err;
  EnumCursor* cursor = nullptr;
  auto owner = cursorOwner(hKey, &cursor);
  SubkeyEntry e;
  err = enumKey(id, dwIndex, &e, cursor);
  if (err != ERROR_SUCCESS) return err;
  err = deliverName(e.name, lpName, lpcchName);
  if (err != ERROR_SUCCESS) return err;
  if (lpClass != nullptr) {
    err = deliverName(e.className, lpClass, lpcchClass);
    if (err != ERROR_SUCCESS) return err;
  } else if (lpcchClass != nullptr) {
    *lpcchClass = static_cast<DWORD>(e.className.size());
  }
  if (lpftLastWriteTime != nullptr) {
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(e.written);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(e.written >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  DWORD cch = cchName;
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cch, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  (void)lpReserved;
  if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  int64_t id = 0;
  LONG err = keyOf(hKey, KEY_QUERY_VALUE, &id);
  if (err != ERROR_SUCCESS) return err;
  EnumCursor* cursor = nullptr;
  auto owner = cursorOwner(hKey, &cursor);
  ValueEntry v;
  err = enumValue(id, dwIndex, &v, cursor);
  if (err != ERROR_SUCCESS) return err;
  DWORD capacity = lpcbData != nullptr ? *lpcbData : 0;
  // A name that does not fit still gives the type and the data size; the data
  // is then left alone.
  LONG named = deliverName(v.name, lpValueName, lpcchValueName);
  if (lpType != nullptr) *lpType = v.type;
  DWORD size = 0;
  err = deliver(v.type, v.bytes, named == ERROR_SUCCESS ? lpData : nullptr, capacity, &size);
  if (lpcbData != nullptr) *lpcbData = size;
  return named != ERROR_SUCCESS ? named : err;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  (void)lpReserved;
  if (lpClass != nullptr && lpcchClass == nullptr) return ERROR_INVALID_PARAMETER;
  int64_t id = 0;
  LONG err = keyOf(hKey, KEY_QUERY_VALUE, &id);
  if (err != ERROR_SUCCESS) return err;
  KeyInfo info;
  err = queryInfo(id, &info);
  if (err != ERROR_SUCCESS) return err;
  if (lpClass != nullptr) {
    err = deliverName(info.className, lpClass, lpcchClass);
    if (err != ERROR_SUCCESS) return err;
  } else if (lpcchClass != nullptr) {
    *lpcchClass = static_cast<DWORD>(info.className.size());
  }
  if (lpcSubKeys != nullptr) *lpcSubKeys = info.subkeys;
  if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = info.maxSubkeyLen;
  if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = info.maxClassLen;
  if (lpcValues != nullptr) *lpcValues = info.values;
  if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = info.maxValueNameLen;
  if (lpcbMaxValueLen != nullptr) {
    uint64_t strings = memorySize(REG_SZ, info.maxValueStoredLen);
    *lpcbMaxValueLen = static_cast<DWORD>(strings > info.maxValueOtherLen ? strings : info.maxValueOtherLen);
  }
  if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime != nullptr) {
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(info.written);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(info.written >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous) {
  if ((dwNotifyFilter & ~REG_LEGAL_CHANGE_FILTER) != 0 || (dwNotifyFilter & 0xF) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (fAsynchronous && hEvent == nullptr) return ERROR_INVALID_PARAMETER;
  Base base;
  LONG err = resolveBase(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  int64_t id = 0;
  err = keyOf(hKey, KEY_NOTIFY, &id);
  if (err != ERROR_SUCCESS) return err;
  // Predefined keys have no open handle to cancel the watch at; their watches
  // last until they fire.
  const void* owner = base.prefix.empty() && findKey(hKey) ? base.key.get() : nullptr;
  return armWatch(owner, id, bWatchSubtree != FALSE, dwNotifyFilter, fAsynchronous ? hEvent : nullptr);
}

}  // extern "C"
