#include "agent/config/server_list.h"

#include <cstring>

#include "comm/auth/client_auth.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"

using da_result::kGeneralFailure;
using da_result::kSuccess;

namespace {

constexpr int kConfigMissing = 70002;  // no such server, op group or op

bool isNamed(CXMLValue* value, const char* name) {
  return value != nullptr && value->getName() != nullptr && std::strcmp(value->getName(), name) == 0;
}

// The children of a node element, or null after logging why there are none.
CXMLNode* childrenOf(CXMLValue* element, const char* scope, const wchar_t* notNode, const wchar_t* noList) {
  if (element->getType() != CXMLValue::KIND_NODE) {
    log(scope, LOG_ERROR, notNode);
    return nullptr;
  }
  CXMLNode* children = element->getChildNode();
  if (children == nullptr) {
    log(scope, LOG_ERROR, noList);
  }
  return children;
}

// Runs `read` on each child named exactly `name` (others are skipped); false
// at the first that fails.
template <typename Read>
bool forEachNamed(CXMLNode* children, const char* name, Read read) {
  for (int i = 0; i < children->getCount(); ++i) {
    CXMLValue* child = children->getValueAt(i);
    if (isNamed(child, name) && !read(child)) {
      return false;
    }
  }
  return true;
}

// A required attribute into `out`; false after logging `missing`.
bool requiredAttribute(CXMLAttributeList* attributes, const char* name, CPSWString& out, const char* scope,
                       const wchar_t* missing) {
  const wchar_t* value = attributes->getValueW(name);
  if (value == nullptr) {
    log(scope, LOG_ERROR, missing);
    return false;
  }
  out = value;
  return true;
}

bool equalExact(const CPSWString& text, const wchar_t* other) {
  return other != nullptr && std::wcscmp(text.getStr(), other) == 0;
}

// An element that holds only attributes, or a node element when it will hold
// children; the attributes go on the element in both cases.
CXMLValue* addTagged(CXMLNode* node, const char* name, bool withChildren, CXMLNode** children) {
  CXMLValue* element = nullptr;
  if (withChildren) {
    *children = node->addChildNode(name, &element);
    return *children != nullptr ? element : nullptr;
  }
  return node->addElement(name, "");
}

class ReadGuard {
 public:
  explicit ReadGuard(CServerListLock& lock) : m_lock(lock) { m_lock.readLock(); }
  ~ReadGuard() { m_lock.readUnlock(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  CServerListLock& m_lock;
};

class WriteGuard {
 public:
  explicit WriteGuard(CServerListLock& lock) : m_lock(lock) { m_lock.writeLock(); }
  ~WriteGuard() { m_lock.writeUnlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  CServerListLock& m_lock;
};

}  // namespace

// ---------------------------------------------------------------- COp

COp::COp() : port(0) {}

void COp::clear() {
  type.clear();
  proto.clear();
  port = 0;
  path.clear();
  authenticationType.clear();
  properties.clear();
}

int COp::init(CXMLValue* element) {
  static const char* kScope = "COp::init";
  clear();
  CXMLAttributeList* attributes = element != nullptr ? element->getAttributes() : nullptr;
  if (attributes == nullptr) {
    log(kScope, LOG_ERROR, L"Attr type missing");
    return kGeneralFailure;
  }
  if (!requiredAttribute(attributes, "type", type, kScope, L"Attr type missing") ||
      !requiredAttribute(attributes, "proto", proto, kScope, L"Attr proto missing")) {
    return kGeneralFailure;
  }
  const wchar_t* value = proto.getStr();
  if (std::wcscmp(value, L"HTTP") != 0 && std::wcscmp(value, L"HTTPS") != 0 && std::wcscmp(value, L"HTTPSESP") != 0 &&
      std::wcscmp(value, L"ESP") != 0) {
    log(kScope, LOG_ERROR, L"Unexpected proto value");
  }
  const char* portText = attributes->getValue("port");
  if (portText == nullptr) {
    log(kScope, LOG_ERROR, L"Attr port missing");
    return kGeneralFailure;
  }
  port = atoi(portText);
  if (!requiredAttribute(attributes, "authenticationType", authenticationType, kScope,
                         L"Attr authenticationType missing") ||
      !requiredAttribute(attributes, "path", path, kScope, L"Attr path missing")) {
    return kGeneralFailure;
  }

  // An op without children is complete.
  if (element->getType() != CXMLValue::KIND_NODE) {
    return kSuccess;
  }
  CXMLNode* children = childrenOf(element, kScope, L"", L"Failure parsing op");
  if (children == nullptr) {
    return kGeneralFailure;
  }
  const bool read = forEachNamed(children, "attr", [this](CXMLValue* child) {
    CPSWString name;
    if (!requiredAttribute(child->getAttributes(), "name", name, kScope, L"Prop name NULL")) {
      return false;
    }
    const wchar_t* propValue = child->getAttributes()->getValueW("value");
    properties.emplace_back(name, CPSWString(propValue != nullptr ? propValue : L""));
    return true;
  });
  return read ? kSuccess : kGeneralFailure;
}

int COp::getXML(CXMLNode* node) const {
  static const char* kScope = "COp::getXML";
  CXMLNode* children = nullptr;
  CXMLValue* element = addTagged(node, "op", !properties.empty(), &children);
  if (element == nullptr) {
    log(kScope, LOG_ERROR, L"addNode failed");
    return kGeneralFailure;
  }
  CXMLAttributeList* attributes = element->getAttributes();
  if (attributes->addAttribute("type", type.getStr()) != 0 || attributes->addAttribute("proto", proto.getStr()) != 0 ||
      attributes->addAttribute("port", port) != 0 ||
      attributes->addAttribute("authenticationType", authenticationType.getStr()) != 0 ||
      attributes->addAttribute("path", path.getStr()) != 0) {
    log(kScope, LOG_ERROR, L"addValue failed");
    return kGeneralFailure;
  }
  for (const auto& property : properties) {
    CXMLValue* attr = children->addElement("attr", "");
    if (attr == nullptr || attr->getAttributes()->addAttribute("name", property.first.getStr()) != 0 ||
        attr->getAttributes()->addAttribute("value", property.second.getStr()) != 0) {
      log(kScope, LOG_ERROR, L"addValue failed");
      return kGeneralFailure;
    }
  }
  return kSuccess;
}

CPSWString COp::getScheme() const {
  const wchar_t* text = proto.getStr();
  if (std::wcscmp(text, L"HTTP") == 0 || std::wcscmp(text, L"ESP") == 0) {
    return CPSWString(L"http");
  }
  if (std::wcscmp(text, L"HTTPS") == 0 || std::wcscmp(text, L"HTTPSESP") == 0) {
    return CPSWString(L"https");
  }
  log("COp::getScheme", LOG_ERROR, L"Unexpected proto value");
  return proto;
}

int COp::getQMDocMode() const {
  const wchar_t* text = proto.getStr();
  if (std::wcscmp(text, L"HTTP") == 0 || std::wcscmp(text, L"HTTPS") == 0) {
    return 0;
  }
  if (std::wcscmp(text, L"HTTPSESP") == 0) {
    return 1;
  }
  if (std::wcscmp(text, L"ESP") != 0) {
    log("COp::getQMDocMode", LOG_ERROR, L"Unexpected proto value");
  }
  return 2;
}

const wchar_t* COp::getProp(const wchar_t* name) const {
  for (const auto& property : properties) {
    if (equalExact(property.first, name)) {
      return property.second.getStr();
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- COpGroup

void COpGroup::clear() {
  name.clear();
  ops.clear();
}

int COpGroup::init(CXMLValue* element) {
  static const char* kScope = "COpGroup::init";
  clear();
  CXMLAttributeList* attributes = element != nullptr ? element->getAttributes() : nullptr;
  if (attributes == nullptr || attributes->size() == 0) {
    log(kScope, LOG_ERROR, L"Attrs missing");
    return kGeneralFailure;
  }
  if (!requiredAttribute(attributes, "name", name, kScope, L"Attr type missing")) {
    return kGeneralFailure;
  }
  CXMLNode* children = childrenOf(element, kScope, L"Failure parsing OpGroup, is not node", L"Failure parsing OpGroup");
  if (children == nullptr) {
    return kGeneralFailure;
  }
  const bool read = forEachNamed(children, "op", [this](CXMLValue* child) {
    COp op;
    if (op.init(child) != kSuccess) {
      log(kScope, LOG_ERROR, L"Failure parsing op element");
      return false;
    }
    ops.push_back(op);
    return true;
  });
  return read ? kSuccess : kGeneralFailure;
}

int COpGroup::getXML(CXMLNode* node) const {
  static const char* kScope = "COpGroup::getXML";
  CXMLNode* children = nullptr;
  CXMLValue* element = addTagged(node, "opGroup", !ops.empty(), &children);
  if (element == nullptr) {
    log(kScope, LOG_ERROR, L"addNode failed");
    return kGeneralFailure;
  }
  if (element->getAttributes()->addAttribute("name", name.getStr()) != 0) {
    log(kScope, LOG_ERROR, L"addValue failed");
    return kGeneralFailure;
  }
  for (const COp& op : ops) {
    if (op.getXML(children) != kSuccess) {
      log(kScope, LOG_ERROR, L"oper.getXML failed");
      return kGeneralFailure;
    }
  }
  return kSuccess;
}

const COp* COpGroup::findOp(const wchar_t* messageType) const {
  for (const COp& op : ops) {
    if (equalExact(op.type, messageType)) {
      return &op;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- CServer

CServer::CServer() : acceptsClients(1), responseTime(-1), caCertError(0) {}

void CServer::clear() {
  addr.clear();
  addr6.clear();
  fqdn.clear();
  host.clear();
  dn.clear();
  opGroup.clear();
  type.clear();
  acceptsClients = 1;
  groups.clear();
  responseTime = -1;
  caCertError = 0;
}

int CServer::init(CXMLValue* element) {
  static const char* kScope = "CServer::init";
  clear();
  if (element == nullptr) {
    return kGeneralFailure;
  }
  CXMLAttributeList* attributes = element->getAttributes();
  const wchar_t* value = attributes->getValueW("addr");
  if (value == nullptr) {
    log(kScope, LOG_ERROR, L"Attr addr missing");
  } else {
    addr = value;
  }
  value = attributes->getValueW("addr6");
  if (value == nullptr) {
    log(kScope, LOG_DEBUG, L"Attr addrIPv6 missing");
  } else {
    addr6 = value;
  }
  value = attributes->getValueW("fqdn");
  if (value == nullptr) {
    log(kScope, LOG_DEBUG, L"Attr fdqn missing");
  } else {
    fqdn = value;
  }
  // The writer always puts "addr", empty for a server known only by name or
  // IPv6 address, so an empty form counts as absent.
  if (!addr.isEmpty()) {
    host = addr;
  } else if (!addr6.isEmpty()) {
    host = L"[";
    host.append(addr6).append(L"]");
  } else if (!fqdn.isEmpty()) {
    host = fqdn;
  } else {
    log(kScope, LOG_ERROR, L"At least one of the Attr addr:addrIPv6:fdqn must be present");
    return kGeneralFailure;
  }

  value = attributes->getValueW("dn");
  if (value == nullptr || *value == L'\0') {
    log(kScope, LOG_ERROR, L"Attr dn missing or empty value");
    return kGeneralFailure;
  }
  dn = value;
  if (!requiredAttribute(attributes, "opGroup", opGroup, kScope, L"Attr opGroup missing")) {
    return kGeneralFailure;
  }

  value = attributes->getValueW("type");
  if (value == nullptr) {
    log(kScope, LOG_DEBUG, L"Attr type missing, assuming type is GRD");
    type = L"GRD";
  } else if (std::wcscmp(value, L"HV") == 0 || std::wcscmp(value, L"GRD") == 0) {
    type = value;
  } else {
    log(kScope, LOG_DEBUG, L"Unexpected type attribute value, assuming type is GRD");
    type = L"GRD";
  }

  const char* accepts = attributes->getValue("acceptsClients");
  if (accepts == nullptr) {
    log(kScope, LOG_DEBUG, L"Attr acceptsClients missing, assuming acceptClients equals true");
    acceptsClients = 1;
  } else if (std::strcmp(accepts, "true") == 0) {
    acceptsClients = 1;
  } else if (std::strcmp(accepts, "false") == 0) {
    acceptsClients = 0;
  } else {
    log(kScope, LOG_DEBUG, L"Unexpected acceptsClients attribute value, assuming its value is true");
    acceptsClients = 1;
  }

  CXMLNode* children = childrenOf(element, kScope, L"Failure parsing Server, is not node", L"Failure parsing Server");
  if (children == nullptr) {
    return kGeneralFailure;
  }
  const bool read = forEachNamed(children, "group", [this](CXMLValue* child) {
    CPSWString name;
    if (!requiredAttribute(child->getAttributes(), "name", name, kScope, L"No name attr")) {
      return false;
    }
    groups.push_back(name);
    return true;
  });
  return read ? kSuccess : kGeneralFailure;
}

int CServer::getXML(CXMLNode* node) const {
  static const char* kScope = "CServer::getXML";
  CXMLNode* children = nullptr;
  CXMLValue* element = addTagged(node, "server", !groups.empty(), &children);
  if (element == nullptr) {
    log(kScope, LOG_ERROR, L"addNode failed");
    return kGeneralFailure;
  }
  CXMLAttributeList* attributes = element->getAttributes();
  bool ok = attributes->addAttribute("addr", addr.getStr()) == 0;
  if (ok && !addr6.isEmpty()) {
    ok = attributes->addAttribute("addr6", addr6.getStr()) == 0;
  }
  if (ok && !fqdn.isEmpty()) {
    ok = attributes->addAttribute("fqdn", fqdn.getStr()) == 0;
  }
  ok = ok && attributes->addAttribute("dn", dn.getStr()) == 0 &&
       attributes->addAttribute("opGroup", opGroup.getStr()) == 0 &&
       attributes->addAttribute("type", type.getStr()) == 0 &&
       attributes->addAttribute("acceptsClients", acceptsClients != 0 ? "true" : "false") == 0;
  if (!ok) {
    log(kScope, LOG_ERROR, L"addValue failed");
    return kGeneralFailure;
  }
  for (const CPSWString& group : groups) {
    CXMLValue* child = children->addElement("group", "");
    if (child == nullptr || child->getAttributes()->addAttribute("name", group.getStr()) != 0) {
      log(kScope, LOG_ERROR, L"addValue failed");
      return kGeneralFailure;
    }
  }
  return kSuccess;
}

bool CServer::isInGroup(const wchar_t* group) const {
  if (group == nullptr || *group == L'\0') {
    return false;
  }
  for (const CPSWString& name : groups) {
    if (equalExact(name, group)) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- lock

CServerListLock::CServerListLock() : m_readers(0) {
  InitializeCriticalSection(&m_entry);
  InitializeCriticalSection(&m_counter);
  m_noReaders = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

CServerListLock::~CServerListLock() {
  if (m_noReaders != nullptr) {
    CloseHandle(m_noReaders);
  }
  DeleteCriticalSection(&m_counter);
  DeleteCriticalSection(&m_entry);
}

void CServerListLock::readLock() {
  EnterCriticalSection(&m_entry);
  EnterCriticalSection(&m_counter);
  if (++m_readers == 1) {
    ResetEvent(m_noReaders);
  }
  LeaveCriticalSection(&m_counter);
  LeaveCriticalSection(&m_entry);
}

void CServerListLock::readUnlock() {
  EnterCriticalSection(&m_counter);
  if (--m_readers == 0) {
    SetEvent(m_noReaders);
  }
  LeaveCriticalSection(&m_counter);
}

void CServerListLock::writeLock() {
  EnterCriticalSection(&m_entry);
  waitForReaders();
}

void CServerListLock::writeUnlock() { LeaveCriticalSection(&m_entry); }

void CServerListLock::waitForReaders() { WaitForSingleObject(m_noReaders, INFINITE); }

// ---------------------------------------------------------------- CServerList

CServerList::CServerList()
    : m_authenticateEndpoints(true),
      m_proximityTimeout(-1),
      m_lastFullEvaluationTime(0),
      m_lastEvaluationTime(0),
      m_runningProbes(0),
      m_proximityWaitMs(60000) {
  m_proximityTaskReadyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_proximityTaskReadyEvent == nullptr) {
    log("CServerList::CServerList", LOG_ERROR, L"Failed to create _proximityTaskReadyEvent %d", GetLastError());
  }
}

CServerList::CServerList(const CServerList& other) : CServerList() {
  ReadGuard guard(other.m_lock);
  copyLocked(other);
}

CServerList::~CServerList() {
  // Probes hold a pointer to the list, and readers use its lock and event:
  // both must be gone first.
  waitForProbes();
  m_lock.writeLock();
  m_lock.writeUnlock();
  if (m_proximityTaskReadyEvent == nullptr || !CloseHandle(m_proximityTaskReadyEvent)) {
    log("CServerList::~CServerList", LOG_ERROR, L"Invalid _proximityTaskReadyEvent handle %d", GetLastError());
  }
}

void CServerList::copyLocked(const CServerList& source) {
  m_opGroups = source.m_opGroups;
  m_servers = source.m_servers;
  m_configuredServers = source.m_configuredServers;
  m_principals = source.m_principals;
  m_authenticateEndpoints = source.m_authenticateEndpoints;
  m_proximityTimeout = source.m_proximityTimeout;
  m_lastFullEvaluationTime = source.m_lastFullEvaluationTime;
  m_lastEvaluationTime = source.m_lastEvaluationTime;
  m_fullText = source.m_fullText;
}

void CServerList::assign(const CServerList& source) {
  if (&source == this) {
    return;
  }
  WriteGuard guard(m_lock);
  ReadGuard sourceGuard(source.m_lock);
  copyLocked(source);
}

int CServerList::clearLocked() {
  m_opGroups.clear();
  m_servers.clear();
  m_configuredServers.clear();
  m_principals.clear();
  m_authenticateEndpoints = true;
  m_proximityTimeout = -1;
  m_fullText.clear();
  return kSuccess;
}

int CServerList::clear() {
  WriteGuard guard(m_lock);
  return clearLocked();
}

int CServerList::init(CXMLNode* node, bool keepFullText) {
  static const char* kScope = "CServerList::init";
  WriteGuard guard(m_lock);
  int result = clearLocked();
  if (result != kSuccess) {
    log(kScope, LOG_ERROR, L"clear failed");
    return result;
  }
  if (node == nullptr) {
    return kGeneralFailure;
  }
  int timeout = 0;
  if (!node->getIntValue("proximityTimeout", timeout) || timeout == 0) {
    timeout = 120;
  }
  m_proximityTimeout = timeout;

  CXMLNode* mode = node->getChildNode("operationMode");
  if (mode == nullptr) {
    log(kScope, LOG_ERROR, L"Tag operationMode not found");
    clearLocked();
    return kGeneralFailure;
  }
  bool authenticate = false;
  if (!mode->getBoolValue("authenticateEndpoints", authenticate)) {
    log(kScope, LOG_ERROR, L"Failed to get boolean value for authenticateEndpoints tag");
    clearLocked();
    return kGeneralFailure;
  }
  m_authenticateEndpoints = authenticate;

  CXMLNode* groups = node->getChildNode("opGroups");
  if (groups == nullptr) {
    log(kScope, LOG_DEBUG, L"OP_GROUPS tag not found or no op groups in config file");
  } else {
    const bool read = forEachNamed(groups, "opGroup", [this](CXMLValue* child) {
      COpGroup group;
      if (group.init(child) != kSuccess) {
        log(kScope, LOG_ERROR, L"Failure parsing OpGroup element");
        return false;
      }
      m_opGroups.push_back(group);
      return true;
    });
    if (!read) {
      clearLocked();
      return kGeneralFailure;
    }
  }

  CXMLNode* servers = node->getChildNode("servers");
  if (servers == nullptr) {
    log(kScope, LOG_DEBUG, L"SERVERS tag not found or no servers in config file");
  } else {
    const bool read = forEachNamed(servers, "server", [this](CXMLValue* child) {
      CServer server;
      if (server.init(child) != kSuccess) {
        log(kScope, LOG_ERROR, L"Failure parsing SERVER element");
        return false;
      }
      m_configuredServers.push_back(server);
      // One connection point per address form, each connecting by that form.
      if (!server.addr.isEmpty()) {
        m_servers.push_back(server);
        m_servers.back().host = server.addr;
      }
      if (!server.addr6.isEmpty()) {
        m_servers.push_back(server);
        CPSWString bracketed(L"[");
        bracketed.append(server.addr6).append(L"]");
        m_servers.back().host = bracketed;
      }
      if (!server.fqdn.isEmpty()) {
        m_servers.push_back(server);
        m_servers.back().host = server.fqdn;
      }
      return true;
    });
    if (!read) {
      clearLocked();
      return kGeneralFailure;
    }
  }

  CXMLNode* principals = node->getChildNode("authPrincipals");
  if (principals == nullptr) {
    log(kScope, LOG_INFO, L"AUTH_PRINCIPALS tag not found or no auth principals in config file");
  } else if (m_principals.init(principals) != kSuccess) {
    log(kScope, LOG_ERROR, L"Failure parsing authPrincipals element");
    clearLocked();
    return kGeneralFailure;
  }
  CclientAuth::getInstance().setAuthPrincipals(m_principals);

  int stored = 0;
  if (keepFullText || (node->getIntValue("fullXmlStored", stored) && stored != 0)) {
    const char* text = node->toString(true);
    m_fullText = text != nullptr ? text : "";
  }
  return kSuccess;
}

int CServerList::getXML(CXMLNode* node) {
  static const char* kScope = "CServerList::getXML";
  if (node == nullptr) {
    return kGeneralFailure;
  }
  ReadGuard guard(m_lock);
  if (!m_fullText.empty()) {
    int result = node->parseDocument(m_fullText.c_str(), false);
    if (result != kSuccess) {
      return result;
    }
    int stored = 0;
    if (!(node->getIntValue("fullXmlStored", stored) && stored != 0) && node->addElement("fullXmlStored", "1") == nullptr) {
      log(kScope, LOG_ERROR, L"addValue failed");
      return kGeneralFailure;
    }
    return kSuccess;
  }

  if (node->addElement("proximityTimeout", m_proximityTimeout) == nullptr) {
    log(kScope, LOG_ERROR, L"addValue failed");
    return kGeneralFailure;
  }
  CXMLNode* mode = node->addChildNode("operationMode");
  if (mode == nullptr) {
    log(kScope, LOG_ERROR, L"addNode failed");
    return kGeneralFailure;
  }
  if (mode->addElement("authenticateEndpoints", m_authenticateEndpoints) == nullptr) {
    log(kScope, LOG_ERROR, L"addValue failed");
    return kGeneralFailure;
  }
  CXMLNode* groups = node->addChildNode("opGroups");
  if (groups == nullptr) {
    log(kScope, LOG_ERROR, L"addNode failed");
    return kGeneralFailure;
  }
  for (const COpGroup& group : m_opGroups) {
    if (group.getXML(groups) != kSuccess) {
      log(kScope, LOG_ERROR, L"opGroup.getXML failed");
      return kGeneralFailure;
    }
  }
  CXMLNode* servers = node->addChildNode("servers");
  if (servers == nullptr) {
    log(kScope, LOG_ERROR, L"addNode failed");
    return kGeneralFailure;
  }
  for (const CServer& server : m_configuredServers) {
    if (server.getXML(servers) != kSuccess) {
      log(kScope, LOG_ERROR, L"server.getXML failed");
      return kGeneralFailure;
    }
  }
  if (m_principals.getXML(node) != kSuccess) {
    log(kScope, LOG_ERROR, L"princ.getXML failed");
    return kGeneralFailure;
  }
  return kSuccess;
}

void CServerList::printServerList() {
  CXMLNode node;
  if (getXML(&node) != kSuccess) {
    return;
  }
  const char* text = node.serializeChildren();
  log("CServerList::printServerList", LOG_DEBUG, L"ServerListIs: <ServerList>%S</ServerList>",
      text != nullptr ? text : "");
}

int CServerList::getProximityTimeout() {
  ReadGuard guard(m_lock);
  return m_proximityTimeout;
}

bool CServerList::hasFullText() {
  ReadGuard guard(m_lock);
  return !m_fullText.empty();
}

bool CServerList::isServerIndexLocked(int index, const char* scope) const {
  if (m_servers.empty()) {
    log(scope, LOG_ERROR, L"No server configured");
    return false;
  }
  if (index < 0 || static_cast<size_t>(index) >= m_servers.size()) {
    log(scope, LOG_ERROR, L"Invalid server index");
    return false;
  }
  return true;
}

bool CServerList::getServer(int index, CServer& server) {
  ReadGuard guard(m_lock);
  if (!isServerIndexLocked(index, "CServerList::getServer")) {
    return false;
  }
  server = m_servers[index];
  return true;
}

int CServerList::getServerCount() {
  ReadGuard guard(m_lock);
  return static_cast<int>(m_servers.size());
}

const CServer* CServerList::findServerLocked(const wchar_t* host) const {
  for (const CServer& server : m_servers) {
    if (equalExact(server.host, host)) {
      return &server;
    }
  }
  return nullptr;
}

const COpGroup* CServerList::findOpGroupLocked(const wchar_t* name) const {
  for (const COpGroup& group : m_opGroups) {
    if (equalExact(group.name, name)) {
      return &group;
    }
  }
  return nullptr;
}

bool CServerList::findServer(const wchar_t* host, CServer& server) {
  ReadGuard guard(m_lock);
  const CServer* found = findServerLocked(host);
  if (found == nullptr) {
    return false;
  }
  server = *found;
  return true;
}

bool CServerList::getOpGroup(const wchar_t* name, COpGroup& group) {
  ReadGuard guard(m_lock);
  const COpGroup* found = findOpGroupLocked(name);
  if (found == nullptr) {
    return false;
  }
  group = *found;
  return true;
}

bool CServerList::getServerOpGroup(const wchar_t* host, COpGroup& group) {
  ReadGuard guard(m_lock);
  const CServer* server = findServerLocked(host);
  const COpGroup* found = server != nullptr ? findOpGroupLocked(server->opGroup.getStr()) : nullptr;
  if (found == nullptr) {
    return false;
  }
  group = *found;
  return true;
}

int CServerList::getConfigLocked(const wchar_t* host, const wchar_t* messageType, CPSWString& dn, bool& https,
                                 int& port, CPSWString& path, int& qmdocMode, CPSWString& authenticationType) const {
  static const char* kScope = "CServerList::getConfig";
  int result = kSuccess;
  CPSWString scheme;
  const CServer* server = findServerLocked(host);
  if (server == nullptr) {
    result = kConfigMissing;
  } else {
    dn = server->dn;
    const COpGroup* group = findOpGroupLocked(server->opGroup.getStr());
    const COp* op = group != nullptr ? group->findOp(messageType) : nullptr;
    if (op == nullptr) {
      result = kConfigMissing;
    } else {
      scheme = op->getScheme();
      port = op->port;
      path = op->path;
      qmdocMode = op->getQMDocMode();
      authenticationType = op->authenticationType;
    }
  }
  if (result != kSuccess) {
    log(kScope, LOG_ERROR, L"Failed to get config for msg type %s on server %s", messageType != nullptr ? messageType : L"",
        host != nullptr ? host : L"");
    return result;
  }
  if (std::wcscmp(scheme.getStr(), L"https") == 0) {
    https = true;
  } else if (std::wcscmp(scheme.getStr(), L"http") == 0) {
    https = false;
  } else {
    log(kScope, LOG_ERROR, L"Unexpected scheme");
    return kGeneralFailure;
  }
  return kSuccess;
}

int CServerList::getConfig(const wchar_t* host, const wchar_t* messageType, CPSWString& dn, bool& https, int& port,
                           CPSWString& path, int& qmdocMode, CPSWString& authenticationType) {
  ReadGuard guard(m_lock);
  return getConfigLocked(host, messageType, dn, https, port, path, qmdocMode, authenticationType);
}

int CServerList::getDownloadConfig(const wchar_t* host, CPSWString& dn, bool& https, int& port, CPSWString& path,
                                   int& qmdocMode, CPSWString& authenticationType) {
  ReadGuard guard(m_lock);
  int result = getConfigLocked(host, L"DSM_SSL_DOWNLOAD", dn, https, port, path, qmdocMode, authenticationType);
  if (result != kSuccess) {
    result = getConfigLocked(host, L"DSM_DOWNLOAD", dn, https, port, path, qmdocMode, authenticationType);
  }
  return result;
}

int CServerList::getAuthenticationType(const wchar_t* host, const wchar_t* messageType,
                                       CPSWString& authenticationType) {
  CPSWString dn;
  CPSWString path;
  bool https = false;
  int port = 0;
  int mode = 0;
  return getConfig(host, messageType, dn, https, port, path, mode, authenticationType);
}

int CServerList::getHBSettings(const wchar_t* host, int& interval, int& restriction) {
  ReadGuard guard(m_lock);
  const CServer* server = findServerLocked(host);
  const COpGroup* group = server != nullptr ? findOpGroupLocked(server->opGroup.getStr()) : nullptr;
  const COp* op = group != nullptr ? group->findOp(L"HB") : nullptr;
  if (op == nullptr) {
    return kGeneralFailure;
  }
  int result = kSuccess;
  if (const wchar_t* text = op->getProp(L"HB_INTERVAL")) {
    interval = _wtoi(text);
    result = interval != 0 ? kSuccess : kGeneralFailure;
  }
  if (const wchar_t* text = op->getProp(L"HB_RESTRICT")) {
    restriction = _wtoi(text);
    if (restriction != 0) {
      result = kSuccess;
    }
  }
  return result;
}

bool CServerList::isMsgTypeSupported(const wchar_t* messageType) {
  static const char* kScope = "CServerList::isMsgTypeSupported";
  ReadGuard guard(m_lock);
  const COpGroup* group = findOpGroupLocked(L"default");
  if (group == nullptr) {
    log(kScope, LOG_DEBUG, L"failed to get default opGroup");
    return false;
  }
  const wchar_t* type = messageType != nullptr ? messageType : L"";
  if (group->findOp(messageType) != nullptr) {
    log(kScope, LOG_DEBUG, L"msg %s type supported", type);
    return true;
  }
  log(kScope, LOG_DEBUG, L"msg type %s is NOT supported", type);
  return false;
}

bool CServerList::setServerRespTime(int index, int responseTime) {
  WriteGuard guard(m_lock);
  if (!isServerIndexLocked(index, "CServerList::setServerRespTime")) {
    return false;
  }
  m_servers[index].responseTime = responseTime;
  return true;
}

void CServerList::getServerHostNames(std::vector<CPSWString>& hosts) {
  ReadGuard guard(m_lock);
  for (const CServer& server : m_servers) {
    hosts.push_back(server.host);
  }
}

int CServerList::getNumServersCacertSuited() {
  ReadGuard guard(m_lock);
  DWORD count = 0;
  for (const CServer& server : m_servers) {
    if (server.caCertError == 0) {
      ++count;
    }
  }
  log("CServerList::getNumServersCacertSuited", LOG_DEBUG, L"Num of servers responding with the current ceCert.txt: %lu",
      count);
  return static_cast<int>(count);
}

void CServerList::getServerHostNamesWithRespTimeSet(std::vector<CPSWString>& hosts) {
  ReadGuard guard(m_lock);
  for (const CServer& server : m_servers) {
    if (!server.host.isEmpty() && server.responseTime != -1) {
      hosts.push_back(server.host);
      log("CServerList::getServerHostNamesWithRespTimeSet", LOG_DEBUG, L"ProximityEvaluation: server %s resptime %d",
          server.host.getStr(), server.responseTime);
    }
  }
}

void CServerList::resetRespTimes() {
  // Under the write lock: probes of a running evaluation write these too.
  WriteGuard guard(m_lock);
  for (CServer& server : m_servers) {
    server.responseTime = -1;
  }
}
