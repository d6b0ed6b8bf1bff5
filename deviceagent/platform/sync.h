// Synchronisation: events, waitable timers, waits, critical sections,
// interlocked operations and sleeps.
//
// Every waitable object derives from Waitable and lives under one process-wide
// mutex (syncMutex); each wait in progress registers a waiter with the objects
// it watches and blocks on its own condition variable, so wait-any and wait-all
// decide and consume atomically. Nothing polls: a timer's due time is a deadline
// of the waits that watch it. Every time-out and due time goes through the
// platform clock (clock.h), so HVDA_TIME_SCALE speeds them all up.
//
// Other areas that bridge a file-descriptor source (netlink, inotify, a socket)
// into a wait keep the event HANDLE their caller gave them and call SetEvent on
// it from their bridging thread; that is all it takes. An area that needs an
// object of its own kind (a process that ends, say) derives from Waitable,
// changes its state with syncMutex() held and then calls notifyWaiters().
#pragma once

#include <pthread.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/files.h"  // SECURITY_ATTRIBUTES

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define TIMER_QUERY_STATE 0x0001u
#define TIMER_MODIFY_STATE 0x0002u
#define TIMER_ALL_ACCESS 0x001F0003u

typedef VOID(CALLBACK* PTIMERAPCROUTINE)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);

// ---- events ----------------------------------------------------------------------
// A name makes the object findable within this process: a second create with the
// same name returns a new handle to the same object with ERROR_ALREADY_EXISTS.
extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
extern "C" HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access);
extern "C" HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
extern "C" BOOL SetEvent(HANDLE event);
extern "C" BOOL ResetEvent(HANDLE event);
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW

// ---- waitable timers -------------------------------------------------------------
// A negative due time is relative (100 ns units of agent time); a positive one is an
// absolute UTC FILETIME, turned into a span of wall-clock time when the timer is armed.
// Completion routines are not supported (ERROR_NOT_SUPPORTED).
extern "C" HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name);
extern "C" HANDLE OpenWaitableTimerW(DWORD access, BOOL inheritHandle, LPCWSTR name);
extern "C" BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs,
                                 PTIMERAPCROUTINE completionRoutine, LPVOID completionArgument, BOOL resume);
extern "C" BOOL CancelWaitableTimer(HANDLE timer);
#define CreateWaitableTimer CreateWaitableTimerW

// ---- waits -----------------------------------------------------------------------
// Wait-any returns WAIT_OBJECT_0 + the lowest signalled index and consumes only that
// object; wait-all returns when all are signalled at once and consumes them together.
// At most MAXIMUM_WAIT_OBJECTS handles; a bad handle gives WAIT_FAILED with
// ERROR_INVALID_HANDLE.
extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
extern "C" DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
extern "C" DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                          BOOL alertable);

// Sleeps run on the platform clock; Sleep(0) gives up the rest of the time slice.
extern "C" void Sleep(DWORD milliseconds);
extern "C" DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// ---- critical sections -----------------------------------------------------------
// Recursive, as on Windows. The owner and recursion count are kept for diagnostics.
typedef struct _RTL_CRITICAL_SECTION {
  pthread_mutex_t Mutex;
  LONG RecursionCount;
  DWORD OwningThread;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000u

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION section);
extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
extern "C" BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spinCount, DWORD flags);
extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION section);
extern "C" void EnterCriticalSection(LPCRITICAL_SECTION section);
extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION section);

// ---- interlocked operations (full barriers, as on Windows) ----------------------
inline LONG InterlockedIncrement(LONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// Returns the initial value; stores `exchange` only when it equalled `comparand`.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* target, LONGLONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(LONG volatile* target, LONG value) {
  return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* target, LONG value) {
  return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- the object model ------------------------------------------------------------
namespace hvda::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// The one lock under which every waitable object's state changes and is tested.
std::mutex& syncMutex();

struct Waiter;

class Waitable : public KernelObject {
 public:
  ~Waitable() override;

  // Everything below runs with syncMutex() held.
  // Whether a wait on the object would be satisfied now.
  virtual bool isSignalled(SteadyTime now) = 0;
  // Called once when a wait is satisfied by this object (an auto-reset event resets).
  virtual void consume() {}
  // When the object becomes signalled by the passing of time alone (a timer's due time).
  virtual std::optional<SteadyTime> nextDue() const { return std::nullopt; }

  // Wakes the waits that watch this object so that they test it again.
  void notifyWaiters();
  // Wakes every wait on this object to recompute when to wake (its nextDue changed).
  void rescheduleWaiters();

  // Within-process name, empty for an unnamed object.
  const std::wstring& objectName() const { return name_; }

 private:
  friend struct WaitEngine;
  std::vector<Waiter*> waiters_;
  std::wstring name_;
  bool named_ = false;
};

class EventObject : public Waitable {
 public:
  EventObject(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}
  bool isSignalled(SteadyTime) override { return signalled_; }
  void consume() override {
    if (!manualReset_) signalled_ = false;
  }
  void onLastHandleClosed() override;
  // Take syncMutex() themselves.
  void set();
  void reset();

 private:
  bool manualReset_;
  bool signalled_;
};

class WaitableTimerObject : public Waitable {
 public:
  explicit WaitableTimerObject(bool manualReset) : manualReset_(manualReset) {}
  bool isSignalled(SteadyTime now) override;
  void consume() override;
  std::optional<SteadyTime> nextDue() const override;
  void onLastHandleClosed() override;
  // With syncMutex() held.
  void arm(SteadyTime due, std::chrono::steady_clock::duration period);
  void cancel();

 private:
  void advance(SteadyTime now);
  bool manualReset_;
  bool signalled_ = false;
  bool armed_ = false;
  SteadyTime due_{};
  std::chrono::steady_clock::duration period_{};
};

// Waits on objects already looked up; the engine behind WaitForMultipleObjects, for
// areas that hold objects rather than handles. `deadline` empty = no time-out.
DWORD waitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll,
                     std::optional<SteadyTime> deadline);

// The deadline of a wait of `milliseconds` agent time from now (none for INFINITE).
std::optional<SteadyTime> waitDeadline(DWORD milliseconds);

// ---- hooks of the thread area (thread.cpp) ----------------------------------------
// The calling thread's stop and suspension state, for waits to watch: a stopped
// thread unwinds out of its next wait, a suspended one makes no progress in it.
struct ThreadControl {
  bool stopRequested = false;
  DWORD stopExitCode = 0;
  DWORD suspendCount = 0;
  Waiter* currentWaiter = nullptr;  // the wait the thread blocks in, if any
};
// The calling thread's control block, null for a thread the layer did not start.
ThreadControl* currentThreadControl();
// Wakes the wait the controlled thread blocks in (syncMutex() held).
void wakeControlledThread(ThreadControl* control);
// Unwinds the calling thread as ExitThread does (never returns).
[[noreturn]] void unwindCurrentThread(DWORD exitCode);

}  // namespace hvda::platform
