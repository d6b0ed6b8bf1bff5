#include "comm/protocol/da_protocol.h"

#include <string.h>

#include <cstring>
#include <memory>

#include "comm/messages/request_messages.h"
#include "comm/messages/response_messages.h"
#include "comm/protocol/flush_payload.h"
#include "common/agent_helpers.h"
#include "common/agent_keys.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/win_helpers.h"

namespace {


// The names of an update registration's reason, as logged.
const wchar_t* reasonName(int reason) {
  switch (reason) {
    case UPDATE_REASON_NOT_SET:
      return L"REASON_NOT_SET";
    case UPDATE_REASON_DOMAIN_SID_CHANGED:
      return L"REASON_DOMAIN_SID_CHANGED";
    case UPDATE_REASON_OS_REIMAGE:
      return L"REASON_OS_REIMAGE";
    default:
      return L"REASON_UNDEFINED";
  }
}

// The part of an error text after its first ":", without surrounding white space.
std::wstring ticketOf(const std::wstring& text) {
  size_t colon = text.find(L':');
  if (colon == std::wstring::npos) return std::wstring();
  const wchar_t* space = L" \t\r\n";
  size_t first = text.find_first_not_of(space, colon + 1);
  if (first == std::wstring::npos) return std::wstring();
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// The texts one exchange logs.
struct ExchangeTexts {
  const char* scope;
  const wchar_t* sendFailed;
  const wchar_t* noResponse;
  const wchar_t* handlingFailed;
};

}  // namespace

CDAProtocol::CDAProtocol(IProtocolConfig& config, IProtocolAgentState& agent)
    : m_State(DA_STATE_NONE), m_Config(config), m_Agent(agent), m_Peer(config) {
  CFlushPayload::initClietPayloadFlush();
}

// Steps 3 to 5 of every exchange: send, expect a typed answer, handle it.
static int exchange(CDAProtocol& protocol, CSndMessage& message, int state, int& stateField,
                    const ExchangeTexts& texts, IProtocolAgentState* clearAfterSend,
                    CDAMessageResponse* outerHolder = nullptr) {
  CDAMessageResponse localHolder;
  CDAMessageResponse& holder = outerHolder != nullptr ? *outerHolder : localHolder;
  int rc = protocol.getPeer().sendTxt(message, holder);
  if (rc != 0) {
    log(texts.scope, LOG_ERROR, L"%s", texts.sendFailed);
    return rc;
  }
  if (clearAfterSend != nullptr) clearAfterSend->clearDaErrorCode();
  stateField = state;
  if (holder.getResponseObject() == nullptr) {
    log(texts.scope, LOG_ERROR, L"%s", texts.noResponse);
    return da_result::kGeneralFailure;
  }
  rc = protocol.handleResponse(holder.getResponseObject());
  if (rc != 0) {
    log(texts.scope, LOG_ERROR, L"%s", texts.handlingFailed);
    return rc;
  }
  return 0;
}

CDAMessageRegisterEndpoint* CDAProtocol::createRegisterEndpoint() {
  static const char kScope[] = "CDAProtocol::createRegisterEndpoint";
  std::wstring fqdn;
  if (!g_getCompFQDNWithWorkgroup(fqdn)) {
    log(kScope, LOG_ERROR, L"Failed to get computer FQDN");
    m_Agent.setDaErrorCode(1, L"");
    m_Agent.notifyTray();
    return nullptr;
  }
  if (m_Agent.getDaErrorCode() == 0 || m_Agent.getDaErrorCode() == 1) m_Agent.clearDaErrorCode();
  std::wstring sid;
  if (!g_getCompSID(sid)) {
    log(kScope, LOG_ERROR, L"Failed to get computer SID");
    m_Agent.setDaErrorCode(2, L"");
    m_Agent.notifyTray();
    return nullptr;
  }
  if (m_Agent.getDaErrorCode() == 0 || m_Agent.getDaErrorCode() == 2) m_Agent.clearDaErrorCode();
  bool joined = false;
  if (!isDomainJoined(joined)) {
    log(kScope, LOG_ERROR, L"Failed to get join status, assuming not joined");
    joined = false;
  }
  std::wstring vds = m_Config.getVdsLocation();
  return new CDAMessageRegisterEndpoint(sid.c_str(), fqdn.c_str(), vds.c_str(), joined);
}

int CDAProtocol::sendRegisterEndpoint() {
  static const char kScope[] = "CDAProtocol::sendRegisterEndpoint";
  log(kScope, LOG_INFO, L"##### Enter sendRegisterEndpoint");
  m_State = DA_STATE_NONE;
  std::unique_ptr<CDAMessageRegisterEndpoint> message(createRegisterEndpoint());
  if (message == nullptr) {
    log(kScope, LOG_ERROR, L"Could not create register-endpoint message");
    return da_result::kGeneralFailure;
  }
  m_Agent.clearDaErrorCode();
  int rc = exchange(*this, *message, DA_STATE_REGISTER, m_State,
                    {kScope, L"Failed to send RegisterEndpoint message (or problem with response)",
                     L"No response message to RegisterEndpoint", L"Failure while handling a RegisterEndpoint response"},
                    &m_Agent);
  if (rc != 0) return rc;
  m_Agent.clearDaErrorCode();
  m_Config.setRegistrationSid(message->getSID());
  log(kScope, LOG_INFO, L"The endpoint has successfully registered in the system");
  log(kScope, LOG_INFO, L"##### Exit sendRegisterEndpoint");
  return 0;
}

CDAMessageUpdateRegister* CDAProtocol::createUpdateRegisterEndpoint(int reason) {
  static const char kScope[] = "CDAProtocol::createUpdateRegisterEndpoint";
  std::wstring fqdn;
  if (!g_getCompFQDNWithWorkgroup(fqdn)) {
    log(kScope, LOG_ERROR, L"Failed to get computer FQDN");
    m_Agent.setDaErrorCode(5, L"");
    m_Agent.notifyTray();
    return nullptr;
  }
  if (m_Agent.getDaErrorCode() == 0 || m_Agent.getDaErrorCode() == 5) m_Agent.clearDaErrorCode();
  std::wstring sid;
  if (!g_getCompSID(sid)) {
    log(kScope, LOG_ERROR, L"Failed to get computer SID");
    m_Agent.notifyTray();
    return nullptr;
  }
  bool joined = false;
  if (!isDomainJoined(joined)) {
    log(kScope, LOG_ERROR, L"Failed to get join status, assuming not joined");
    joined = false;
  }
  log(kScope, LOG_DEBUG, L"Creating UpdateRegister message, reason: %d", reason);
  if (reason == UPDATE_REASON_DOMAIN_SID_CHANGED) {
    CGUID current = m_Config.getDAID();
    const char* guid = current.getString(false);
    std::wstring old = guid != nullptr ? std::wstring(guid, guid + std::strlen(guid)) : std::wstring();
    return new CDAMessageUpdateRegister(sid.c_str(), fqdn.c_str(), m_Config.getVdsLocation().c_str(), joined,
                                        old.c_str(), reason);
  }
  if (reason == UPDATE_REASON_OS_REIMAGE) {
    std::wstring vds = g_getRegOldRegistartionVds();
    if (vds == L"FAIL") {
      log(kScope, LOG_ERROR, L"Failed to get old VDS value, exitting");
      m_Agent.notifyTray();
      return nullptr;
    }
    std::wstring old = g_getRegOldRegistartionEpGuid();
    if (old.empty()) {
      log(kScope, LOG_ERROR, L"Failed to get old EpGuid value, exitting");
      m_Agent.notifyTray();
      return nullptr;
    }
    return new CDAMessageUpdateRegister(sid.c_str(), fqdn.c_str(), vds.c_str(), joined, old.c_str(), reason);
  }
  return nullptr;
}

int CDAProtocol::sendUpdateRegisterEndpoint(int reason) {
  static const char kScope[] = "CDAProtocol::sendUpdateRegisterEndpoint";
  log(kScope, LOG_INFO, L"##### Enter sendUpdateRegisterEndpoint, reason: %s #####", reasonName(reason));
  m_State = DA_STATE_NONE;
  std::unique_ptr<CDAMessageUpdateRegister> message(createUpdateRegisterEndpoint(reason));
  if (message == nullptr) {
    log(kScope, LOG_ERROR, L"Could not create update register-endpoint message");
    return da_result::kGeneralFailure;
  }
  m_Agent.clearDaErrorCode();
  int rc = exchange(*this, *message, DA_STATE_UPDATE_REGISTER, m_State,
                    {kScope, L"Failed to send UpdateRegisterEndpoint message (or problem with response)",
                     L"No response message to UpdateRegisterEndpoint",
                     L"Failure while handling a UpdateRegisterEndpoint response"},
                    &m_Agent);
  if (rc != 0) return rc;
  m_Agent.clearDaErrorCode();
  m_Config.setRegistrationSid(message->getSID());
  if (m_Config.write() != 0) log(kScope, LOG_ERROR, L"Failed to save config after handling update register response");
  if (reason == UPDATE_REASON_OS_REIMAGE) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) {
      log(kScope, LOG_ERROR, L"Failed to open reg key: %s", kProductRegistryKey);
    } else {
      log(kScope, LOG_INFO, L"Success to open reg key: %s", kProductRegistryKey);
      for (const wchar_t* value : {L"PrevInstIsReimageMode", L"PrevInstRegSID", L"PrevInstRegEpGuid", L"PrevInstRegVds"}) {
        if (RegDeleteValueW(key, value) == ERROR_SUCCESS) log(kScope, LOG_INFO, L"Success to delete reg key: %s", value);
      }
      RegCloseKey(key);
    }
  }
  log(kScope, LOG_INFO, L"Update registration successfully done");
  log(kScope, LOG_INFO, L"##### Exit sendUpdateRegisterEndpoint");
  return 0;
}

int CDAProtocol::sendNewQMDocKey() {
  static const char kScope[] = "CDAProtocol::sendNewQMDocKey";
  log(kScope, LOG_INFO, L"##### Enter sendNewQMDocKey");
  m_State = DA_STATE_NONE;
  CDAMessageNewQMDocKey message(m_Config.getDAID());
  int rc = exchange(*this, message, DA_STATE_NEW_KEY, m_State,
                    {kScope, L"Failed to send NewQMDocKey message (or problem with response)",
                     L"No response message to NewQMDocKey", L"Failure while handling a NewQMDocKey response"},
                    nullptr);
  if (rc != 0) return rc;
  log(kScope, LOG_INFO, L"The NewQMDocKeyResponse has been handled successfully");
  log(kScope, LOG_INFO, L"##### Exit sendNewQMDocKey");
  return 0;
}

int CDAProtocol::sendSetUninstallKey(const char* keyGuid, const char* keyData, int value) {
  static const char kScope[] = "CDAProtocol::sendSetUninstallKey";
  log(kScope, LOG_INFO, L"##### Enter sendSetUninstallKey");
  m_State = DA_STATE_NONE;
  CDAMessageSetUninstallationKey message(keyGuid, keyData, value);
  m_Agent.clearDaErrorCode();
  int rc = exchange(*this, message, DA_STATE_SET_UNINSTALL_KEY, m_State,
                    {kScope, L"Failed to send SetUninstallationKey message (or problem with response)",
                     L"No response message to SetUninstallationKey",
                     L"Failure while handling a SetUninstallationKey response"},
                    &m_Agent);
  if (rc != 0) return rc;
  m_Agent.clearDaErrorCode();
  log(kScope, LOG_INFO, L"##### Exit sendSetUninstallKey");
  return 0;
}

int CDAProtocol::handleResponse(CDAMessageResponse* response) {
  static const char kScope[] = "CDAProtocol::handleResponse";
  if (response == nullptr) return da_result::kGeneralFailure;
  switch (m_State) {
    case DA_STATE_REGISTER:
      return handleRegisterResponse(response);
    case DA_STATE_SET_UNINSTALL_KEY:
      // A refusal is no acceptance: the agent must not take its secret as held by the server.
      if (dynamic_cast<CDAMessageErrorResponse*>(response) != nullptr) {
        log(kScope, LOG_ERROR, L"ErrorResponse received to SetUninstallationKey request");
        return da_result::kGeneralFailure;
      }
      return 0;
    case DA_STATE_UPDATE_REGISTER:
      return handleUpdateRegisterResponse(response);
    case DA_STATE_NEW_KEY:
      return handleNewKeyResponse(response);
    case DA_STATE_SYNC:
      return handleSyncResponse(response);
    case DA_STATE_HEARTBEAT:
      return handleHeartbeatResponse(response);
    case DA_STATE_CLIENT_PAYLOAD: {
      int rc = handleClientPayloadresponse(response, true);
      if (rc != 0) {
        log(kScope, LOG_ERROR, L"Failed handle client payload response");
        return rc;
      }
      log(kScope, LOG_DEBUG, L"ClientPayloadResponse handled");
      return 0;
    }
    default:
      log(kScope, LOG_ERROR, L"Unexpected protocol state");
      return da_result::kGeneralFailure;
  }
}

int CDAProtocol::handleRegisterResponse(CDAMessageResponse* response) {
  static const char kScope[] = "CDAProtocol::handleResponse";
  if (auto* registered = dynamic_cast<CDAMessageRegisterEndpointResponse*>(response)) {
    log(kScope, LOG_DEBUG, L"RegisterEndpointResponse has been received, handle...");
    m_Config.setDAID(registered->getEPGUID());
    if (m_Config.write() != 0) {
      log(kScope, LOG_ERROR, L"Failed to save config after handling register endpoint response");
      return da_result::kGeneralFailure;
    }
    return 0;
  }
  if (auto* error = dynamic_cast<CDAMessageErrorResponse*>(response)) {
    log(kScope, LOG_DEBUG, L"ErrorResponse received to RegisterEndpoint request, error code: %lu",
        static_cast<DWORD>(error->getErrorId()));
    return handleErrorResponse(error, false);
  }
  log(kScope, LOG_ERROR, L"Unexpected response to RegisterEndpoint request");
  return da_result::kGeneralFailure;
}

int CDAProtocol::handleUpdateRegisterResponse(CDAMessageResponse* response) {
  static const char kScope[] = "CDAProtocol::handleResponse";
  if (auto* updated = dynamic_cast<CDAMessageUpdateRegisterResponse*>(response)) {
    log(kScope, LOG_DEBUG, L"An Update Register response has been received");
    m_Config.setDAID(updated->getEPGUID());
    if (updated->getPATversion() > m_Config.getPatVersion()) {
      m_Config.setPatVersion(updated->getPATversion());
      g_storePATVersionInReg(static_cast<UINT64>(updated->getPATversion()));
    }
    if (m_Config.write() != 0) {
      log(kScope, LOG_ERROR, L"Failed to save config after handling update register response");
      return da_result::kGeneralFailure;
    }
    return 0;
  }
  if (auto* error = dynamic_cast<CDAMessageErrorResponse*>(response)) {
    log(kScope, LOG_DEBUG, L"ErrorResponse received to UpdateRegister request, error code: %lu",
        static_cast<DWORD>(error->getErrorId()));
    return handleErrorResponse(error, true);
  }
  log(kScope, LOG_ERROR, L"Unexpected response to UpdateRegister request");
  return da_result::kGeneralFailure;
}

int CDAProtocol::handleNewKeyResponse(CDAMessageResponse* response) {
  static const char kScope[] = "CDAProtocol::handleResponse";
  auto* key = dynamic_cast<CDAMessageNewQMDocKeyResponse*>(response);
  if (key == nullptr) {
    log(kScope, LOG_ERROR, L"Unexpected response message to NewQMDocKey");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"A NewQMDocKeyResponse has been received, handle...");
  if (key->getClientKey().getSize() == 0) {
    log(kScope, LOG_ERROR, L"QMDoc key size is 0");
    return da_result::kGeneralFailure;
  }
  if (m_Peer.setDefaultKey(key->getClientKey()) != 0) {
    log(kScope, LOG_ERROR, L"Failed to save qmDocKey");
    return da_result::kGeneralFailure;
  }
  if (key->getEse().getSize() == 0) {
    log(kScope, LOG_ERROR, L"ESE size is 0");
    return da_result::kGeneralFailure;
  }
  m_Peer.setDefaultEse(key->getEse());
  m_Config.setSigningPublicKey(key->getSigningPublicKey());
  return 0;
}

int CDAProtocol::handleErrorResponse(CDAMessageErrorResponse* error, bool updateRegistration) {
  static const char kScope[] = "CDAProtocol::handleResponse";
  if (error->getErrorId() == kServerErrorRefused) {
    m_Agent.setDaErrorCode(updateRegistration ? 7 : 4, L"");
  } else if (updateRegistration && error->getErrorId() == kServerErrorRefusedWithTicket) {
    m_Agent.setDaErrorCode(8, ticketOf(error->getErrorString()));
  } else {
    log(kScope, LOG_ERROR, L"ErrorResponse returned with unknown error code from server");
  }
  m_Agent.notifyTray();
  return da_result::kGeneralFailure;
}

// ---- client payloads ---------------------------------------------------------------------

namespace {

std::wstring sizedText(const wchar_t* format, const wchar_t* type, DWORD size, const wchar_t* sender) {
  // The line is cut at 512 characters, as the buffer it is made in.
  wchar_t buffer[512];
  _snwprintf(buffer, 512, format, type, size, sender);
  buffer[511] = L'\0';
  return buffer;
}

// The payload bytes as text, up to their first zero byte.
std::string payloadText(const CBlob& data) {
  const char* bytes = reinterpret_cast<const char*>(data.getData());
  return bytes != nullptr ? std::string(bytes, strnlen(bytes, data.getSize())) : std::string();
}

}  // namespace

int CDAProtocol::sendClientPayload(const wchar_t* sender, const CBlob& payload, const wchar_t* type) {
  static const char kScope[] = "CDAProtocol::sendClientPayload";
  log(kScope, LOG_INFO, L"##### Enter sendClientPayload");
  m_State = DA_STATE_NONE;
  CDAMessageClientPayload message(sender, payload, type);
  log(kScope, LOG_INFO, L"%s",
      sizedText(L"Send payload, type: %s, size: %lu bytes, from DSM: %s, to server", type != nullptr ? type : L"",
                payload.getSize(), sender != nullptr ? sender : L"")
          .c_str());
  CDAMessageResponse holder;
  CFlushPayload flush(type, &payload, &holder);
  int rc = exchange(*this, message, DA_STATE_CLIENT_PAYLOAD, m_State,
                    {kScope, L"Failed to send ClientPayload message (or problem with response)",
                     L"No response message to sendClientPayload", L"Failed to handle client payload response"},
                    nullptr, &holder);
  if (rc != 0) return rc;
  log(kScope, LOG_INFO, L"##### Exit sendClientPayload");
  return 0;
}

int CDAProtocol::sendClientPayloadSynchronously(const wchar_t* sender, const CBlob& payload, const wchar_t* type,
                                                std::wstring& output) {
  static const char kScope[] = "CDAProtocol::sendClientPayloadSynchronously";
  log(kScope, LOG_INFO, L"##### Enter sendClientPayloadSynchronously");
  CDAMessageClientPayload message(sender, payload, type);
  log(kScope, LOG_INFO, L"%s",
      sizedText(L"MsgSynchronous: Send payload, type: %s, size: %lu bytes, from DSM: %s, to server",
                type != nullptr ? type : L"", payload.getSize(), sender != nullptr ? sender : L"")
          .c_str());
  CDAMessageResponse holder;
  int rc = m_Peer.sendTxt(message, holder);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to send payload synchronously message (or problem with response)");
    return rc;
  }
  if (holder.getResponseObject() == nullptr) {
    log(kScope, LOG_ERROR, L"No response message to SendPayloadSynchronously");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"MsgSynchronous: Handling response");
  rc = handleClientPayloadresponse(holder.getResponseObject(), false);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to handle clientPayloadSynchronous response");
    return rc;
  }
  auto* answer = static_cast<CDAMessageClientPayloadResponse*>(holder.getResponseObject());
  output = ToWide(payloadText(answer->getData()));
  log(kScope, LOG_INFO, L"##### Exit sendClientPayloadSynchronously");
  return 0;
}

int CDAProtocol::handleClientPayloadresponse(CDAMessageResponse* response, bool deliver) {
  static const char kScope[] = "CDAProtocol::handleClientPayloadresponse";
  auto* answer = dynamic_cast<CDAMessageClientPayloadResponse*>(response);
  if (answer == nullptr) {
    log(kScope, LOG_ERROR, L"Unexpected response to ClientPayload request");
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"A ClientPayloadResponse has been received, handle...");
  // An answer without a payload answered nothing: the request's work is not done.
  if (answer->getPayloads().empty()) {
    log(kScope, LOG_ERROR, L"No payload in client payload response");
    return da_result::kGeneralFailure;
  }
  // Each payload is handled; the first failure is the answer's result.
  int result = 0;
  for (const CDAMessageClientPayloadResponse::Payload& payload : answer->getPayloads()) {
    int rc = handleOnePayload(payload, deliver);
    if (result == 0) result = rc;
  }
  return result;
}

int CDAProtocol::handleOnePayload(const CDAMessageClientPayloadResponse::Payload& payload, bool deliver) {
  static const char kScope[] = "CDAProtocol::handleClientPayloadresponse";
  const std::wstring sender = payload.senderId.getStr();
  const std::wstring type = payload.msgType.getStr();
  const std::wstring receiver = payload.receiverId.getStr();
  const std::string text = payloadText(payload.data);
  if (sender == L"UsmPushOperationSsm" && type == L"GET_ACTIONS") {
    log(kScope, LOG_DEBUG, L"PushOps: GetActionsResponse received, handle...");
    log(kScope, LOG_DEBUG, L"PushOps: GetActionsResponse msg:\n %S \n", text.c_str());
    if (m_payloadServices == nullptr || m_payloadServices->handleGetActionsResponse(text) == -1) {
      log(kScope, LOG_ERROR, L"Failed to add new updateOps from response. Not saving timestamp");
      log(kScope, LOG_ERROR, L"GetActionsResponse handle fail");
      return da_result::kGeneralFailure;
    }
    log(kScope, LOG_DEBUG, L"PushOps: ClientPayloadResponse:GET_ACTIONS handled");
    return 0;
  }
  if (sender == L"UsmPushOperationSsm" && type == L"SET_ACTION_STATUS") {
    log(kScope, LOG_DEBUG, L"PushOpsUpdate: SetActionsStatusResponse received, handle...");
    log(kScope, LOG_DEBUG, L"PushOps: SetaActionsStatusResponse msg:\n %S \n", text.c_str());
    log(kScope, LOG_DEBUG, L"PushOpsUpdate: ClientPayloadResponse handled");
    return 0;
  }
  if (type == L"GET_UNINSTALL_AUTH_INFO") {
    log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: GetUninstallAuthInfoResponse received, handle...");
    // The answer holds the tokens' challenge/response pairs: only its size is logged.
    log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: GetUninstallAuthInfoResponse msg: %lu bytes",
        static_cast<unsigned long>(text.size()));
    log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: TokenChallResp response has been received, handle...");
    if (m_payloadServices == nullptr || m_payloadServices->handleGetUninstallAuthInfoResponse(text) != 0) {
      log(kScope, LOG_ERROR, L"GetUninstallAuthInfoResponse handle fail");
      return da_result::kGeneralFailure;
    }
    log(kScope, LOG_DEBUG, L"UninstallAuthenticationInfo: ClientPayloadResponse GET_TOKEN handled");
    return 0;
  }
  if (type == L"CHECK_LOG_SCHEMA") {
    log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: GetSchemaOnServerResponse received, handle...");
    log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: GetSchemaOnServerResponse msg:\n %S \n", text.c_str());
    if (text != "ok") {
      log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: GetSchemaOnServerResponse response NOT ok");
      return da_result::kLogSchemaNotOnServer;
    }
    log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: schema exist on server");
    log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: GetSchemaOnServerResponse: CHECK_LOG_SCHEMA handled");
  }
  // The answers above are the agent's own and need no receiver; only a
  // delivery does. (Checked first, an answer without a receiver would drop
  // push actions or a missing schema and still count as handled.)
  if (payload.receiverId.isEmpty()) {
    log(kScope, LOG_INFO, L"No receiver DSM in client payload response");
    return 0;
  }
  if (!deliver) {
    log(kScope, LOG_INFO, L"Payload response received, size: %lu bytes, to DSM: %s, from: %s, type: %s",
        payload.data.getSize(), receiver.c_str(), sender.c_str(), type.c_str());
    return 0;
  }
  log(kScope, LOG_INFO, L"Deliver payload, size: %lu bytes, to DSM: %s, from: %s", payload.data.getSize(),
      receiver.c_str(), sender.c_str());
  bool found = false;
  int rc = m_Config.deliverPayload(receiver, payload.data, sender, found);
  if (!found) {
    log(kScope, LOG_ERROR, L"DSM not found when trying to deliver payload");
    return da_result::kGeneralFailure;
  }
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to deliver message to DSM");
    return rc;
  }
  return 0;
}
