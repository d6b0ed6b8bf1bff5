#include "comm/proxy/pac_script.h"

#include <curl/curl.h>
#include <pacparser.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/stelvane_log.h"
#include "platform/text.h"

namespace pac_script {
namespace {

const DWORD kInvalidUrl = 12005;            // ERROR_WINHTTP_INVALID_URL
const DWORD kBadScript = 12166;             // ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT
const DWORD kScriptNotDownloaded = 12167;   // ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
const size_t kMaxScriptSize = 1024 * 1024;  // a configuration script is a few kilobytes

// libpacparser keeps one JavaScript context for the whole process.
std::mutex& pacLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

int pacErrorPrinter(const char* format, va_list arguments) {
  char text[1024];
  int length = vsnprintf(text, sizeof(text), format, arguments);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) log("pac_script::findProxyForUrl", LOG_WARNING, L"Proxy script: %S", line.c_str());
  return length;
}

size_t collectScript(char* data, size_t size, size_t count, void* context) {
  auto* script = static_cast<std::string*>(context);
  const size_t length = size * count;
  if (script->size() + length > kMaxScriptSize) return 0;
  script->append(data, length);
  return length;
}

// The script comes from its configured address only: no proxy, no redirect,
// HTTP(S) only, bounded in time and size.
bool fetchScript(const std::string& scriptUrl, std::string& script) {
  const char* scope = "pac_script::fetchScript";
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, scriptUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectScript);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &script);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK || status != 200) {
    log(scope, LOG_WARNING, L"Failed to download the proxy script: curl %u, HTTP %ld", static_cast<unsigned>(result),
        status);
    return false;
  }
  return true;
}

bool isUrlCharacter(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~:/?#[]@!$&()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// libpacparser pastes the URL and host into a script text between single
// quotes: the URL goes percent-encoded beyond the URL characters (no quote, no
// backslash), and a host must be a plain name or address.
bool safeArguments(const std::wstring& url, const std::wstring& host, std::string& safeUrl, std::string& safeHost) {
  bool ok = false;
  const std::string narrowUrl = hvda::platform::toUtf8(url, &ok);
  if (!ok) return false;
  safeUrl.clear();
  for (unsigned char c : narrowUrl) {
    if (isUrlCharacter(c)) {
      safeUrl += static_cast<char>(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof(escaped), "%%%02X", c);
      safeUrl += escaped;
    }
  }
  safeHost = hvda::platform::toUtf8(host, &ok);
  if (!ok || safeHost.empty()) return false;
  for (unsigned char c : safeHost) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

}  // namespace

std::wstring proxiesOfAnswer(const std::string& answer) {
  std::wstring proxies;
  size_t position = 0;
  while (position < answer.size()) {
    size_t end = answer.find(';', position);
    if (end == std::string::npos) end = answer.size();
    std::string entry = answer.substr(position, end - position);
    position = end + 1;
    const size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    const size_t blank = entry.find_first_of(" \t");
    std::string kind = entry.substr(0, blank);
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind == "DIRECT") break;
    if (kind != "PROXY" || blank == std::string::npos) continue;
    const std::string target = entry.substr(entry.find_first_not_of(" \t", blank));
    if (!proxies.empty()) proxies += L';';
    proxies += hvda::platform::fromUtf8(target);
  }
  return proxies;
}

bool findProxyForUrl(const std::wstring& scriptUrl, const std::wstring& url, const std::wstring& host,
                     std::wstring& proxies, DWORD& error) {
  proxies.clear();
  std::string safeUrl;
  std::string safeHost;
  if (!safeArguments(url, host, safeUrl, safeHost)) {
    error = kInvalidUrl;
    return false;
  }
  bool ok = false;
  const std::string narrowScriptUrl = hvda::platform::toUtf8(scriptUrl, &ok);
  std::string script;
  if (!ok || !fetchScript(narrowScriptUrl, script)) {
    error = kScriptNotDownloaded;
    return false;
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> guard(pacLock());
    pacparser_set_error_printer(pacErrorPrinter);
    if (!pacparser_init()) {
      error = kBadScript;
      return false;
    }
    const char* result = nullptr;
    if (pacparser_parse_pac_string(script.c_str())) result = pacparser_find_proxy(safeUrl.c_str(), safeHost.c_str());
    // The answer belongs to the script context, which cleanup destroys.
    ok = result != nullptr;
    if (ok) answer = result;
    pacparser_cleanup();
  }
  if (!ok) {
    error = kBadScript;
    return false;
  }
  proxies = proxiesOfAnswer(answer);
  return true;
}

}  // namespace pac_script
