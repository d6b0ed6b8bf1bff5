// The proxy resolver's fake: every host gets the candidates the test set and
// rotates through them as the real resolver does, without its failure period.
#include <map>
#include <mutex>

#include "comm/proxy/proxy_resolver.h"
#include "fakes/fake_services.h"

namespace hvda::fakes {
namespace {

struct Record {
  std::vector<std::wstring> proxies;
  int active = -1;
  int current = -1;
};

struct State {
  std::mutex lock;
  std::vector<ProxyResolverCall> resolvers;
  int clearCalls = 0;
  std::vector<std::wstring> candidates{L""};
  std::vector<std::wstring> handedOut;
  std::vector<bool> outcomes;
};

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

std::vector<ProxyResolverCall> constructedResolvers() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().resolvers;
}

int clearProxyRecordsCalls() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().clearCalls;
}

void setProxyCandidates(std::vector<std::wstring> candidates) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().candidates = std::move(candidates);
}

std::vector<std::wstring> proxiesHandedOut() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().handedOut;
}

std::vector<bool> reportedOutcomes() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().outcomes;
}

void resetProxyFake() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().resolvers.clear();
  state().clearCalls = 0;
  state().candidates = {L""};
  state().handedOut.clear();
  state().outcomes.clear();
}

}  // namespace hvda::fakes

using hvda::fakes::state;

struct ProxyResolver::State {
  std::map<std::wstring, hvda::fakes::Record> records;
  DWORD level = 15;
  bool useLastGoodProxy = false;
};

namespace {
std::wstring hostOf(const std::wstring& url) {
  size_t start = url.find(L"://");
  start = start == std::wstring::npos ? 0 : start + 3;
  size_t end = url.find_first_of(L":/", start);
  return url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}
}  // namespace

ProxyResolver::ProxyResolver(const wchar_t* keyPath, const wchar_t* valueName) : m_state(new State()) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().resolvers.push_back({keyPath != nullptr ? keyPath : L"", valueName != nullptr ? valueName : L""});
}

ProxyResolver::~ProxyResolver() { delete m_state; }

void ProxyResolver::ResolveProxyForUrl(const std::wstring& url) {
  std::lock_guard<std::mutex> guard(state().lock);
  auto& record = m_state->records[hostOf(url)];
  if (record.proxies.empty()) record.proxies = state().candidates;
}

std::wstring ProxyResolver::GetProxy(const std::wstring& url, bool* discovered) {
  if (discovered != nullptr) *discovered = false;
  std::lock_guard<std::mutex> guard(state().lock);
  auto found = m_state->records.find(hostOf(url));
  std::wstring proxy;
  if (found != m_state->records.end() && !found->second.proxies.empty()) {
    auto& record = found->second;
    if (record.active >= 0) {
      proxy = record.proxies[static_cast<size_t>(record.active)];
    } else {
      record.current = (record.current + 1) % static_cast<int>(record.proxies.size());
      proxy = record.proxies[static_cast<size_t>(record.current)];
    }
  }
  state().handedOut.push_back(proxy);
  return proxy;
}

bool ProxyResolver::ReportConnectionSuccess(const std::wstring& url, bool success, bool onlyLastGood) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().outcomes.push_back(success);
  auto found = m_state->records.find(hostOf(url));
  if (found == m_state->records.end()) return false;
  auto& record = found->second;
  if (success) {
    if (record.active < 0) record.active = record.current;
    return false;
  }
  record.active = -1;
  if (onlyLastGood) {
    record.current = -1;
    return false;
  }
  return record.current + 1 < static_cast<int>(record.proxies.size());
}

void ProxyResolver::ClearProxyRecords() {
  std::lock_guard<std::mutex> guard(state().lock);
  ++state().clearCalls;
  m_state->records.clear();
}

DWORD ProxyResolver::getResolveLevel() const { return m_state->level; }
bool ProxyResolver::isUseLastGoodProxy() const { return m_state->useLastGoodProxy; }
void ProxyResolver::setUseLastGoodProxy(bool use) { m_state->useLastGoodProxy = use; }

int64_t ProxyResolver::currentTime() const { return 0; }

bool ProxyResolver::activeProxyOf(const std::wstring& host, std::wstring& proxy) const {
  std::lock_guard<std::mutex> guard(state().lock);
  auto found = m_state->records.find(host);
  if (found == m_state->records.end() || found->second.active < 0) return false;
  proxy = found->second.proxies[static_cast<size_t>(found->second.active)];
  return true;
}
