// Per-host choice of the proxies through which the transport tries a server.
#pragma once

#include <cstdint>
#include <string>

#include "common/agent_keys.h"
#include "platform/win32.h"

class ProxyResolver {
 public:
  // Reads the resolve level from the DWORD value `valueName` under
  // HKEY_LOCAL_MACHINE `keyPath`; no failure reaches the caller.
  explicit ProxyResolver(const wchar_t* keyPath = kAgentRegistryKey,
                         const wchar_t* valueName = L"ProxiesResolveLevel");
  virtual ~ProxyResolver();
  ProxyResolver(const ProxyResolver&) = delete;
  ProxyResolver& operator=(const ProxyResolver&) = delete;

  // Builds or refreshes the record of the URL's host.
  void ResolveProxyForUrl(const std::wstring& url);
  // The proxy to try next for the URL; empty means direct. `discovered`, when
  // given, tells whether automatic discovery found that proxy (such a proxy is
  // offered no credentials but Negotiate).
  std::wstring GetProxy(const std::wstring& url, bool* discovered = nullptr);
  // Reports a try's outcome; true when the caller should try the next proxy.
  bool ReportConnectionSuccess(const std::wstring& url, bool success, bool onlyLastGood);
  // Removes every per-host proxy record.
  void ClearProxyRecords();
  // The 4-bit resolve level: 1 DIRECT, 2 SYSTEM, 4 AUTOCONFIG, 8 USER.
  DWORD getResolveLevel() const;
  bool isUseLastGoodProxy() const;
  void setUseLastGoodProxy(bool use);

 protected:
  // Seconds since 1970; the failure period is measured with it.
  virtual int64_t currentTime() const;
  // The host's proxy that last succeeded, for inspection; false when the host
  // has no record or no proxy succeeded yet.
  bool activeProxyOf(const std::wstring& host, std::wstring& proxy) const;

 private:
  struct State;
  State* m_state;
};
