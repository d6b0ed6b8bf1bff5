#include "common/win_helpers.h"
#include "common/startup_constants.h"

#include <boost/tokenizer.hpp>
#include <stdexcept>

namespace {

const size_t kMaxPath = 260;
const size_t kMaxTempFolder = 246;
const size_t kPiece = 256;  // 255 characters and the terminator

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The forbidden characters of a file or folder name: 1 to 31 and nine others.
bool isForbidden(wchar_t c) {
  if (c >= 1 && c <= 31) return true;
  switch (c) {
    case L'"':
    case L'<':
    case L'>':
    case L'|':
    case L':':
    case L'*':
    case L'?':
    case L'\\':
    case L'/':
      return true;
    default:
      return false;
  }
}

std::wstring hex8(HRESULT hr) {
  wchar_t buffer[16];
  swprintf_s(buffer, 16, L"%08X", static_cast<unsigned>(hr));
  return buffer;
}

// The four pieces of a path with the fixed buffers of the helpers; a path whose
// pieces do not fit gives empty pieces.
struct Pieces {
  std::wstring drive, folder, name, extension;
};

Pieces splitFixed(const std::wstring& path) {
  Pieces p;
  wchar_t drive[3], folder[kPiece], name[kPiece], extension[kPiece];
  if (_wsplitpath_s(path.c_str(), drive, 3, folder, kPiece, name, kPiece, extension, kPiece) == 0) {
    p.drive = drive;
    p.folder = folder;
    p.name = name;
    p.extension = extension;
  }
  return p;
}

}  // namespace

// ---- text and errors -----------------------------------------------------------

std::wistream& ReadGuid(std::wistream& in, GUID& guid) {
  std::wstring word;
  in >> word;
  if (FAILED(CLSIDFromString(word.c_str(), &guid)) || word.empty()) {
    throw std::runtime_error("unable to convert GUID");
  }
  return in;
}

std::wostream& WriteGuid(std::wostream& out, const GUID& guid) {
  wchar_t buffer[39];
  if (StringFromGUID2(guid, buffer, 39) == 39) out << buffer;
  return out;
}

std::wstring SystemMessageText(DWORD number) {
  wchar_t buffer[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 1024, nullptr);
  if (n == 0) return std::wstring();
  return std::wstring(buffer, n);
}

std::wstring LastErrorText() { return SystemMessageText(GetLastError()); }

std::wstring HResultText(const std::wstring& prefix, HRESULT hr) {
  return prefix + L"  hResult = " + std::to_wstring(hr) + L" (0x" + hex8(hr) + L"), description = " +
         SystemMessageText(static_cast<DWORD>(hr));
}

std::string HResultTextNarrow(const std::wstring& prefix, HRESULT hr) { return ToNarrow(HResultText(prefix, hr)); }

std::wstring Win32ErrorText(const std::wstring& prefix, DWORD error) {
  return prefix + L":  error = " + std::to_wstring(static_cast<LONG>(error)) + L" (0x" +
         hex8(static_cast<HRESULT>(error)) + L"), description = " + SystemMessageText(error);
}

std::wstring ToWide(const char* text) {
  if (text == nullptr) return std::wstring();
  int measured = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS | MB_PRECOMPOSED, text, -1, nullptr, 0);
  if (measured <= 0) return std::wstring();
  std::vector<wchar_t> buffer(static_cast<size_t>(measured));
  int converted =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS | MB_PRECOMPOSED, text, -1, buffer.data(), measured);
  if (converted != measured) return std::wstring();
  return std::wstring(buffer.data());
}

std::wstring ToWide(const std::string& text) { return ToWide(text.c_str()); }

std::string ToNarrow(const wchar_t* text) {
  if (text == nullptr) return std::string();
  int measured = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (measured <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(measured));
  int converted = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.data(), measured, nullptr, nullptr);
  if (converted != measured) return std::string();
  return std::string(buffer.data());
}

std::string ToNarrow(const std::wstring& text) { return ToNarrow(text.c_str()); }
std::string ToNarrow(const CComBSTR& text) { return ToNarrow(static_cast<BSTR>(text)); }

std::wstring FromComString(const wchar_t* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }
std::wstring FromComString(const CComBSTR& text) {
  BSTR b = text;
  return b != nullptr ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& delimiters) {
  typedef boost::tokenizer<boost::char_separator<wchar_t>, std::wstring::const_iterator, std::wstring> Tokenizer;
  boost::char_separator<wchar_t> separator(delimiters.c_str());
  Tokenizer tokens(text, separator);
  return std::vector<std::wstring>(tokens.begin(), tokens.end());
}

// ---- files, folders and paths ----------------------------------------------------

bool FileExists(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) return false;
  throw std::runtime_error(ToNarrow(Win32ErrorText(L"GetFileAttributes(" + path + L") failed", error)));
}

void AddBackslash(std::wstring& path) {
  // Joins write "/"; a path that already ends in either separator stays.
  if (!path.empty() && !isSeparator(path.back())) path += L'/';
}

std::wstring ModuleFileName(HMODULE module) {
  wchar_t buffer[kMaxPath];
  DWORD n = GetModuleFileNameW(module, buffer, static_cast<DWORD>(kMaxPath));
  if (n == 0 || n >= kMaxPath) return std::wstring();
  return std::wstring(buffer, n);
}

std::wstring ModuleFolder(HMODULE module) {
  std::wstring path = ModuleFileName(module);
  size_t cut = path.find_last_of(g_pathSeparatorsW);
  if (cut == std::wstring::npos) return std::wstring();
  return path.substr(0, cut);
}

std::wstring GetWorkingDirectory() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD length = GetCurrentDirectoryW(0, nullptr);
    if (length == 0) return std::wstring();
    std::vector<wchar_t> buffer(length);
    DWORD read = GetCurrentDirectoryW(length, buffer.data());
    if (length == read + 1) {
      if (read == 0) break;
      return std::wstring(buffer.data(), read);
    }
  }
  throw std::runtime_error("GetWorkingDirectory failed to get the current directory");
}

std::wstring FileTitle(const std::wstring& path) { return splitFixed(path).name; }
std::wstring FileExtension(const std::wstring& path) { return splitFixed(path).extension; }
std::wstring FileNameOfPath(const std::wstring& path) {
  Pieces p = splitFixed(path);
  return p.name + p.extension;
}
std::wstring FolderOfPath(const std::wstring& path) {
  Pieces p = splitFixed(path);
  std::wstring folder = p.drive + p.folder;
  AddBackslash(folder);
  return folder;
}

void SplitPath(const std::wstring& path, std::wstring& drive, std::wstring& folder, std::wstring& name,
               std::wstring& extension) {
  drive.clear();
  folder.clear();
  name.clear();
  extension.clear();
  if (path.empty()) return;
  size_t size = path.size() + 1;
  std::vector<wchar_t> d(5), f(size), n(size), e(size);
  if (_wsplitpath_s(path.c_str(), d.data(), 5, f.data(), size, n.data(), size, e.data(), size) != 0) return;
  drive = d.data();
  folder = f.data();
  name = n.data();
  extension = e.data();
}

void MakePath(std::wstring& path, const std::wstring& drive, const std::wstring& folder, const std::wstring& name,
              const std::wstring& extension) {
  size_t size = drive.size() + folder.size() + name.size() + extension.size() + 10;
  std::vector<wchar_t> buffer(size);
  if (_wmakepath_s(buffer.data(), size, drive.c_str(), folder.c_str(), name.c_str(), extension.c_str()) == 0) {
    path = buffer.data();
  } else {
    path.clear();
  }
}

bool IsDotOrDotDot(const std::wstring& name) { return name == g_currentFolderW || name == g_parentFolderW; }

bool IsValidFileName(const std::wstring& name) {
  if (name.empty()) return false;
  for (wchar_t c : name) {
    if (isForbidden(c)) return false;
  }
  return name.find_first_not_of(L'.') != std::wstring::npos;
}

bool IsValidPath(const std::wstring& path) {
  if (path.empty() || path.size() > kMaxPath) return false;
  if (IsDotOrDotDot(path)) return true;
  std::wstring drive, folder, name, extension;
  SplitPath(path, drive, folder, name, extension);
  std::wstring file = name + extension;
  if (!file.empty() && !IsValidFileName(file)) return false;
  if (!drive.empty()) {
    if (drive.size() != 2 || drive[1] != L':') return false;
    wchar_t letter = drive[0];
    if (!((letter >= L'a' && letter <= L'z') || (letter >= L'A' && letter <= L'Z'))) return false;
  }
  // A leading "\\" or "//" (a network path) is the one long piece the first check lets pass.
  size_t start = 0;
  if (drive.empty() && folder.size() >= 2 && isSeparator(folder[0]) && isSeparator(folder[1])) start = 2;
  std::wstring piece;
  for (size_t i = start; i <= folder.size(); ++i) {
    if (i == folder.size() || isSeparator(folder[i])) {
      if (!piece.empty() && !IsDotOrDotDot(piece) && !IsValidFileName(piece)) return false;
      piece.clear();
    } else {
      piece += folder[i];
    }
  }
  return true;
}

DWORD ExpandEnvironment(const std::wstring& text, std::wstring& output) {
  output.clear();
  SetLastError(ERROR_SUCCESS);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (needed == 0) return GetLastError();
    if (needed <= buffer.size()) {
      output = buffer.data();
      return ERROR_SUCCESS;
    }
    buffer.assign(needed, L'\0');
  }
}

DWORD EnvironmentVariable(const std::wstring& name, std::wstring& output) {
  output.clear();
  std::vector<wchar_t> buffer(256);
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return 0;
    if (n < buffer.size()) {
      output.assign(buffer.data(), n);
      return n;
    }
    buffer.assign(n, L'\0');
  }
}

DWORD LongPathName(const std::wstring& path, std::wstring& output, bool keepInputOnFailure) {
  SetLastError(ERROR_SUCCESS);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    DWORD n = GetLongPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      DWORD error = GetLastError();
      if (keepInputOnFailure) {
        output = path;
      } else {
        output.clear();
      }
      return error;
    }
    if (n < buffer.size()) {
      output.assign(buffer.data(), n);
      return ERROR_SUCCESS;
    }
    buffer.assign(n, L'\0');
  }
}

DWORD ShortPathName(const std::wstring& path, std::wstring& output) {
  output.clear();
  SetLastError(ERROR_SUCCESS);
  DWORD measured = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (measured == 0) return GetLastError();
  std::vector<wchar_t> buffer(measured);
  DWORD n = GetShortPathNameW(path.c_str(), buffer.data(), measured);
  if (n == 0 || n >= measured) return GetLastError();
  output.assign(buffer.data(), n);
  return ERROR_SUCCESS;
}

std::wstring SystemFolder() {
  std::vector<wchar_t> buffer(100);
  for (;;) {
    UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.assign(n, L'\0');
  }
}

UINT TempFileName(const std::wstring& prefix, UINT unique, std::wstring& output) {
  wchar_t folder[kMaxPath];
  DWORD n = GetTempPathW(static_cast<DWORD>(kMaxPath), folder);
  if (n == 0 || n > kMaxTempFolder) return 0;
  wchar_t name[kMaxPath];
  UINT used = GetTempFileNameW(folder, prefix.c_str(), unique, name);
  if (used != 0) output = name;
  return used;
}

UINT TempFileNameIn(const std::wstring& folder, const std::wstring& prefix, UINT unique, std::wstring& output) {
  output.clear();
  if (folder.size() > kMaxTempFolder) return 0;
  wchar_t name[kMaxPath];
  UINT used = GetTempFileNameW(folder.c_str(), prefix.c_str(), unique, name);
  if (used != 0) output = name;
  return used;
}

// ---- INI files, resources and registry ---------------------------------------------

void MultiStringToList(const wchar_t* buffer, size_t length, std::list<std::wstring>& list) {
  if (buffer == nullptr) return;
  size_t pos = 0;
  while (pos < length && buffer[pos] != L'\0') {
    size_t end = pos;
    while (end < length && buffer[end] != L'\0') ++end;
    list.emplace_back(buffer + pos, end - pos);
    pos = end + 1;
  }
}

DWORD IniSectionNames(const std::wstring& file, std::list<std::wstring>& names) {
  names.clear();
  std::vector<wchar_t> buffer(512);
  DWORD n;
  for (;;) {
    n = GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(buffer.size()), file.c_str());
    if (n != buffer.size() - 2) break;
    buffer.assign(buffer.size() * 2, L'\0');
  }
  MultiStringToList(buffer.data(), n, names);
  return n;
}

DWORD IniSection(const std::wstring& section, const std::wstring& file, std::list<std::wstring>& lines) {
  lines.clear();
  std::vector<wchar_t> buffer(512);
  DWORD n;
  for (;;) {
    n = GetPrivateProfileSectionW(section.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()), file.c_str());
    if (n != buffer.size() - 2) break;
    buffer.assign(buffer.size() * 2, L'\0');
  }
  MultiStringToList(buffer.data(), n, lines);
  return n;
}

DWORD IniString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue,
                const std::wstring& file, std::wstring& output) {
  std::vector<wchar_t> buffer(512);
  DWORD n;
  for (;;) {
    n = GetPrivateProfileStringW(section.c_str(), key.c_str(), defaultValue.c_str(), buffer.data(),
                                 static_cast<DWORD>(buffer.size()), file.c_str());
    if (n != buffer.size() - 1) break;
    buffer.assign(buffer.size() * 2, L'\0');
  }
  output.assign(buffer.data(), n);
  return n;
}

std::wstring LoadResourceString(HINSTANCE module, UINT id) {
  std::vector<wchar_t> buffer(512);
  int n;
  for (;;) {
    n = LoadStringW(module, id, buffer.data(), static_cast<int>(buffer.size()));
    if (n != static_cast<int>(buffer.size()) - 1) break;
    buffer.assign(buffer.size() * 2, L'\0');
  }
  if (n <= 0) return std::wstring();
  return std::wstring(buffer.data(), static_cast<size_t>(n));
}

namespace {

// Reads the name at `index` with `call`, growing the buffer to the size the call
// reports while it answers that more data is available.
template <class Call>
LONG enumName(std::wstring& output, Call call) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    DWORD length = static_cast<DWORD>(buffer.size());
    LONG rc = call(buffer.data(), &length);
    if (rc == ERROR_MORE_DATA) {
      // Without a larger size from the call, double rather than ask again for the same.
      size_t next = length >= buffer.size() ? length + 1 : buffer.size() * 2;
      if (next > 65536) return rc;
      buffer.assign(next, L'\0');
      continue;
    }
    if (rc == ERROR_SUCCESS) output.assign(buffer.data(), length);
    return rc;
  }
}

}  // namespace

LONG EnumSubkeyName(HKEY key, DWORD index, std::wstring& output) {
  return enumName(output, [&](wchar_t* name, DWORD* length) {
    return RegEnumKeyExW(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

LONG EnumValueName(HKEY key, DWORD index, std::wstring& output) {
  return enumName(output, [&](wchar_t* name, DWORD* length) {
    return RegEnumValueW(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

LONG QueryStringValue(HKEY key, const std::wstring& name, DWORD& type, std::wstring& output) {
  output.clear();
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (size == 0) return ERROR_SUCCESS;
  if (type != REG_SZ) return ERROR_INVALID_DATA;
  std::vector<wchar_t> buffer(size / sizeof(WCHAR) + 1, L'\0');
  rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
  if (rc != ERROR_SUCCESS) return rc;
  size_t units = size / sizeof(WCHAR);
  if (units > 0 && buffer[units - 1] == L'\0') --units;
  output.assign(buffer.data(), units);
  return ERROR_SUCCESS;
}

LONG QueryDefaultValue(HKEY key, const std::wstring& subkey, std::wstring& output) {
  output.clear();
  LONG size = 0;
  LONG rc = RegQueryValueW(key, subkey.c_str(), nullptr, &size);
  if (rc != ERROR_SUCCESS || size <= 0) return rc;
  std::vector<wchar_t> buffer(static_cast<size_t>(size) / sizeof(WCHAR) + 1, L'\0');
  rc = RegQueryValueW(key, subkey.c_str(), buffer.data(), &size);
  if (rc == ERROR_SUCCESS) {
    // Only whole characters count: a byte count that ends inside one leaves no terminator.
    buffer[static_cast<size_t>(size) / sizeof(WCHAR)] = L'\0';
    output = buffer.data();
  }
  return rc;
}
