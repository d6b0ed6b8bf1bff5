#include "platform/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

struct Entry {
  std::wstring key;
  std::wstring value;
  bool hasValue = false;
};

struct Section {
  std::wstring name;
  std::vector<Entry> entries;
};

bool readBytes(const std::string& path, std::string* bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    SetLastError(hvda::platform::pathErrorToWin32(errno, path));
    return false;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(hvda::platform::errnoToWin32(errno));
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::wstring decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return hvda::platform::fromUtf16le(bytes.data() + 2, bytes.size() - 2);
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return hvda::platform::fromUtf8(bytes.substr(3));
  bool ok = true;
  std::wstring utf8 = hvda::platform::fromUtf8(bytes, &ok);
  return ok ? utf8 : hvda::platform::fromAnsi(bytes);
}

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring trim(std::wstring_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return std::wstring(text.substr(b, e - b));
}

wchar_t fold(wchar_t c) {
  if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<wchar_t>(c - 32);
  return c;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::vector<Section> parse(const std::wstring& text) {
  std::vector<Section> sections;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(L"\r\n", i);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = trim(std::wstring_view(text).substr(i, end - i));
    i = end;
    if (i < text.size() && text[i] == L'\r') ++i;
    if (i < text.size() && text[i] == L'\n') ++i;
    if (line.empty() || line[0] == L';') continue;
    if (line[0] == L'[') {
      size_t close = line.find(L']');
      sections.push_back(Section{trim(std::wstring_view(line).substr(1, close == std::wstring::npos ? std::wstring::npos
                                                                                               : close - 1)),
                                 {}});
      continue;
    }
    if (sections.empty()) continue;  // lines before the first section belong to none
    Entry entry;
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) {
      entry.key = line;
    } else {
      entry.key = trim(std::wstring_view(line).substr(0, eq));
      entry.value = trim(std::wstring_view(line).substr(eq + 1));
      entry.hasValue = true;
    }
    sections.back().entries.push_back(std::move(entry));
  }
  return sections;
}

bool load(LPCWSTR fileName, std::vector<Section>* sections) {
  if (fileName == nullptr || *fileName == L'\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::wstring name(fileName);
  bool bare = name.find_first_of(L"\\/") == std::wstring::npos && !(name.size() >= 2 && name[1] == L':');
  std::string path = bare ? hvda::platform::windowsDir() + "/" + hvda::platform::toUtf8(name)
                          : hvda::platform::hostPath(std::wstring_view(name));
  std::string bytes;
  if (!readBytes(path, &bytes)) return false;
  *sections = parse(decode(bytes));
  return true;
}

const Section* findSection(const std::vector<Section>& sections, std::wstring_view name) {
  for (const auto& s : sections) {
    if (sameName(s.name, name)) return &s;
  }
  return nullptr;
}

// A NUL-separated list closed by a second NUL; cut lists end in two NULs and
// answer size - 2.
DWORD copyList(const std::vector<std::wstring>& items, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  std::wstring list;
  for (const auto& item : items) {
    list += item;
    list += L'\0';
  }
  if (list.size() + 1 <= size) {
    std::copy(list.begin(), list.end(), buffer);
    buffer[list.size()] = L'\0';
    if (list.empty() && size >= 2) buffer[1] = L'\0';
    return static_cast<DWORD>(list.size());
  }
  if (size < 2) {
    buffer[0] = L'\0';
    return 0;
  }
  std::copy(list.begin(), list.begin() + (size - 2), buffer);
  buffer[size - 2] = L'\0';
  buffer[size - 1] = L'\0';
  return size - 2;
}

DWORD copyValue(std::wstring_view value, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  size_t n = value.size() < size ? value.size() : size - 1;
  std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = L'\0';
  return static_cast<DWORD>(n);
}

std::wstring unquote(const std::wstring& value) {
  if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

extern "C" DWORD GetPrivateProfileSectionNamesW(LPWSTR returnBuffer, DWORD size, LPCWSTR fileName) {
  std::vector<Section> sections;
  std::vector<std::wstring> names;
  if (load(fileName, &sections)) {
    for (const auto& s : sections) names.push_back(s.name);
  }
  return copyList(names, returnBuffer, size);
}

extern "C" DWORD GetPrivateProfileSectionW(LPCWSTR appName, LPWSTR returnedString, DWORD size, LPCWSTR fileName) {
  std::vector<Section> sections;
  std::vector<std::wstring> lines;
  if (appName != nullptr && load(fileName, &sections)) {
    if (const Section* s = findSection(sections, appName)) {
      for (const auto& e : s->entries) lines.push_back(e.hasValue ? e.key + L"=" + e.value : e.key);
    }
  }
  return copyList(lines, returnedString, size);
}

extern "C" DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue,
                                          LPWSTR returnedString, DWORD size, LPCWSTR fileName) {
  if (appName == nullptr) return GetPrivateProfileSectionNamesW(returnedString, size, fileName);
  std::vector<Section> sections;
  bool loaded = load(fileName, &sections);
  const Section* section = loaded ? findSection(sections, appName) : nullptr;
  if (keyName == nullptr) {
    std::vector<std::wstring> keys;
    if (section != nullptr) {
      for (const auto& e : section->entries) keys.push_back(e.key);
    }
    return copyList(keys, returnedString, size);
  }
  if (section != nullptr) {
    for (const auto& e : section->entries) {
      if (sameName(e.key, keyName)) return copyValue(unquote(e.value), returnedString, size);
    }
  }
  std::wstring fallback = defaultValue != nullptr ? defaultValue : L"";
  while (!fallback.empty() && fallback.back() == L' ') fallback.pop_back();
  DWORD n = copyValue(fallback, returnedString, size);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return n;
}

extern "C" UINT GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue, LPCWSTR fileName) {
  WCHAR buffer[64];
  DWORD n = GetPrivateProfileStringW(appName, keyName, L"", buffer, 64, fileName);
  if (n == 0) return static_cast<UINT>(defaultValue);
  const WCHAR* p = buffer;
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  unsigned base = 10;
  if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == L'0' && (p[1] == L'o' || p[1] == L'O')) {
    base = 8;
    p += 2;
  } else if (p[0] == L'0' && (p[1] == L'b' || p[1] == L'B')) {
    base = 2;
    p += 2;
  }
  UINT value = 0;
  for (;; ++p) {
    unsigned digit;
    if (*p >= L'0' && *p <= L'9') {
      digit = static_cast<unsigned>(*p - L'0');
    } else if (*p >= L'a' && *p <= L'f') {
      digit = static_cast<unsigned>(*p - L'a' + 10);
    } else if (*p >= L'A' && *p <= L'F') {
      digit = static_cast<unsigned>(*p - L'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
  }
  return negative ? 0u - value : value;
}
