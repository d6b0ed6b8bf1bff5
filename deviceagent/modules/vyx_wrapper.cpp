#include "modules/vyx_wrapper.h"

#include <vector>

#include "common/stelvane_log.h"

namespace Halvorn::Common {

namespace {

const char* kindName(int kind) {
  switch (kind) {
    case kVyxSend:
      return "VyxSend";
    case kVyxAdvise:
      return "VyxAdvise";
    case kVyxUpdate:
      return "VyxUpdate";
    case kVyxCall:
      return "VyxCall";
    case kVyxQuery:
      return "VyxQuery";
    case kVyxReply:
      return "VyxReply";
    default:
      return "None";
  }
}

// What the library drops (malformed frames, senders without credentials)
// reaches the log.
void traceToLog(const char* text) { log("Vyx", LOG_WARNING, L"%S", text); }

HVYXITEM assoc(HVYXITEM map, const char* key) {
  HVYXITEM item = nullptr;
  if (VyxGetAssoc(map, key, &item) != 0) return nullptr;
  return item;
}

bool isTextItem(HVYXITEM item) {
  int type = VYX_TYPE_NONE;
  return item != nullptr && VyxGetType(item, &type) == 0 && (type == VYX_TYPE_STRING || type == VYX_TYPE_BLOB);
}

// The proc and arg of an incoming item: a bare string or blob is the proc.
void readProcAndArg(HVYXITEM item, HVYXITEM& proc, HVYXITEM& arg) {
  if (isTextItem(item)) {
    VyxAddRefItem(item);
    proc = item;
    arg = nullptr;
    return;
  }
  arg = assoc(item, "arg");
  proc = assoc(item, "proc");
}

void releaseAll(std::initializer_list<HVYXITEM*> items) {
  for (HVYXITEM* item : items) {
    VyxReleaseItem(*item);
    *item = nullptr;
  }
}

}  // namespace

// ---- incoming items -------------------------------------------------------------------

CVyxCall::CVyxCall(HVYXITEM item) {
  readProcAndArg(item, proc, arg);
  itemText(proc, name);
  cookie = assoc(item, "cookie");
  log("Halvorn::Common::CVyxCall::CVyxCall", LOG_DEBUG, L"%S %S", name.c_str(), printableText(arg).c_str());
}

CVyxCall::~CVyxCall() { releaseAll({&cookie, &proc, &arg}); }

CVyxQuery& CVyxQuery::operator=(const CVyxQuery& other) {
  if (this == &other) return *this;
  release();
  name = other.name, source = other.source, service = other.service;
  for (auto [to, from] : {std::pair{&serviceItem, other.serviceItem}, std::pair{&sourceItem, other.sourceItem},
                          std::pair{&cookie, other.cookie}, std::pair{&proc, other.proc}, std::pair{&arg, other.arg},
                          std::pair{&query, other.query}}) {
    VyxAddRefItem(from);
    *to = from;
  }
  valid = other.valid;
  return *this;
}

void CVyxQuery::init(HVYXITEM item) {
  release();
  if (item == nullptr) return;
  VyxAddRefItem(item);
  query = item;
  readProcAndArg(item, proc, arg);
  itemText(proc, name);
  cookie = assoc(item, "cookie");
  serviceItem = assoc(item, "service");
  sourceItem = assoc(item, "source");
  itemText(serviceItem, service);
  itemText(sourceItem, source);
  log("Halvorn::Common::CVyxQuery::init", LOG_DEBUG, L"%S %S", name.c_str(), printableText(arg).c_str());
  valid = true;
}

void CVyxQuery::release() {
  releaseAll({&serviceItem, &sourceItem, &cookie, &proc, &arg, &query});
  name.clear(), source.clear(), service.clear();
  valid = false;
}

CVyxQuery::~CVyxQuery() { release(); }

CVyxReply::CVyxReply(HVYXITEM item) {
  VyxAddRefItem(item);
  result = item;
  readProcAndArg(item, proc, arg);
  cookie = assoc(item, "cookie");
  log("Halvorn::Common::CVyxReply::CVyxReply", LOG_DEBUG, L"%S", printableText(item).c_str());
}

CVyxReply::~CVyxReply() { releaseAll({&result, &cookie, &proc, &arg}); }

// ---- the wrapper ----------------------------------------------------------------------

CVyxWrapper::CVyxWrapper(const char* serviceName, const char* sinkName)
    : m_serviceName(serviceName ? serviceName : ""), m_sinkName(sinkName ? sinkName : ""), m_cookie(GetTickCount()) {}

bool CVyxWrapper::init() {
  const char* scope = "Halvorn::Common::CVyxWrapper::init";
  VyxInit();
  VyxSetTraceProc(traceToLog);
  if ((m_notifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
    log(scope, LOG_ERROR, L"Failed to create notify event");
    shutdown();
    return false;
  }
  if ((m_serviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
    log(scope, LOG_ERROR, L"Failed to create service event");
    shutdown();
    return false;
  }
  if ((m_sinkEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
    log(scope, LOG_ERROR, L"Failed to create sink event. Closing service event");
    shutdown();
    return false;
  }
  m_initialised = true;
  return true;
}

bool CVyxWrapper::start() {
  const char* scope = "Halvorn::Common::CVyxWrapper::start";
  if (!m_initialised) {
    log(scope, LOG_ERROR, L"Can not start() without init() first");
    return false;
  }
  m_sink = VyxStartSink(m_sinkName.c_str(), m_sinkEvent);
  if (m_sink == nullptr) {
    log(scope, LOG_ERROR, L"Failed to start sink");
    return false;
  }
  log(scope, LOG_DEBUG, L"Started sink");
  m_service = VyxStartService(m_sink, m_serviceName.c_str(), m_serviceEvent);
  if (m_service == nullptr) {
    log(scope, LOG_ERROR, L"Failed to start service. Stopping sink");
    stop();
    return false;
  }
  log(scope, LOG_DEBUG, L"Started service");
  m_started = true;
  return true;
}

bool CVyxWrapper::assertConnected() {
  const char* scope = "Halvorn::Common::CVyxWrapper::assertConnected";
  if (!m_initialised) {
    log(scope, LOG_ERROR, L"Not initialized. Call init() first");
    return false;
  }
  if (!m_started) {
    log(scope, LOG_ERROR, L"Not connected. Call start() first");
    return false;
  }
  return true;
}

bool CVyxWrapper::connectPeer(const char* peerName) {
  const char* scope = "Halvorn::Common::CVyxWrapper::connectPeer";
  if (!assertConnected()) return false;
  m_peerName = peerName ? peerName : "";
  if (m_peer != nullptr) {
    log(scope, LOG_DEBUG, L"Closing previous peer connection");
    VyxCloseConnection(m_peer);
    m_peer = nullptr;
  }
  m_peer = VyxOpenPeer(m_sink, m_peerName.c_str());
  if (m_peer == nullptr) {
    log(scope, LOG_ERROR, L"Failed to open peer");
    return false;
  }
  log(scope, LOG_DEBUG, L"Opened peer");
  return true;
}

bool CVyxWrapper::sendRequest(int kind, const char* serviceName, const char* peerName, const char* requestName,
                              HVYXITEM item, HVYXITEM proc, HVYXITEM cookie, HVYXITEM* outCookie) {
  const char* scope = "Halvorn::Common::CVyxWrapper::sendRequest";
  if (outCookie != nullptr) *outCookie = nullptr;
  if (!assertConnected()) return false;
  HVYXCONN connection = VyxOpenConnection(peerName);
  if (connection == nullptr) {
    log(scope, LOG_ERROR, L"Failed to open connection to %S", peerName ? peerName : "");
    return false;
  }
  HVYXSERVICE service = VyxOpenService(connection, serviceName);
  if (service == nullptr) {
    log(scope, LOG_ERROR, L"Failed to open service %S", serviceName ? serviceName : "");
    VyxCloseConnection(connection);
    return false;
  }
  log(scope, LOG_DEBUG, L"%S %S", kindName(kind), printableText(item).c_str());
  int sent = 0;
  switch (kind) {
    case kVyxAdvise:
      sent = VyxAdvise(service, 0, item);
      break;
    case kVyxUpdate:
      sent = VyxUpdate(service, 0, item);
      break;
    case kVyxCall: {
      HVYXITEM name = VyxCreateStr(requestName ? requestName : "");
      sent = VyxCall(service, 0, name, item);
      VyxReleaseItem(name);
      break;
    }
    case kVyxQuery: {
      DWORD value = m_cookie.fetch_add(1) + 1;
      HVYXITEM cookieItem = VyxCreateInt(static_cast<int>(value));
      HVYXITEM name = VyxCreateStr(requestName ? requestName : "");
      sent = VyxQuery(service, 0, name, item, m_service, cookieItem);
      VyxReleaseItem(name);
      if (sent == 1 && outCookie != nullptr)
        *outCookie = cookieItem;
      else
        VyxReleaseItem(cookieItem);
      break;
    }
    case kVyxReply:
      sent = VyxReply(service, 0, proc, cookie, item);
      break;
    default:
      sent = 0;  // a bare send has no meaning on this channel
      break;
  }
  VyxCloseService(service);
  VyxCloseConnection(connection);
  if (sent != 1) return false;
  log(scope, LOG_DEBUG, L"Request sent");
  return true;
}

bool CVyxWrapper::call(const char* serviceName, const char* peerName, const char* name, HVYXITEM item) {
  if (sendRequest(kVyxCall, serviceName, peerName, name, item, nullptr, nullptr, nullptr)) return true;
  log("Halvorn::Common::CVyxWrapper::call", LOG_ERROR, L"Failed to send Call");
  return false;
}

HVYXITEM CVyxWrapper::query(const char* serviceName, const char* peerName, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HVYXITEM item = VyxBuildItemV(format, args);
  va_end(args);
  HVYXITEM cookie = nullptr;
  bool sent = sendRequest(kVyxQuery, serviceName, peerName, name, item, nullptr, nullptr, &cookie);
  VyxReleaseItem(item);
  if (!sent) {
    log("Halvorn::Common::CVyxWrapper::query", LOG_ERROR, L"Failed to send Query");
    return nullptr;
  }
  return cookie;
}

bool CVyxWrapper::advise(const char* serviceName, const char* peerName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HVYXITEM item = VyxBuildItemV(format, args);
  va_end(args);
  bool sent = sendRequest(kVyxAdvise, serviceName, peerName, "", item, nullptr, nullptr, nullptr);
  VyxReleaseItem(item);
  if (!sent) log("Halvorn::Common::CVyxWrapper::advise", LOG_ERROR, L"Failed to send Advise");
  return sent;
}

bool CVyxWrapper::reply(const CVyxQuery& query, const char* format, ...) {
  const char* scope = "Halvorn::Common::CVyxWrapper::reply";
  va_list args;
  va_start(args, format);
  HVYXITEM item = VyxBuildItemV(format, args);
  va_end(args);
  bool sent = false;
  if (assertConnected()) {
    if (HVYXCONN connection = VyxOpenConnection(query.source.c_str())) {
      if (HVYXSERVICE service = VyxOpenService(connection, query.service.c_str())) {
        sent = VyxReply(service, 0, query.proc, query.cookie, item) == 1;
        VyxCloseService(service);
      }
      VyxCloseConnection(connection);
    }
  }
  VyxReleaseItem(item);
  if (!sent) log(scope, LOG_ERROR, L"Failed to send Reply");
  return sent;
}

void CVyxWrapper::stop() {
  const char* scope = "Halvorn::Common::CVyxWrapper::stop";
  if (m_peer != nullptr) {
    log(scope, LOG_DEBUG, L"Close peer connection");
    VyxCloseConnection(m_peer);
    m_peer = nullptr;
  }
  log(scope, LOG_DEBUG, L"Stop service");
  VyxStopService(m_service);
  log(scope, LOG_DEBUG, L"Stop sink");
  VyxStopSink(m_sink);
  m_service = nullptr;
  m_sink = nullptr;
  m_started = false;
}

void CVyxWrapper::shutdown() {
  if (m_started) stop();
  log("Halvorn::Common::CVyxWrapper::shutdown", LOG_DEBUG, L"shutdown");
  for (HANDLE* event : {&m_notifyEvent, &m_serviceEvent, &m_sinkEvent}) {
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
  }
  VyxSetTraceProc(nullptr);
  VyxExit();
  m_initialised = false;
}

DWORD CVyxWrapper::wait() {
  HANDLE events[3] = {m_notifyEvent, m_sinkEvent, m_serviceEvent};
  return WaitForMultipleObjects(3, events, FALSE, INFINITE);
}

bool CVyxWrapper::isPeerAlive() { return m_sink != nullptr && VyxTestPeers(m_sink) == 1; }

// ---- item readers ---------------------------------------------------------------------

bool itemText(HVYXITEM item, std::string& text) {
  text.clear();
  int type = VYX_TYPE_NONE;
  if (item == nullptr || VyxGetType(item, &type) != 0) return false;
  char buffer[256];
  if (type == VYX_TYPE_STRING) {
    if (VyxCopyStr(item, buffer, 0, 256) != 0) return false;
    text = buffer;
    return true;
  }
  if (type == VYX_TYPE_BLOB) {
    DWORD length = 0;
    if (VyxCopyBlob(item, buffer, &length, 255) != 0) return false;
    text.assign(buffer, length);
    return true;
  }
  return false;
}

std::string assocText(HVYXITEM map, const char* key) {
  std::string text;
  HVYXITEM item = assoc(map, key);
  itemText(item, text);
  VyxReleaseItem(item);
  return text;
}

std::wstring assocTextW(HVYXITEM map, const char* key) {
  std::string text = assocText(map, key);
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string printableText(HVYXITEM item) {
  if (item == nullptr) return "(null)";
  HVYXITEM formatted = VyxCreateFormatted(item);
  const void* data = nullptr;
  DWORD size = 0;
  std::string text;
  if (VyxGetBlob(formatted, &data, &size) == 0) text.assign(static_cast<const char*>(data), size);
  VyxReleaseItem(formatted);
  return text;
}

std::wstring printableTextW(HVYXITEM item) {
  std::string text = printableText(item);
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

bool isIntMatch(int n, HVYXITEM item) {
  HVYXITEM value = VyxCreateInt(n);
  bool match = VyxIsMatch(value, item) == 1;
  VyxReleaseItem(value);
  return match;
}

}  // namespace Halvorn::Common
