// The exchanges carried as client payloads: push operations and their status,
// the log schema, the uninstall-token data; and the feature events the module
// hosts hand on.
#include <cstring>
#include <memory>

#include "comm/messages/request_messages.h"
#include "comm/protocol/da_protocol.h"
#include "comm/protocol/uninstall_token.h"
#include "common/agent_keys.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/win_helpers.h"
#include "pushops/operation.h"

namespace {

// The module that the agent's own payloads come from.
const wchar_t kAgentPayloadSender[] = L"KLD_DSM";

std::string endpointGuid(IProtocolConfig& config) {
  CGUID guid = config.getDAID();
  const char* text = guid.getString(false);
  return text != nullptr ? std::string(text) : std::string();
}

// The release name as the server compares it: the text up to and including
// its first ".", then only the digits of the rest.
std::wstring parseReleaseName(const std::wstring& name) {
  size_t point = name.find(L'.');
  if (point == std::wstring::npos) return name;
  std::wstring parsed = name.substr(0, point + 1);
  for (size_t i = point + 1; i < name.size(); ++i) {
    if (name[i] >= L'0' && name[i] <= L'9') parsed += name[i];
  }
  return parsed;
}

// "ReleaseName" of the product key, at most 100 characters; false when it
// cannot be read.
bool readReleaseName(std::wstring& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  wchar_t buffer[101] = {};
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  LONG rc = RegQueryValueExW(key, L"ReleaseName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  // A stored value need not end in a NUL: its size says where it ends.
  name.assign(buffer, wcsnlen(buffer, size / sizeof(wchar_t)));
  return true;
}

}  // namespace

// Serialises a request and sends its text, without the terminating zero, as
// a client payload. The plain-text line is logged at level 1.
int CDAProtocol::sendAsClientPayload(CSndMessage& message, const wchar_t* sender, const wchar_t* type,
                                     const PayloadSendTexts& texts) {
  CSerializedMessage* serialized = message.getSerialized();
  const char* text = serialized != nullptr ? serialized->getString() : nullptr;
  if (text == nullptr) {
    log(texts.scope, LOG_ERROR, L"%s", texts.serializeFailed);
    return da_result::kGeneralFailure;
  }
  log(texts.scope, LOG_DEBUG, texts.plainLine, text);
  CBlob payload;
  payload.assign(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text)));
  int rc = sendClientPayload(sender, payload, type);
  if (rc != 0) {
    log(texts.scope, texts.sendFailedLevel, L"%s", texts.sendFailed);
    return texts.passSendResult ? rc : da_result::kGeneralFailure;
  }
  return 0;
}

CDAMessageGetActions* CDAProtocol::createGetActionsMsg() {
  static const char kScope[] = "CDAProtocol::createGetActionsMsg";
  std::wstring release;
  if (!readReleaseName(release)) {
    log(kScope, LOG_ERROR, L"Client release name read from registry fail");
    return nullptr;
  }
  if (release.empty()) {
    log(kScope, LOG_ERROR, L"Client release name is empty");
    return nullptr;
  }
  log(kScope, LOG_DEBUG, L"PushOps: Client release name read from registry: %s", release.c_str());
  release = parseReleaseName(release);
  log(kScope, LOG_DEBUG, L"PushOps: Client release name after parse: %s", release.c_str());
  DWORD mask = m_payloadServices != nullptr ? m_payloadServices->getInstalledTorvelsMask() : 0;
  INT64 stamp = m_payloadServices != nullptr ? m_payloadServices->getPushTimestamp() : 0;
  return new CDAMessageGetActions(endpointGuid(m_Config).c_str(), release.c_str(), mask, stamp);
}

int CDAProtocol::sendGetActionsRequest() {
  static const char kScope[] = "CDAProtocol::sendGetActionsRequest";
  log(kScope, LOG_INFO, L"PushOps: Enter sendGetActionsRequest");
  m_State = DA_STATE_NONE;
  std::unique_ptr<CDAMessageGetActions> message(createGetActionsMsg());
  if (message == nullptr) {
    log(kScope, LOG_ERROR, L"getActions message creation fail");
    return da_result::kGeneralFailure;
  }
  int rc = sendAsClientPayload(*message, kAgentPayloadSender, L"GET_ACTIONS",
                               {kScope, L"Fail serialize getAction message", L"PushOps: Plain message to send: \n%S\t",
                                L"sendClientPayload fail for getActions message", LOG_ERROR, false});
  if (rc != 0) return rc;
  log(kScope, LOG_INFO, L"PushOps: Exit sendGetActionsRequest");
  return 0;
}

CDAMessageSetActionsStatus* CDAProtocol::createSetActionStatusMsg(const OperationStatusRecord& update) {
  const std::wstring status = OperationStatusToString(update.opStatus);
  return new CDAMessageSetActionsStatus(endpointGuid(m_Config).c_str(), update.opGuid.c_str(), status.c_str(),
                                        update.opStatusInfo.c_str(), update.opOutput.c_str(), update.opProgress);
}

int CDAProtocol::sendSetActionStatusRequest() {
  static const char kScope[] = "CDAProtocol::sendSetActionStatusRequest";
  log(kScope, LOG_INFO, L"PushOpsUpdate: Enter sendSetActionStatusRequest");
  m_State = DA_STATE_NONE;
  std::vector<OperationStatusRecord> updates;
  if (m_payloadServices != nullptr) m_payloadServices->getUpdatesForServer(updates);
  log(kScope, LOG_DEBUG, L"PushOpsUpdate: Going to send %d updates to server ...", static_cast<int>(updates.size()));
  std::vector<std::wstring> sent;
  for (const OperationStatusRecord& update : updates) {
    std::unique_ptr<CDAMessageSetActionsStatus> message(createSetActionStatusMsg(update));
    if (message == nullptr) {
      log(kScope, LOG_ERROR, L"SetActionStatus message creation fail, not sending update");
      continue;
    }
    int rc = sendAsClientPayload(*message, kAgentPayloadSender, L"SET_ACTION_STATUS",
                                 {kScope, L"Fail serialize SetActionStatus message",
                                  L"PushOpsUpdate: Sending SET_ACTION_STATUS payload: \n%S\n",
                                  L"PushOpsUpdate: sendClientPayload fail for setActionsStatus message", LOG_ERROR,
                                  false});
    if (rc != 0) {
      if (m_payloadServices != nullptr) m_payloadServices->setUpdateSendFailed();
      continue;
    }
    sent.push_back(update.opGuid);
  }
  log(kScope, LOG_DEBUG, L"PushOpsUpdate: Sent %d out of %d updates to server", static_cast<int>(sent.size()),
      static_cast<int>(updates.size()));
  if (m_payloadServices != nullptr) m_payloadServices->handleSetActionsStatusResponse(sent);
  log(kScope, LOG_INFO, L"PushOpsUpdate: Exit sendSetActionStatusRequest");
  return 0;
}

int CDAProtocol::sendGetSchemaOnServer(DWORD version) {
  static const char kScope[] = "CDAProtocol::sendGetSchemaOnServer";
  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: Enter");
  m_State = DA_STATE_NONE;
  CDAMessageGetSchemaVersion message(version);
  int rc = sendAsClientPayload(message, kAgentPayloadSender, L"CHECK_LOG_SCHEMA",
                               {kScope, L"Fail serialize getSchema message",
                                L"SyncSchemaWithServer: Plain message to send: \n%S\t", L"sendClientPayload not ok",
                                LOG_DEBUG, true});
  if (rc != 0) return rc;
  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: Exit ");
  return 0;
}

int CDAProtocol::sendSetSchemaOnServer(DWORD version, const CBlob& schema) {
  static const char kScope[] = "CDAProtocol::sendSetSchemaOnServer";
  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: Enter");
  m_State = DA_STATE_NONE;
  CDAMessageSetSchemaVersion message(version, schema);
  int rc = sendAsClientPayload(message, kAgentPayloadSender, L"UPLOAD_LOG_SCHEMA",
                               {kScope, L"Fail serialize setSchema message",
                                L"SyncSchemaWithServer: Plain message to send: \n%S\t",
                                L"sendClientPayload fail for getSchema message", LOG_ERROR, false});
  if (rc != 0) return rc;
  log(kScope, LOG_DEBUG, L"SyncSchemaWithServer: Exit ");
  return 0;
}

CDAMessageGetTokenChallResp* CDAProtocol::createGetUninstallAuthInfoMsg() {
  if (m_TokenStore == nullptr) return nullptr;
  LoggedInUserData user;
  if (m_syncServices != nullptr) m_syncServices->getLoggedInUserData(user);
  return new CDAMessageGetTokenChallResp(endpointGuid(m_Config), user.id, m_TokenStore->getTokenIdAndUpdateMap());
}

int CDAProtocol::sendGetUninstallAuthInfoRequest() {
  static const char kScope[] = "CDAProtocol::sendGetUninstallAuthInfoRequest";
  log(kScope, LOG_INFO, L"UninstallAuthenticationInfo: Enter sendGetUninstallAuthInfoRequest");
  m_State = DA_STATE_NONE;
  std::unique_ptr<CDAMessageGetTokenChallResp> message(createGetUninstallAuthInfoMsg());
  if (message == nullptr) {
    log(kScope, LOG_ERROR, L"UninstallAuthenticationInfo: message creation failed");
    return da_result::kGeneralFailure;
  }
  int rc = sendAsClientPayload(*message, L"DA", L"GET_UNINSTALL_AUTH_INFO",
                               {kScope, L"UninstallAuthenticationInfo: Fail serialize message",
                                L"UninstallAuthenticationInfo: Plain message to send: \n%S\t",
                                L"sendClientPayload fail for getUninstallAuthenticationInfo message", LOG_ERROR, false});
  if (rc != 0) return rc;
  log(kScope, LOG_INFO, L"UninstallAuthenticationInfo: Exit sendGetUninstallAuthInfoRequest");
  return 0;
}

HRESULT CDAProtocol::logFeatureEvent(int code, const wchar_t* text1, const wchar_t* text2, int value,
                                     const wchar_t* text3, const wchar_t* text4) {
  if (m_payloadServices == nullptr) {
    log("CDAProtocol::logFeatureEvent", LOG_ERROR, L"logFeatureEvent: CDA pointer not set");
    return E_FAIL;
  }
  return m_payloadServices->logFeatureEvent(code, text1, text2, value, text3, text4);
}
