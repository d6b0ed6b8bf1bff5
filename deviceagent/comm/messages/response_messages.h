// The typed answers the response factory creates: each reads the first element
// of a server's answer into typed fields that the protocol driver reads.
#pragma once

#include <string>
#include <vector>

#include "comm/messages/message.h"
#include "comm/protocol/policy.h"
#include "common/blob.h"
#include "common/guid.h"
#include "common/psw_string.h"

class CDAMessageRegisterEndpointResponse : public CDAMessageResponse {
 public:
  explicit CDAMessageRegisterEndpointResponse(CDAMessageResponse* owner)
      : CDAMessageResponse(owner, DA_RESPONSE_TYPE_REGISTER) {}
  int parseXML(CXMLNode* node) override;
  const CGUID& getEPGUID() const { return m_epGuid; }

 private:
  CGUID m_epGuid;
};

class CDAMessageUpdateRegisterResponse : public CDAMessageResponse {
 public:
  explicit CDAMessageUpdateRegisterResponse(CDAMessageResponse* owner)
      : CDAMessageResponse(owner, DA_RESPONSE_TYPE_UPDATE_REGISTER) {}
  int parseXML(CXMLNode* node) override;
  const CGUID& getEPGUID() const { return m_epGuid; }
  INT64 getPATversion() const { return m_patVersion; }

 private:
  CGUID m_epGuid;
  INT64 m_patVersion = -1;
};

class CDAMessageNewQMDocKeyResponse : public CDAMessageResponse {
 public:
  explicit CDAMessageNewQMDocKeyResponse(CDAMessageResponse* owner)
      : CDAMessageResponse(owner, DA_RESPONSE_TYPE_NEW_KEY) {}
  int parseXML(CXMLNode* node) override;
  const CBlob& getClientKey() const { return m_clientKey; }
  const CBlob& getEse() const { return m_ese; }
  const CBlob& getSigningPublicKey() const { return m_signingPublicKey; }

 private:
  CBlob m_clientKey;
  CBlob m_ese;
  CBlob m_signingPublicKey;
};

class CDAMessageClientPayloadResponse : public CDAMessageResponse {
 public:
  struct Payload {
    CPSWString senderId;
    CPSWString receiverId;
    CPSWString msgType;
    CBlob data;
  };

  explicit CDAMessageClientPayloadResponse(CDAMessageResponse* owner)
      : CDAMessageResponse(owner, DA_RESPONSE_TYPE_CLIENT_PAYLOAD) {}
  int parseXML(CXMLNode* node) override;
  // Every payload of the answer, in order; none when it held no payload.
  const std::vector<Payload>& getPayloads() const { return m_payloads; }
  // The first payload's fields; empty when there is none.
  const CPSWString& getSenderId() const { return first().senderId; }
  const CPSWString& getReceiverId() const { return first().receiverId; }
  const CPSWString& getMsgType() const { return first().msgType; }
  const CBlob& getData() const { return first().data; }

 private:
  const Payload& first() const { return m_payloads.empty() ? m_none : m_payloads.front(); }
  std::vector<Payload> m_payloads;
  Payload m_none;
};

class CDAMessageHeartbeatResponse : public CDAMessageResponse {
 public:
  explicit CDAMessageHeartbeatResponse(CDAMessageResponse* owner)
      : CDAMessageResponse(owner, DA_RESPONSE_TYPE_HEARTBEAT) {}
  int parseXML(CXMLNode* node) override;
  int getHeartbeatResponse() const { return m_heartbeatResponse; }
  const CBlob& getEse() const { return m_ese; }
  INT64 getPatVersion() const { return m_patVersion; }
  INT64 getPushTimestamp() const { return m_pushTimestamp; }

 private:
  int m_heartbeatResponse = -1;
  CBlob m_ese;
  INT64 m_patVersion = 0;
  INT64 m_pushTimestamp = 0;
};

// Load-balance methods of a synchronisation answer.
enum : int { LOAD_BALANCE_NONE = 0, LOAD_BALANCE_ROLLOVER = 1, LOAD_BALANCE_RANDOM = 2 };

class CDAMessageSynchronizationResponse : public CDAMessageResponse {
 public:
  explicit CDAMessageSynchronizationResponse(CDAMessageResponse* owner)
      : CDAMessageResponse(owner, DA_RESPONSE_TYPE_SYNC) {}
  int parseXML(CXMLNode* node) override;
  int getResultCode() const { return m_resultCode; }
  const CBlob& getDefaultEse() const { return m_defaultEse; }
  const CBlob& getDefaultClientKey() const { return m_defaultClientKey; }
  const CBlob& getLogEse() const { return m_logEse; }
  const CBlob& getLogClientKey() const { return m_logClientKey; }
  std::vector<CPolicy>& getPolicies() { return m_policies; }
  INT64 getPatVersion() const { return m_patVersion; }
  const std::wstring& getLoadBalanceGroup() const { return m_loadBalanceGroup; }
  int getLoadBalanceMethod() const { return m_loadBalanceMethod; }
  int getLbt() const { return m_lbt; }

 private:
  int parseConfig(CXMLNode* config);
  int parseCallBacks(CXMLNode* callBacks);
  int parseFiles(CXMLNode* files);

  int m_resultCode = 0;
  CBlob m_defaultEse;
  CBlob m_defaultClientKey;
  CBlob m_logEse;
  CBlob m_logClientKey;
  std::vector<CPolicy> m_policies;
  INT64 m_patVersion = 0;
  std::wstring m_loadBalanceGroup;
  int m_loadBalanceMethod = LOAD_BALANCE_NONE;
  int m_lbt = 0;
};

class CDAMessageErrorResponse : public CDAMessageResponse {
 public:
  explicit CDAMessageErrorResponse(CDAMessageResponse* owner) : CDAMessageResponse(owner, DA_RESPONSE_TYPE_ERROR) {}
  int parseXML(CXMLNode* node) override;
  int getErrorId() const { return m_errorId; }
  std::wstring getErrorString() const { return m_errorString; }

 private:
  int m_errorId = 72000;
  std::wstring m_errorString;
};

class CDAMessageSetUninstallationKeyResponse : public CDAMessageResponse {
 public:
  explicit CDAMessageSetUninstallationKeyResponse(CDAMessageResponse* owner)
      : CDAMessageResponse(owner, DA_RESPONSE_TYPE_SET_UNINSTALL_KEY) {}
  int parseXML(CXMLNode*) override { return 0; }
};

// Whether the text is a GUID in its 36-character form (8-4-4-4-12 hex digits)
// or that form in braces.
bool isGuidText(const char* text);
