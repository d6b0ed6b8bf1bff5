// Push subscriptions to the System event log: a base that subscribes to the
// future records of one query and hands each to its handler, and the two
// subscriptions of the agent: announced shutdowns and restarts, and connected
// standby.
#pragma once

#include "platform/win32.h"

class CDA;

class EventsPushSubscriptions {
 public:
  EventsPushSubscriptions() = default;
  virtual ~EventsPushSubscriptions();
  EventsPushSubscriptions(const EventsPushSubscriptions&) = delete;
  EventsPushSubscriptions& operator=(const EventsPushSubscriptions&) = delete;

  virtual void OnEvent(EVT_HANDLE event) = 0;

  // Subscribes to the future records of the query list; whether it subscribed.
  bool Subscribe(const wchar_t* query);
  bool isSubscribed() const { return m_subscription != nullptr; }

  static DWORD WINAPI SubscriptionCallback(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event);
  // The event's values for the one path "/Event/System/EventID": true with
  // their count and buffer (freed by the caller with free).
  static bool ParseEvent(EVT_HANDLE event, DWORD& propertyCount, PEVT_VARIANT& values);

  // The query list of one select expression on the System log.
  static std::wstring systemQuery(const wchar_t* select);

 protected:
  // Ends the subscription; returns when no callback of it runs. Derived
  // destructors call it first, so no record reaches a half-destroyed object.
  void Close();

  EVT_HANDLE m_subscription = nullptr;
};

class ShutdownEventSubscriptions : public EventsPushSubscriptions {
 public:
  enum State { None = 0, StartingShutdown = 1, Shutdown = 2 };

  ShutdownEventSubscriptions();
  // A query of the caller's (tests); the agent's own is the default.
  explicit ShutdownEventSubscriptions(const wchar_t* select);
  ~ShutdownEventSubscriptions() override;

  void OnEvent(EVT_HANDLE event) override;
  bool isShutdownInProgress();
  State getState();
  void SetState(int eventId);

 private:
  CRITICAL_SECTION m_lock;
  State m_State = None;
};

class ConnectedStandByEventSubscriptions : public EventsPushSubscriptions {
 public:
  ConnectedStandByEventSubscriptions();
  ~ConnectedStandByEventSubscriptions() override;

  void OnEvent(EVT_HANDLE event) override;
  // Null detaches the agent; waits for a callback that uses it.
  void setDA(CDA* agent);

 private:
  CRITICAL_SECTION m_lock;
  CDA* m_da = nullptr;
};
