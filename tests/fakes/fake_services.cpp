// Fakes of the client authentication, and the controls of the feature
// library's stand-in (the wrapper is the real one): they answer what the test
// scripted and record what they were asked. The proxy resolver's fake is
// fake_proxy_resolver.cpp.
#include "fakes/fake_services.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/maker/wendrake.h"
#include "platform/modules.h"

namespace hvda::fakes {
namespace {

struct State {
  std::mutex lock;
  std::vector<AuthAnswer> authAnswers;
  size_t nextAuth = 0;
  std::vector<std::string> serverHeaders;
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
  const bool any = !values.empty();
  hvda::platform::wendrake::setFeature(L"DA", L"CloudServer", any, values);
}

void setFeatureLibraryMissing(bool missing) { hvda::platform::setStandInAbsent(L"Wendrake.dll", missing); }

void resetServiceFakes() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().authAnswers.clear();
  state().nextAuth = 0;
  state().serverHeaders.clear();
  hvda::platform::wendrake::reset();
  hvda::platform::setStandInAbsent(L"Wendrake.dll", false);
  if (resetProxyFake != nullptr) resetProxyFake();
}

void setFeatureSwitch(const std::wstring& feature, FeatureSwitch value) {
  hvda::platform::wendrake::setFeature(L"DA", feature, value.enabled, value.parameters);
  hvda::platform::wendrake::setRefreshResult(L"DA", feature, value.refreshResult);
}

}  // namespace hvda::fakes

