// Push subscriptions to the event log (wevtapi), over an event source of the
// layer's own. Records reach it through `hvda::platform::reportEvent`, which
// tests call, and from the layer's feeder while a System subscription lives:
// a shutdown or restart that systemd-logind schedules (its file
// /run/systemd/shutdown/scheduled appears) is the System log's 1074, its
// cancellation (the file goes) 1073. The facts.json key "shutdownSchedule":
// {"folder": "..."} names another folder than /run/systemd/shutdown. A subscription names one channel ("System" or
// "Application") and a query of the form the agent uses:
//   <QueryList><Query Id="0" Path="System"><Select Path="System">
//     *[System[(EventID=1074 or EventID=1073)]]</Select></Query></QueryList>
// or the bare select expression; "*" alone selects every record.
//
// Each subscription delivers on a thread of its own, in the order the
// records were reported, one at a time; EvtClose of the subscription returns
// when no callback of it runs any more (from inside its own callback it
// returns at once and the thread ends after that callback).
#pragma once

#include <cstdint>

#include "platform/base.h"

typedef uint16_t UINT16;
typedef HANDLE EVT_HANDLE;

typedef enum _EVT_SUBSCRIBE_NOTIFY_ACTION {
  EvtSubscribeActionError = 0,
  EvtSubscribeActionDeliver = 1
} EVT_SUBSCRIBE_NOTIFY_ACTION;

typedef DWORD(WINAPI* EVT_SUBSCRIBE_CALLBACK)(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID userContext, EVT_HANDLE event);

#define EvtSubscribeToFutureEvents 1
#define EvtRenderContextValues 0
#define EvtRenderEventValues 0

typedef enum _EVT_VARIANT_TYPE { EvtVarTypeNull = 0, EvtVarTypeUInt16 = 6 } EVT_VARIANT_TYPE;

typedef struct _EVT_VARIANT {
  union {
    UINT16 UInt16Val;
    UINT64 UInt64Val;
    LPCWSTR StringVal;
  };
  DWORD Count;
  DWORD Type;
} EVT_VARIANT, *PEVT_VARIANT;

#ifndef ERROR_EVT_INVALID_QUERY
#define ERROR_EVT_INVALID_QUERY 15001L
#define ERROR_EVT_CHANNEL_NOT_FOUND 15007L
#endif

// Null with ERROR_EVT_CHANNEL_NOT_FOUND, ERROR_EVT_INVALID_QUERY,
// ERROR_INVALID_PARAMETER (no callback, a session, signal event or bookmark,
// flags other than EvtSubscribeToFutureEvents) or ERROR_NOT_ENOUGH_MEMORY.
extern "C" EVT_HANDLE EvtSubscribe(EVT_HANDLE session, HANDLE signalEvent, LPCWSTR channelPath, LPCWSTR query,
                                   EVT_HANDLE bookmark, PVOID context, EVT_SUBSCRIBE_CALLBACK callback, DWORD flags);
// Only the value path "/Event/System/EventID" (and "Event/System/EventID") is known.
extern "C" EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags);
// Values of an event for a render context: one EVT_VARIANT per path.
// ERROR_INSUFFICIENT_BUFFER with the size needed in *bufferUsed when the
// buffer is missing or small.
extern "C" BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer,
                          PDWORD bufferUsed, PDWORD propertyCount);
extern "C" BOOL EvtClose(EVT_HANDLE object);

namespace hvda::platform {

// Hands one record to every subscription of `channel` whose query selects it.
void reportEvent(const wchar_t* channel, uint16_t eventId);

}  // namespace hvda::platform
