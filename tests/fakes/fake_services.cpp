// Fakes of the client authentication and the feature library: they answer
// what the test scripted and record what they were asked. The proxy resolver's
// fake is fake_proxy_resolver.cpp.
#include "fakes/fake_services.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "agent/feature/feature_api_wrapper.h"

namespace hvda::fakes {
namespace {

struct State {
  std::mutex lock;
  std::vector<AuthAnswer> authAnswers;
  size_t nextAuth = 0;
  std::vector<std::string> serverHeaders;
  std::map<std::wstring, std::wstring> cloud;
  bool libraryMissing = false;
  std::map<std::wstring, FeatureSwitch> switches;
};

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

void setAuthAnswers(std::vector<AuthAnswer> answers) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().authAnswers = std::move(answers);
  state().nextAuth = 0;
}

AuthAnswer nextAuthAnswer(const std::string& serverHeader) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().serverHeaders.push_back(serverHeader);
  AuthAnswer answer;
  if (!state().authAnswers.empty()) {
    answer = state().authAnswers[std::min(state().nextAuth, state().authAnswers.size() - 1)];
    ++state().nextAuth;
  }
  return answer;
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
  state().authAnswers.clear();
  state().nextAuth = 0;
  state().serverHeaders.clear();
  state().cloud.clear();
  state().libraryMissing = false;
  state().switches.clear();
  if (resetProxyFake != nullptr) resetProxyFake();
}

void setFeatureSwitch(const std::wstring& feature, FeatureSwitch value) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().switches[feature] = std::move(value);
}

}  // namespace hvda::fakes

using hvda::fakes::state;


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

int Wendrake::FeatureApiWrapper::UpdateFeatureParameters(const wchar_t* feature) {
  std::lock_guard<std::mutex> guard(state().lock);
  auto found = state().switches.find(feature);
  return found == state().switches.end() ? 0 : found->second.refreshResult;
}

int Wendrake::FeatureApiWrapper::IsFeatureEnabled(const wchar_t* feature) {
  std::lock_guard<std::mutex> guard(state().lock);
  auto found = state().switches.find(feature);
  return found != state().switches.end() && found->second.enabled ? 1 : 0;
}

int Wendrake::FeatureApiWrapper::GetFeatureParameter(const wchar_t* feature, const wchar_t* name, std::wstring& value) {
  std::lock_guard<std::mutex> guard(state().lock);
  auto found = state().switches.find(feature);
  if (found == state().switches.end()) return -1;
  auto parameter = found->second.parameters.find(name);
  if (parameter == found->second.parameters.end()) return -1;
  value = parameter->second;
  return 0;
}

ConfigProvider& Wendrake::FeatureApiWrapper::configProvider() { return m_state->provider; }
