// What the peer and the protocol driver need of the agent: its configuration
// and server list, and the shared agent state the tray reads. The agent core
// implements both over CDAConfig, CServerList and CDAProxy.
#pragma once

#include <string>
#include <vector>

#include "common/blob.h"
#include "common/guid.h"
#include "platform/win32.h"

struct OperationStatusRecord;

// How the current server wants one message type sent.
struct MsgConfig {
  std::wstring expectedServerName;
  bool https = false;
  int port = 0;
  std::wstring path;
  int qmdocMode = 0;  // 0 plain, 1 QMDOC without key, 2 QMDOC enciphered
  std::wstring authType;
};

class IProtocolConfig {
 public:
  virtual ~IProtocolConfig() = default;

  // "OFFLINE_MODE".
  virtual bool isOfflineMode() = 0;
  // The CA-certificate file when a CA certificate is configured, else empty.
  virtual std::wstring getCaCertPath() = 0;
  // The server list's client-authentication flag.
  virtual bool isClientAuth() = 0;
  // The current server's host; empty when there is none.
  virtual std::wstring getCurrentHV() = 0;
  // The current server's settings for the message type; 0, or non-zero when
  // the server list has none.
  virtual int getMsgConfig(const std::wstring& host, const std::wstring& messageType, MsgConfig& config) = 0;
  // Extra header lines for server requests ("HEADER").
  virtual std::vector<std::wstring> getExtraHeaders() = 0;

  // The endpoint identity and registration values.
  virtual CGUID getDAID() = 0;
  virtual void setDAID(const CGUID& guid) = 0;
  virtual std::wstring getVdsLocation() = 0;
  virtual void setRegistrationSid(const std::wstring& sid) = 0;  // both registration SID values
  virtual INT64 getPatVersion() = 0;
  virtual void setPatVersion(INT64 version) = 0;
  // The key that checks downloaded policies.
  virtual void setSigningPublicKey(const CBlob& key) = 0;
  // Saves the configuration; 0 or a failure code.
  virtual int write() = 0;
  // Hands a payload to the module host of that name among the configured
  // ones: its delivery result, with `found` false (and 70001) when there is none.
  virtual int deliverPayload(const std::wstring& receiver, const CBlob& payload, const std::wstring& sender,
                             bool& found) = 0;
};

// What the client-payload exchanges need beyond the configuration: the
// receivers of the answers that the protocol does not hand to a module (the
// push-operations manager and the uninstall-token store), the values the
// get-actions request carries and the agent's feature events. The agent
// implements it; comm/protocol/payload_services.h holds the part that does not
// depend on the agent.
class IPayloadServices {
 public:
  virtual ~IPayloadServices() = default;
  // The manager's result; -1 when the actions could not be taken.
  virtual int handleGetActionsResponse(const std::string& text) = 0;
  // 0 when the token answer was handled.
  virtual int handleGetUninstallAuthInfoResponse(const std::string& text) = 0;

  // The operations whose status the server must learn.
  virtual void getUpdatesForServer(std::vector<OperationStatusRecord>& updates) = 0;
  // The operations whose status went out.
  virtual void handleSetActionsStatusResponse(const std::vector<std::wstring>& sentIds) = 0;
  // Sending a status update failed (the manager retries later).
  virtual void setUpdateSendFailed() = 0;

  // The configuration's installed torvel mask and stored push time stamp.
  virtual DWORD getInstalledTorvelsMask() = 0;
  virtual INT64 getPushTimestamp() = 0;

  // Stores one feature event; the agent's result.
  virtual HRESULT logFeatureEvent(int code, const wchar_t* text1, const wchar_t* text2, int value,
                                  const wchar_t* text3, const wchar_t* text4) = 0;
};

class IProtocolAgentState {
 public:
  virtual ~IProtocolAgentState() = default;
  // The agent error code and ticket shown by the tray.
  virtual DWORD getDaErrorCode() = 0;
  // Sets them only when no code is set (the first error wins).
  virtual void setDaErrorCode(DWORD code, const std::wstring& ticket) = 0;
  // Code 0 and an empty ticket.
  virtual void clearDaErrorCode() = 0;
  // Asks the tray channel to advise the status again.
  virtual void notifyTray() = 0;
};
