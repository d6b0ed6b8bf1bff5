/*
 * Appends one-line trace records to a live file and shifts the files up one generation when the
 * next record would not fit. write formats its arguments and hands on to writeText, which builds
 * the line unlocked, then holds m_lock for the topic check, the lazy open, any rotation and the
 * write. openLocked and rotateLocked rely on that lock being held. A record that cannot be written
 * is dropped without a report.
 */
#include "comm/auth/cyclic_trace_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/security.h"

// A count of 0 becomes 1, because rotateLocked computes m_fileCount - 1 on an unsigned value.
CCyclicTraceLog::CCyclicTraceLog(const std::wstring& path, unsigned fileCount, uint64_t fileSize, int level)
    : m_path(path), m_fileCount(fileCount < 1 ? 1 : fileCount), m_fileSize(fileSize), m_level(level) {}

CCyclicTraceLog::~CCyclicTraceLog() {
  if (m_file != nullptr) CloseHandle(m_file);
}

void CCyclicTraceLog::addTopic(const std::string& topic) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_topics.insert(topic);
}

std::wstring CCyclicTraceLog::generation(unsigned index) const {
  return index == 0 ? m_path : m_path + L"." + std::to_wstring(index);
}

bool CCyclicTraceLog::openLocked() {
  if (m_file != nullptr) return true;
  size_t cut = m_path.find_last_of(L"\\/");
  if (cut != std::wstring::npos) CreateDirectoryW(m_path.substr(0, cut).c_str(), nullptr);
  HANDLE file = CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  LARGE_INTEGER end{};
  // An existing file is continued, so writing starts at its end and m_written at its present size.
  SetFilePointerEx(file, end, nullptr, FILE_END);
  m_file = file;
  m_written = static_cast<uint64_t>(size.QuadPart);
  return true;
}

void CCyclicTraceLog::rotateLocked() {
  if (m_file != nullptr) CloseHandle(m_file);
  m_file = nullptr;
  // The oldest generation goes; every other one moves up by one.
  DeleteFileW(generation(m_fileCount - 1).c_str());
  // Runs from the oldest down so that each target name is already free: with three files, ".1"
  // becomes ".2", then the live file becomes ".1".
  for (unsigned i = m_fileCount - 1; i > 0; --i) MoveFileW(generation(i - 1).c_str(), generation(i).c_str());
  if (m_fileCount == 1) DeleteFileW(m_path.c_str());
  m_written = 0;
}

void CCyclicTraceLog::write(const std::string& topic, int level, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 2047 characters; only a formatting error drops the record.
  int n = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return;
  writeText(topic, level, buffer);
}

void CCyclicTraceLog::writeText(const std::string& topic, int level, const std::string& text) {
  if (level > m_level) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char head[96];
  snprintf(head, sizeof(head), "%04d%02d%02d %02d:%02d:%02d.%03d %5lx [%s] ", now.wYear, now.wMonth, now.wDay,
           now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, static_cast<unsigned long>(GetCurrentThreadId()),
           topic.c_str());
  std::string line = head;
  // One record is one line, whatever the text holds.
  for (char c : text) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  line += "\r\n";

  std::lock_guard<std::mutex> guard(m_lock);
  if (m_topics.count(topic) == 0) return;
  hvda::platform::ScopedProcessFileRights rights;
  if (!openLocked()) return;
  // With a limit of 1000 and 950 written, a 50-byte line still fits and a 51-byte line rotates. An
  // empty file takes even an oversized record, since rotating would gain no room.
  if (m_written > 0 && m_written + line.size() > m_fileSize) {
    rotateLocked();
    if (!openLocked()) return;
  }
  DWORD done = 0;
  if (WriteFile(m_file, line.data(), static_cast<DWORD>(line.size()), &done, nullptr)) m_written += done;
}
