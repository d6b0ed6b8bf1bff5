// Controls of the fakes that stand in for services the transport reaches
// through interfaces (proxy resolution, client authentication, the feature
// library's configuration), until their own libraries land.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hvda::fakes {

// ---- proxy resolver (in hvda_service_fakes only) ----
struct ProxyResolverCall {
  std::wstring keyPath;
  std::wstring valueName;
};
std::vector<ProxyResolverCall> constructedResolvers();
int clearProxyRecordsCalls();
// Candidates every host gets, in order; an empty text is DIRECT. Default: DIRECT only.
void setProxyCandidates(std::vector<std::wstring> candidates);
// The proxies the transport was handed, in order, and the outcomes it reported.
std::vector<std::wstring> proxiesHandedOut();
std::vector<bool> reportedOutcomes();

// ---- client authentication ----
struct AuthAnswer {
  int result = 0;
  std::string header;  // whole line, "" for none
};
// Answers in order; the last repeats. Default: 0 and no header.
void setAuthAnswers(std::vector<AuthAnswer> answers);
// The server headers getAuthHeader was given, in order.
std::vector<std::string> authServerHeaders();
// What the scripted getAuthHeader (hvda_auth_fakes) answers next, recording the server header.
AuthAnswer nextAuthAnswer(const std::string& serverHeader);

// ---- feature library configuration ----
// Entries of component "DA", section "CloudServer" by key ("Halvorn_token", "NoDn").
void setCloudValues(std::map<std::wstring, std::wstring> values);
// The wrapper's constructor throws while set, as when the library is missing.
void setFeatureLibraryMissing(bool missing);

// A feature switch of component "DA": the refresh result, whether it is
// enabled, its parameters. A feature not set refreshes fine and is disabled.
struct FeatureSwitch {
  int refreshResult = 0;
  bool enabled = false;
  std::map<std::wstring, std::wstring> parameters;
};
void setFeatureSwitch(const std::wstring& feature, FeatureSwitch value);

// Resets every fake that is linked (the proxy resolver's fake is optional).
void resetServiceFakes();
// The proxy resolver fake's part of the reset; absent when the real resolver is linked.
void resetProxyFake() __attribute__((weak));

}  // namespace hvda::fakes
