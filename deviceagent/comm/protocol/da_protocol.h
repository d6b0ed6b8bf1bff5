// The agent's driver of the management-server protocol: one operation per
// exchange builds the request, hands it to the peer, and checks and applies the
// answer.
#pragma once

#include <string>
#include <vector>

#include "comm/messages/response_messages.h"
#include "comm/protocol/hv_peer.h"
#include "comm/protocol/protocol_config.h"
#include "comm/protocol/sync_services.h"
#include "common/psw_string.h"

class CDAMessageResponse;
class CDAMessageErrorResponse;
class CDAMessageRegisterEndpoint;
class CDAMessageUpdateRegister;
class CDAMessageSynchronizationResponse;
class CDAMessageHeartbeatResponse;
class CPolicy;
class CXMLNode;
class CDAMessageGetActions;
class CDAMessageSetActionsStatus;
class CDAMessageGetTokenChallResp;
class CSndMessage;
class CUninstallToken;

// What the running exchange expects.
enum : int {
  DA_STATE_NONE = 0,
  DA_STATE_REGISTER = 1,
  DA_STATE_UPDATE_REGISTER = 2,
  DA_STATE_NEW_KEY = 3,
  DA_STATE_SYNC = 4,
  DA_STATE_HEARTBEAT = 5,
  DA_STATE_CLIENT_PAYLOAD = 6,
  DA_STATE_SET_UNINSTALL_KEY = 7,
};

// Reasons of an update registration.
enum : int { UPDATE_REASON_NOT_SET = 0, UPDATE_REASON_DOMAIN_SID_CHANGED = 1, UPDATE_REASON_OS_REIMAGE = 2 };

// Server error identifiers of a refused registration.
constexpr int kServerErrorRefused = 72001;
constexpr int kServerErrorRefusedWithTicket = 72002;

class CDAProtocol {
 public:
  CDAProtocol(IProtocolConfig& config, IProtocolAgentState& agent);
  virtual ~CDAProtocol() = default;
  CDAProtocol(const CDAProtocol&) = delete;
  CDAProtocol& operator=(const CDAProtocol&) = delete;

  int sendRegisterEndpoint();
  int sendUpdateRegisterEndpoint(int reason);
  int sendNewQMDocKey();
  int sendSetUninstallKey(const char* keyGuid, const char* keyData, int value);
  int sendClientPayload(const wchar_t* sender, const CBlob& payload, const wchar_t* type);
  // The answer's payload as text in `output`.
  int sendClientPayloadSynchronously(const wchar_t* sender, const CBlob& payload, const wchar_t* type,
                                     std::wstring& output);
  int handleClientPayloadresponse(CDAMessageResponse* response, bool deliver);

  // Where push-operation and token answers go, and what the payload requests
  // need of the agent (not owned; may stay null).
  void setPayloadServices(IPayloadServices* services) { m_payloadServices = services; }
  // The agent's uninstall-token store, whose flagged tokens the token request
  // asks for (not owned).
  void setTokenStore(CUninstallToken* store) { m_TokenStore = store; }

  // The exchanges carried as client payloads of the agent's own.
  CDAMessageGetActions* createGetActionsMsg();
  int sendGetActionsRequest();
  CDAMessageSetActionsStatus* createSetActionStatusMsg(const OperationStatusRecord& update);
  int sendSetActionStatusRequest();
  int sendGetSchemaOnServer(DWORD version);
  int sendSetSchemaOnServer(DWORD version, const CBlob& schema);
  CDAMessageGetTokenChallResp* createGetUninstallAuthInfoMsg();
  int sendGetUninstallAuthInfoRequest();
  // A module host's feature event, handed to the agent; E_FAIL without one.
  HRESULT logFeatureEvent(int code, const wchar_t* text1, const wchar_t* text2, int value, const wchar_t* text3,
                          const wchar_t* text4);

  // The agent's module hosts and state for the recurring exchanges (not owned).
  void setSyncServices(ISyncServices* services) { m_syncServices = services; }
  int sendSynchronization(DWORD reason, bool refreshNtlocal);
  int sendHeartbeat();
  int handlePolicyDelivery(CDAMessageSynchronizationResponse* response);
  int handleSyncRespForModule(IPolicyHandler& handler, std::vector<CPolicy>& policies);
  int isPolicyStored(IPolicyHandler& handler, int count, CXMLNode* files, const CPolicy& policy, bool& stored,
                     bool& ccsIncomplete);
  const CPSWString& getSyncUser() const { return m_SyncUser; }

  // Checks the answer against the running exchange and applies it.
  int handleResponse(CDAMessageResponse* response);

  // The request builders; null (logged, the tray told) when a value is missing.
  CDAMessageRegisterEndpoint* createRegisterEndpoint();
  CDAMessageUpdateRegister* createUpdateRegisterEndpoint(int reason);

  int downloadServerCertificate(const wchar_t* host, CServerCertificate& record) {
    return m_Peer.downloadServerCertificate(host, record);
  }

  CHVPeer& getPeer() { return m_Peer; }
  int getState() const { return m_State; }

 private:
  // The texts of one request sent as a client payload.
  struct PayloadSendTexts {
    const char* scope;
    const wchar_t* serializeFailed;
    const wchar_t* plainLine;  // one "%S" for the text
    const wchar_t* sendFailed;
    int sendFailedLevel;
    bool passSendResult;  // the send's own code returned, else 70001
  };
  int handleOnePayload(const CDAMessageClientPayloadResponse::Payload& payload, bool deliver);
  int sendAsClientPayload(CSndMessage& message, const wchar_t* sender, const wchar_t* type,
                          const PayloadSendTexts& texts);
  int handleErrorResponse(CDAMessageErrorResponse* error, bool updateRegistration);
  int handleRegisterResponse(CDAMessageResponse* response);
  int handleUpdateRegisterResponse(CDAMessageResponse* response);
  int handleNewKeyResponse(CDAMessageResponse* response);
  int handleSyncResponse(CDAMessageResponse* response);
  int handleHeartbeatResponse(CDAMessageResponse* response);
  int obtainPolicyContent(std::vector<CPolicy>& policies, size_t index, int duplicate);

  int m_State;
  IProtocolConfig& m_Config;
  IProtocolAgentState& m_Agent;
  CHVPeer m_Peer;
  CPSWString m_SyncUser;
  IPayloadServices* m_payloadServices = nullptr;
  ISyncServices* m_syncServices = nullptr;
  CUninstallToken* m_TokenStore = nullptr;
};

// A known-policies document without its type-50 file elements (the agent
// reports that type itself); the text unchanged when it does not parse.
std::wstring removeKnownPolicy50(const std::wstring& known);
