// The agent's one log: levelled records appended as UTF-8 lines to hvda.log in
// the "Logs" folder beside the program folder, with a size limit and one backup.
#pragma once

#include "common/agent_keys.h"

#include <atomic>
#include <string>

#include "platform/win32.h"

// Levels of the logging call.
enum : int { LOG_TRACE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARNING = 3, LOG_ERROR = 4 };

// The logging call: scope "Class::Method" (8-bit, may be null), level, and a wide
// printf-style format ("%s" wide, "%S" 8-bit). Safe from any thread at any time;
// its address is the log callback other components take.
void log(const char* scope, int level, const wchar_t* format, ...);

// The form of a log callback (the logging call's own signature).
typedef void (*LogCallback)(const char* scope, int level, const wchar_t* format, ...);

// Hands a finished message to the process-wide writer.
void writeLog(const wchar_t* message, const wchar_t* scope, int level);

// The current threshold of the process-wide writer.
int getLogThreshold();

// The folder of the running executable (cut before its last separator).
std::wstring getModuleFolder();

class CStelvaneLog {
 public:
  // Log folder = program folder + "\..\Logs".
  CStelvaneLog(const wchar_t* module, const wchar_t* key);
  CStelvaneLog(const wchar_t* module, const wchar_t* folder, const wchar_t* key);
  virtual ~CStelvaneLog();

  CStelvaneLog(const CStelvaneLog&) = delete;
  CStelvaneLog& operator=(const CStelvaneLog&) = delete;

  // The process-wide instance ("hvda", the agent's key), made on first use and
  // never destroyed, since threads still running at exit may log.
  static CStelvaneLog& getInstance();

  void init(const wchar_t* module, const wchar_t* folder, const wchar_t* key);
  void write(const wchar_t* message, const wchar_t* scope, int level);
  int getLogLevel() const;
  void setLogLevel(int level);
  void setLogLimit(unsigned limit);
  void storeSettings();
  void checkLimit();
  // Also hands every written line (UTF-8) to `mirror`, or stops that with null;
  // the foreground debug run shows the log on its terminal this way.
  void setMirror(void (*mirror)(const char* line, size_t size)) { m_mirror.store(mirror); }

  const std::wstring& logPath() const { return m_logPath; }
  const std::wstring& backupPath() const { return m_backupPath; }
  unsigned getLogLimit() const { return m_limit; }

 private:
  void openFile();
  void writeStatistics();  // caller holds m_lock
  void checkLimitLocked();

  std::wstring m_key;
  std::wstring m_module;
  std::wstring m_logPath;
  std::wstring m_backupPath;
  std::wstring m_logFolder;
  unsigned m_limit = 0;
  // Read without the lock by every record; the setters may change it meanwhile.
  std::atomic<LONG> m_threshold{1};
  std::atomic<void (*)(const char*, size_t)> m_mirror{nullptr};
  CRITICAL_SECTION m_lock;
  int m_records = 0;
  int m_failed = 0;
  HANDLE m_file = nullptr;
};

// The agent's key under HKEY_LOCAL_MACHINE comes from common/agent_keys.h.

