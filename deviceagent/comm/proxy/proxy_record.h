// One host's proxy candidates and where its tries stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

// Resolve level bits.
enum : DWORD {
  PROXY_LEVEL_DIRECT = 1,
  PROXY_LEVEL_SYSTEM = 2,
  PROXY_LEVEL_AUTOCONFIG = 4,
  PROXY_LEVEL_USER = 8,
};

// A destination URL in the parts the lookups need.
struct ProxyUrl {
  std::wstring text;  // the whole URL
  std::wstring scheme;
  std::wstring host;
  DWORD port = 0;
  std::wstring path;
  // "scheme://host[:port]/path"; false when no host can be found.
  static bool parse(const std::wstring& url, ProxyUrl& parsed);
};

class ProxyRecord {
 public:
  explicit ProxyRecord(DWORD resolveLevel) : m_resolveLevel(resolveLevel) {}

  std::wstring getActiveProxy() const;
  std::wstring getCurrentProxy() const;
  // Advances the current index, wrapping at the end, and returns that proxy.
  std::wstring getNextProxy();
  bool hasActiveProxy() const { return m_activeIndex >= 0; }
  void resetActiveProxy() { m_activeIndex = -1; }
  void resetCurrentProxy() { m_currentIndex = -1; }
  // Whether the current candidate came from automatic discovery.
  bool isCurrentDiscovered() const;
  bool isActiveDiscovered() const;
  bool isCurrentLast() const { return m_currentIndex < 0 ? m_proxies.empty() : m_currentIndex + 1 >= size(); }
  int size() const { return static_cast<int>(m_proxies.size()); }

  // Builds the candidate list for the URL from the sources of the resolve level.
  void LookUpProxySettings(const ProxyUrl& url);

  std::vector<std::wstring> m_proxies;  // "" is DIRECT
  std::vector<bool> m_discovered;       // per candidate: found by automatic discovery
  int m_activeIndex = -1;
  int m_currentIndex = -1;
  bool m_failed = false;
  int64_t m_failureTime = 0;
  DWORD m_resolveLevel;

 private:
  void add(const std::wstring& proxy, bool discovered);
  void addFound(const wchar_t* type, const ProxyUrl& url, bool found, const std::wstring& proxy, bool discovered);
  bool ReadSystemProxy(const ProxyUrl& url, std::wstring& proxy);
  bool ReadAutoConfiuationProxy(const ProxyUrl& url, std::wstring& proxy);
  bool ReadUserProxy(const ProxyUrl& url, std::wstring& proxy);
};

// The two switches of the feature "ProxyResolvingLogicFix", its state and its
// parameter "DirectProxyLastOption", read once the feature's parameters are
// refreshed; both off when that or the feature library fails.
struct ProxyFeatureSwitches {
  bool logicFix = false;
  bool directLast = false;
  static ProxyFeatureSwitches read();
};
