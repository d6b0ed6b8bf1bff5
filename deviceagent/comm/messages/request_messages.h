// The XML requests the agent sends to a management server. Each constructor
// takes every value of its body; getBodyXML writes the body. Values enter the
// document escaped, so no value can change a request's structure.
#pragma once

#include <string>
#include <vector>

#include "comm/messages/message.h"
#include "common/blob.h"
#include "common/guid.h"
#include "common/psw_string.h"

// The machine-inventory values several requests carry, read once per request.
struct RequestSystemValues {
  std::wstring osName;
  std::wstring osVersion;
  std::wstring osType;
  std::wstring machineType;
  std::wstring lang;
  std::wstring platform;
};

// From the process-wide SystemInfo, or from the source a test installed.
RequestSystemValues readRequestSystemValues();

namespace hvda::debug {
using RequestSystemValuesSource = RequestSystemValues (*)();
// Replaces the machine inventory the requests read (null: SystemInfo again).
void setRequestSystemValuesSource(RequestSystemValuesSource source);
}  // namespace hvda::debug

class CDAMessageRegisterEndpoint : public CDAMessage {
 public:
  CDAMessageRegisterEndpoint(const wchar_t* sid, const wchar_t* fqdn, const wchar_t* vdsLocation, bool isJoined);
  int getBodyXML(CXMLNode* node) override;
  std::wstring getSID() const { return m_sid; }

 private:
  std::wstring m_sid;
  std::wstring m_fqdn;
  std::wstring m_vdsLocation;
  bool m_isJoined;
  RequestSystemValues m_system;
};

class CDAMessageUpdateRegister : public CDAMessage {
 public:
  CDAMessageUpdateRegister(const wchar_t* sid, const wchar_t* fqdn, const wchar_t* vdsLocation, bool isJoined,
                           const wchar_t* oldEpGuid, int reasonForUpdate);
  int getBodyXML(CXMLNode* node) override;
  std::wstring getSID() const { return m_sid; }

 private:
  std::wstring m_sid;
  std::wstring m_fqdn;
  std::wstring m_vdsLocation;
  bool m_isJoined;
  std::wstring m_oldEpGuid;
  int m_reasonForUpdate;
  RequestSystemValues m_system;
};

class CDAMessageNewQMDocKey : public CDAMessage {
 public:
  explicit CDAMessageNewQMDocKey(const CGUID& epGuid);
  int getBodyXML(CXMLNode* node) override;

 private:
  CGUID m_epGuid;
};

class CDAMessageClientPayload : public CDAMessage {
 public:
  CDAMessageClientPayload(const wchar_t* senderId, const CBlob& payload, const wchar_t* msgType);
  // The payload's own message type, under which the peer sends it.
  const wchar_t* getTypeString() override { return m_msgType.c_str(); }
  int getBodyXML(CXMLNode* node) override;

 private:
  std::wstring m_senderId;
  CBlob m_payload;
  std::wstring m_msgType;
};

class CDAMessageGetActions : public CDAMessage {
 public:
  CDAMessageGetActions(const char* epGuid, const wchar_t* clientRelease, DWORD installMask, INT64 lastPushTimestamp);
  int getBodyXML(CXMLNode* node) override;

 private:
  std::string m_epGuid;
  std::wstring m_clientRelease;
  DWORD m_installMask;
  INT64 m_lastPushTimestamp;
};

class CDAMessageSetActionsStatus : public CDAMessage {
 public:
  CDAMessageSetActionsStatus(const char* epGuid, const wchar_t* actionId, const wchar_t* status,
                             const wchar_t* statusDescription, const wchar_t* output, int progress);
  int getBodyXML(CXMLNode* node) override;

 private:
  std::string m_epGuid;
  std::wstring m_actionId;
  std::wstring m_status;
  std::wstring m_statusDescription;
  std::string m_output;  // the CDATA section, UTF-8
  int m_progress;
};

class CDAMessageGetSchemaVersion : public CDAMessage {
 public:
  explicit CDAMessageGetSchemaVersion(DWORD version);
  int getBodyXML(CXMLNode* node) override;

 private:
  DWORD m_version;
};

class CDAMessageSetSchemaVersion : public CDAMessage {
 public:
  CDAMessageSetSchemaVersion(DWORD version, const CBlob& schema);
  int getBodyXML(CXMLNode* node) override;

 private:
  DWORD m_version;
  CBlob m_schema;
};

class CDAMessageSetUninstallationKey : public CDAMessage {
 public:
  CDAMessageSetUninstallationKey(const char* keyGuid, const char* keyData, int unused);
  ~CDAMessageSetUninstallationKey() override;
  int getBodyXML(CXMLNode* node) override;

 private:
  std::string m_keyGuid;
  std::string m_keyData;
};

// The user a synchronisation is for.
struct SyncUserRecord {
  bool hasUser = false;
  CPSWString id;
  unsigned flags = 0;
  CPSWString userName;
  CPSWString password;
  CPSWString displayName;
  CPSWString session;
  CPSWString userPrincipal;
};

class CDAMessageSynchronization : public CDAMessage {
 public:
  // The module arrays hold `moduleCount` texts each: provider element,
  // supported-policy document and known-policy document of each module.
  CDAMessageSynchronization(const CGUID& epGuid, INT64 patVersion, const SyncUserRecord& user,
                            const CPSWString* macAddresses, int macCount, const wchar_t* gatewayId,
                            const wchar_t* netbiosName, const wchar_t* netbiosDomain, bool isJoined,
                            const wchar_t* dnsHostName, const wchar_t* dnsDomainName, int moduleCount,
                            const CPSWString* providers, const CPSWString* supportedPolicies,
                            const CPSWString* knownPolicies, int reason);
  int getBodyXML(CXMLNode* node) override;

 private:
  std::string buildIdentity() const;

  CGUID m_epGuid;
  INT64 m_patVersion;
  SyncUserRecord m_user;
  std::vector<CPSWString> m_macAddresses;
  std::wstring m_gatewayId;
  std::wstring m_netbiosName;
  std::wstring m_netbiosDomain;
  bool m_isJoined;
  std::wstring m_dnsHostName;
  std::wstring m_dnsDomainName;
  std::vector<CPSWString> m_providers;
  std::vector<CPSWString> m_supportedPolicies;
  std::vector<CPSWString> m_knownPolicies;
  int m_reason;
  RequestSystemValues m_system;
};

// "<![CDATA[" text "]]>", with every "]]>" inside the text split across two
// sections so the text cannot end the section early.
std::string makeCdataSection(const std::string& text);
