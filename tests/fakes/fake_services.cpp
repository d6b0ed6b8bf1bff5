// Fakes of the proxy resolver, the client authentication and the feature
// library's configuration: they answer what the test scripted and record what
// they were asked.
#include "fakes/fake_services.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "agent/feature/feature_api_wrapper.h"
#include "comm/auth/client_auth.h"
#include "comm/proxy/proxy_resolver.h"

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
  std::vector<AuthAnswer> authAnswers;
  size_t nextAuth = 0;
  std::vector<std::string> serverHeaders;
  std::map<std::wstring, std::wstring> cloud;
  bool libraryMissing = false;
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

void setAuthAnswers(std::vector<AuthAnswer> answers) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().authAnswers = std::move(answers);
  state().nextAuth = 0;
}

std::vector<std::string> authServerHeaders() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().serverHeaders;
}

void setCloudValues(std::map<std::wstring, std::wstring> values) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().cloud = std::move(values);
}

void setFeatureLibraryMissing(bool missing) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().libraryMissing = missing;
}

void resetServiceFakes() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().resolvers.clear();
  state().clearCalls = 0;
  state().candidates = {L""};
  state().handedOut.clear();
  state().outcomes.clear();
  state().authAnswers.clear();
  state().nextAuth = 0;
  state().serverHeaders.clear();
  state().cloud.clear();
  state().libraryMissing = false;
}

}  // namespace hvda::fakes

using hvda::fakes::state;

// One record per URL host, rotated as the real resolver does, without its
// failure period.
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

std::wstring ProxyResolver::GetProxy(const std::wstring& url) {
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

int CclientAuth::getAuthHeader(const std::wstring&, const std::string& serverHeader, std::string& header, bool) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().serverHeaders.push_back(serverHeader);
  hvda::fakes::AuthAnswer answer;
  if (!state().authAnswers.empty()) {
    answer = state().authAnswers[std::min(state().nextAuth, state().authAnswers.size() - 1)];
    ++state().nextAuth;
  }
  header = answer.header;
  return answer.result;
}

namespace {
class FakeConfigProvider : public ConfigProvider {
 public:
  int query(const wchar_t*, const wchar_t*) override { return 0; }
  int exists(const wchar_t* component, const wchar_t* key) override {
    std::lock_guard<std::mutex> guard(state().lock);
    return std::wstring(component) == L"DA" && std::wstring(key) == L"CloudServer" && !state().cloud.empty() ? 1 : 0;
  }
  int getString(const wchar_t* component, const wchar_t* section, const wchar_t* key, std::wstring& value) override {
    std::lock_guard<std::mutex> guard(state().lock);
    if (std::wstring(component) != L"DA" || std::wstring(section) != L"CloudServer") return -1;
    auto found = state().cloud.find(key);
    if (found == state().cloud.end()) return -1;
    value = found->second;
    return 0;
  }
};
}  // namespace

struct Wendrake::FeatureApiWrapper::State {
  FakeConfigProvider provider;
};

Wendrake::FeatureApiWrapper::FeatureApiWrapper() : m_state(nullptr) {
  {
    std::lock_guard<std::mutex> guard(state().lock);
    if (state().libraryMissing) throw std::runtime_error("Failed to load Wendrake.dll");
  }
  m_state = new State();
}

Wendrake::FeatureApiWrapper::~FeatureApiWrapper() { delete m_state; }

ConfigProvider& Wendrake::FeatureApiWrapper::configProvider() { return m_state->provider; }
