#include "comm/messages/response_messages.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/win_helpers.h"
#include "common/xml_node.h"

namespace {


int fail(const char* scope, const wchar_t* text) {
  log(scope, LOG_ERROR, L"%s", text);
  return da_result::kGeneralFailure;
}

// The first top-level element of that name (without regard to case) and its
// attributes; null after logging the matching text.
CXMLAttributeList* findElement(CXMLNode* node, const char* name, const char* scope, const wchar_t* noElement,
                               const wchar_t* noAttributes, CXMLValue** element = nullptr) {
  CXMLValue* value = node != nullptr ? node->findValue(name) : nullptr;
  if (value == nullptr) {
    fail(scope, noElement);
    return nullptr;
  }
  if (element != nullptr) *element = value;
  CXMLAttributeList* attributes = value->getAttributes();
  if (attributes == nullptr || attributes->size() == 0) {
    fail(scope, noAttributes);
    return nullptr;
  }
  return attributes;
}

// "version" must be the text "2".
int checkVersion(CXMLAttributeList* attributes, const char* scope, const wchar_t* noVersion) {
  const char* version = attributes->getValue("version");
  if (version == nullptr) return fail(scope, noVersion);
  if (std::strcmp(version, "2") != 0) return fail(scope, L"Unexpected version");
  return 0;
}

// Decimal conversions as atoi and _atoi64 make them (leading digits, 0 for none),
// clamped instead of overflowing.
INT64 toInt64(const char* text) { return std::strtoll(text, nullptr, 10); }

int toInt(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A GUID the agent keeps as its identity; a malformed one fails the answer, so
// no null identity is taken from it.
int readEpGuid(CXMLAttributeList* attributes, CGUID& guid, const char* scope, const wchar_t* missing) {
  const char* text = attributes->getValue("EPGUID");
  if (text == nullptr) return fail(scope, missing);
  if (!isGuidText(text) || !guid.set(text)) return fail(scope, L"Malformed EPGUID attribute");
  return 0;
}

int decodeBase64(const char* text, CBlob& blob, const char* scope, const wchar_t* failure) {
  if (blob.fromBase64(text) != 0) return fail(scope, failure);
  return 0;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool isGuidText(const char* text) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  if (length == 38) {
    if (text[0] != '{' || text[37] != '}') return false;
    ++text;
  } else if (length != 36) {
    return false;
  }
  for (int i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

int CDAMessageRegisterEndpointResponse::parseXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageRegisterEndpointResponse::parseXML";
  CXMLAttributeList* attributes =
      findElement(node, "RegisterResponse", kScope, L"No RegisterResponse tag found", L"No attributes found");
  if (attributes == nullptr) return da_result::kGeneralFailure;
  if (checkVersion(attributes, kScope, L"No version attribute found") != 0) return da_result::kGeneralFailure;
  return readEpGuid(attributes, m_epGuid, kScope, L"No EPGUID attribute found");
}

int CDAMessageUpdateRegisterResponse::parseXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageUpdateRegisterResponse::parseXML";
  CXMLAttributeList* attributes = findElement(node, "UpdateRegisterResponse", kScope,
                                              L"No UpdateRegisterResponse tag found.", L"No attributes found.");
  if (attributes == nullptr) return da_result::kGeneralFailure;
  if (checkVersion(attributes, kScope, L"No version attribute found.") != 0) return da_result::kGeneralFailure;
  if (readEpGuid(attributes, m_epGuid, kScope, L"No EPGUID attribute found.") != 0) return da_result::kGeneralFailure;
  const char* pat = attributes->getValue("PATversion");
  if (pat == nullptr) return fail(kScope, L"No pat version attribute found.");
  m_patVersion = toInt64(pat);
  return 0;
}

int CDAMessageNewQMDocKeyResponse::parseXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageNewQMDocKeyResponse::parseXML";
  CXMLAttributeList* attributes =
      findElement(node, "NewKeyResponse", kScope, L"No NewKeyResponse tag found", L"No attributes found");
  if (attributes == nullptr) return da_result::kGeneralFailure;
  if (checkVersion(attributes, kScope, L"No version attribute found") != 0) return da_result::kGeneralFailure;
  const char* key = attributes->getValue("clientKey");
  if (key == nullptr) return fail(kScope, L"No clientKey attribute found");
  if (decodeBase64(key, m_clientKey, kScope, L"Failed to base64 decode qmdoc client key") != 0) return da_result::kGeneralFailure;
  const char* ese = attributes->getValue("ese");
  if (ese == nullptr) return fail(kScope, L"No ese attribute found");
  if (decodeBase64(ese, m_ese, kScope, L"Failed to base64 decode ESE") != 0) return da_result::kGeneralFailure;
  const char* signing = attributes->getValue("signingPublicKey");
  if (signing != nullptr &&
      decodeBase64(signing, m_signingPublicKey, kScope, L"Failed to base64 decode signingPublicKey") != 0) {
    return da_result::kGeneralFailure;
  }
  return 0;
}

int CDAMessageClientPayloadResponse::parseXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageClientPayloadResponse::parseXML";
  CXMLValue* element = nullptr;
  CXMLAttributeList* attributes = findElement(node, "EDE_CLIENT_PAYLOAD_RESP", kScope,
                                              L"No EDE_CLIENT_PAYLOAD_RESP tag found", L"No resp attributes found",
                                              &element);
  if (attributes == nullptr) return da_result::kGeneralFailure;
  if (checkVersion(attributes, kScope, L"No version attribute found") != 0) return da_result::kGeneralFailure;
  CXMLNode* content = element->getChildNode();
  if (content == nullptr) return fail(kScope, L"No DA_MESSAGE_VALUE_CLIENT_PAYLOAD_RESPONSE node found");
  CXMLNode* payloads = content->getChildNode("payloads");
  if (payloads == nullptr) return 0;
  for (int i = 0; i < payloads->getCount(); ++i) {
    CXMLValue* payload = payloads->getValueAt(i);
    if (payload == nullptr || payload->getName() == nullptr || std::strcmp(payload->getName(), "payload") != 0) {
      continue;
    }
    CXMLAttributeList* payloadAttributes = payload->getAttributes();
    if (payloadAttributes->size() == 0) return fail(kScope, L"No attributes found in payload");
    // Every payload is kept: an answer may carry several, for different modules.
    Payload& entry = m_payloads.emplace_back();
    const char* sender = payloadAttributes->getValue("senderId");
    if (sender == nullptr) return fail(kScope, L"No senderId attribute found");
    entry.senderId = ToWide(sender).c_str();
    const char* receiver = payloadAttributes->getValue("receiverId");
    if (receiver == nullptr) return fail(kScope, L"No receiverId attribute found");
    entry.receiverId = ToWide(receiver).c_str();
    const char* msgType = payloadAttributes->getValue("msgType");
    if (msgType == nullptr) return fail(kScope, L"No msgType attribute found");
    entry.msgType = ToWide(msgType).c_str();
    CXMLNode* inner = payload->getChildNode();
    if (inner == nullptr) return fail(kScope, L"Payload node NULL");
    CXMLValue* data = inner->findValue("data");
    if (data == nullptr) return fail(kScope, L"No data element found");
    const char* text = data->getText();
    if (text == nullptr) return fail(kScope, L"No payload found");
    // A payload that does not decode stays empty; the receiver of its type judges it.
    entry.data.fromBase64(text);
  }
  return 0;
}

int CDAMessageHeartbeatResponse::parseXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageHeartbeatResponse::parseXML";
  CXMLAttributeList* attributes =
      findElement(node, "HeartbeatResponse", kScope, L"No HeartbeatResponse tag found", L"No attributes found");
  if (attributes == nullptr) return da_result::kGeneralFailure;
  const char* version = attributes->getValue("version");
  if (version == nullptr) return fail(kScope, L"No version attribute found");
  if (toInt(version) != 2) return fail(kScope, L"Unexpected version");
  const char* response = attributes->getValue("heartbeatResponse");
  if (response == nullptr) return fail(kScope, L"No heartbeatResponse attribute found");
  m_heartbeatResponse = toInt(response);
  const char* pat = attributes->getValue("patVersion");
  if (pat == nullptr) return fail(kScope, L"No patVersion attr");
  m_patVersion = toInt64(pat);
  const char* ese = attributes->getValue("ese");
  if (ese == nullptr) return fail(kScope, L"No ese attribute found");
  if (decodeBase64(ese, m_ese, kScope, L"Failed to base64 decode ESE") != 0) return da_result::kGeneralFailure;
  const char* push = attributes->getValue("pushTimestamp");
  if (push == nullptr) {
    log(kScope, LOG_ERROR, L"No pushTimestamp attribute found");
    m_pushTimestamp = 0;
    return 0;
  }
  m_pushTimestamp = toInt64(push);
  return 0;
}

int CDAMessageSynchronizationResponse::parseXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageSynchronizationResponse::parseXML";
  CXMLValue* element = nullptr;
  CXMLAttributeList* attributes = findElement(node, "EDE_SYNC_RESP", kScope,
                                              L"No DA_MESSAGE_VALUE_SYNC_RESPONSE value found",
                                              L"No resp attributes found", &element);
  if (attributes == nullptr) return da_result::kGeneralFailure;
  if (checkVersion(attributes, kScope, L"No version attribute found") != 0) return da_result::kGeneralFailure;
  const char* result = attributes->getValue("resultCode");
  if (result == nullptr) return fail(kScope, L"No resultCode attribute found");
  if (std::strcmp(result, "0") == 0) {
    m_resultCode = 0;
  } else if (std::strcmp(result, "100") == 0) {
    m_resultCode = 1;
  } else {
    return fail(kScope, L"Unexpected result code");
  }
  CXMLNode* content = element->getChildNode();
  if (content == nullptr) return fail(kScope, L"No DA_MESSAGE_VALUE_SYNC_RESPONSE node found");
  CXMLValue* configElement = nullptr;
  CXMLAttributeList* configAttributes =
      findElement(content, "config", kScope, L"No config element found", L"No config attrs found", &configElement);
  if (configAttributes == nullptr) return da_result::kGeneralFailure;
  const char* pat = configAttributes->getValue("patVersion");
  if (pat == nullptr) return fail(kScope, L"No patVersion attr");
  m_patVersion = toInt64(pat);
  CXMLNode* config = configElement->getChildNode();
  if (config == nullptr) return fail(kScope, L"No config element found");
  return parseConfig(config);
}

int CDAMessageSynchronizationResponse::parseConfig(CXMLNode* config) {
  static const char kScope[] = "CDAMessageSynchronizationResponse::parseXML";
  CXMLAttributeList* balance =
      findElement(config, "loadBalance", kScope, L"No loadBalance element found", L"No loadBalance attrs found");
  if (balance == nullptr) return da_result::kGeneralFailure;
  const wchar_t* group = balance->getValueW("group");
  if (group == nullptr) return fail(kScope, L"No group attr");
  m_loadBalanceGroup = group;
  const char* method = balance->getValue("method");
  if (method == nullptr) return fail(kScope, L"No method attr");
  if (std::strcmp(method, "ROLLOVER") == 0) {
    m_loadBalanceMethod = LOAD_BALANCE_ROLLOVER;
  } else if (std::strcmp(method, "RANDOM") == 0) {
    m_loadBalanceMethod = LOAD_BALANCE_RANDOM;
  } else {
    return fail(kScope, L"Invalid load balance method value");
  }
  const char* lbt = balance->getValue("lbt");
  if (lbt == nullptr) return fail(kScope, L"No lbt attr");
  m_lbt = toInt(lbt);
  if (m_lbt == 0) return fail(kScope, L"Invalid lbt value");

  CXMLNode* callBacks = config->getChildNode("callBacks");
  if (callBacks == nullptr) return fail(kScope, L"No callBacks element found");
  if (parseCallBacks(callBacks) != 0) return da_result::kGeneralFailure;
  if (m_defaultEse.getSize() == 0) return fail(kScope, L"No default ESE");
  if (m_defaultClientKey.getSize() == 0) return fail(kScope, L"No default key");
  if (m_logEse.getSize() == 0) return fail(kScope, L"No log ESE");
  if (m_logClientKey.getSize() == 0) return fail(kScope, L"No log key");

  CXMLNode* files = config->getChildNode("files");
  return files != nullptr ? parseFiles(files) : 0;
}

int CDAMessageSynchronizationResponse::parseCallBacks(CXMLNode* callBacks) {
  static const char kScope[] = "CDAMessageSynchronizationResponse::parseXML";
  for (int i = 0; i < callBacks->getCount(); ++i) {
    CXMLValue* callBack = callBacks->getValueAt(i);
    if (callBack == nullptr || callBack->getName() == nullptr || std::strcmp(callBack->getName(), "callback") != 0) {
      continue;
    }
    CXMLAttributeList* attributes = callBack->getAttributes();
    if (attributes->size() == 0) return fail(kScope, L"No callBack attrs found");
    const char* ese = attributes->getValue("ese");
    if (ese == nullptr) return fail(kScope, L"No ese attribute found");
    const char* key = attributes->getValue("clientKey");
    if (key == nullptr) return fail(kScope, L"No clientKey attribute found");
    const char* name = attributes->getValue("name");
    if (name == nullptr) return fail(kScope, L"No name attribute found");
    if (std::strcmp(name, "default") == 0) {
      if (decodeBase64(ese, m_defaultEse, kScope, L"Failed to base64 decode default ESE") != 0 ||
          decodeBase64(key, m_defaultClientKey, kScope, L"Failed to base64 decode default client key") != 0) {
        return da_result::kGeneralFailure;
      }
    } else if (std::strcmp(name, "upload") == 0) {
      if (decodeBase64(ese, m_logEse, kScope, L"Failed to base64 decode log ESE") != 0 ||
          decodeBase64(key, m_logClientKey, kScope, L"Failed to base64 decode log client key") != 0) {
        return da_result::kGeneralFailure;
      }
    } else {
      log(kScope, LOG_ERROR, L"Unexpected callBack name");
    }
  }
  return 0;
}

int CDAMessageSynchronizationResponse::parseFiles(CXMLNode* files) {
  static const char kScope[] = "CDAMessageSynchronizationResponse::parseXML";
  for (int i = 0; i < files->getCount(); ++i) {
    CXMLValue* file = files->getValueAt(i);
    if (file == nullptr) return fail(kScope, L"Error getting a policy");
    const char* name = file->getName();
    if (name == nullptr) return fail(kScope, L"Error getting policy key");
    if (std::strcmp(name, "file") != 0) continue;
    CXMLAttributeList* attributes = file->getAttributes();
    if (attributes->size() == 0) return fail(kScope, L"No policy attributes found");
    const char* id = attributes->getValue("id");
    if (id == nullptr) return fail(kScope, L"ID attribute not found");
    const char* pac = attributes->getValue("pac");
    if (pac == nullptr) return fail(kScope, L"pac attribute not found");
    const char* modDate = attributes->getValue("modDate");
    if (modDate == nullptr) return fail(kScope, L"Modified date attribute not found");
    const char* type = attributes->getValue("type");
    if (type == nullptr) return fail(kScope, L"Type attribute not found");
    CBlob content;
    CBlob key;
    CBlob publicKey;
    const char* inlineText = attributes->getValue("inline");
    if (inlineText != nullptr && *inlineText != '\0' &&
        decodeBase64(inlineText, content, kScope, L"Failed to base 64 decode policy") != 0) {
      return da_result::kGeneralFailure;
    }
    const char* keyText = attributes->getValue("key");
    if (keyText != nullptr && *keyText != '\0' &&
        decodeBase64(keyText, key, kScope, L"Failed to convert dec key to binary format") != 0) {
      return da_result::kGeneralFailure;
    }
    const char* publicKeyText = attributes->getValue("publicKey");
    if (publicKeyText != nullptr && *publicKeyText != '\0' &&
        decodeBase64(publicKeyText, publicKey, kScope, L"Failed to convert public key to binary format") != 0) {
      return da_result::kGeneralFailure;
    }
    m_policies.emplace_back(id, toInt(type), pac, modDate, key, publicKey, content.getData(), content.getSize());
  }
  return 0;
}

int CDAMessageErrorResponse::parseXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageErrorResponse::parseXML";
  CXMLAttributeList* attributes =
      findElement(node, "ErrorResponse", kScope, L"No ErrorResponse tag found", L"No attributes found");
  if (attributes == nullptr) return da_result::kGeneralFailure;
  const char* id = attributes->getValue("errorId");
  if (id == nullptr) return fail(kScope, L"No errorID attribute found");
  m_errorId = toInt(id);
  const wchar_t* text = attributes->getValueW("errorString");
  if (text == nullptr) return fail(kScope, L"No errorString attribute found");
  m_errorString = text;
  return 0;
}
