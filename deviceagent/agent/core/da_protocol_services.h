// What the protocol driver and its peer ask of the agent, answered over the
// agent's configuration, server list, shared tray state and loop flags. One
// object per agent; it lives as long as the agent's protocol driver.
#pragma once

#include <string>
#include <vector>

#include "comm/protocol/payload_services.h"
#include "comm/protocol/protocol_config.h"
#include "comm/protocol/sync_services.h"

class CDA;

// The agent's own policy holder until its policy handling takes over: it
// supports and knows nothing and accepts what it is handed.
class CDAOwnPolicies : public IPolicyHandler {
 public:
  int getSupportedPolicies(std::wstring& text) override;
  int getKnownPolicies(const std::wstring& user, std::wstring& text) override;
  int policyEnforcements(const std::wstring& user, const std::wstring& versions) override;
  int policyDelivery(const std::wstring& user, const std::wstring& file, const BYTE* content, DWORD length) override;
  bool isOperational() override { return false; }
};

class CDAProtocolServices : public IProtocolConfig, public IProtocolAgentState, public ISyncServices {
 public:
  explicit CDAProtocolServices(CDA& agent);

  // IProtocolConfig
  bool isOfflineMode() override;
  std::wstring getCaCertPath() override;
  bool isClientAuth() override;
  std::wstring getCurrentHV() override;
  int getMsgConfig(const std::wstring& host, const std::wstring& messageType, MsgConfig& config) override;
  std::vector<std::wstring> getExtraHeaders() override;
  CGUID getDAID() override;
  void setDAID(const CGUID& guid) override;
  std::wstring getVdsLocation() override;
  void setRegistrationSid(const std::wstring& sid) override;
  INT64 getPatVersion() override;
  void setPatVersion(INT64 version) override;
  void setSigningPublicKey(const CBlob& key) override;
  int write() override;
  int deliverPayload(const std::wstring& receiver, const CBlob& payload, const std::wstring& sender,
                     bool& found) override;

  // IProtocolAgentState
  DWORD getDaErrorCode() override;
  void setDaErrorCode(DWORD code, const std::wstring& ticket) override;
  void clearDaErrorCode() override;
  void notifyTray() override;

  // ISyncServices
  std::vector<IModulePolicyHost*> getModuleHosts() override;
  IPolicyHandler& getAgentPolicyHandler() override;
  void getLoggedInUserData(LoggedInUserData& user) override;
  std::wstring getLoggedInUserUniqueName() override;
  std::wstring lookupDisplayName(const std::wstring& id) override;
  std::vector<std::wstring> getMacAddresses() override;
  bool isKldServerCommUp() override;
  void setKldServerCommDown() override;
  int validateKldServer() override;
  int getExtUserId(std::wstring& id) override;
  int getDAProviderElement(bool allInformation, std::wstring& text) override;
  void addPendingSyncReason(DWORD reason) override;
  void setNtlocalPoliciesRefreshed() override;
  void setLastSyncForNtlocal(bool ntlocal) override;
  void storeUserIds(const std::wstring& userId, const std::wstring& extUserId) override;
  void setLoadBalance(int method, int lbt, const std::wstring& group) override;
  void updatePushTimestamp(INT64 timestamp) override;
  bool hasAllCcsInformation() override;
  void setAllCcsInformation() override;
  CBlob getSigningPublicKey() override;
  void printServerList() override;

  // The server group of the last synchronisation answer.
  const std::wstring& getLastGroup() const { return m_group; }
  // Replaces the agent's own policy holder (not owned; null restores the default).
  void setAgentPolicyHandler(IPolicyHandler* handler) { m_ownHandler = handler; }

 private:
  CDA& m_agent;
  CDAOwnPolicies m_defaultOwn;
  IPolicyHandler* m_ownHandler = nullptr;
  CBlob m_signingKey;
  std::wstring m_group;
  bool m_allCcs = false;
};

// The receivers of the client-payload answers: push operations and tokens as
// the protocol library hands them on, the configuration's values from the agent.
class CDAPayloadServices : public CPayloadServices {
 public:
  CDAPayloadServices(CDA& agent, CUninstallToken& tokens) : CPayloadServices(tokens), m_agent(agent) {}
  DWORD getInstalledTorvelsMask() override;
  INT64 getPushTimestamp() override;
  HRESULT logFeatureEvent(int code, const wchar_t* text1, const wchar_t* text2, int value, const wchar_t* text3,
                          const wchar_t* text4) override;

 private:
  CDA& m_agent;
};
