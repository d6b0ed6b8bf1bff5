#include "comm/protocol/hv_peer.h"

#include <string.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "comm/http/certificate_store.h"
#include "comm/messages/message.h"
#include "comm/messages/ohv.h"
#include "comm/messages/secret_mask.h"
#include "common/agent_utils.h"
#include "common/da_results.h"
#include "common/serialized_message.h"
#include "common/stelvane_log.h"

namespace {

const int kUnreachable = da_result::kServerUnreachable;

struct RequestTypeOf {
  const wchar_t* type;
  int requestType;
};

const RequestTypeOf kRequestTypes[] = {
    {L"REGISTER_ENDPOINT", 7}, {L"UPDATE_REGISTER", 8}, {L"NEW_QMDOC_KEY", 9}, {L"CLIENT_PAYLOAD", 10},
    {L"SYNC_REQUEST", 11},     {L"HB", 12},             {L"LOG_UPLOAD", 13},
};

bool isLogUpload(const wchar_t* type) { return type != nullptr && std::wcscmp(type, L"LOG_UPLOAD") == 0; }

int fillKeyRecord(QMDocKeyRecord& record, const CBlob& key, const char* scope, const wchar_t* tooLarge) {
  if (key.getSize() > QMDOC_MAX_KEY_LENGTH) {
    log(scope, LOG_ERROR, L"%s", tooLarge);
    return da_result::kGeneralFailure;
  }
  SecureZeroMemory(&record, sizeof(record));
  record.size = QMDOC_KEY_RECORD_SIZE;
  record.keyVersion = 0;
  record.keyLength = static_cast<int32_t>(key.getSize());
  if (key.getSize() != 0) std::memcpy(record.key, key.getData(), key.getSize());
  return 0;
}

void releaseCodecBuffer(BYTE* buffer, const char* scope) {
  int rc = QMDocUtils_FreeMem(buffer);
  if (rc != QMDOC_ERR_NOERROR) log(scope, LOG_ERROR, L"QMDocUtils_FreeMem failed. Error: %S", qmdoc_errorName(rc));
}

}  // namespace

int g_peerRequestType(const wchar_t* messageType) {
  if (messageType == nullptr) return 0;
  for (const RequestTypeOf& entry : kRequestTypes) {
    if (_wcsicmp(entry.type, messageType) == 0) return entry.requestType;
  }
  return 0;
}

const wchar_t* g_qmdocModeName(int mode) {
  switch (mode) {
    case QMDOC_MODE_NONE:
      return L"no_qmdoc";
    case QMDOC_MODE_WITHOUT_ENCRYPT:
      return L"use_qmdoc_without_encrypt";
    case QMDOC_MODE_WITH_ENCRYPT:
      return L"use_qmdoc_with_encrypt";
    default:
      return L"???";
  }
}

CHVPeer::CHVPeer(IProtocolConfig& config) : m_Config(config) {
  SecureZeroMemory(&m_DefaultKey, sizeof(m_DefaultKey));
  SecureZeroMemory(&m_LogKey, sizeof(m_LogKey));
}

CHVPeer::~CHVPeer() {
  SecureZeroMemory(&m_DefaultKey, sizeof(m_DefaultKey));
  SecureZeroMemory(&m_LogKey, sizeof(m_LogKey));
}

int CHVPeer::setDefaultKey(const CBlob& key) {
  return fillKeyRecord(m_DefaultKey, key, "CHVPeer::setDefaultKey", L"Default key is too large");
}

int CHVPeer::setLogKey(const CBlob& key) {
  return fillKeyRecord(m_LogKey, key, "CHVPeer::setLogKey", L"Log key is too large");
}

int CHVPeer::sendTxt(CSndMessage& message, CDAMessageResponse& response) {
  static const char kScope[] = "CHVPeer::sendTxt";
  const wchar_t* type = message.getTypeString();
  CSerializedMessage* serialized = message.getSerialized();
  const char* text = serialized != nullptr ? serialized->getString() : nullptr;
  if (type == nullptr || text == nullptr) {
    log(kScope, LOG_ERROR, L"Failed to serialize message");
    return da_result::kGeneralFailure;
  }
  if (std::wcscmp(type, L"CLIENT_PAYLOAD") != 0 && !isLogUpload(type)) {
    std::wstring shown = maskedForLog(text, std::strlen(text));
    // The uninstall key's data is a secret of its own.
    for (size_t at = shown.find(L"<KeyData>"); at != std::wstring::npos; at = shown.find(L"<KeyData>", at + 1)) {
      size_t start = at + 9;
      size_t stop = shown.find(L"</KeyData>", start);
      if (stop == std::wstring::npos) stop = shown.size();
      if (stop > start) shown.replace(start, stop - start, L"Not_Empty");
    }
    log(kScope, LOG_DEBUG, L"Plain msg to send:\n%s\n\t", shown.c_str());
  }
  // The text and its terminating zero byte.
  return sendRaw(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text) + 1), type, response);
}

int CHVPeer::sendBin(CSndBinMessage& message, CDAMessageResponse& response) {
  const wchar_t* type = message.getTypeString();
  CBlob bytes;
  int rc = message.getSerialized(bytes);
  if (rc != 0) {
    log("CHVPeer::sendBin", LOG_ERROR, L"Failed to serialize msg");
    return rc;
  }
  return sendRaw(bytes.getData(), bytes.getSize(), type, response);
}

int CHVPeer::sendRaw(const BYTE* bytes, DWORD length, const wchar_t* messageType, CDAMessageResponse& response) {
  static const char kScope[] = "CHVPeer::sendRaw";
  const wchar_t* type = messageType != nullptr ? messageType : L"";
  if (m_Config.isOfflineMode()) {
    log(kScope, LOG_DEBUG, L"Client is in offline mode, sending msg to OHV");
    if (m_ohv == nullptr) {
      log(kScope, LOG_ERROR, L"Offline Connection Point (OHV) is not loaded");
      return da_result::kGeneralFailure;
    }
    return m_ohv->sendMessage(type, bytes, length, response);
  }
  std::wstring caCertPath = m_Config.getCaCertPath();
  bool clientAuth = m_Config.isClientAuth();
  std::wstring host = m_Config.getCurrentHV();
  if (host.empty()) {
    log(kScope, LOG_ERROR, L"No server found");
    return da_result::kGeneralFailure;
  }
  MsgConfig config;
  if (m_Config.getMsgConfig(host, type, config) != 0) {
    log(kScope, LOG_ERROR, L"Failed to get msg config");
    return da_result::kGeneralFailure;
  }
  const bool logUpload = isLogUpload(type);
  const QMDocKeyRecord* key = nullptr;
  const CBlob* ese = nullptr;
  switch (config.qmdocMode) {
    case QMDOC_MODE_NONE:
      break;
    case QMDOC_MODE_WITH_ENCRYPT:
      key = logUpload ? &m_LogKey : &m_DefaultKey;
      if (key->keyLength <= 0) {
        log(kScope, LOG_ERROR, L"No qmdoc client key");
        return da_result::kGeneralFailure;
      }
      [[fallthrough]];
    case QMDOC_MODE_WITHOUT_ENCRYPT:
      ese = logUpload ? &m_LogEse : &m_DefaultEse;
      if (ese->getSize() == 0) {
        log(kScope, LOG_ERROR, L"No ESE");
        return da_result::kGeneralFailure;
      }
      break;
    default:
      log(kScope, LOG_ERROR, L"Unexpected qmdoc mode");
      return da_result::kGeneralFailure;
  }
  log(kScope, LOG_INFO, L"Sending msg type %s, %s, %s, %s, %d, %s, exec EP auth handling: %s, authType: %s", type,
      g_qmdocModeName(config.qmdocMode), config.https ? L"https" : L"http", host.c_str(), config.port,
      config.path.c_str(), clientAuth ? L"yes" : L"no", config.authType.c_str());
  if (config.qmdocMode != QMDOC_MODE_WITH_ENCRYPT) {
    log(kScope, LOG_WARNING, L"The system seems incorrect configured. Message will not be encrypted");
  }

  HttpRequest request;
  request.host = host;
  request.path = config.path;
  request.port = config.port;
  request.clientAuth = clientAuth;
  request.authType = config.authType;
  request.https = config.https;
  request.verifCertPath = caCertPath;
  request.expectedServerName = config.expectedServerName;
  request.body = bytes;
  request.bodySize = length;
  request.connectTimeoutMs = g_readDAConnectTimeoutFromReg();
  request.transferTimeoutMs = g_readDATransferTimeoutFromReg();
  request.requestType = g_peerRequestType(type);

  BYTE* answer = nullptr;
  DWORD answerLength = 0;
  int rc = sendReq(request, config.qmdocMode, key, ese != nullptr ? ese->getData() : nullptr,
                   ese != nullptr ? ese->getSize() : 0, &answer, &answerLength);
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to send request (or problem with response)");
    return rc;
  }
  CBlob text;
  if (answer != nullptr && answerLength != 0) text.assign(answer, answerLength);
  if (answer != nullptr) {
    SecureZeroMemory(answer, static_cast<size_t>(answerLength) + 1);
    delete[] answer;
  }
  if (text.getSize() == 0) {
    log(kScope, LOG_ERROR, L"Response is empty");
    return kUnreachable;
  }
  // Only the answer's own bytes are read: it need not end in a zero byte.
  CSerializedMessage received(text);
  std::wstring shown = maskedForLog(reinterpret_cast<const char*>(text.getData()), text.getSize());
  log(kScope, LOG_DEBUG, L"%s", shown.c_str());
  if (response.putSerialized(received) != 0) {
    log(kScope, LOG_ERROR, L"Invalid response. Response (possible truncated): %s", shown.c_str());
    return kUnreachable;
  }
  return 0;
}

int CHVPeer::sendReq(HttpRequest& request, int mode, const QMDocKeyRecord* key, const BYTE* ese, DWORD eseLength,
                     BYTE** out, DWORD* outLength) {
  static const char kScope[] = "CHVPeer::sendReq";
  if (out == nullptr || outLength == nullptr) return da_result::kGeneralFailure;
  *out = nullptr;
  *outLength = 0;
  CBlob wrapped;
  if (mode != QMDOC_MODE_NONE) {
    if (qmdocEncReq(request.body, request.bodySize, key, ese, eseLength, wrapped) != 0) {
      log(kScope, LOG_ERROR, L"Failed to qmdoc handle request");
      return da_result::kGeneralFailure;
    }
    request.body = wrapped.getData();
    request.bodySize = wrapped.getSize();
  }
  CBlob answer;
  request.respData = &answer;
  std::vector<std::wstring> headers = m_Config.getExtraHeaders();
  if (!headers.empty()) request.explicitHeaders = &headers;
  CHTTPCall_curl call;
  int rc = call.sendReq(request);
  request.respData = nullptr;
  request.explicitHeaders = nullptr;
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to send request (or problem with response)");
    return rc;
  }
  CBlob plain;
  const CBlob* result = &answer;
  if (mode != QMDOC_MODE_NONE) {
    if (qmdocDecResp(answer.getData(), answer.getSize(), key, plain) != 0) {
      log(kScope, LOG_ERROR, L"Failed to qmdoc handle reponse");
      return kUnreachable;
    }
    result = &plain;
  }
  BYTE* copy = new (std::nothrow) BYTE[static_cast<size_t>(result->getSize()) + 1];
  if (copy == nullptr) return da_result::kGeneralFailure;
  if (result->getSize() != 0) std::memcpy(copy, result->getData(), result->getSize());
  copy[result->getSize()] = 0;
  *out = copy;
  *outLength = result->getSize();
  return 0;
}

int CHVPeer::qmdocEncReq(const BYTE* plain, DWORD length, const QMDocKeyRecord* key, const BYTE* ese,
                         DWORD eseLength, CBlob& out) {
  static const char kScope[] = "CHVPeer::qmdocEncReq";
  if (ese == nullptr) {
    log(kScope, LOG_ERROR, L"QMDoc handling requested but ESE is NULL");
    return da_result::kGeneralFailure;
  }
  if (eseLength == 0) {
    log(kScope, LOG_ERROR, L"QMDoc handling requested but ESE length is 0");
    return da_result::kGeneralFailure;
  }
  BYTE* encoded = nullptr;
  DWORD encodedLength = 0;
  if (g_qmdocEncrypt(plain, length, key, &encoded, &encodedLength) != 0) {
    log(kScope, LOG_ERROR, L"QMDoc handling of request failed");
    return da_result::kGeneralFailure;
  }
  int rc = out.assign(ese, eseLength);
  if (rc == 0) rc = out.append(encoded, encodedLength);
  releaseCodecBuffer(encoded, kScope);
  if (rc != 0) return da_result::kGeneralFailure;
  log(kScope, LOG_DEBUG, L"Request message qmdoc handled, plain: %lu, ede: %lu, ese: %lu, total: %lu", length,
      encodedLength, eseLength, out.getSize());
  return 0;
}

int CHVPeer::qmdocDecResp(const BYTE* wrapped, DWORD length, const QMDocKeyRecord* key, CBlob& out) {
  static const char kScope[] = "CHVPeer::qmdocDecResp";
  BYTE* decoded = nullptr;
  DWORD decodedLength = 0;
  const BYTE* keyBytes = key != nullptr ? key->key : nullptr;
  DWORD keyLength = key != nullptr && key->keyLength > 0 ? static_cast<DWORD>(key->keyLength) : 0;
  if (g_qmdocDecrypt(wrapped, length, keyBytes, keyLength, nullptr, 0, &decoded, &decodedLength) != 0) {
    log(kScope, LOG_ERROR, L"QMDoc handling of response failed");
    const char* text = reinterpret_cast<const char*>(wrapped);
    std::wstring shown = maskedForLog(text, text != nullptr ? strnlen(text, length) : 0);
    log(kScope, LOG_ERROR, L"Response (possible truncated): %s", shown.c_str());
    return da_result::kGeneralFailure;
  }
  log(kScope, LOG_DEBUG, L"Response message qmdoc handled, msg size before: %lu, msg size after: %lu", length,
      decodedLength);
  int rc = decodedLength != 0 ? out.assign(decoded, decodedLength) : 0;
  if (decodedLength == 0) out.clear();
  if (decoded != nullptr) releaseCodecBuffer(decoded, kScope);
  return rc != 0 ? da_result::kGeneralFailure : 0;
}

int CHVPeer::downloadServerCertificate(const wchar_t* host, CServerCertificate& record) {
  static const char kScope[] = "CHVPeer::downloadServerCertificate";
  if (host == nullptr || *host == L'\0') {
    log(kScope, LOG_ERROR, L"No hostname defined");
    return da_result::kGeneralFailure;
  }
  const wchar_t* path = L"/hv/connectionPoint/";
  log(kScope, LOG_INFO, L"Sending msg type: %s, host: %s, port: %d, path: %s", L"https", host, 443, path);
  HttpRequest request;
  request.host = host;
  request.path = path;
  request.port = 443;
  request.authType = L"NONE";
  request.clientAuth = false;
  request.https = true;
  request.getCertOnly = true;
  request.connectTimeoutMs = g_readDAConnectTimeoutFromReg();
  request.transferTimeoutMs = g_readDATransferTimeoutFromReg();
  request.requestType = 3;
  BYTE* answer = nullptr;
  DWORD answerLength = 0;
  int rc = sendReq(request, QMDOC_MODE_NONE, nullptr, nullptr, 0, &answer, &answerLength);
  delete[] answer;  // the page itself is not read
  if (rc != 0) {
    log(kScope, LOG_ERROR, L"Failed to send request (or problem with response)");
    return rc;
  }
  CCertificateStore& store = CCertificateStore::getInstance();
  record.dn = store.getDn();
  record.fingerprint = store.getFingerprint();
  record.pem = store.getPem();
  log(kScope, LOG_INFO, L"Fingerprint: %S", record.fingerprint.c_str());
  return 0;
}
