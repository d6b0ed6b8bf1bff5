#include "common/stelvane_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/private_files.h"

namespace {

const unsigned kMinimumLimit = 52428800;  // 50 MiB
const LONG kThresholdNotSet = 5;

const wchar_t* prefixOf(int level) {
  switch (level) {
    case LOG_DEBUG:
      return L"DEBUG - ";
    case LOG_INFO:
      return L"INFO  - ";
    case LOG_WARNING:
      return L"---WARNING--- ";
    case LOG_ERROR:
      return L"---ERROR--- ";
    default:
      return L"TRACE - ";
  }
}

bool formatLine(std::wstring& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = true;
  out = hvda::platform::vformatWide(format, args, &ok);
  va_end(args);
  return ok;
}

}  // namespace

void log(const char* scope, int level, const wchar_t* format, ...) {
  // A record below the threshold is dropped before any formatting work.
  if (level < CStelvaneLog::getInstance().getLogLevel()) return;
  std::wstring message;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    bool ok = true;
    message = hvda::platform::vformatWide(format, args, &ok);
    va_end(args);
    if (!ok) message = L"Failed to format log string";
  } else {
    message = L"Failed to format log string";
  }
  std::wstring wideScope = scope != nullptr ? hvda::platform::fromAnsi(scope) : std::wstring();
  writeLog(message.c_str(), wideScope.c_str(), level);
}

void writeLog(const wchar_t* message, const wchar_t* scope, int level) {
  CStelvaneLog::getInstance().write(message, scope, level);
}

int getLogThreshold() { return CStelvaneLog::getInstance().getLogLevel(); }

std::wstring getModuleFolder() {
  // A path that fills the buffer was cut: read it again in a larger one, so the
  // folder is never one made from a cut path.
  std::vector<WCHAR> buffer(260);
  DWORD n = 0;
  for (;;) {
    n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size()) break;
    if (buffer.size() >= 32768) return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
  std::wstring path(buffer.data(), n);
  size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return path;
  return path.substr(0, cut);
}

CStelvaneLog& CStelvaneLog::getInstance() {
  static CStelvaneLog* instance = new CStelvaneLog(L"hvda", kAgentRegistryKey);
  return *instance;
}

CStelvaneLog::CStelvaneLog(const wchar_t* module, const wchar_t* key) {
  InitializeCriticalSection(&m_lock);
  std::wstring folder = getModuleFolder();
  if (folder.empty()) return;  // no settings and no file: records are lost
  folder += L"\\..\\Logs";
  init(module, folder.c_str(), key);
}

CStelvaneLog::CStelvaneLog(const wchar_t* module, const wchar_t* folder, const wchar_t* key) {
  InitializeCriticalSection(&m_lock);
  init(module, folder, key);
}

CStelvaneLog::~CStelvaneLog() {
  if (m_file != nullptr) CloseHandle(m_file);
  m_file = nullptr;
  DeleteCriticalSection(&m_lock);
}

void CStelvaneLog::init(const wchar_t* module, const wchar_t* folder, const wchar_t* key) {
  m_records = 0;
  m_failed = 0;
  m_key = key != nullptr ? key : L"";
  m_module = module != nullptr ? module : L"";
  m_logFolder = folder != nullptr ? folder : L"";
  m_logPath = hvda::platform::formatWide(L"%s\\%s.log", m_logFolder.c_str(), m_module.c_str());
  m_backupPath = hvda::platform::formatWide(L"%s\\%s.log.1", m_logFolder.c_str(), m_module.c_str());
  m_threshold = kThresholdNotSet;
  m_limit = 0;
  hvda::platform::ScopedProcessFileRights rights;

  CreateDirectoryW(m_logFolder.c_str(), nullptr);
  // Records go only into a folder no other user can change, so nobody can
  // plant a link for the log, its rotation or its backup to follow.
  std::string problem;
  if (hvda::platform::checkPrivateFolder(m_logFolder.c_str(), &problem) != ERROR_SUCCESS) {
    std::fprintf(stderr, "Log folder refused: %s\n", problem.c_str());
    m_threshold = 1;
    m_limit = kMinimumLimit;
    return;
  }

  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_ALL_ACCESS, &hkey) == ERROR_SUCCESS) {
    // Room for one character and its terminator: a longer value fails the query.
    // The room is 4 stored bytes whatever the type; a wide text takes sizeof(WCHAR)
    // a unit in memory, so only other types need the byte count checked.
    WCHAR level[2] = {0, 0};
    DWORD size = sizeof(level);
    DWORD type = REG_NONE;
    LONG rc = RegQueryValueExW(hkey, L"LogLevel", nullptr, &type, reinterpret_cast<LPBYTE>(level), &size);
    bool wide = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK;
    if (rc == ERROR_SUCCESS && (wide || size <= 4)) {
      switch (level[0]) {
        case L'C':
          m_threshold = 0;
          break;
        case L'D':
          m_threshold = 1;
          break;
        case L'I':
          m_threshold = 2;
          break;
        case L'E':
          m_threshold = 4;
          break;
        default:
          break;
      }
    }
    DWORD limit = 0;
    size = sizeof(limit);
    if (RegQueryValueExW(hkey, L"LogLimit", nullptr, nullptr, reinterpret_cast<LPBYTE>(&limit), &size) !=
        ERROR_SUCCESS) {
      limit = 0;
    }
    m_limit = limit;
    openFile();
    RegCloseKey(hkey);
  }
  if (m_threshold == kThresholdNotSet) m_threshold = 1;
  if (m_limit < kMinimumLimit) m_limit = kMinimumLimit;
}

void CStelvaneLog::openFile() {
  HANDLE file = CreateFileW(m_logPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  m_file = file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void CStelvaneLog::write(const wchar_t* message, const wchar_t* scope, int level) {
  if (level < m_threshold.load(std::memory_order_relaxed)) return;

  SYSTEMTIME now;
  GetLocalTime(&now);
  std::wstring line;
  if (!formatLine(line, L"%d%02d%02d %02d:%02d:%02d.%03d %5x %s%s (%s)\r\n", now.wYear,
                                    now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                                    now.wMilliseconds, GetCurrentThreadId(), prefixOf(level),
                                    message != nullptr ? message : L"", scope != nullptr ? scope : L"")) {
    line = L"Failed to format log string\r\n";
  }
  std::string bytes;
  int needed = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr,
                                   nullptr);
  if (needed > 0) {
    bytes.resize(static_cast<size_t>(needed));
    if (WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes.data(), needed, nullptr,
                            nullptr) != needed) {
      bytes.clear();
    }
  }

  EnterCriticalSection(&m_lock);
  // The log is the agent's own file: an impersonating thread writes (and
  // rotates) it with the process's rights.
  hvda::platform::ScopedProcessFileRights rights;
  ++m_records;
  DWORD written = 0;
  bool ok = false;
  if (m_file != nullptr) {
    SetFilePointer(m_file, 0, nullptr, FILE_END);
    ok = WriteFile(m_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE;
  }
  if (!ok) ++m_failed;
  if (auto mirror = m_mirror.load(); mirror != nullptr) mirror(bytes.data(), bytes.size());
  if (m_records > 10000) writeStatistics();
  checkLimitLocked();
  LeaveCriticalSection(&m_lock);
}

void CStelvaneLog::checkLimit() {
  EnterCriticalSection(&m_lock);
  hvda::platform::ScopedProcessFileRights rights;
  if (m_records > 10000) writeStatistics();
  checkLimitLocked();
  LeaveCriticalSection(&m_lock);
}

void CStelvaneLog::checkLimitLocked() {
  if (m_limit == 0 || m_file == nullptr) return;
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = GetFileSize(m_file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return;
  if (high == 0 && low <= m_limit) return;
  writeStatistics();
  CloseHandle(m_file);
  m_file = nullptr;
  DeleteFileW(m_backupPath.c_str());
  MoveFileW(m_logPath.c_str(), m_backupPath.c_str());
  openFile();
}

void CStelvaneLog::writeStatistics() {
  if (m_records == 0) return;
  char buffer[1024];
  int n = _snprintf(buffer, sizeof(buffer) - 1, "CStelvaneLog - total records %d, failed %d\r\n", m_records,
                    m_failed);
  buffer[sizeof(buffer) - 1] = '\0';
  if (n < 0) return;
  if (m_file != nullptr) {
    DWORD written = 0;
    WriteFile(m_file, buffer, static_cast<DWORD>(std::strlen(buffer)), &written, nullptr);
  }
  m_records = 0;
  m_failed = 0;
}

int CStelvaneLog::getLogLevel() const { return m_threshold.load(std::memory_order_relaxed); }

void CStelvaneLog::setLogLevel(int level) {
  m_threshold = level;
  storeSettings();
}

void CStelvaneLog::setLogLimit(unsigned limit) {
  // The limit is read under the lock by the rotation check of other threads.
  EnterCriticalSection(&m_lock);
  m_limit = limit;
  LeaveCriticalSection(&m_lock);
  storeSettings();
}

void CStelvaneLog::storeSettings() {
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_WRITE, &hkey) != ERROR_SUCCESS) return;
  const wchar_t* letter;
  switch (m_threshold.load()) {
    case 0:
      letter = L"C";
      break;
    case 2:
      letter = L"I";
      break;
    case 4:
      letter = L"E";
      break;
    default:
      letter = L"D";
      break;
  }
  // Stored as UTF-16LE with its terminator, as Windows writes a REG_SZ.
  WCHAR data[2] = {letter[0], 0};
  if (RegSetValueExW(hkey, L"LogLevel", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), 2 * sizeof(WCHAR)) ==
      ERROR_SUCCESS) {
    DWORD limit = m_limit;
    RegSetValueExW(hkey, L"LogLimit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&limit), sizeof(limit));
  }
  RegCloseKey(hkey);
}
