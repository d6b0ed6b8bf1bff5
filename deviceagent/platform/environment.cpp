#include "platform/environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/text.h"

extern char** environ;

namespace {

// The layer's own readers and writers of the environment take turns.
std::mutex& environmentMutex() {
  static std::mutex mutex;
  return mutex;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The host entry whose name matches, exactly first, then without regard to case.
std::optional<std::pair<std::string, std::string>> findVariable(const std::string& name) {
  if (const char* exact = std::getenv(name.c_str())) return std::make_pair(name, std::string(exact));
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr || eq == *entry) continue;
    std::string_view entryName(*entry, static_cast<size_t>(eq - *entry));
    if (sameNameIgnoringCase(entryName, name)) return std::make_pair(std::string(entryName), std::string(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::wstring> lookup(std::wstring_view name) {
  std::lock_guard<std::mutex> lock(environmentMutex());
  auto found = findVariable(hvda::platform::toUtf8(name));
  if (!found) return std::nullopt;
  return hvda::platform::fromUtf8(found->second);
}

}  // namespace

extern "C" DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr || *name == L'\0' || std::wcschr(name, L'=') != nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto value = lookup(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  DWORD needed = static_cast<DWORD>(value->size()) + 1;
  if (buffer == nullptr || size < needed) return needed;
  std::copy(value->begin(), value->end(), buffer);
  buffer[value->size()] = L'\0';
  // An empty value answers 0 too; the cleared last error tells it from a missing one.
  if (value->empty()) SetLastError(ERROR_SUCCESS);
  return needed - 1;
}

extern "C" BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == L'\0' || std::wcschr(name, L'=') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string hostName = hvda::platform::toUtf8(name);
  std::lock_guard<std::mutex> lock(environmentMutex());
  // One variable per name whatever its case: the old spelling goes.
  while (auto found = findVariable(hostName)) {
    if (::unsetenv(found->first.c_str()) != 0) break;
  }
  if (value == nullptr) return TRUE;
  if (::setenv(hostName.c_str(), hvda::platform::toUtf8(value).c_str(), 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

extern "C" DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring text(source);
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == L'%') {
      size_t close = text.find(L'%', i + 1);
      if (close != std::wstring::npos) {
        std::wstring name = text.substr(i + 1, close - i - 1);
        std::optional<std::wstring> value;
        if (!name.empty() && name.find(L'=') == std::wstring::npos) value = lookup(name);
        // An unknown name is kept with both its percent signs.
        out += value ? *value : text.substr(i, close - i + 1);
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  DWORD needed = static_cast<DWORD>(out.size()) + 1;
  if (destination != nullptr && size >= needed) {
    std::copy(out.begin(), out.end(), destination);
    destination[out.size()] = L'\0';
  }
  return needed;
}
