#include "agent/events/event_subscriptions.h"

#include <cstdlib>
#include <string>

#include "agent/core/da.h"
#include "common/startup.h"
#include "common/stelvane_log.h"

namespace {

constexpr const wchar_t* kShutdownSelect = L"*[System[(EventID=1074 or EventID=1073 or EventID=7002 or EventID=7001)]]";
constexpr const wchar_t* kStandbySelect = L"*[System[(EventID=506 or EventID=507)]]";

// The first value of a record as its event id; false when it has none.
bool eventId(EVT_HANDLE event, int& id) {
  DWORD count = 0;
  PEVT_VARIANT values = nullptr;
  const bool parsed = EventsPushSubscriptions::ParseEvent(event, count, values);
  if (parsed && count > 0) id = values[0].UInt16Val;
  free(values);
  return parsed && count > 0;
}

}  // namespace

EventsPushSubscriptions::~EventsPushSubscriptions() {
  log("EventsPushSubscriptions::~EventsPushSubscriptions", LOG_DEBUG, L"EventsPushSubscriptions: ");
  Close();
}

void EventsPushSubscriptions::Close() {
  if (m_subscription != nullptr) EvtClose(m_subscription);
  m_subscription = nullptr;
}

std::wstring EventsPushSubscriptions::systemQuery(const wchar_t* select) {
  return std::wstring(L"<QueryList><Query Id=\"0\" Path=\"System\"><Select Path=\"System\">") + select +
         L"</Select></Query></QueryList>";
}

bool EventsPushSubscriptions::Subscribe(const wchar_t* query) {
  const char* scope = "EventsPushSubscriptions::Subscribe";
  m_subscription = EvtSubscribe(nullptr, nullptr, nullptr, query, nullptr, this, SubscriptionCallback,
                                EvtSubscribeToFutureEvents);
  if (m_subscription != nullptr) {
    log(scope, LOG_DEBUG, L"EventsPushSubscriptions: OK");
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_EVT_CHANNEL_NOT_FOUND) {
    log(scope, LOG_ERROR, L"EventsPushSubscriptions: Channel %s was not found.", L"System");
  } else if (error == ERROR_EVT_INVALID_QUERY) {
    log(scope, LOG_ERROR, L"EventsPushSubscriptions: The query \"%s\" is not valid.", query);
  } else {
    log(scope, LOG_ERROR, L"EventsPushSubscriptions: Failed with %lu.", error);
  }
  return false;
}

DWORD WINAPI EventsPushSubscriptions::SubscriptionCallback(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context,
                                                           EVT_HANDLE event) {
  const char* scope = "EventsPushSubscriptions::SubscriptionCallback";
  if (action == EvtSubscribeActionDeliver) {
    log(scope, LOG_DEBUG, L"EventsPushSubscriptions: OnEvent called");
    if (context == nullptr) {
      log(scope, LOG_ERROR, L"EventsPushSubscriptions: Context is NULL");
    } else {
      static_cast<EventsPushSubscriptions*>(context)->OnEvent(event);
    }
  } else if (action == EvtSubscribeActionError) {
    log(scope, LOG_ERROR, L"EventsPushSubscriptions: The subscription callback received the following Win32 error: %lu",
        static_cast<DWORD>(reinterpret_cast<uintptr_t>(event)));
  }
  return 0;
}

bool EventsPushSubscriptions::ParseEvent(EVT_HANDLE event, DWORD& propertyCount, PEVT_VARIANT& values) {
  const char* scope = "EventsPushSubscriptions::ParseEvent";
  values = nullptr;
  propertyCount = 0;
  LPCWSTR paths[] = {L"/Event/System/EventID"};
  EVT_HANDLE context = EvtCreateRenderContext(1, paths, EvtRenderContextValues);
  if (context == nullptr) {
    const DWORD error = GetLastError();
    log(scope, LOG_ERROR, L"EventsPushSubscriptions: EvtCreateRenderContext Failed, error: %d (0x%x)",
        static_cast<int>(error), error);
    return false;
  }
  DWORD used = 0;
  // The first rendering only learns the size.
  DWORD status = EvtRender(context, event, EvtRenderEventValues, 0, nullptr, &used, &propertyCount) != FALSE
                     ? ERROR_SUCCESS
                     : GetLastError();
  if (status == ERROR_INSUFFICIENT_BUFFER) {
    values = static_cast<PEVT_VARIANT>(malloc(used));
    if (values == nullptr) {
      log(scope, LOG_ERROR, L"EventsPushSubscriptions: EvtRender Failed, malloc size: %d", static_cast<int>(used));
    } else {
      status = EvtRender(context, event, EvtRenderEventValues, used, values, &used, &propertyCount) != FALSE
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
  }
  EvtClose(context);
  if (status != ERROR_SUCCESS || values == nullptr) {
    log(scope, LOG_ERROR, L"EventsPushSubscriptions: EvtRender Failed, error: %d (0x%x)", static_cast<int>(status),
        status);
    free(values);
    values = nullptr;
    propertyCount = 0;
    return false;
  }
  log(scope, LOG_DEBUG, L"EventsPushSubscriptions: EvtRender OK");
  return true;
}

// ---- announced shutdowns and restarts ----------------------------------------------

ShutdownEventSubscriptions::ShutdownEventSubscriptions() : ShutdownEventSubscriptions(kShutdownSelect) {}

ShutdownEventSubscriptions::ShutdownEventSubscriptions(const wchar_t* select) {
  InitializeCriticalSection(&m_lock);
  const std::wstring query = systemQuery(select);
  log("ShutdownEventSubscriptions::ShutdownEventSubscriptions", LOG_DEBUG, L"EventsPushSubscriptions: pszQuery: %s",
      query.c_str());
  Subscribe(query.c_str());
}

ShutdownEventSubscriptions::~ShutdownEventSubscriptions() {
  Close();
  DeleteCriticalSection(&m_lock);
}

void ShutdownEventSubscriptions::OnEvent(EVT_HANDLE event) {
  int id = 0;
  if (!eventId(event, id)) return;
  log("ShutdownEventSubscriptions::OnEvent", LOG_DEBUG, L"EventsPushSubscriptions: Occured eventID: %d", id);
  SetState(id);
}

void ShutdownEventSubscriptions::SetState(int eventId) {
  const char* scope = "ShutdownEventSubscriptions::SetState";
  startup::ScopedLock guard(m_lock);
  log(scope, LOG_DEBUG, L"EventsPushSubscriptions: eventID: %d, m_State: %d", eventId, static_cast<int>(m_State));
  if (m_State == None && eventId == 1074) {
    log(scope, LOG_DEBUG, L"EventsPushSubscriptions: None -> StartingShutdown");
    m_State = StartingShutdown;
  } else if (m_State == StartingShutdown && (eventId == 1073 || eventId == 7001)) {
    log(scope, LOG_DEBUG, L"EventsPushSubscriptions: StartingShutdown -> None");
    m_State = None;
  } else if (m_State == StartingShutdown && eventId == 7002) {
    log(scope, LOG_DEBUG, L"EventsPushSubscriptions: StartingShutdown -> Shutdown");
    m_State = Shutdown;
  } else if (m_State == Shutdown && (eventId == 1073 || eventId == 7001)) {
    log(scope, LOG_DEBUG, L"EventsPushSubscriptions: Shutdown -> None");
    m_State = None;
  }
}

bool ShutdownEventSubscriptions::isShutdownInProgress() { return getState() != None; }

ShutdownEventSubscriptions::State ShutdownEventSubscriptions::getState() {
  startup::ScopedLock guard(m_lock);
  return m_State;
}

// ---- connected standby -------------------------------------------------------------

ConnectedStandByEventSubscriptions::ConnectedStandByEventSubscriptions() {
  InitializeCriticalSection(&m_lock);
  const std::wstring query = systemQuery(kStandbySelect);
  log("ConnectedStandByEventSubscriptions::ConnectedStandByEventSubscriptions", LOG_DEBUG,
      L"EventsPushSubscriptions: pszQuery: %s", query.c_str());
  Subscribe(query.c_str());
}

ConnectedStandByEventSubscriptions::~ConnectedStandByEventSubscriptions() {
  Close();
  DeleteCriticalSection(&m_lock);
}

void ConnectedStandByEventSubscriptions::setDA(CDA* agent) {
  startup::ScopedLock guard(m_lock);
  m_da = agent;
}

void ConnectedStandByEventSubscriptions::OnEvent(EVT_HANDLE event) {
  const char* scope = "ConnectedStandByEventSubscriptions::OnEvent";
  // Held while the agent is used: detaching it waits for this callback.
  startup::ScopedLock guard(m_lock);
  if (m_da == nullptr) {
    log(scope, LOG_DEBUG, L"EventsPushSubscriptions: notification obj is NULL");
    return;
  }
  int id = 0;
  if (!eventId(event, id)) return;
  log(scope, LOG_DEBUG, L"EventsPushSubscriptions: Occured eventID: %d", id);
  if (id == 506) {
    m_da->setSuspended(1);
  } else if (id == 507) {
    m_da->setResumed(1);
  }
}
