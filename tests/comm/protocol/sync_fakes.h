// Stand-ins of the module hosts and the agent's own policy handler for the
// synchronisation tests: each holds its supported and known policy documents and
// records what it was handed.
#pragma once

#include <string>
#include <vector>

#include "comm/protocol/sync_services.h"

namespace prototest {

class FakePolicyHost : public IModulePolicyHost {
 public:
  FakePolicyHost(std::wstring name, std::wstring supported, std::wstring known, bool operational = true)
      : name_(std::move(name)), supported(std::move(supported)), known(std::move(known)), operational(operational) {}

  std::wstring name_;
  struct Delivery {
    std::wstring user;
    std::wstring file;
    std::string content;
  };
  std::wstring supported;
  std::wstring known;
  bool operational;
  std::wstring provider = L"<provider/>";
  int knownResult = 0;
  int deliveryResult = 0;
  std::vector<Delivery> deliveries;
  std::vector<std::wstring> enforcements;  // "user|set"
  bool sawCcsFlag = false;

  std::wstring getName() override { return name_; }
  int getProviderElem(std::wstring& text) override {
    text = provider;
    return 0;
  }
  int getSupportedPolicies(std::wstring& text) override {
    text = supported;
    return 0;
  }
  int getKnownPolicies(const std::wstring&, std::wstring& text) override {
    sawCcsFlag = sawCcsFlag || g_listStoredCcs;
    text = known;
    return knownResult;
  }
  int policyEnforcements(const std::wstring& user, const std::wstring& versions) override {
    enforcements.push_back(user + L"|" + versions);
    return 0;
  }
  int policyDelivery(const std::wstring& user, const std::wstring& file, const BYTE* content, DWORD length) override {
    deliveries.push_back({user, file, std::string(reinterpret_cast<const char*>(content), length)});
    // A delivered version is known from then on.
    size_t end = known.rfind(L"</files>");
    if (deliveryResult == 0 && end != std::wstring::npos) known.insert(end, file);
    return deliveryResult;
  }
  bool isOperational() override { return operational; }
};

class FakeSyncServices : public ISyncServices {
 public:
  std::vector<IModulePolicyHost*> hosts;
  FakePolicyHost own{L"DA", L"<files></files>", L"<files></files>", false};
  LoggedInUserData user;
  std::wstring uniqueName = L"alice";
  bool kldUp = true;
  int kldCheck = 0;
  int extUserIdResult = 0;
  DWORD pendingReasons = 0;
  int lbMethod = 0, lbt = 0;
  std::wstring lbGroup;
  INT64 pushTimestamp = -1;
  bool allCcs = true;
  CBlob signingKey;
  bool lastSyncNtlocal = false;

  std::vector<IModulePolicyHost*> getModuleHosts() override { return hosts; }
  IPolicyHandler& getAgentPolicyHandler() override { return own; }
  void getLoggedInUserData(LoggedInUserData& u) override { u = user; }
  std::wstring getLoggedInUserUniqueName() override { return uniqueName; }
  std::wstring lookupDisplayName(const std::wstring&) override { return L""; }
  std::vector<std::wstring> getMacAddresses() override { return {L"00-11-22-33-44-55"}; }
  bool isKldServerCommUp() override { return kldUp; }
  void setKldServerCommDown() override { kldUp = false; }
  int validateKldServer() override { return kldCheck; }
  int getExtUserId(std::wstring& id) override {
    id = L"ext-1";
    return extUserIdResult;
  }
  int getDAProviderElement(bool, std::wstring& text) override {
    text = L"<provider name=\"DA\"/>";
    return 0;
  }
  void addPendingSyncReason(DWORD reason) override { pendingReasons |= reason; }
  void setNtlocalPoliciesRefreshed() override {}
  void setLastSyncForNtlocal(bool ntlocal) override { lastSyncNtlocal = ntlocal; }
  void storeUserIds(const std::wstring&, const std::wstring&) override {}
  void setLoadBalance(int method, int t, const std::wstring& group) override {
    lbMethod = method;
    lbt = t;
    lbGroup = group;
  }
  void updatePushTimestamp(INT64 timestamp) override { pushTimestamp = timestamp; }
  bool hasAllCcsInformation() override { return allCcs; }
  void setAllCcsInformation() override { allCcs = true; }
  CBlob getSigningPublicKey() override { return CBlob(signingKey); }
  void printServerList() override {}
};

}  // namespace prototest
