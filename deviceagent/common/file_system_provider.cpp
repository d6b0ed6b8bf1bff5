#include "common/file_system_provider.h"

#include <cstdarg>
#include <cstdio>

#include "platform/text.h"

namespace hvda {
namespace {

const DWORD kPieceSize = 1024;

// The system's 8-bit text for an error code, without its line end.
std::string errorText(DWORD code) {
  WCHAR buffer[512] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, ARRAYSIZE(buffer), nullptr);
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return hvda::platform::toAnsi(text);
}

bool endsInSeparator(const std::wstring& text) {
  return !text.empty() && (text.back() == L'\\' || text.back() == L'/');
}

}  // namespace

void FileSystemProvider::report(const char* operation, const wchar_t* format, ...) const {
  va_list args;
  va_start(args, format);
  std::wstring text = hvda::platform::vformatWide(format, args);
  va_end(args);
  if (m_log != nullptr) {
    std::string scope = std::string("hvda::FileSystemProvider::") + operation;
    m_log(scope.c_str(), LOG_ERROR, L"%s", text.c_str());
  } else {
    std::string line = hvda::platform::toUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

std::vector<uint8_t> FileSystemProvider::read_file_exclusive(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    report("read_file_exclusive", L"Failed to open file %s: 0x%x", path.c_str(), GetLastError());
    return bytes;
  }
  LARGE_INTEGER size{};
  // One read takes at most a DWORD's worth; anything larger goes in pieces.
  if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= static_cast<LONGLONG>(0xFFFFFFFFu)) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!bytes.empty() && !ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
    bytes.resize(read);
  } else {
    uint8_t piece[kPieceSize];
    DWORD read = 0;
    while (ReadFile(file, piece, kPieceSize, &read, nullptr) && read > 0) bytes.insert(bytes.end(), piece, piece + read);
  }
  CloseHandle(file);
  return bytes;
}

std::vector<std::wstring> FileSystemProvider::list_directory(const std::wstring& folder) {
  std::vector<std::wstring> entries;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(folder + L"\\" + name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return entries;
}

bool FileSystemProvider::remove_file(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return true;
  DWORD code = GetLastError();
  // Nothing to delete is no system error: it is reported with code 0.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) code = 0;
  report("remove_file", L"Failed to delete the file %s - %d (%S)", path.c_str(), code, errorText(code).c_str());
  return false;
}

std::wstring FileSystemProvider::get_windows_directory() {
  WCHAR buffer[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    report("get_windows_directory", L"Failed to read windows dir 0x%x", GetLastError());
    return std::wstring();
  }
  std::wstring folder(buffer, length);
  // At MAX_PATH - 1 characters a separator would no longer fit a path buffer.
  if (length < MAX_PATH - 1 && !endsInSeparator(folder)) folder += L'\\';
  return folder;
}

bool FileSystemProvider::directory_exists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileSystemProvider::file_exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool FileSystemProvider::copy_file_to_folder(std::wstring& path, const std::wstring& folder) {
  size_t cut = path.find_last_of(L"\\/");
  std::wstring target = folder + L"\\" + (cut == std::wstring::npos ? path : path.substr(cut + 1));
  // An existing target is taken as it is: it is neither overwritten nor compared.
  if (!file_exists(target) && !CopyFileW(path.c_str(), target.c_str(), TRUE)) return false;
  path = target;
  return true;
}

}  // namespace hvda
