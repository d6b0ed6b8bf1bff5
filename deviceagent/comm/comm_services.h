// Services of server communication that the common library calls: the HTTP
// transport's request record and send call, the proxy resolver's construction
// and reset, and the two byte-array VARIANT helpers. The QMDOC codec's entry
// points are those of comm/qmdoc/qmdoc.h, included here for the same callers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "comm/qmdoc/qmdoc.h"
#include "common/agent_keys.h"
#include "platform/win32.h"

class CBlob;
class ProxyResolver;

// ---- HTTP transport ---------------------------------------------------------------

// One HTTP(S) request handed to CHTTPCall_curl::sendReq; owned by the caller.
// The transport writes only the out fields and `proxy`.
struct HttpRequest {
  std::wstring host;
  std::wstring path;        // begins with "/"
  std::wstring pathPrefix;  // read by the download manager, not the transport
  std::wstring userName;
  std::wstring password;
  int port = 0;
  bool clientAuth = false;
  std::wstring authType;  // "NONE", "USER", "DEVICE" or "BOTH"
  bool https = false;
  std::wstring verifCertPath;  // a CA file, "dummyCertPath" or "wellKnownCertPath"
  bool verifyHost = false;
  bool getCertOnly = false;
  std::wstring expectedServerName;
  const BYTE* body = nullptr;  // not owned
  DWORD bodySize = 0;          // 0: no body (GET)
  CBlob* respData = nullptr;   // not owned; may be null
  std::wstring respFile;
  bool useCache = false;
  bool resumeDownload = false;
  std::wstring proxy;  // out: the proxy of the current try; empty means direct
  bool useLastGoodProxy = false;
  int sendDuration = -1;  // out: milliseconds of the last completed transfer
  DWORD connectTimeoutMs = 20000;
  DWORD transferTimeoutMs = 0;
  int requestType = 0;
  bool proximityCacertFail = false;                       // out
  const std::vector<std::wstring>* explicitHeaders = nullptr;  // whole header lines; not owned
  std::map<std::wstring, std::wstring>* respHeaders = nullptr;  // wanted names; values filled in
  int httpResponseCode = -1;                               // out
  int curlPerformRetCode = -1;                             // out
  int stelvaneRetCode = 0;                                 // out
};

// Request types the common library uses.
#define HTTP_REQUEST_TYPE_ANY 0
#define HTTP_REQUEST_TYPE_PROXIMITY 1
#define HTTP_REQUEST_TYPE_DOWNLOAD 2
#define HTTP_REQUEST_TYPE_BEACON 5
#define HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA 15

class CHTTPCall_curl {
 public:
  CHTTPCall_curl() = default;
  virtual ~CHTTPCall_curl() = default;
  CHTTPCall_curl(const CHTTPCall_curl&) = delete;
  CHTTPCall_curl& operator=(const CHTTPCall_curl&) = delete;

  // 0 success; 70001 general failure, 70019 server unreachable or server error,
  // 70023 HTTP 4xx, 70024 HTTP 3xx, 70027 HTTP 5xx. The request's out fields
  // carry the details.
  static int sendReq(HttpRequest& request);

  // Once per process before any transfer (the main proxy resolver, the argument
  // of the client-authentication singleton); 0 or -1.
  static int Initialize(ProxyResolver* proxyResolver, int authArgument);
  // The resolver of the probes with a new CA certificate; 0 or -1 for null.
  static int SetProxyMngForNewCaCertProximity(ProxyResolver* proxyResolver);
  // When the program ends; 0.
  static int Uninitialize();
};

// ---- proxy resolution ---------------------------------------------------------------

class ProxyResolver {
 public:
  // Reads the resolve level from the DWORD value `valueName` under
  // HKEY_LOCAL_MACHINE `keyPath`; no failure reaches the caller.
  explicit ProxyResolver(const wchar_t* keyPath = kAgentRegistryKey,
                         const wchar_t* valueName = L"ProxiesResolveLevel");
  virtual ~ProxyResolver();
  ProxyResolver(const ProxyResolver&) = delete;
  ProxyResolver& operator=(const ProxyResolver&) = delete;

  // Removes every per-host proxy record.
  void ClearProxyRecords();
  // The 4-bit resolve level: 1 DIRECT, 2 SYSTEM, 4 AUTOCONFIG, 8 USER.
  DWORD getResolveLevel() const;
  bool isUseLastGoodProxy() const;
  void setUseLastGoodProxy(bool use);

 private:
  struct State;
  State* m_state;
};

// ---- byte-array VARIANTs --------------------------------------------------------------

// The VARIANT becomes VT_ARRAY|VT_UI1 holding a new one-dimensional byte
// SAFEARRAY (lower bound 0) with a copy of the bytes; 0 or 70001.
int g_bytesToVariant(const BYTE* bytes, DWORD count, VARIANT* variant);

// Follows VT_BYREF to a one-dimensional byte SAFEARRAY, gives its element count
// (upper bound of dimension 1 plus one) and its data, locked for access: the
// caller copies the bytes and then calls SafeArrayUnaccessData(*array). 0 or 70001.
int g_safeArrayToBlob(const VARIANT* variant, SAFEARRAY** array, BYTE** data, DWORD* count);
