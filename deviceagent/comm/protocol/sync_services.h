// What the synchronisation and the heartbeat need of the agent beyond its
// configuration: the module hosts and its own policy handler, the logged-on
// user, the KLD server communication state and what the answers change in the
// agent. The agent object implements it; the tests use a fake.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/blob.h"
#include "modules/policy_handler.h"
#include "platform/win32.h"

struct LoggedInUserData {
  bool found = false;
  bool domainUser = false;
  std::wstring id;
  std::wstring userName;
  std::wstring displayName;
  std::wstring principalName;
  std::wstring domain;
};

// The pending synchronisation reason set when the KLD server is found down.
constexpr DWORD kSyncReasonKldServerDown = 0x800;
// The answer of the KLD server check that means it is down.
constexpr int kKldServerDown = 2;

class ISyncServices {
 public:
  virtual ~ISyncServices() = default;

  virtual std::vector<IModulePolicyHost*> getModuleHosts() = 0;
  virtual IPolicyHandler& getAgentPolicyHandler() = 0;

  virtual void getLoggedInUserData(LoggedInUserData& user) = 0;
  virtual std::wstring getLoggedInUserUniqueName() = 0;
  // The display name of an account identifier; empty when unknown.
  virtual std::wstring lookupDisplayName(const std::wstring& id) = 0;
  // At most 32 adapter addresses.
  virtual std::vector<std::wstring> getMacAddresses() = 0;

  virtual bool isKldServerCommUp() = 0;
  // Marks the communication down for the agent and every module host.
  virtual void setKldServerCommDown() = 0;
  // The KLD module's check of the communication; kKldServerDown when down.
  virtual int validateKldServer() = 0;
  virtual int getExtUserId(std::wstring& id) = 0;
  virtual int getDAProviderElement(bool allInformation, std::wstring& text) = 0;
  virtual void addPendingSyncReason(DWORD reason) = 0;
  virtual void setNtlocalPoliciesRefreshed() = 0;
  virtual void setLastSyncForNtlocal(bool ntlocal) = 0;
  virtual void storeUserIds(const std::wstring& userId, const std::wstring& extUserId) = 0;

  // What the answers change in the configuration.
  virtual void setLoadBalance(int method, int lbt, const std::wstring& group) = 0;
  virtual void updatePushTimestamp(INT64 timestamp) = 0;
  virtual bool hasAllCcsInformation() = 0;
  virtual void setAllCcsInformation() = 0;
  virtual CBlob getSigningPublicKey() = 0;
  virtual void printServerList() = 0;
};

// Set while the protocol asks a handler for its known or supported policies:
// the agent's own handler then also lists its stored CCS version.
extern std::atomic<bool> g_listStoredCcs;
