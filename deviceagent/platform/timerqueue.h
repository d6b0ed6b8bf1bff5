// Timer queues: callbacks run on worker threads of the layer when their timers
// elapse. Due times and periods run on the platform clock (HVDA_TIME_SCALE).
//
// Deleting a timer (or a queue) stops it at once: it fires no more. A callback
// already due (queued or running) still runs once. With INVALID_HANDLE_VALUE as
// the completion event the call waits for those callbacks; with NULL it does
// not, and fails with ERROR_IO_PENDING while one is under way; with an event
// handle it returns and sets that event when the last of them has ended. A
// callback that deletes its own timer cannot wait for itself: asked to, it is
// told ERROR_IO_PENDING as with NULL. Change and delete name the timer by its
// handle alone; their queue handle is not checked, as on Windows. A
// WT_EXECUTEONLYONCE timer is not armed again once it has fired.
#pragma once

#include "platform/base.h"

typedef VOID(CALLBACK* WAITORTIMERCALLBACK)(PVOID parameter, BOOLEAN timerOrWaitFired);

#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTEINIOTHREAD 0x00000001u
#define WT_EXECUTEINWAITTHREAD 0x00000004u
#define WT_EXECUTEONLYONCE 0x00000008u
#define WT_EXECUTELONGFUNCTION 0x00000010u
#define WT_EXECUTEINTIMERTHREAD 0x00000020u
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080u

extern "C" HANDLE CreateTimerQueue();
// A null queue is the process's default queue. Due time and period in milliseconds;
// a period of 0 (or WT_EXECUTEONLYONCE) fires once.
extern "C" BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                                      DWORD dueTime, DWORD period, ULONG flags);
extern "C" BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG dueTime, ULONG period);
extern "C" BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent);
extern "C" BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completionEvent);
extern "C" BOOL DeleteTimerQueue(HANDLE queue);
