#include "comm/proxy/proxy_resolver.h"

#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "comm/proxy/proxy_record.h"
#include "common/readers_writer_lock.h"
#include "common/stelvane_log.h"

namespace {

const int64_t kFailurePeriodMinutes = 10;

// Many readers or one writer (the resolver's cache).
using ReaderWriterGuard = CReadersWriterLock;

// Holds one side of the guard for a scope.
template <void (ReaderWriterGuard::*Enter)(), void (ReaderWriterGuard::*Leave)()>
class ScopedSide {
 public:
  explicit ScopedSide(ReaderWriterGuard& guard) : m_guard(guard) { (m_guard.*Enter)(); }
  ~ScopedSide() { (m_guard.*Leave)(); }
  ScopedSide(const ScopedSide&) = delete;
  ScopedSide& operator=(const ScopedSide&) = delete;

 private:
  ReaderWriterGuard& m_guard;
};
using ReadLock = ScopedSide<&ReaderWriterGuard::enterReader, &ReaderWriterGuard::leaveReader>;
using WriteLock = ScopedSide<&ReaderWriterGuard::enterWriter, &ReaderWriterGuard::leaveWriter>;

std::wstring shown(const std::wstring& proxy) { return proxy.empty() ? std::wstring(L"DIRECT") : proxy; }

DWORD readResolveLevel(const wchar_t* keyPath, const wchar_t* valueName) {
  const char* scope = "ProxyResolver::InitProxiesToBeResolved";
  HKEY key = nullptr;
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  bool read = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath != nullptr ? keyPath : L"", 0,
                            KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) == ERROR_SUCCESS;
  if (read) {
    read = RegQueryValueExW(key, valueName != nullptr ? valueName : L"", nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
           size == sizeof(DWORD) && (type == REG_DWORD);
    RegCloseKey(key);
  }
  if (!read) {
    log(scope, LOG_INFO,
        L"InitProxiesToBeResolved: No settings found in registry or failed reading, using ALL proxy search types");
    return 15;
  }
  if (value >= 16) {
    log(scope, LOG_INFO, L"InitProxiesToBeResolved: Read from registry: %lu illegal value, setting it to 1", value);
    return 1;
  }
  log(scope, LOG_INFO, L"InitProxiesToBeResolved: Proxies to be resolved level, read from registry: %lu", value);
  if (value & PROXY_LEVEL_DIRECT) log(scope, LOG_INFO, L"InitProxiesToBeResolved: DIRECT - proxy will be used for all URLs");
  if (value & PROXY_LEVEL_SYSTEM) log(scope, LOG_INFO, L"InitProxiesToBeResolved: SYSTEM - proxy will be resolved for all URLs");
  if (value & PROXY_LEVEL_AUTOCONFIG) {
    log(scope, LOG_INFO, L"InitProxiesToBeResolved: AUTOCONFIG - proxy will be resolved for all URLs");
  }
  if (value & PROXY_LEVEL_USER) log(scope, LOG_INFO, L"InitProxiesToBeResolved: USER - proxy will be resolved for all URLs");
  return value;
}

}  // namespace

struct ProxyResolver::State {
  // Host names (compared exactly) and their records, at the same positions.
  std::vector<std::wstring> hosts;
  std::vector<std::unique_ptr<ProxyRecord>> records;
  DWORD level = 15;
  bool useLastGoodProxy = false;
  ReaderWriterGuard guard;

  ProxyRecord* find(const std::wstring& host) const {
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (hosts[i] == host) return records[i].get();
    }
    return nullptr;
  }
};

ProxyResolver::ProxyResolver(const wchar_t* keyPath, const wchar_t* valueName) : m_state(new State()) {
  m_state->level = readResolveLevel(keyPath, valueName);
}

ProxyResolver::~ProxyResolver() { delete m_state; }

int64_t ProxyResolver::currentTime() const { return static_cast<int64_t>(std::time(nullptr)); }

void ProxyResolver::ResolveProxyForUrl(const std::wstring& url) {
  const char* scope = "ProxyResolver::ResolveProxyForUrl";
  log(scope, LOG_INFO, L"ResolivingProxy:StartHost: %s", url.c_str());
  ProxyUrl parsed;
  ProxyUrl::parse(url, parsed);
  bool create = false;
  bool refresh = false;
  {
    ReadLock lock(m_state->guard);
    const ProxyRecord* record = m_state->find(parsed.host);
    if (record == nullptr) {
      create = true;
    } else if (record->m_failed && currentTime() - record->m_failureTime > kFailurePeriodMinutes * 60) {
      refresh = true;
    }
  }
  if (create) {
    log(scope, LOG_INFO, L"ResolivingProxy:CreateNewHost: %s", parsed.host.c_str());
    auto record = std::unique_ptr<ProxyRecord>(new (std::nothrow) ProxyRecord(m_state->level));
    if (record == nullptr) return;
    record->LookUpProxySettings(parsed);
    WriteLock lock(m_state->guard);
    if (m_state->find(parsed.host) != nullptr) return;
    try {
      m_state->hosts.push_back(parsed.host);
      m_state->records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      // Looked up again on the next request.
      if (m_state->hosts.size() > m_state->records.size()) m_state->hosts.pop_back();
      return;
    }
    log(scope, LOG_INFO, L"ResolivingProxy:AddedNewHost: %s to proxy map", parsed.host.c_str());
  } else if (refresh) {
    log(scope, LOG_INFO,
        L"ResolivingProxy:Refresh: All previous attempts sending to host: %s failed. Reached fail timeout (%d min)",
        parsed.host.c_str(), static_cast<int>(kFailurePeriodMinutes));
    log(scope, LOG_INFO, L"ResolivingProxy:Refresh: Proxy update for host: %s will be performed", parsed.host.c_str());
    ProxyRecord fresh(m_state->level);
    fresh.LookUpProxySettings(parsed);
    WriteLock lock(m_state->guard);
    ProxyRecord* record = m_state->find(parsed.host);
    if (record != nullptr && record->m_failed && currentTime() - record->m_failureTime > kFailurePeriodMinutes * 60) {
      log(scope, LOG_INFO, L"ResolivingProxy:Refresh: Updating existing proxy settings for: %s, from new record",
          parsed.host.c_str());
      record->m_proxies = std::move(fresh.m_proxies);
      record->m_discovered = std::move(fresh.m_discovered);
      record->m_activeIndex = -1;
      record->m_currentIndex = -1;
      record->m_failed = false;
      record->m_failureTime = currentTime();
    }
  }
}

std::wstring ProxyResolver::GetProxy(const std::wstring& url, bool* discovered) {
  const char* scope = "ProxyResolver::GetProxy";
  ProxyUrl parsed;
  ProxyUrl::parse(url, parsed);
  if (discovered != nullptr) *discovered = false;
  {
    ReadLock lock(m_state->guard);
    const ProxyRecord* record = m_state->find(parsed.host);
    if (record == nullptr) {
      log(scope, LOG_INFO, L"ProxyToUse: DIRECT, due to hostname: %s, not being in proxy map", parsed.host.c_str());
      return std::wstring();
    }
    if (record->hasActiveProxy()) {
      const std::wstring proxy = record->getActiveProxy();
      if (discovered != nullptr) *discovered = record->isActiveDiscovered();
      log(scope, LOG_INFO, L"ProxyToUse: %s, hostname: %s", shown(proxy).c_str(), parsed.host.c_str());
      return proxy;
    }
  }
  WriteLock lock(m_state->guard);
  ProxyRecord* record = m_state->find(parsed.host);
  if (record == nullptr) {
    log(scope, LOG_INFO, L"ProxyToUse: DIRECT, due to hostname: %s, not being in proxy map", parsed.host.c_str());
    return std::wstring();
  }
  const std::wstring proxy = record->getNextProxy();
  if (discovered != nullptr) *discovered = record->isCurrentDiscovered();
  log(scope, LOG_INFO, L"ProxyToUse: %s, hostname: %s", shown(proxy).c_str(), parsed.host.c_str());
  return proxy;
}

bool ProxyResolver::ReportConnectionSuccess(const std::wstring& url, bool success, bool onlyLastGood) {
  const char* scope = "ProxyResolver::ReportConnectionSuccess";
  ProxyUrl parsed;
  ProxyUrl::parse(url, parsed);
  {
    ReadLock lock(m_state->guard);
    const ProxyRecord* record = m_state->find(parsed.host);
    if (record == nullptr) {
      log(scope, LOG_ERROR, L"Hostname: %s, is not part of proxy map. Will not try another proxy", parsed.host.c_str());
      return false;
    }
    if (success && record->hasActiveProxy()) return false;
  }
  WriteLock lock(m_state->guard);
  ProxyRecord* record = m_state->find(parsed.host);
  if (record == nullptr) return false;
  if (success) {
    if (!record->hasActiveProxy()) {
      record->m_activeIndex = record->m_currentIndex;
      record->m_failed = false;
      log(scope, LOG_INFO, L"Successful connection through proxy: %s. Set as Active Proxy for hostanme: %s.",
          shown(record->getCurrentProxy()).c_str(), parsed.host.c_str());
    }
    return false;
  }
  record->resetActiveProxy();
  if (onlyLastGood) {
    log(scope, LOG_INFO, L"Failed to send msg using proxy: %s", shown(record->getCurrentProxy()).c_str());
    log(scope, LOG_INFO, L"Only last good proxy use was requested, resetting Active proxy and Current proxy setting");
    record->resetCurrentProxy();
    return false;
  }
  if (record->isCurrentLast()) {
    // The last candidate ends the request's tries, also inside the failure
    // period, so a request never runs round the list again.
    if (!record->m_failed) {
      record->m_failed = true;
      record->m_failureTime = currentTime();
      log(scope, LOG_INFO, L"All proxy possibilities has failed, starting failure threshold period");
    }
    return false;
  }
  return true;
}

void ProxyResolver::ClearProxyRecords() {
  log("ProxyResolver::ClearProxyRecords", LOG_INFO, L"Removing all records from proxy map");
  WriteLock lock(m_state->guard);
  m_state->hosts.clear();
  m_state->records.clear();
}

DWORD ProxyResolver::getResolveLevel() const { return m_state->level; }
bool ProxyResolver::isUseLastGoodProxy() const { return m_state->useLastGoodProxy; }
void ProxyResolver::setUseLastGoodProxy(bool use) { m_state->useLastGoodProxy = use; }

bool ProxyResolver::activeProxyOf(const std::wstring& host, std::wstring& proxy) const {
  ReadLock lock(m_state->guard);
  const ProxyRecord* record = m_state->find(host);
  if (record == nullptr || !record->hasActiveProxy()) return false;
  proxy = record->getActiveProxy();
  return true;
}
