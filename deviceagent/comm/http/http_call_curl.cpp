#include "comm/http/http_call_curl.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "agent/feature/feature_api_wrapper.h"
#include "comm/auth/client_auth.h"
#include "comm/http/certificate_store.h"
#include "comm/http/tls_verification.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/agent_helpers.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/user_impersonator.h"
#include "platform/text.h"

namespace {

const int kOk = da_result::kSuccess;
const int kServerError = da_result::kServerUnreachable;
const int kClientError = da_result::kHttpClientError;
const int kRedirection = da_result::kHttpRedirection;
const int kServerErrorAtOnce = da_result::kHttpServerError;

const DWORD kMaxMemoryResponse = 134217728;  // 128 MiB
const DWORD kMaxFileResponse = 1073741824;   // 1 GiB

// Process-wide state, set at start-up and only read by transfers.
ProxyResolver* g_mainResolver = nullptr;
ProxyResolver* g_newCaResolver = nullptr;
bool g_initialized = false;
std::vector<SslErrorObserver*>& observers() {
  static auto* list = new std::vector<SslErrorObserver*>();
  return *list;
}
std::vector<CRITICAL_SECTION>& lockTable() {
  static auto* table = new std::vector<CRITICAL_SECTION>();
  return *table;
}

// OpenSSL before 1.1 asks the application for its locks; later versions lock
// themselves and ignore the callback.
[[maybe_unused]] void lockingCallback(int mode, int n, const char*, int) {
  auto& table = lockTable();
  if (n < 0 || static_cast<size_t>(n) >= table.size()) return;
  if (mode & 1) {
    EnterCriticalSection(&table[static_cast<size_t>(n)]);
  } else {
    LeaveCriticalSection(&table[static_cast<size_t>(n)]);
  }
}

std::string narrow(const std::wstring& text) { return hvda::platform::toAnsi(text); }
std::wstring widen(const std::string& text) { return hvda::platform::fromAnsi(text); }

bool equalsNoCase(const char* a, size_t length, const std::string& b) {
  if (length != b.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A header line goes out only when it cannot split into more lines or end early.
bool isSafeHeaderLine(const std::string& line) { return line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// The cloud token belongs to the management servers: only their message kinds,
// and only over HTTPS, so that it never travels in the clear or to another host.
bool takesCloudToken(const HttpRequest& request) {
  if (!request.https) return false;
  switch (request.requestType) {
    case HTTP_REQUEST_TYPE_DOWNLOAD:
    case HTTP_REQUEST_TYPE_BEACON:
    case HTTP_REQUEST_TYPE_MODULE:
    case HTTP_REQUEST_TYPE_MODULE_PROPERTIES:
      return false;
    default:
      return true;
  }
}

// The response sink of one transfer.
struct CallbackHandle {
  DWORD count = 0;  // body bytes of the current attempt
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;
  LONGLONG openedLength = 0;
  CBlob* blob = nullptr;
  // The body gathers here and reaches the blob once per attempt: the blob
  // grows by exact copies, which chunk by chunk would cost the square of the size.
  std::vector<BYTE> gathered;

  bool flushToBlob() {
    if (blob == nullptr || gathered.empty()) return true;
    bool ok = blob->append(gathered.data(), static_cast<DWORD>(gathered.size())) == 0;
    gathered.clear();
    gathered.shrink_to_fit();
    return ok;
  }

  bool init(const std::wstring& filePath, bool append) {
    path = filePath;
    return open(append);
  }
  bool open(bool append) {
    file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      log("CallbackHandle::init", LOG_ERROR, L"Failed to open resp file: %s", path.c_str());
      return false;
    }
    LARGE_INTEGER size{};
    openedLength = GetFileSizeEx(file, &size) ? size.QuadPart : 0;
    if (append) {
      LARGE_INTEGER zero{};
      SetFilePointerEx(file, zero, nullptr, FILE_END);
    }
    if (getLogThreshold() == LOG_TRACE) {
      log("CallbackHandle::init", LOG_TRACE, L"File opened for receive of data: %s", path.c_str());
    }
    return true;
  }
  void close() {
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
    }
  }
  // Starts the attempt's body again: a new file (or the same one reopened for
  // appending) and an empty blob.
  bool reset(bool append) {
    count = 0;
    gathered.clear();
    if (blob != nullptr) blob->clear();
    if (path.empty()) return true;
    close();
    return open(append);
  }
  ~CallbackHandle() { close(); }
};

struct HeaderSink {
  CBlob* all = nullptr;
  CBlob* wwwAuthenticate = nullptr;
};

size_t respDataCallback(char* data, size_t size, size_t items, void* context) {
  auto* sink = static_cast<CallbackHandle*>(context);
  const size_t length = size * items;
  sink->count += static_cast<DWORD>(length);
  if (getLogThreshold() == LOG_TRACE) {
    log("CHTTPCall_curl::respDataCallback", LOG_TRACE, L"Got: %u bytes (total: %u)", static_cast<DWORD>(length),
        sink->count);
  }
  // The count may wrap only past 4 GiB, long after either limit has ended the transfer.
  if (sink->blob != nullptr) {
    if (sink->count > kMaxMemoryResponse) {
      log("CHTTPCall_curl::respDataCallback", LOG_ERROR, L"Max memory response size reached");
      return 0;
    }
    try {
      sink->gathered.insert(sink->gathered.end(), data, data + length);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  if (sink->file != INVALID_HANDLE_VALUE) {
    if (sink->count > kMaxFileResponse) {
      log("CHTTPCall_curl::respDataCallback", LOG_ERROR, L"Max file response size reached");
      return 0;
    }
    DWORD written = 0;
    if (!WriteFile(sink->file, data, static_cast<DWORD>(length), &written, nullptr) || written != length) {
      log("CHTTPCall_curl::respDataCallback", LOG_ERROR, L"Failed to write to response file");
      return 0;
    }
    if (getLogThreshold() == LOG_TRACE) log("CHTTPCall_curl::respDataCallback", LOG_TRACE, L"Data written to file");
  }
  return length;
}

size_t respHeaderCallback(char* data, size_t size, size_t items, void* context) {
  auto* sink = static_cast<HeaderSink*>(context);
  const size_t length = size * items;
  sink->all->append(reinterpret_cast<const BYTE*>(data), static_cast<DWORD>(length));
  static const std::string name = "WWW-Authenticate";
  const char* colon = static_cast<const char*>(std::memchr(data, ':', length));
  if (colon != nullptr && equalsNoCase(data, static_cast<size_t>(colon - data), name)) {
    std::string value = trim(std::string(colon + 1, static_cast<const char*>(data) + length));
    sink->wwwAuthenticate->assign(reinterpret_cast<const BYTE*>(value.data()), static_cast<DWORD>(value.size()));
  }
  return length;
}

int hv_curl_debug_callback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* kind = "???";
  size_t shown = std::min<size_t>(size, 1024);
  std::string text(data, shown);
  switch (type) {
    case CURLINFO_TEXT: kind = "CURLINFO_TEXT"; break;
    case CURLINFO_HEADER_IN: kind = "CURLINFO_HEADER_IN"; break;
    case CURLINFO_HEADER_OUT: {
      kind = "CURLINFO_HEADER_OUT";
      // Outgoing headers carry tokens: names only.
      std::string names;
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t colon = line.find(':');
        names += (colon == std::string::npos ? trim(line) : line.substr(0, colon + 1)) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
      }
      text = names;
      break;
    }
    case CURLINFO_DATA_IN: kind = "CURLINFO_DATA_IN"; text.resize(std::min<size_t>(text.size(), 50)); break;
    case CURLINFO_DATA_OUT: kind = "CURLINFO_DATA_OUT"; text.resize(std::min<size_t>(text.size(), 50)); break;
    default: break;
  }
  if (text.size() > 1000) text.resize(1000);
  log("hv_curl_debug_callback", LOG_TRACE, L"%S, size: %u (poss trunc): %S", kind, static_cast<DWORD>(size),
      text.c_str());
  return 0;
}

// Appends header lines, each converted to the ANSI code page; unsafe lines are left out.
curl_slist* appendHeaderLines(curl_slist* list, const std::vector<std::wstring>& lines, bool logThem) {
  if (logThem) log("CHTTPCall_curl::sendReq_internal", LOG_TRACE, L"Adding explicit headers, provided by caller");
  for (const std::wstring& wide : lines) {
    bool usedDefault = false;
    std::string line = hvda::platform::toAnsi(wide, '?', &usedDefault);
    if (usedDefault) continue;
    const std::string name = line.substr(0, line.find(':'));
    if (!isSafeHeaderLine(line)) {
      log("CHTTPCall_curl::sendReq_internal", LOG_ERROR, L"Header line with a line break or NUL skipped: %S",
          name.c_str());
      continue;
    }
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) continue;
    list = grown;
    if (logThem) log("CHTTPCall_curl::sendReq_internal", LOG_TRACE, L"Added header: %S", name.c_str());
  }
  return list;
}

// The value of each wanted header, from the header block of the last response
// (an answered 401 or a proxy's CONNECT answer comes before it), names
// compared without regard to case at line starts.
void ParseResponseHeaders(HttpRequest& request, const CBlob& headers) {
  std::string text(reinterpret_cast<const char*>(headers.getData()), headers.getSize());
  if (getLogThreshold() == LOG_TRACE) {
    log("CHTTPCall_curl::ParseResponseHeaders", LOG_TRACE, L"Response header received for parsing:\n%s",
        widen(text).c_str());
  }
  if (request.respHeaders == nullptr) return;
  size_t block = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, 5, "HTTP/") == 0) block = pos;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  for (auto& [wideName, value] : *request.respHeaders) {
    const std::string name = narrow(wideName);
    if (name.empty()) continue;
    for (size_t pos = block; pos < text.size();) {
      size_t end = text.find('\n', pos);
      const size_t lineEnd = end == std::string::npos ? text.size() : end;
      const size_t colon = text.find(':', pos);
      if (colon != std::string::npos && colon < lineEnd && equalsNoCase(text.data() + pos, colon - pos, name)) {
        if (end == std::string::npos) {
          log("CHTTPCall_curl::ParseResponseHeaders", LOG_ERROR, L"Unexpected missing end of line!");
          break;
        }
        std::string found = trim(text.substr(colon + 1, lineEnd - colon - 1));
        if (!found.empty()) {
          value = widen(found);
          log("CHTTPCall_curl::ParseResponseHeaders", LOG_TRACE, L"Store response header: Key:%s, Value:%s",
              wideName.c_str(), value.c_str());
        }
        break;
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
}

}  // namespace

void HttpRequest::ResetRequestOutValues() {
  log("HttpRequest::ResetRequestOutValues", LOG_DEBUG, L"Resetting HTTP request out values, if existed");
  if (respData != nullptr && respData->getSize() != 0) {
    log("HttpRequest::ResetRequestOutValues", LOG_DEBUG, L"\t Deleting old data");
    respData->clear();
  }
  if (respHeaders != nullptr) {
    for (auto& [name, value] : *respHeaders) {
      if (name.empty() || value.empty()) continue;
      log("HttpRequest::ResetRequestOutValues", LOG_TRACE, L"\t Clearing response header: %s value. Old value: %s",
          name.c_str(), value.c_str());
      value.clear();
    }
  }
  sendDuration = -1;
  httpResponseCode = -1;
  curlPerformRetCode = -1;
  stelvaneRetCode = 0;
}

int CHTTPCall_curl::OpenSSLThreadSetup() {
  auto& table = lockTable();
  const int locks = CRYPTO_num_locks();
  table.resize(static_cast<size_t>(std::max(locks, 0)));
  for (auto& section : table) {
    if (!InitializeCriticalSectionEx(&section, 400, 0)) {
      log("CHTTPCall_curl::OpenSSLThreadSetup", LOG_ERROR, L"Failed, InitializeCriticalSectionEx: %d",
          static_cast<int>(GetLastError()));
      return -1;
    }
  }
  CRYPTO_set_locking_callback(lockingCallback);
  return 0;
}

int CHTTPCall_curl::Initialize(ProxyResolver* proxyResolver, const wchar_t* clientAuthArgument) {
  const char* scope = "CHTTPCall_curl::Initialize";
  log(scope, LOG_INFO, L"Called");
  if (proxyResolver == nullptr) {
    log(scope, LOG_ERROR, L"Failed, proxyResolver not supplied");
    return -1;
  }
  if (OpenSSLThreadSetup() != 0) return -1;
  log(scope, LOG_DEBUG, L"Initiating Curl");
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) {
    log(scope, LOG_ERROR, L"Failed, curl_global_init failed, curlError: %u", static_cast<unsigned>(rc));
    return -1;
  }
  g_mainResolver = proxyResolver;
  // The argument is the Kerberos trace log's path (none: the agent's Logs folder).
  CclientAuth::getInstance(clientAuthArgument);
  g_initialized = true;
  return 0;
}

int CHTTPCall_curl::SetProxyMngForNewCaCertProximity(ProxyResolver* proxyResolver) {
  const char* scope = "CHTTPCall_curl::SetProxyMngForNewCaCertProximity";
  log(scope, LOG_DEBUG, L"Called");
  if (proxyResolver == nullptr) {
    log(scope, LOG_ERROR, L"Failed, proxyResolver not supplied");
    return -1;
  }
  g_newCaResolver = proxyResolver;
  return 0;
}

int CHTTPCall_curl::Uninitialize() {
  curl_global_cleanup();
  CRYPTO_set_locking_callback(nullptr);
  for (auto& section : lockTable()) DeleteCriticalSection(&section);
  lockTable().clear();
  g_initialized = false;
  return 0;
}

void CHTTPCall_curl::AttachSslErrorObserver(SslErrorObserver* observer) {
  const char* scope = "CHTTPCall_curl::AttachSslErrorObserver";
  if (observer == nullptr) {
    log(scope, LOG_WARNING, L"NULL pointer can't be an observer");
    return;
  }
  auto& list = observers();
  if (std::find(list.begin(), list.end(), observer) != list.end()) {
    log(scope, LOG_ERROR, L"This observer already exist");
    return;
  }
  list.push_back(observer);
}

int CHTTPCall_curl::sendReq(HttpRequest& request) {
  const char* scope = "CHTTPCall_curl::sendReq";
  const DWORD port = request.port != 0 ? (static_cast<DWORD>(request.port) & 0xFFFF) : (request.https ? 443 : 80);
  wchar_t portText[16];
  swprintf(portText, 16, L"%lu", port);
  const std::wstring url =
      std::wstring(request.https ? L"https://" : L"http://") + request.host + L":" + portText + request.path;

  ProxyResolver* resolver = g_mainResolver;
  if (request.requestType == HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA) {
    log(scope, LOG_DEBUG, L"NewCaCert: Calculate proximity with newCaCert proxy manager");
    resolver = g_newCaResolver;
    if (resolver == nullptr) {
      log(scope, LOG_ERROR, L"newCaCert ProxyResolver was not set, exiting");
      return da_result::kGeneralFailure;
    }
  }
  if (resolver == nullptr || !g_initialized) {
    // A transfer before Initialize has no proxy decision to follow.
    log(scope, LOG_ERROR, L"Failed, proxyResolver not supplied");
    return da_result::kGeneralFailure;
  }
  resolver->ResolveProxyForUrl(url);

  int rc = da_result::kGeneralFailure;
  int failedTries = 0;
  bool anyUnreachable = false;
  bool lastSucceeded = false;
  for (;;) {
    bool proxyDiscovered = false;
    request.proxy = resolver->GetProxy(url, &proxyDiscovered);
    log(scope, LOG_DEBUG, L"Selected proxy: %s", request.proxy.empty() ? L"DIRECT" : request.proxy.c_str());
    rc = sendReq_internal(request, proxyDiscovered);
    if (request.curlPerformRetCode == 0 && request.httpResponseCode >= 500 && request.httpResponseCode <= 599) {
      log(scope, LOG_DEBUG, L"Server error. Not checking more proxies");
      resolver->ReportConnectionSuccess(url, true, request.useLastGoodProxy);
      return kServerErrorAtOnce;
    }
    lastSucceeded = rc != kServerError && rc != kClientError && rc != kRedirection;
    if (!lastSucceeded) {
      ++failedTries;
      if (rc == kServerError) anyUnreachable = true;
    }
    if (!resolver->ReportConnectionSuccess(url, lastSucceeded, request.useLastGoodProxy)) break;
  }
  if (lastSucceeded) return rc;
  if (request.useLastGoodProxy && failedTries > 0) {
    log(scope, LOG_DEBUG, L"Use last hosts good proxy flag was set. Error occurred, returning server error");
    return kServerError;
  }
  if (anyUnreachable && failedTries > 1) {
    log(scope, LOG_DEBUG, L"No through Direct, nor through proxy succeeded, setting return value to server error");
    return kServerError;
  }
  return rc;
}

int CHTTPCall_curl::sendReq_internal(HttpRequest& request, bool proxyDiscovered) {
  const char* scope = "CHTTPCall_curl::sendReq_internal";
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* headerList = nullptr;
  CBlob allHeaders;
  CBlob wwwAuthenticate;
  CallbackHandle sink;
  HeaderSink headerSink{&allHeaders, &wwwAuthenticate};
  int attempts = 0;
  int lastStatus = -1;
  int result = da_result::kGeneralFailure;
  bool deleteFile = false;
  bool transferred = false;
  CURL* curl = nullptr;

  if (!request.userName.empty()) log(scope, LOG_WARNING, L"User name not handled");
  if (!request.password.empty()) log(scope, LOG_WARNING, L"Password not handled");

  // The cloud token, when configured, replaces the caller's header lines for this try.
  std::vector<std::wstring> cloudHeaders;
  const std::vector<std::wstring>* headerLines = request.explicitHeaders;
  try {
    Wendrake::FeatureApiWrapper wrapper;
    ConfigProvider& provider = wrapper.configProvider();
    provider.query(L"DA", L"CloudServer");
    if (provider.exists(L"DA", L"CloudServer") != 0) {
      std::wstring token;
      if (provider.getString(L"DA", L"CloudServer", L"Halvorn_token", token) == 0 && !token.empty()) {
        if (takesCloudToken(request)) {
          cloudHeaders.push_back(token);
          headerLines = &cloudHeaders;
        } else {
          log(scope, LOG_DEBUG, L"Cloud token kept back: not a management server request over HTTPS");
        }
      }
    }
  } catch (const std::exception& e) {
    log(scope, LOG_ERROR, L"Failed to use wendrake.dll %S", e.what());
  }

  request.ResetRequestOutValues();
  sink.blob = request.respData;

  const int threshold = getLogThreshold();
  const bool isHttps = request.https;
  const DWORD port = static_cast<DWORD>(request.port) & 0xFFFF;
  std::string url;
  DWORD connectTimeout = 0;
  DWORD transferTimeout = 0;
  CURLcode performed = CURLE_OK;

  if (!request.respFile.empty() && !sink.init(request.respFile, request.resumeDownload)) {
    log(scope, LOG_ERROR, L"Failed to init callback handle with resp file");
    request.stelvaneRetCode = 81002;
    goto cleanup;
  }
  curl = curl_easy_init();
  if (curl == nullptr) {
    log(scope, LOG_ERROR, L"Failed to init curl");
    request.stelvaneRetCode = 81003;
    goto cleanup;
  }

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  if (threshold == LOG_TRACE) {
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, hv_curl_debug_callback);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
  // Header names must reach the agent as the server wrote them.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  {
    DWORD wanted = request.connectTimeoutMs == 0 ? 20000 : request.connectTimeoutMs;
    if (wanted >= 1000 && wanted <= 300000) {
      connectTimeout = wanted;
      log(scope, LOG_TRACE, L"Timeout: Setting connect timeout to: %lu ms", connectTimeout);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout));
    } else {
      log(scope, LOG_TRACE, L"Timeout: ConnectTimeout is out of permitted bounds. Using default");
    }
  }
  {
    char portText[16];
    snprintf(portText, sizeof(portText), "%lu", static_cast<unsigned long>(port));
    url = std::string(isHttps ? "https" : "http") + "://" + narrow(request.host) + ":" + portText +
          narrow(request.path);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (request.bodySize != 0) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.bodySize));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, respDataCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (headerLines != nullptr) headerList = appendHeaderLines(headerList, *headerLines, true);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, respHeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerSink);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 61L);
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 120L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  {
    const std::string proxy = narrow(request.proxy);
    // An empty text means no proxy at all, none from the environment either.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (!request.proxy.empty()) {
      // A proxy that automatic discovery named may be anyone's on the network:
      // it gets Negotiate only, never a password or an NTLM answer.
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH,
                       static_cast<long>(proxyDiscovered ? CURLAUTH_NEGOTIATE : CURLAUTH_ANY));
      curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
    }
  }
  if (isHttps) {
    int refused = setTlsOptions(curl, request);
    if (refused != 0) {
      request.stelvaneRetCode = refused;
      goto cleanup;
    }
    if (!request.proxy.empty()) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }

  for (;;) {
    if (attempts > 0) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
      if (headerLines != nullptr) headerList = appendHeaderLines(headerList, *headerLines, false);
    }
    if (request.requestType != HTTP_REQUEST_TYPE_MODULE_PROPERTIES) {
      headerList = curl_slist_append(headerList, "Content-Type: application/octet-stream");
    } else if (request.bodySize != 0) {
      // libcurl would name a form type for a POST; this request is to carry none.
      headerList = curl_slist_append(headerList, "Content-Type:");
    }
    if (request.clientAuth) {
      std::string serverHeader(reinterpret_cast<const char*>(wwwAuthenticate.getData()), wwwAuthenticate.getSize());
      if (!serverHeader.empty()) log(scope, LOG_DEBUG, L"WWW-Authenticate resp header: %S", serverHeader.c_str());
      std::string authLine;
      int authRc = CclientAuth::getInstance().getAuthHeader(request.authType, serverHeader, authLine);
      if (authRc != 0) {
        log(scope, LOG_ERROR, L"Failed to get auth header. GetAuthheader error: %lu", static_cast<DWORD>(authRc));
        request.stelvaneRetCode = 81006;
        goto cleanup;
      }
      if (!authLine.empty()) {
        if (!isSafeHeaderLine(authLine)) {
          log(scope, LOG_ERROR, L"Failed to get auth header. GetAuthheader error: %lu",
              static_cast<DWORD>(da_result::kGeneralFailure));
          request.stelvaneRetCode = 81006;
          goto cleanup;
        }
        headerList = curl_slist_append(headerList, authLine.c_str());
        log(scope, LOG_INFO, L"Auth header added");
      }
    }
    if (request.useCache) {
      headerList = curl_slist_append(headerList, "Pragma:");
      log(scope, LOG_INFO, L"UseCache: HTTP header Pragma, set to empty");
    }
    if (curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList) != CURLE_OK) {
      log(scope, LOG_ERROR, L"Failed setting CURL http headers");
    }
    if (isHttps) {
      if (request.transferTimeoutMs != 0) {
        transferTimeout = request.transferTimeoutMs;
        log(scope, LOG_TRACE, L"Timeout: Specific transfer timeout was set: %lu ms", transferTimeout);
      } else {
        transferTimeout = 120000;
        log(scope, LOG_TRACE, L"Timeout: SSL, transfer timeout is set to: %lu ms", transferTimeout);
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(transferTimeout));
    }
    log(scope, LOG_INFO,
        L"Sending request: %s, body size: %lu, Proxy: %s, useCache: %s, connTimeout: %lu, sslTranTimeout: %lu, Url: "
        L"%S",
        isHttps ? L"HTTPS" : L"HTTP", request.bodySize, request.proxy.empty() ? L"DIRECT" : request.proxy.c_str(),
        request.useCache ? L"Yes" : L"No", connectTimeout, transferTimeout, url.c_str());
    if (request.resumeDownload && sink.file != INVALID_HANDLE_VALUE && sink.openedLength > 0) {
      log(scope, LOG_DEBUG, L"Resume downloading MSI file from byte: %lu", static_cast<DWORD>(sink.openedLength));
      if (curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(sink.openedLength)) !=
          CURLE_OK) {
        log(scope, LOG_ERROR, L"curl_easy_setopt with CURLOPT_RESUME_FROM fail");
        sink.reset(false);
      }
    }

    log(scope, LOG_DEBUG, L"Request TYPE == %d", request.requestType);
    const DWORD started = GetTickCount();
    if (request.requestType == HTTP_REQUEST_TYPE_MODULE || request.requestType == HTTP_REQUEST_TYPE_MODULE_PROPERTIES) {
      CUserImpersonator impersonator;
      performed = curl_easy_perform(curl);
      log(scope, LOG_DEBUG, L"It was impersonation");
      impersonator.revertToSelf();
    } else {
      performed = curl_easy_perform(curl);
      log(scope, LOG_DEBUG, L"It wasn't impersonation");
    }
    transferred = true;
    // A body that cannot be kept is a failed transfer, not a success without data.
    if (!sink.flushToBlob() && performed == CURLE_OK) performed = CURLE_WRITE_ERROR;
    const DWORD duration = GetTickCount() - started;
    log(scope, LOG_DEBUG, L"Sent request duration %ums, Url: %S", duration, url.c_str());
    ++attempts;
    if (allHeaders.getSize() != 0) ParseResponseHeaders(request, allHeaders);
    if (performed == CURLE_OPERATION_TIMEDOUT) {
      log(scope, LOG_ERROR, L"Timeout: Curl operation, curl_easy_perform timeouted");
    }
    if (performed != CURLE_OK) break;

    request.curlPerformRetCode = 0;
    log(scope, LOG_DEBUG, L"Send succeeded, Got HTTP response body size: %d bytes", static_cast<int>(sink.count));
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
      log(scope, LOG_ERROR, L"Curl perform succeeded, but failed to get info from curl_easy_getinfo, returned: %u",
          1u);
      request.httpResponseCode = -3;
      goto cleanup;
    }
    log(scope, LOG_INFO, L"HTTP response code: %lu", static_cast<DWORD>(status));
    request.httpResponseCode = static_cast<int>(status);
    lastStatus = static_cast<int>(status);
    curl_slist_free_all(headerList);
    headerList = nullptr;

    if (request.clientAuth && status == 401) {
      if (attempts == 1) {
        sink.reset(request.resumeDownload);
        log(scope, LOG_INFO,
            L"One exchange of tokens was already involved in the Kerberos negotiation process. One more try");
        continue;
      }
      log(scope, LOG_INFO,
          L"Two exchanges of tokens were already involved in the Kerberos negotiation process. No more tries");
      request.stelvaneRetCode = 81008;
    }
    request.sendDuration = static_cast<int>(duration);
    if (status == 200 || status == 206) {
      sink.close();
      curl_easy_cleanup(curl);
      CCertificateStore::getInstance().reset();
      if (status == 206) log(scope, LOG_DEBUG, L"Partial file download completed");
      return kOk;
    }
    log(scope, LOG_ERROR, L"Unexpected HTTP response code: %lu", static_cast<DWORD>(status));
    if (request.respData != nullptr) {
      const BYTE zero = 0;
      request.respData->append(&zero, 1);
      std::string body(reinterpret_cast<const char*>(request.respData->getData()),
                       std::min<DWORD>(request.respData->getSize() - 1, 1023));
      log(scope, LOG_ERROR, L"Response without escape chars (possible truncated): \n%s\n",
          filterSafeCharacters(hvda::platform::fromUtf8(body)).c_str());
    }
    goto cleanup;
  }

  // libcurl failed.
  log(scope, LOG_ERROR, L"Failed curl_perform, error: %u (== %S)", static_cast<unsigned>(performed),
      curl_easy_strerror(performed));
  log(scope, LOG_ERROR, L"CURL error description: %S", errorBuffer);
  switch (performed) {
    case CURLE_SSL_CONNECT_ERROR:
    case static_cast<CURLcode>(60):  // the certificate did not verify
      if (request.requestType != HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA) {
        for (SslErrorObserver* observer : observers()) observer->updateSslErrorOccured(request.requestType);
      }
      if (request.requestType == HTTP_REQUEST_TYPE_PROXIMITY) {
        log(scope, LOG_DEBUG,
            L"SSL error occured and request type is proximity calc, setting proximityCacertFail flag to true");
        request.proximityCacertFail = true;
      }
      log(scope, LOG_ERROR, L"Peer certificate cannot be authenticated with known CA certificates, curl error: %S",
          performed == CURLE_SSL_CONNECT_ERROR ? "CURLE_SSL_CONNECT_ERROR" : "CURLE_SSL_CACERT");
      break;
    case static_cast<CURLcode>(51):
      log(scope, LOG_ERROR, L"CURLE_SSL_PEER_CERTIFICATE, CN in HV cert differs from name in URL?");
      break;
    case CURLE_RANGE_ERROR:
      log(scope, LOG_ERROR, L"Server doesn't support partial download. Delete downloaded file part");
      deleteFile = true;
      break;
    default:
      break;
  }
  {
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
      log(scope, LOG_ERROR, L"Failed to get info from curl_easy_getinfo");
      request.httpResponseCode = -3;
    } else if (status == 0) {
      log(scope, LOG_DEBUG,
          L"No server HTTP response code has been received, checking proxy response code if used");
      request.httpResponseCode = -2;
      if (!request.proxy.empty()) {
        long connectCode = 0;
        if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode) != CURLE_OK) {
          log(scope, LOG_ERROR, L"Failed to get info from curl_easy_getinfo");
          request.httpResponseCode = -3;
        } else {
          log(scope, LOG_DEBUG, L"CurlGetInfo, Proxy connect response code received: %lu",
              static_cast<DWORD>(connectCode));
          request.httpResponseCode = static_cast<int>(connectCode);
        }
      }
    } else {
      log(scope, LOG_ERROR, L"CurlGetInfo, perform failed, but last HTTP response code retrieved: %lu",
          static_cast<DWORD>(status));
      request.httpResponseCode = static_cast<int>(status);
      lastStatus = static_cast<int>(status);
    }
  }
  request.stelvaneRetCode = 81007;
  request.curlPerformRetCode = static_cast<int>(performed);
  result = kServerError;

cleanup:
  CCertificateStore::getInstance().reset();
  sink.close();
  curl_slist_free_all(headerList);
  if (curl != nullptr) curl_easy_cleanup(curl);
  if (!request.respFile.empty()) {
    // A transfer that got no status keeps what it received, so a later try can
    // resume from it; an empty file is of no use to anyone.
    bool noStatus = lastStatus <= 0;
    bool keep = !deleteFile && (lastStatus == 200 || lastStatus == 206 || (noStatus && transferred));
    if (keep && noStatus) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      if (GetFileAttributesExW(request.respFile.c_str(), GetFileExInfoStandard, &data) &&
          data.nFileSizeHigh == 0 && data.nFileSizeLow == 0) {
        keep = false;
      }
    }
    if (!keep && sink.path.size() != 0) DeleteFileW(request.respFile.c_str());
  }
  if (lastStatus >= 500 && lastStatus <= 599) {
    log(scope, LOG_DEBUG, L"HTTP_ERROR_RANGE: HTTP server error code");
    return kServerError;
  }
  if (lastStatus >= 400 && lastStatus <= 499) {
    log(scope, LOG_DEBUG, L"HTTP_ERROR_RANGE: HTTP client error code");
    return kClientError;
  }
  if (lastStatus >= 300 && lastStatus <= 399) {
    log(scope, LOG_DEBUG, L"HTTP_ERROR_RANGE: HTTP Redirection code");
    return kRedirection;
  }
  return result;
}
