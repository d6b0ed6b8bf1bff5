#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/files_internal.h"
#include "platform/oleauto.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace hvda::platform {

// ---- buffer protocols ------------------------------------------------------------

// The "length without terminator, or the size needed with it" protocol of
// GetCurrentDirectoryW, GetTempPathW, GetFullPathNameW and friends.
DWORD copyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  DWORD needed = static_cast<DWORD>(text.size()) + 1;
  if (buffer == nullptr || size < needed) return needed;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  return needed - 1;
}

DWORD copyOutA(const std::string& text, LPSTR buffer, DWORD size) {
  DWORD needed = static_cast<DWORD>(text.size()) + 1;
  if (buffer == nullptr || size < needed) return needed;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return needed - 1;
}

std::wstring wideOf(const std::string& hostPathText) { return fromUtf8(hostPathText); }

bool setFailed(DWORD error) {
  SetLastError(error);
  return false;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Resolves "." and ".." and repeated separators in the text, as Windows does.
std::string normalize(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string piece = path.substr(i, j - i);
    if (piece.empty() || piece == ".") {
      // nothing
    } else if (piece == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(piece);
      }
    } else {
      parts.push_back(std::move(piece));
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k != 0) out += '/';
    out += parts[k];
  }
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

std::string hostPathFromUtf8(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty()) return path;
  if (path.compare(0, 4, "//?/") == 0) {
    // "\\?\C:\x" and "\\?\UNC\server\share" name what follows the prefix.
    std::string rest = path.substr(4);
    if (rest.size() >= 4 && (rest[0] | 0x20) == 'u' && (rest[1] | 0x20) == 'n' && (rest[2] | 0x20) == 'c' &&
        rest[3] == '/') {
      rest = "/" + rest.substr(3);
    }
    return hostPathFromUtf8(rest);
  }
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // A UNC path ("\\server\share\x") never reaches the host's own root: it
    // lies in the machine root's unc/ folder, and ".." stops at its top.
    std::string rest = normalize(path.substr(1));
    return machineRoot() + "/unc" + (rest == "/" ? "" : rest);
  }
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive) {
    char letter = static_cast<char>(path[0] | 0x20);
    // ".." stops at the drive's top, as it does at "C:\\".
    std::string rest = normalize("/" + path.substr(2));
    return machineRoot() + "/drive_" + std::string(1, letter) + (rest == "/" ? "" : rest);
  }
  return normalize(path);
}

}  // namespace

std::string hostPath(std::wstring_view path) { return hostPathFromUtf8(toUtf8(path)); }
std::string hostPath(std::string_view ansiPath) { return hostPathFromUtf8(toUtf8(fromAnsi(ansiPath))); }

std::string windowsDir() { return machinePath("Windows"); }

}  // namespace hvda::platform

using namespace hvda::platform;

// ---- current folder and full paths -----------------------------------------------------

namespace {

std::string currentFolder() {
  std::vector<char> buffer(PATH_MAX);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  return buffer.data();
}

std::string fullPath(const std::string& host) {
  if (!host.empty() && host[0] == '/') return host;
  std::string cwd = currentFolder();
  return normalize(cwd + "/" + host);
}

bool pathExists(const std::string& host) {
  struct stat st {};
  return !host.empty() && ::lstat(host.c_str(), &st) == 0;
}

}  // namespace

extern "C" DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  std::string cwd = currentFolder();
  if (cwd.empty()) {
    SetLastError(errnoToWin32(errno));
    return 0;
  }
  return copyOut(wideOf(cwd), buffer, bufferLength);
}

extern "C" BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
  if (pathName == nullptr) return setFailed(ERROR_INVALID_PARAMETER);
  std::string path = hostPath(std::wstring_view(pathName));
  if (path.empty()) return setFailed(ERROR_PATH_NOT_FOUND);
  if (::chdir(path.c_str()) != 0) {
    int err = errno;
    return setFailed(err == ENOTDIR ? ERROR_DIRECTORY : pathErrorToWin32(err, path));
  }
  return TRUE;
}

extern "C" DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (fileName == nullptr || *fileName == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::wstring text(fileName);
  bool endsWithSeparator = text.back() == L'\\' || text.back() == L'/';
  std::wstring full = wideOf(fullPath(hostPath(std::wstring_view(text))));
  if (endsWithSeparator && full != L"/") full += L'/';
  DWORD n = copyOut(full, buffer, bufferLength);
  if (filePart != nullptr && n < bufferLength) {
    size_t slash = full.rfind(L'/');
    *filePart = endsWithSeparator || slash == std::wstring::npos || slash + 1 == full.size() ? nullptr
                                                                                              : buffer + slash + 1;
  }
  return n;
}

extern "C" DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  if (shortPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string host = hostPath(std::wstring_view(shortPath));
  if (!pathExists(host)) {
    SetLastError(pathErrorToWin32(ENOENT, host));
    return 0;
  }
  return copyOut(shortPath, longPath, bufferLength);
}

extern "C" DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
  return GetLongPathNameW(longPath, shortPath, bufferLength);
}

extern "C" UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return copyOut(wideOf(windowsDir()), buffer, size); }

extern "C" UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return copyOut(wideOf(windowsDir() + "/System32"), buffer, size);
}

extern "C" BOOL PathFileExistsW(LPCWSTR path) {
  if (path == nullptr) return FALSE;
  std::string host = hostPath(std::wstring_view(path));
  if (pathExists(host)) return TRUE;
  SetLastError(pathErrorToWin32(ENOENT, host));
  return FALSE;
}

extern "C" BOOL PathFileExistsA(LPCSTR path) {
  if (path == nullptr) return FALSE;
  std::string host = hostPath(std::string_view(path));
  if (pathExists(host)) return TRUE;
  SetLastError(pathErrorToWin32(ENOENT, host));
  return FALSE;
}

// ---- known folders -----------------------------------------------------------------------

extern "C" const KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
extern "C" const KNOWNFOLDERID FOLDERID_ProgramFiles = {
    0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
extern "C" const KNOWNFOLDERID FOLDERID_ProgramFilesX86 = {
    0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};
extern "C" const KNOWNFOLDERID FOLDERID_Windows = {
    0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
extern "C" const KNOWNFOLDERID FOLDERID_System = {
    0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};

namespace {

int mkdirs(const std::string& path, bool* created) {
  *created = false;
  if (isDirectory(path)) return 0;
  std::string parent = parentOf(path);
  if (parent != path && !isDirectory(parent)) {
    bool ignored = false;
    int err = mkdirs(parent, &ignored);
    if (err != 0) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  *created = true;
  return isDirectory(path) ? 0 : EEXIST;
}

// Known folders exist on every Windows machine: they are made when first asked for.
std::string knownFolder(int csidl) {
  std::string path;
  switch (csidl & 0xFF) {
    case CSIDL_COMMON_APPDATA: path = machinePath("ProgramData"); break;
    case CSIDL_PROGRAM_FILES: path = machinePath("Program Files"); break;
    case CSIDL_PROGRAM_FILESX86: path = machinePath("Program Files (x86)"); break;
    case CSIDL_WINDOWS: path = windowsDir(); break;
    case CSIDL_SYSTEM: path = windowsDir() + "/System32"; break;
    default: return {};
  }
  bool created = false;
  mkdirs(path, &created);
  return path;
}

}  // namespace

extern "C" HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = L'\0';
  std::string known = knownFolder(folder);
  if (known.empty()) return E_INVALIDARG;
  std::wstring wide = wideOf(known);
  if (wide.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  copyOut(wide, path, MAX_PATH);
  return S_OK;
}

extern "C" HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = '\0';
  std::string known = knownFolder(folder);
  if (known.empty()) return E_INVALIDARG;
  std::string ansi = toAnsi(wideOf(known));
  if (ansi.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  copyOutA(ansi, path, MAX_PATH);
  return S_OK;
}

extern "C" int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
  if (path == nullptr) return ERROR_BAD_PATHNAME;
  std::wstring text(path);
  bool absolute = !text.empty() && (text[0] == L'/' || text[0] == L'\\' || (text.size() >= 2 && text[1] == L':'));
  if (!absolute) return ERROR_BAD_PATHNAME;
  std::string host = hostPath(std::wstring_view(text));
  if (isDirectory(host)) return ERROR_ALREADY_EXISTS;
  if (pathExists(host)) return ERROR_FILE_EXISTS;
  bool created = false;
  int err = mkdirs(host, &created);
  if (err != 0) return static_cast<int>(err == ENOTDIR || err == EEXIST ? ERROR_PATH_NOT_FOUND : errnoToWin32(err));
  return ERROR_SUCCESS;
}

extern "C" HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folder, DWORD, HANDLE, PWSTR* path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  struct Known {
    const KNOWNFOLDERID* id;
    int csidl;
  };
  static const Known kKnown[] = {{&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA},
                                 {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES},
                                 {&FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86},
                                 {&FOLDERID_Windows, CSIDL_WINDOWS},
                                 {&FOLDERID_System, CSIDL_SYSTEM}};
  for (const auto& known : kKnown) {
    if (*known.id != folder) continue;
    std::wstring wide = wideOf(knownFolder(known.csidl));
    auto* text = static_cast<PWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (text == nullptr) return E_OUTOFMEMORY;
    std::copy(wide.begin(), wide.end(), text);
    text[wide.size()] = L'\0';
    *path = text;
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
