#include "common/registry_provider.h"

#include <cstdint>
#include <vector>

namespace CoreCommon::RegistryProvider {
namespace {

HKEY rootKeyOf(int root) {
  switch (root) {
    case ClassesRoot:
      return HKEY_CLASSES_ROOT;
    case CurrentUser:
      return HKEY_CURRENT_USER;
    case Users:
      return HKEY_USERS;
    case PerformanceData:
      return HKEY_PERFORMANCE_DATA;
    case PerformanceText:
      return HKEY_PERFORMANCE_TEXT;
    case PerformanceNlsText:
      return HKEY_PERFORMANCE_NLSTEXT;
    case CurrentConfig:
      return HKEY_CURRENT_CONFIG;
    case DynData:
      return HKEY_DYN_DATA;
    case CurrentUserLocalSettings:
      return HKEY_CURRENT_USER_LOCAL_SETTINGS;
    default:
      return HKEY_LOCAL_MACHINE;
  }
}

// Closes a key when it goes out of scope.
struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key != nullptr) RegCloseKey(key);
  }
};

}  // namespace

REGSAM CRegistryProvider::viewFlag() const {
  switch (m_view) {
    case View64:
      return KEY_WOW64_64KEY;
    case View32:
      return KEY_WOW64_32KEY;
    default:
      return 0;
  }
}

void CRegistryProvider::setView(int view) { m_view = view; }

bool CRegistryProvider::valueExists(int root, const std::wstring& key, const std::wstring& value) {
  KeyCloser k;
  if (RegOpenKeyExW(rootKeyOf(root), key.c_str(), 0, KEY_QUERY_VALUE | viewFlag(), &k.key) != ERROR_SUCCESS) {
    return false;
  }
  return RegQueryValueExW(k.key, value.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::optional<std::wstring> CRegistryProvider::readString(int root, const std::wstring& key,
                                                          const std::wstring& value) {
  KeyCloser k;
  if (RegOpenKeyExW(rootKeyOf(root), key.c_str(), 0, KEY_QUERY_VALUE | viewFlag(), &k.key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD size = 0, type = REG_NONE;
  if (RegQueryValueExW(k.key, value.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Wide types come back in WCHAR units (sizeof(WCHAR) per stored UTF-16 unit);
  // any other type is read as its stored UTF-16LE bytes.
  bool wide = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK;
  DWORD storedBytes = wide ? static_cast<DWORD>(static_cast<uint64_t>(size) * 2 / sizeof(WCHAR)) : size;
  if (storedBytes == 0 || storedBytes % 2 != 0) return std::nullopt;
  std::wstring text;
  if (wide) {
    std::vector<wchar_t> buffer(storedBytes / 2);
    DWORD readSize = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    if (RegQueryValueExW(k.key, value.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer.data()),
                         &readSize) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    text.assign(buffer.data(), buffer.size());
  } else {
    std::vector<BYTE> buffer(storedBytes);
    DWORD readSize = storedBytes;
    if (RegQueryValueExW(k.key, value.c_str(), nullptr, nullptr, buffer.data(), &readSize) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    text = hvda::platform::fromUtf16le(buffer.data(), buffer.size());
  }
  if (storedBytes > 3 && !text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

std::optional<DWORD> CRegistryProvider::readDword(int root, const std::wstring& key, const std::wstring& value) {
  KeyCloser k;
  if (RegOpenKeyExW(rootKeyOf(root), key.c_str(), 0, KEY_QUERY_VALUE | viewFlag(), &k.key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD number = 0;
  DWORD size = sizeof(number);
  if (RegQueryValueExW(k.key, value.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&number), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return number;
}

bool CRegistryProvider::writeDword(int root, const std::wstring& key, const std::wstring& value, DWORD number) {
  KeyCloser k;
  if (RegCreateKeyExW(rootKeyOf(root), key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | viewFlag(),
                      nullptr, &k.key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return RegSetValueExW(k.key, value.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                        sizeof(number)) == ERROR_SUCCESS;
}

bool CRegistryProvider::writeString(int root, const std::wstring& key, const std::wstring& value,
                                    const std::wstring& text) {
  KeyCloser k;
  DWORD disposition = 0;
  if (RegCreateKeyExW(rootKeyOf(root), key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | viewFlag(),
                      nullptr, &k.key, &disposition) != ERROR_SUCCESS) {
    return false;
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    // Leave a value that already holds the text untouched (its last-write time too).
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k.key, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
      std::vector<wchar_t> buffer(size / sizeof(WCHAR) + 1, L'\0');
      DWORD readSize = size;
      if (RegQueryValueExW(k.key, value.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()),
                           &readSize) == ERROR_SUCCESS) {
        size_t units = readSize / sizeof(WCHAR);
        if (units > 0 && buffer[units - 1] == L'\0') --units;
        if (std::wstring(buffer.data(), units) == text) return true;
      }
    }
  }
  return RegSetValueExW(k.key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

bool CRegistryProvider::deleteTree(HKEY root, const std::wstring& key) {
  if (RegDeleteKeyExW(root, key.c_str(), viewFlag(), 0) == ERROR_SUCCESS) return true;
  HKEY opened = nullptr;
  LONG rc = RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | viewFlag(), &opened);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND;
  std::wstring prefix = key;
  if (prefix.empty() || prefix.back() != L'\\') prefix += L'\\';
  for (;;) {
    WCHAR name[257];
    DWORD length = 257;
    if (RegEnumKeyExW(opened, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!deleteTree(root, prefix + std::wstring(name, length))) break;
  }
  RegCloseKey(opened);
  return RegDeleteKeyExW(root, key.c_str(), viewFlag(), 0) == ERROR_SUCCESS;
}

bool CRegistryProvider::deleteKey(int root, const std::wstring& key) { return deleteTree(rootKeyOf(root), key); }

bool CRegistryProvider::disablePredefinedCache() { return RegDisablePredefinedCache() == ERROR_SUCCESS; }

}  // namespace CoreCommon::RegistryProvider
