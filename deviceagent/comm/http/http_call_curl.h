// The HTTP(S) transport of the agent: one libcurl easy transfer per try, tried
// directly or through each proxy the resolver offers for the host.
#pragma once

#include <string>
#include <vector>

#include "comm/http/http_request.h"
#include "platform/win32.h"

class CBlob;
class ProxyResolver;

// Told when a transfer fails on the server's TLS certificate.
class SslErrorObserver {
 public:
  virtual ~SslErrorObserver() = default;
  virtual void updateSslErrorOccured(int requestType) = 0;
};

class CHTTPCall_curl {
 public:
  CHTTPCall_curl() = default;
  virtual ~CHTTPCall_curl() = default;
  CHTTPCall_curl(const CHTTPCall_curl&) = delete;
  CHTTPCall_curl& operator=(const CHTTPCall_curl&) = delete;

  // Once per process before any transfer: the main proxy resolver and the
  // argument of the client-authentication instance (its trace-log path or
  // null). 0, or -1 when the resolver is missing or libcurl cannot start.
  static int Initialize(ProxyResolver* proxyResolver, const wchar_t* clientAuthArgument);
  // The resolver of probes made with the new CA certificate; 0 or -1 for null.
  static int SetProxyMngForNewCaCertProximity(ProxyResolver* proxyResolver);
  static int Uninitialize();
  // Observers attach before the first transfer; a null or repeated one is not added.
  static void AttachSslErrorObserver(SslErrorObserver* observer);

  // 0 success; 70001 general failure, 70019 server unreachable or server error,
  // 70023 HTTP 4xx, 70024 HTTP 3xx, 70027 HTTP 5xx on a completed transfer. The
  // request's out fields carry the details.
  int sendReq(HttpRequest& request);

 private:
  // `proxyDiscovered`: the proxy came from automatic discovery.
  static int sendReq_internal(HttpRequest& request, bool proxyDiscovered = false);
  static int OpenSSLThreadSetup();
};
