#include "comm/messages/message.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "comm/messages/response_messages.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"

const char g_protocolNamespace[] = "http://www.halvorn.com/ravo/client/protocol/v1/";

namespace {

struct RequestTypeName {
  int type;
  const wchar_t* name;
};

const RequestTypeName kRequestTypes[] = {
    {DA_MESSAGE_TYPE_REGISTER_ENDPOINT, L"REGISTER_ENDPOINT"},
    {DA_MESSAGE_TYPE_NEW_QMDOC_KEY, L"NEW_QMDOC_KEY"},
    {DA_MESSAGE_TYPE_CLIENT_PAYLOAD, L"CLIENT_PAYLOAD"},
    {DA_MESSAGE_TYPE_SYNC_REQUEST, L"SYNC_REQUEST"},
    {DA_MESSAGE_TYPE_UPDATE_REGISTER, L"UPDATE_REGISTER"},
    {DA_MESSAGE_TYPE_GET_ACTIONS, L"GET_ACTIONS"},
    {DA_MESSAGE_TYPE_SET_ACTION_STATUS, L"SET_ACTION_STATUS"},
    {DA_MESSAGE_TYPE_CHECK_LOG_SCHEMA, L"CHECK_LOG_SCHEMA"},
    {DA_MESSAGE_TYPE_UPLOAD_LOG_SCHEMA, L"UPLOAD_LOG_SCHEMA"},
    {DA_MESSAGE_TYPE_SET_UNINSTALL_KEY, L"SET_UNINSTALL_KEY"},
};

struct ResponseTypeName {
  const char* name;
  int type;
};

// In the order the names are tried.
const ResponseTypeName kResponseTypes[] = {
    {"RegisterResponse", DA_RESPONSE_TYPE_REGISTER},
    {"NewKeyResponse", DA_RESPONSE_TYPE_NEW_KEY},
    {"EDE_CLIENT_PAYLOAD_RESP", DA_RESPONSE_TYPE_CLIENT_PAYLOAD},
    {"HeartbeatResponse", DA_RESPONSE_TYPE_HEARTBEAT},
    {"EDE_SYNC_RESP", DA_RESPONSE_TYPE_SYNC},
    {"ErrorResponse", DA_RESPONSE_TYPE_ERROR},
    {"UpdateRegisterResponse", DA_RESPONSE_TYPE_UPDATE_REGISTER},
    {"SetUninstallKeyResponse", DA_RESPONSE_TYPE_SET_UNINSTALL_KEY},
};

CDAMessageResponse* newTypedResponse(int type, CDAMessageResponse* owner) {
  switch (type) {
    case DA_RESPONSE_TYPE_REGISTER:
      return new (std::nothrow) CDAMessageRegisterEndpointResponse(owner);
    case DA_RESPONSE_TYPE_UPDATE_REGISTER:
      return new (std::nothrow) CDAMessageUpdateRegisterResponse(owner);
    case DA_RESPONSE_TYPE_NEW_KEY:
      return new (std::nothrow) CDAMessageNewQMDocKeyResponse(owner);
    case DA_RESPONSE_TYPE_CLIENT_PAYLOAD:
      return new (std::nothrow) CDAMessageClientPayloadResponse(owner);
    case DA_RESPONSE_TYPE_HEARTBEAT:
      return new (std::nothrow) CDAMessageHeartbeatResponse(owner);
    case DA_RESPONSE_TYPE_SYNC:
      return new (std::nothrow) CDAMessageSynchronizationResponse(owner);
    case DA_RESPONSE_TYPE_ERROR:
      return new (std::nothrow) CDAMessageErrorResponse(owner);
    case DA_RESPONSE_TYPE_SET_UNINSTALL_KEY:
      return new (std::nothrow) CDAMessageSetUninstallationKeyResponse(owner);
    default:
      return nullptr;
  }
}

}  // namespace

CSerializedMessage* CSndMessage::getSerialized() {
  CXMLNode node;
  if (getXML(&node) != 0) {
    log("CSndMessage::getSerialized", LOG_ERROR, L"Failed to get XML structure for message");
    return nullptr;
  }
  const char* text = node.serializeChildren();
  m_serialized.clear();
  m_serialized.appendString(text != nullptr ? text : "");
  return &m_serialized;
}

const wchar_t* CDAMessage::getTypeString() {
  for (const RequestTypeName& entry : kRequestTypes) {
    if (entry.type == m_type) return entry.name;
  }
  log("CDAMessage::getTypeString", LOG_ERROR, L"Unknown message type");
  return nullptr;
}

int CDAMessage::getXML(CXMLNode* node) {
  return getBodyXML(node) != 0 ? da_result::kGeneralFailure : da_result::kSuccess;
}

int CRecMessage::putSerialized(CSerializedMessage& message) {
  m_serialized.copyFrom(message);
  const char* text = m_serialized.getString();
  CXMLNode node;
  if (text == nullptr || node.parseDocument(text, false) != 0) {
    log("CRecMessage::putSerialized", LOG_ERROR, L"Failed to XML parse response");
    return da_result::kGeneralFailure;
  }
  return createRespObject(&node);
}

CDAMessageResponse::~CDAMessageResponse() { releaseResponse(); }

void CDAMessageResponse::releaseResponse() {
  delete m_response;
  m_response = nullptr;
}

int CDAMessageResponse::parseXML(CXMLNode*) {
  log("CDAMessageResponse::parseXML", LOG_ERROR, L"Call on virtual method parseXML");
  return da_result::kGeneralFailure;
}

int CDAMessageResponse::setType(const char* name) {
  if (name != nullptr) {
    for (const ResponseTypeName& entry : kResponseTypes) {
      if (strncasecmp(name, entry.name, std::strlen(entry.name)) == 0) {
        m_type = entry.type;
        return da_result::kSuccess;
      }
    }
  }
  log("CDAMessageResponse::setType", LOG_ERROR, L"Unknown response message type");
  m_type = DA_RESPONSE_TYPE_NONE;
  return da_result::kGeneralFailure;
}

int CDAMessageResponse::createRespObject(CXMLNode* node) {
  static const char kScope[] = "CDAMessageResponse::createRespObject";
  CXMLValue* first = node != nullptr ? node->getValueAt(0) : nullptr;
  if (first == nullptr) {
    log(kScope, LOG_ERROR, L"No value node found in response message");
    return da_result::kGeneralFailure;
  }
  const char* name = first->getName();
  if (name == nullptr || *name == '\0') {
    log(kScope, LOG_ERROR, L"No key in XML value");
    return da_result::kGeneralFailure;
  }
  if (setType(name) != 0) {
    log(kScope, LOG_ERROR, L"Couldn't set type for response");
    return da_result::kGeneralFailure;
  }
  releaseResponse();
  m_response = newTypedResponse(m_type, this);
  if (m_response == nullptr) {
    log(kScope, LOG_ERROR, L"Failed to create response object");
    return da_result::kGeneralFailure;
  }
  int result = m_response->parseXML(node);
  if (result == 0) return da_result::kSuccess;
  log(kScope, LOG_ERROR, L"The response couldn't be parsed as a message of identified type");
  if (result != kKeepResponseObjectResult) {
    releaseResponse();
    m_type = DA_RESPONSE_TYPE_PARSE_FAILED;
  }
  return result;
}
