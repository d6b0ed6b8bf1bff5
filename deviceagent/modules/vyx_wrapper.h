// The agent's end of the Vyx channel to the programs in the user sessions: one
// sink, one service, one peer and the three events through which the library
// tells its owner that something arrived; and views over incoming items.
#pragma once

#include <atomic>
#include <string>

#include "platform/maker/vyx.h"
#include "platform/win32.h"

namespace Halvorn::Common {

// The kinds of request sendRequest sends.
enum : int { kVyxSend = 1, kVyxAdvise = 2, kVyxUpdate = 3, kVyxCall = 4, kVyxQuery = 5, kVyxReply = 6 };

class CVyxCall {
 public:
  explicit CVyxCall(HVYXITEM item);
  CVyxCall(const CVyxCall&) = delete;
  CVyxCall& operator=(const CVyxCall&) = delete;
  virtual ~CVyxCall();

  std::string name;
  HVYXITEM cookie = nullptr;
  HVYXITEM proc = nullptr;
  HVYXITEM arg = nullptr;
};

class CVyxQuery {
 public:
  CVyxQuery() = default;
  explicit CVyxQuery(HVYXITEM item) { init(item); }
  CVyxQuery(const CVyxQuery& other) { *this = other; }
  CVyxQuery& operator=(const CVyxQuery& other);
  virtual ~CVyxQuery();

  void init(HVYXITEM item);

  std::string name, source, service;
  HVYXITEM serviceItem = nullptr, sourceItem = nullptr, cookie = nullptr, proc = nullptr, arg = nullptr;
  HVYXITEM query = nullptr;
  bool valid = false;

 private:
  void release();
};

class CVyxReply {
 public:
  explicit CVyxReply(HVYXITEM item);
  CVyxReply(const CVyxReply&) = delete;
  CVyxReply& operator=(const CVyxReply&) = delete;
  virtual ~CVyxReply();

  HVYXITEM result = nullptr;
  HVYXITEM cookie = nullptr;
  HVYXITEM proc = nullptr;
  HVYXITEM arg = nullptr;
};

class CVyxWrapper {
 public:
  CVyxWrapper(const char* serviceName, const char* sinkName);
  CVyxWrapper(const CVyxWrapper&) = delete;
  CVyxWrapper& operator=(const CVyxWrapper&) = delete;
  virtual ~CVyxWrapper() = default;

  bool init();
  bool start();
  bool assertConnected();
  bool connectPeer(const char* peerName);
  bool sendRequest(int kind, const char* serviceName, const char* peerName, const char* requestName, HVYXITEM item,
                   HVYXITEM proc, HVYXITEM cookie, HVYXITEM* outCookie);
  bool call(const char* serviceName, const char* peerName, const char* name, HVYXITEM item);
  // The cookie item of the query sent (released by the caller), or null.
  HVYXITEM query(const char* serviceName, const char* peerName, const char* name, const char* format, ...);
  bool advise(const char* serviceName, const char* peerName, const char* format, ...);
  bool reply(const CVyxQuery& query, const char* format, ...);
  void stop();
  void shutdown();
  // Waits for the notify, sink and service events, in this order, without time-out.
  DWORD wait();
  bool isPeerAlive();

  bool isStarted() const { return m_started; }
  bool isInitialised() const { return m_initialised; }
  HANDLE notifyEvent() const { return m_notifyEvent; }
  HANDLE sinkEvent() const { return m_sinkEvent; }
  HANDLE serviceEvent() const { return m_serviceEvent; }
  HVYXSERVICE service() const { return m_service; }
  HVYXSINK sink() const { return m_sink; }
  const std::string& peerName() const { return m_peerName; }

 private:
  bool m_started = false;
  bool m_initialised = false;
  std::string m_serviceName;
  std::string m_sinkName;
  std::string m_peerName;
  HANDLE m_serviceEvent = nullptr;
  HANDLE m_sinkEvent = nullptr;
  HANDLE m_notifyEvent = nullptr;
  HVYXSINK m_sink = nullptr;
  HVYXSERVICE m_service = nullptr;
  HVYXCONN m_peer = nullptr;
  // Incremented atomically, so queries sent from several threads never share one.
  std::atomic<DWORD> m_cookie;
};

// Text of a string item (at most 255 characters) or of a blob item (at most
// 255 bytes); false for any other item.
bool itemText(HVYXITEM item, std::string& text);
// Text of a map's assoc, empty when absent; the wide form through the ANSI code page.
std::string assocText(HVYXITEM map, const char* key);
std::wstring assocTextW(HVYXITEM map, const char* key);
// Printable text of an item, "(null)" for none.
std::string printableText(HVYXITEM item);
std::wstring printableTextW(HVYXITEM item);
// Whether the item is the integer n.
bool isIntMatch(int n, HVYXITEM item);

}  // namespace Halvorn::Common
