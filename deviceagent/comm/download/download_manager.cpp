/*
 * Downloads http files either to a path the caller names or to temporary files that the manager
 * creates and later removes. Both entry points pass the request through classify and then
 * DownloadFileSimpleEx, which fills in host, port and path and calls g_downloadFile.
 * CreateTempFile queues each temporary file as downloading, and downloadEnded clears that mark so
 * the file may be evicted later. The queue is guarded by startup::downloadManagerLock, which these
 * methods do not hold during the transfer. Construction picks the folders and clears leftovers
 * from them.
 */
#include "comm/download/download_manager.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/agent_helpers.h"
#include "common/agent_utils.h"
#include "common/startup.h"
#include "common/stelvane_log.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace nsDM {
namespace {

// GetTempFileNameW uses at most three characters of a prefix. A longer one would be cut in the
// file names, and the search in DeleteOldTempFiles would no longer find them.
const wchar_t kTempPrefix[] = L"ep_";

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Follows the separator style already in the path: "C:\Data" gains a backslash, "/var/dl" a slash.
// An empty folder stays empty, which marks it as unavailable.
std::wstring withSlash(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') {
    folder.push_back(folder.find(L'\\') == std::wstring::npos ? L'/' : L'\\');
  }
  return folder;
}

// Made when missing (0700) and used only when nobody but the agent can change
// it, so no other user can plant or swap a download.
bool usablePrivateFolder(const std::wstring& folder) {
  std::string problem;
  if (hvda::platform::checkPrivateFolder(hvda::platform::nativePath(folder), true, &problem) != ERROR_SUCCESS) {
    log("CDownloadManger::setFolders", LOG_ERROR, L"Download folder refused: %s (%s)", folder.c_str(),
        hvda::platform::fromUtf8(problem).c_str());
    return false;
  }
  return true;
}

std::wstring primaryTempFolder() {
  std::vector<wchar_t> buffer(MAX_PATH + 1, L'\0');
  DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  // When the buffer is too small the call returns the size it needs, so a length at or above the
  // buffer's size means the path was not written.
  if (length == 0 || length >= buffer.size()) {
    log("CDownloadManger::CDownloadManger", LOG_ERROR, L"Failed on GetTempPath function call, error: %lu",
        GetLastError());
    return std::wstring();
  }
  std::wstring folder(buffer.data(), length);
  log("CDownloadManger::CDownloadManger", LOG_DEBUG, L"System \"Temp\" variable read: %s", folder.c_str());
  // A folder that already exists is the normal case, not a failure.
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    log("CDownloadManger::CDownloadManger", LOG_ERROR, L"Failed on CreateDirectory function call, error: %lu",
        GetLastError());
    return std::wstring();
  }
  return folder;
}

// Removes the program's file name and its folder, then adds Temp: "C:\Agent\bin\agent.exe" gives
// "C:\Agent\Temp\". A path with fewer than two separators has no such parent and yields an empty
// string.
std::wstring secondaryTempFolder() {
  std::vector<wchar_t> buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result that fills the whole buffer means a truncated path, which is treated like a failure.
  std::wstring program(buffer.data(), length == 0 || length >= buffer.size() ? 0 : length);
  size_t file = program.find_last_of(L"\\/");
  size_t parent = file == std::wstring::npos || file == 0 ? std::wstring::npos : program.find_last_of(L"\\/", file - 1);
  if (parent == std::wstring::npos) {
    log("CDownloadManger::CDownloadManger", LOG_ERROR, L"Can't get module file name, no secondary download directory");
    return std::wstring();
  }
  return program.substr(0, parent) + L"\\Temp\\";
}

struct UrlParts {
  std::wstring host, path;
  int port = 80;
};

// DM_NO_ERROR with the parts of an http URL, or why it is not one.
int crackUrl(const std::wstring& input, UrlParts* parts) {
  // The handle is released on every return path; strings from curl_url_get are separate
  // allocations and need their own curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return DM_UNEXPECTED;
  const std::string text = wideToUtf8(input);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc == CURLUE_UNSUPPORTED_SCHEME || (rc != CURLUE_OK && text.find("://") == std::string::npos)) {
    return DM_UNKNOWN_PROTOCOL;
  }
  if (rc != CURLUE_OK) {
    log("CDownloadManger::DownloadFileSimpleEx", LOG_ERROR, L"url.CrackUrl failed");
    return DM_INVALID_URL;
  }
  char* scheme = nullptr;
  bool http = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string(scheme) == "http";
  curl_free(scheme);
  // Only plain http passes; an https URL is refused here.
  if (!http) return DM_UNSUPPORTED_PROTOCOL;
  // Callers that only want the verdict pass null, as classify and isHttpUrl do.
  if (parts == nullptr) return DM_NO_ERROR;
  char* value = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &value, 0) == CURLUE_OK) parts->host = hvda::platform::fromUtf8(value);
  curl_free(value);
  value = nullptr;
  // The flag makes curl supply the scheme's default port, 80 for http, when the URL names none.
  if (curl_url_get(url.get(), CURLUPART_PORT, &value, CURLU_DEFAULT_PORT) == CURLUE_OK) parts->port = atoi(value);
  curl_free(value);
  value = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &value, 0) == CURLUE_OK) parts->path = hvda::platform::fromUtf8(value);
  curl_free(value);
  value = nullptr;
  if (curl_url_get(url.get(), CURLUPART_QUERY, &value, 0) == CURLUE_OK) {
    parts->path += L"?" + hvda::platform::fromUtf8(value);
  }
  curl_free(value);
  return DM_NO_ERROR;
}

// Trims the request's path and tells whether it is relative; a result code
// on failure.
int classify(HttpRequest& request, bool* relative) {
  std::wstring input = request.path;
  auto first = std::find_if_not(input.begin(), input.end(), isBlank);
  // base() of the reverse iterator points just behind the last non-blank character. For all-blank
  // input `first` is the end and `last` the beginning, so the comparison below yields an empty
  // string.
  auto last = std::find_if_not(input.rbegin(), input.rend(), isBlank).base();
  std::wstring trimmed = first < last ? std::wstring(first, last) : std::wstring();
  if (trimmed != input) {
    request.path = trimmed;
    log("CDownloadManger::classify", LOG_DEBUG, L"InputUrl: patched, new value: %s", trimmed.c_str());
  }
  if (trimmed.empty()) return DM_EMPTY_URL;
  // "file.cab" fails here for want of a slash, "/file.cab" is relative, and anything else must
  // pass crackUrl. `relative` is not written on this return or the one before it.
  if (trimmed.find(L'/') == std::wstring::npos) return DM_MISSING_SLASH;
  *relative = trimmed[0] == L'/';
  return *relative ? DM_NO_ERROR : crackUrl(trimmed, nullptr);
}

}  // namespace

CDownloadManger::CDownloadManger() { setFolders(primaryTempFolder(), secondaryTempFolder()); }

CDownloadManger::CDownloadManger(const std::wstring& primaryFolder, const std::wstring& secondaryFolder) {
  setFolders(primaryFolder, secondaryFolder);
}

// A refused folder leaves its member empty, and later code takes that as having no such folder.
// The separator is added before the cleanup because file names are appended directly to the
// folder.
void CDownloadManger::setFolders(const std::wstring& primary, const std::wstring& secondary) {
  if (!primary.empty() && usablePrivateFolder(primary)) m_primary = withSlash(primary);
  if (!secondary.empty() && usablePrivateFolder(secondary)) m_secondary = withSlash(secondary);
  if (!m_primary.empty()) DeleteOldTempFiles(m_primary);
  if (!m_secondary.empty()) DeleteOldTempFiles(m_secondary);
}

// Removes every file whose name begins with the prefix, without consulting m_queue. It therefore
// belongs to construction, before this manager has handed out files; a second manager on the same
// folder would also delete the first one's files.
void CDownloadManger::DeleteOldTempFiles(const std::wstring& folder) {
  log("CDownloadManger::DeleteOldTempFiles", LOG_DEBUG, L"Deleting old temporary files from %s", folder.c_str());
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    log("CDownloadManger::DeleteOldTempFiles", LOG_DEBUG, L"Directory doesn't exists %s", folder.c_str());
    return;
  }
  log("CDownloadManger::DeleteOldTempFiles", LOG_DEBUG, L"Directory found: %s", folder.c_str());
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + kTempPrefix + L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // Read straight after the failed search, before another call can change the last error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_NO_MORE_FILES) {
      log("CDownloadManger::DeleteOldTempFiles", LOG_WARNING, L"Could not find files to delete in temp path");
    } else {
      log("CDownloadManger::DeleteOldTempFiles", LOG_ERROR, L"Error iterating in files.");
    }
    return;
  }
  unsigned long found = 0, deleted = 0;
  do {
    // In a do-while loop `continue` still evaluates the condition, so a directory is skipped and
    // the search moves on.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    ++found;
    if (DeleteFileW((folder + data.cFileName).c_str())) ++deleted;
  } while (FindNextFileW(find, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) log("CDownloadManger::DeleteOldTempFiles", LOG_ERROR, L"Error iterating in files.");
  FindClose(find);
  log("CDownloadManger::DeleteOldTempFiles", LOG_DEBUG, L"Deleted files: %lu from %lu", deleted, found);
}

// Counts files whose download has ended too, as they stay queued until evicted.
size_t CDownloadManger::queuedFiles() const {
  startup::ScopedLock lock(startup::downloadManagerLock());
  return m_queue.size();
}

// Creates the file under the lock, first making room when the queue is full. The primary folder is
// tried first, the secondary only when that one is missing or fails; `path` is set only on
// success.
int CDownloadManger::CreateTempFile(std::wstring& path) {
  startup::ScopedLock lock(startup::downloadManagerLock());
  if (m_queue.size() >= kMaxTempFiles) {
    // The oldest file whose download has ended: a file still being written
    // belongs to a caller that will read it.
    auto oldest = std::find_if(m_queue.begin(), m_queue.end(), [](const TempFile& f) { return !f.downloading; });
    // New files go to the back, so the first ended one found is the oldest. If all are still
    // downloading, none is evicted and the queue grows past kMaxTempFiles.
    if (oldest != m_queue.end()) {
      log("CDownloadManger::CreateTempFile", LOG_DEBUG, L"Trying to delete last file");
      if (DeleteFileW(oldest->path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
        log("CDownloadManger::CreateTempFile", LOG_DEBUG, L"File deleted: %s", oldest->path.c_str());
      } else {
        log("CDownloadManger::CreateTempFile", LOG_ERROR, L"Can't delete file: %s", oldest->path.c_str());
      }
      // The entry goes even if the file could not be deleted; such a file stays on disk until a
      // later DeleteOldTempFiles run on its folder.
      m_queue.erase(oldest);
    }
  }
  std::vector<wchar_t> name(MAX_PATH + 1, L'\0');
  // A unique number of 0 makes the call pick a free name and create the empty file, which reserves
  // the name.
  if (m_primary.empty() || GetTempFileNameW(m_primary.c_str(), kTempPrefix, 0, name.data()) == 0) {
    log("CDownloadManger::CreateTempFile", LOG_WARNING, L"Failed on GetTempFileName function call trying secondary folder");
    if (m_secondary.empty() || GetTempFileNameW(m_secondary.c_str(), kTempPrefix, 0, name.data()) == 0) {
      log("CDownloadManger::CreateTempFile", LOG_ERROR, L"Failed on GetTempFileName function call in secondary folder");
      return DM_TEMP_FILE_FAILED;
    }
  }
  path = name.data();
  // Queued as downloading before the lock is released, so another thread cannot evict it ahead of
  // the transfer.
  m_queue.push_back({path, true});
  return DM_NO_ERROR;
}

// From here on a CreateTempFile call on a full queue may delete the file, so the caller should
// read it soon after the download returns.
void CDownloadManger::downloadEnded(const std::wstring& path) {
  startup::ScopedLock lock(startup::downloadManagerLock());
  for (TempFile& file : m_queue) {
    if (file.path == path) file.downloading = false;
  }
}

// Writes to the caller's own respFile, which is not queued and so is never evicted. A relative
// path is refused; the request must hold a full URL.
int CDownloadManger::DownloadFileFromUrl(HttpRequest& request) {
  if (request.respFile.empty()) {
    log("CDownloadManger::DownloadFileFromUrl", LOG_ERROR, L"No output file path is set");
    return DM_NO_OUTPUT_FILE;
  }
  bool relative = false;
  int rc = classify(request, &relative);
  if (rc != DM_NO_ERROR) return rc;
  if (relative) {
    log("CDownloadManger::DownloadFileFromUrl", LOG_ERROR, L"Not supporting downloading from relative path");
    return DM_INVALID_URL;
  }
  return DownloadFileSimpleEx(request, request.path, false);
}

// The caller finds the file's name in request.respFile. The request is classified before a file is
// created, so a bad URL leaves nothing behind.
int CDownloadManger::DownloadFileToNewTempFileHelp(HttpRequest& request) {
  if (m_primary.empty()) return DM_NO_DOWNLOAD_DIRECTORY;
  bool relative = false;
  int rc = classify(request, &relative);
  if (rc != DM_NO_ERROR) return rc;
  std::wstring path;
  rc = CreateTempFile(path);
  if (rc != DM_NO_ERROR) return rc;
  request.respFile = path;
  rc = DownloadFileSimpleEx(request, request.path, relative);
  // Runs after a failed transfer too; otherwise the file would count as downloading for good and
  // could never be evicted.
  downloadEnded(path);
  return rc;
}

// Success is DM_RELATIVE_OK or DM_FULL_URL_OK, never DM_NO_ERROR, so callers must compare with
// those two.
int CDownloadManger::DownloadFileSimpleEx(HttpRequest& request, const std::wstring& input, bool relative) {
  request.useCache = true;
  int success = DM_RELATIVE_OK;
  if (relative) {
    if (request.host.empty()) return DM_MISSING_SERVER;
    // Both callers pass request.path itself as `input`, so it changes with this assignment and
    // must not be read afterwards as the original. Prefix "/dl" and input "/a.cab" give
    // "/dl/a.cab".
    request.path = request.pathPrefix + input;
    log("CDownloadManger::DownloadFileSimpleEx", LOG_DEBUG, L"InputUrl: is relative. Added prefix: %s",
        request.path.c_str());
  } else {
    UrlParts parts;
    int rc = crackUrl(input, &parts);
    if (rc != DM_NO_ERROR) return rc;
    if (parts.host.empty()) return DM_MISSING_SERVER;
    request.host = parts.host;
    request.path = parts.path;
    request.port = parts.port;
    success = DM_FULL_URL_OK;
  }
  if (!g_downloadFile(request)) {
    log("CDownloadManger::DownloadFileSimpleEx", LOG_ERROR, L"Error downloading using g_downloadFile function");
    return DM_DOWNLOAD_FAILED;
  }
  return success;
}

bool CDownloadManger::isHttpUrl(const std::wstring& url) { return crackUrl(url, nullptr) == DM_NO_ERROR; }

// The code is the index into the table, so the order of the texts matters and a new code needs its
// text at the matching position. The 16 texts cover codes 0 to 15; other values get the fallback
// text.
void CDownloadManger::PrintError(int code) {
  static const wchar_t* const kTexts[] = {
      L"No error code",
      L"Enexpected error ocured",
      L"Succeeded to download from relative url",
      L"Succeeded to download from full path url",
      L"Functionality not implemented yet!",
      L"Download manager has no default download directory set",
      L"Download manager receieved a download request with missing server info",
      L"Requested input url is empty",
      L"Input url invalid",
      L"Requested input url is not valid. It is missing a '/' character",
      L"Requested input url is not valid. It is an unknown protocol",
      L"Requested input url is not valid. It is not supported protocol",
      L"Failed creating temp file",
      L"Failed getting temp directory",
      L"Failed downloading",
      L"No output file set",
  };
  const wchar_t* text = code >= 0 && code < static_cast<int>(std::size(kTexts))
                            ? kTexts[code]
                            : L"Error has no translation for current error code!";
  log("CDownloadManger::PrintError", LOG_ERROR, L"%s", text);
}

// The lock covers both the test and the construction, so concurrent first callers get one
// instance. Construction runs with the lock held, so nothing it calls should wait for another
// thread that needs this lock.
CDownloadManger* CSingelton::GetInstance() {
  startup::ScopedLock lock(startup::downloadManagerLock());
  // Lives to the end of the process; the holder deletes it at exit.
  static std::unique_ptr<CDownloadManger> instance;
  if (!instance) {
    log("CSingelton::GetInstance", LOG_DEBUG, L"Constructing instance of CDownloadManager");
    // A failed allocation gives null instead of an exception; the caller receives null, and the
    // next call tries again.
    instance.reset(new (std::nothrow) CDownloadManger());
    if (!instance) log("CSingelton::GetInstance", LOG_ERROR, L"Error allocating CDownloadManager");
  }
  return instance.get();
}

}  // namespace nsDM
