// Downloads a file named by an http URL or a server-relative path, into a file
// the caller names or a new temporary file the manager keeps track of.
#pragma once

#include <deque>
#include <string>

#include "comm/http/http_request.h"

namespace nsDM {

enum DownloadResult {
  DM_NO_ERROR = 0,
  DM_UNEXPECTED = 1,
  DM_RELATIVE_OK = 2,
  DM_FULL_URL_OK = 3,
  DM_NOT_IMPLEMENTED = 4,
  DM_NO_DOWNLOAD_DIRECTORY = 5,
  DM_MISSING_SERVER = 6,
  DM_EMPTY_URL = 7,
  DM_INVALID_URL = 8,
  DM_MISSING_SLASH = 9,
  DM_UNKNOWN_PROTOCOL = 10,
  DM_UNSUPPORTED_PROTOCOL = 11,
  DM_TEMP_FILE_FAILED = 12,
  DM_TEMP_DIRECTORY_FAILED = 13,
  DM_DOWNLOAD_FAILED = 14,
  DM_NO_OUTPUT_FILE = 15,
};

class CDownloadManger {
 public:
  static constexpr size_t kMaxTempFiles = 100;

  // The agent's temporary folder and "<parent of the program folder>\Temp\".
  CDownloadManger();
  // The same with the folders given (an empty one is not used).
  CDownloadManger(const std::wstring& primaryFolder, const std::wstring& secondaryFolder);

  int DownloadFileFromUrl(HttpRequest& request);
  int DownloadFileToNewTempFileHelp(HttpRequest& request);
  static void PrintError(int code);
  static bool isErrorCode(int code) { return code != DM_NO_ERROR && code != DM_RELATIVE_OK && code != DM_FULL_URL_OK; }
  static bool isHttpUrl(const std::wstring& url);

  const std::wstring& primaryFolder() const { return m_primary; }
  const std::wstring& secondaryFolder() const { return m_secondary; }
  size_t queuedFiles() const;

 private:
  struct TempFile {
    std::wstring path;
    bool downloading = false;
  };

  void setFolders(const std::wstring& primary, const std::wstring& secondary);
  static void DeleteOldTempFiles(const std::wstring& folder);
  int CreateTempFile(std::wstring& path);
  void downloadEnded(const std::wstring& path);
  int DownloadFileSimpleEx(HttpRequest& request, const std::wstring& input, bool relative);

  std::wstring m_primary;
  std::wstring m_secondary;
  std::deque<TempFile> m_queue;  // oldest first
};

class CSingelton {
 public:
  static CDownloadManger* GetInstance();
};

}  // namespace nsDM
