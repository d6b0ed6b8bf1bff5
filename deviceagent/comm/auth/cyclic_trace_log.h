// A trace log that cycles over a fixed number of files of a fixed size: the
// live file "<path>" and its older generations "<path>.1" to "<path>.<n-1>".
// Records carry a topic and a level; only the topics added are written, and only
// records at or below the log's level. Safe from any thread, also from one that
// impersonates a user (the files stay the agent's own).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/win32.h"

class CCyclicTraceLog {
 public:
  CCyclicTraceLog(const std::wstring& path, unsigned fileCount, uint64_t fileSize, int level);
  ~CCyclicTraceLog();
  CCyclicTraceLog(const CCyclicTraceLog&) = delete;
  CCyclicTraceLog& operator=(const CCyclicTraceLog&) = delete;

  void addTopic(const std::string& topic);
  // printf-style, 8-bit.
  void write(const std::string& topic, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void writeText(const std::string& topic, int level, const std::string& text);

  const std::wstring& path() const { return m_path; }

 private:
  std::wstring generation(unsigned index) const;
  void rotateLocked();
  bool openLocked();

  std::wstring m_path;
  unsigned m_fileCount;
  uint64_t m_fileSize;
  int m_level;
  std::mutex m_lock;
  std::set<std::string> m_topics;
  HANDLE m_file = nullptr;
  uint64_t m_written = 0;
};
