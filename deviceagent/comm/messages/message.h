// The class tree every protocol message shares: outgoing XML requests
// (CDAMessage), the holder that a server's answer is parsed into
// (CDAMessageResponse, whose factory picks the typed answer by the name of the
// first element) and outgoing binary messages (CSndBinMessage).
#pragma once

#include "common/serialized_message.h"
#include "platform/win32.h"

class CBlob;
class CXMLNode;

// Request type codes.
enum : int {
  DA_MESSAGE_TYPE_NONE = 0,
  DA_MESSAGE_TYPE_REGISTER_ENDPOINT = 1,
  DA_MESSAGE_TYPE_NEW_QMDOC_KEY = 2,
  DA_MESSAGE_TYPE_CLIENT_PAYLOAD = 3,
  DA_MESSAGE_TYPE_SYNC_REQUEST = 4,
  DA_MESSAGE_TYPE_UPDATE_REGISTER = 5,
  DA_MESSAGE_TYPE_GET_ACTIONS = 6,
  DA_MESSAGE_TYPE_GET_TOKEN_CHALL_RESP = 7,
  DA_MESSAGE_TYPE_SET_ACTION_STATUS = 8,
  DA_MESSAGE_TYPE_CHECK_LOG_SCHEMA = 10,
  DA_MESSAGE_TYPE_UPLOAD_LOG_SCHEMA = 11,
  DA_MESSAGE_TYPE_SET_UNINSTALL_KEY = 12,
};

// Response type codes.
enum : int {
  DA_RESPONSE_TYPE_PARSE_FAILED = 0,
  DA_RESPONSE_TYPE_NONE = 1,
  DA_RESPONSE_TYPE_REGISTER = 2,
  DA_RESPONSE_TYPE_UPDATE_REGISTER = 3,
  DA_RESPONSE_TYPE_NEW_KEY = 4,
  DA_RESPONSE_TYPE_CLIENT_PAYLOAD = 5,
  DA_RESPONSE_TYPE_HEARTBEAT = 6,
  DA_RESPONSE_TYPE_SYNC = 7,
  DA_RESPONSE_TYPE_ERROR = 8,
  DA_RESPONSE_TYPE_SET_UNINSTALL_KEY = 9,
};

// The one typed-parser result after which the factory keeps the typed object.
constexpr int kKeepResponseObjectResult = 70012;

// The protocol's namespace, written into every request's "xlmns" attribute.
extern const char g_protocolNamespace[];

class CMessage {
 public:
  CMessage() = default;
  virtual ~CMessage() = default;
  CMessage(const CMessage&) = delete;
  CMessage& operator=(const CMessage&) = delete;

 protected:
  CSerializedMessage m_serialized;
};

class CSndMessage : public CMessage {
 public:
  virtual const wchar_t* getTypeString() = 0;
  // Fills the document node with the message; 0 or 70001.
  virtual int getXML(CXMLNode* node) = 0;
  // The message written as text (rewritten on every call), or null when its
  // body could not be built.
  CSerializedMessage* getSerialized();
};

class CDAMessage : public CSndMessage {
 public:
  // The type string of the code, or null (logged) for a code without one.
  const wchar_t* getTypeString() override;
  int getXML(CXMLNode* node) override;
  // Appends the request's element(s) to the node; 0 or 70001.
  virtual int getBodyXML(CXMLNode* node) = 0;

  void setType(int type) { m_type = type; }
  int getType() const { return m_type; }

 private:
  int m_type = DA_MESSAGE_TYPE_NONE;
};

class CRecMessage : public CMessage {
 public:
  virtual int createRespObject(CXMLNode* node) = 0;
  // Keeps a copy of the received text, parses it as a document and hands it to
  // createRespObject; 70001 when it does not parse.
  int putSerialized(CSerializedMessage& message);
};

class CDAMessageResponse : public CRecMessage {
 public:
  CDAMessageResponse() = default;
  ~CDAMessageResponse() override;

  // The factory: picks the typed answer by the first element's name, creates
  // and parses it; 0, 70001, or the typed parser's result.
  int createRespObject(CXMLNode* node) override;
  // Typed answers override it; the holder's own version fails.
  virtual int parseXML(CXMLNode* node);

  // The type of an element name (case-insensitive prefix match); 70001 and
  // type 1 for a name that selects none.
  int setType(const char* name);
  int setType(int type) {
    m_type = type;
    return 0;
  }
  int getType() const { return m_type; }
  CDAMessageResponse* getResponseObject() const { return m_response; }
  CDAMessageResponse* getOwner() const { return m_owner; }

 protected:
  explicit CDAMessageResponse(CDAMessageResponse* owner, int type) : m_type(type), m_owner(owner) {}

 private:
  void releaseResponse();

  int m_type = DA_RESPONSE_TYPE_NONE;
  CDAMessageResponse* m_response = nullptr;
  CDAMessageResponse* m_owner = nullptr;
};

class CSndBinMessage {
 public:
  CSndBinMessage() = default;
  virtual ~CSndBinMessage() = default;
  CSndBinMessage(const CSndBinMessage&) = delete;
  CSndBinMessage& operator=(const CSndBinMessage&) = delete;

  // The message's bytes into `out`; 0, or 70001 with `out` unchanged.
  virtual int getSerialized(CBlob& out) = 0;
  virtual const wchar_t* getTypeString() = 0;
};
