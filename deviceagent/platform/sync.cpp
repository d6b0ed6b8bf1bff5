#include "platform/sync.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <unordered_map>

#include "platform/clock.h"

namespace hvda::platform {

// One wait in progress. A signal that can satisfy it does so at once (as a kernel
// does): the signalling thread consumes the objects and stores the result here.
struct Waiter {
  std::condition_variable cv;
  const std::vector<std::shared_ptr<Waitable>>* objects = nullptr;
  bool waitAll = false;
  ThreadControl* thread = nullptr;
  std::optional<DWORD> result;
};

std::mutex& syncMutex() {
  // Never destroyed: detached threads may still wait while the process exits.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

namespace {

using Names = std::unordered_map<std::wstring, std::weak_ptr<Waitable>>;
Names& names() {
  static Names* table = new Names;
  return *table;
}

std::chrono::steady_clock::duration scaledSpan100ns(uint64_t units) {
  double realNs = static_cast<double>(units) * 100.0 / timeScale();
  // Saturate far beyond any due time the agent sets, yet well inside the clock's
  // 64-bit nanoseconds once added to now: a larger span wrapped round to a due time now.
  if (realNs > 1e18) realNs = 1e18;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::nano>(realNs));
}

}  // namespace

struct WaitEngine {
  // With syncMutex() held.
  static void setName(Waitable& object, const std::wstring& name) {
    object.name_ = name;
    object.named_ = true;
  }

  // The name goes with the object's last handle.
  static void dropName(Waitable& object) {
    std::lock_guard<std::mutex> lock(syncMutex());
    if (!object.named_) return;
    auto it = names().find(object.name_);
    if (it == names().end()) return;
    auto current = it->second.lock();
    if (!current || current.get() == &object) names().erase(it);
  }

  // Tests a wait without blocking; consumes and returns WAIT_OBJECT_0 + i when satisfied.
  static DWORD test(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, SteadyTime now) {
    if (!waitAll) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->isSignalled(now)) {
          objects[i]->consume();
          return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
      }
      return WAIT_TIMEOUT;
    }
    if (objects.empty()) return WAIT_TIMEOUT;
    for (const auto& object : objects) {
      if (!object->isSignalled(now)) return WAIT_TIMEOUT;
    }
    for (const auto& object : objects) object->consume();
    return WAIT_OBJECT_0;
  }

  static void unregister(Waiter& waiter) {
    for (const auto& object : *waiter.objects) std::erase(object->waiters_, &waiter);
  }

  static void notify(Waitable& object) {
    if (object.waiters_.empty()) return;
    auto now = std::chrono::steady_clock::now();
    // First come, first served, as the waits queued.
    std::vector<Waiter*> waiters = object.waiters_;
    for (Waiter* waiter : waiters) {
      if (waiter->result) continue;
      if (waiter->thread != nullptr && waiter->thread->suspendCount > 0) continue;
      DWORD result = test(*waiter->objects, waiter->waitAll, now);
      if (result == WAIT_TIMEOUT) continue;
      waiter->result = result;
      unregister(*waiter);
      waiter->cv.notify_one();
    }
  }

  static DWORD wait(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll,
                    std::optional<SteadyTime> deadline) {
    Waiter waiter;
    waiter.objects = &objects;
    waiter.waitAll = waitAll;
    waiter.thread = currentThreadControl();
    ThreadControl* self = waiter.thread;
    std::unique_lock<std::mutex> lock(syncMutex());
    for (const auto& object : objects) object->waiters_.push_back(&waiter);
    if (self != nullptr) self->currentWaiter = &waiter;
    auto finish = [&] {
      unregister(waiter);
      if (self != nullptr) self->currentWaiter = nullptr;
    };
    for (;;) {
      if (waiter.result) {
        finish();
        return *waiter.result;
      }
      // A thread already unwinding (a wait in a destructor) is left to finish that.
      if (self != nullptr && self->stopRequested && std::uncaught_exceptions() == 0) {
        DWORD code = self->stopExitCode;
        finish();
        lock.unlock();
        unwindCurrentThread(code);
      }
      bool suspended = self != nullptr && self->suspendCount > 0;
      std::optional<SteadyTime> wake;
      if (!suspended) {
        auto now = std::chrono::steady_clock::now();
        DWORD result = test(objects, waitAll, now);
        if (result != WAIT_TIMEOUT || (deadline && now >= *deadline)) {
          finish();
          return result;
        }
        wake = deadline;
        for (const auto& object : objects) {
          auto due = object->nextDue();
          if (due && (!wake || *due < *wake)) wake = due;
        }
      }
      if (wake) {
        waiter.cv.wait_until(lock, *wake);
      } else {
        waiter.cv.wait(lock);
      }
    }
  }
};

Waitable::~Waitable() = default;

void Waitable::notifyWaiters() { WaitEngine::notify(*this); }

void Waitable::rescheduleWaiters() {
  for (Waiter* waiter : waiters_) waiter->cv.notify_one();
}

void wakeControlledThread(ThreadControl* control) {
  if (control != nullptr && control->currentWaiter != nullptr) control->currentWaiter->cv.notify_one();
}

DWORD waitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll,
                     std::optional<SteadyTime> deadline) {
  return WaitEngine::wait(objects, waitAll, deadline);
}

std::optional<SteadyTime> waitDeadline(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return realDeadline(milliseconds);
}

// ---- named objects -----------------------------------------------------------------

namespace {

// Creates the object or, when the name is taken by one of the same kind, opens it.
template <class T, class Make>
HANDLE createNamed(LPCWSTR name, Make make) {
  std::shared_ptr<T> object;
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(syncMutex());
    if (name != nullptr && *name != L'\0') {
      auto it = names().find(name);
      if (it != names().end()) {
        if (auto existing = it->second.lock()) {
          object = std::dynamic_pointer_cast<T>(existing);
          if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
            return nullptr;
          }
          existed = true;
        }
      }
    }
    if (!object) {
      object = make();
      if (name != nullptr && *name != L'\0') {
        WaitEngine::setName(*object, name);
        names()[name] = object;
      }
    }
  }
  HANDLE handle = insertHandle(object);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

template <class T>
HANDLE openNamed(LPCWSTR name) {
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<T> object;
  {
    std::lock_guard<std::mutex> lock(syncMutex());
    auto it = names().find(name);
    if (it == names().end() || it->second.expired()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    object = std::dynamic_pointer_cast<T>(it->second.lock());
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return insertHandle(object);
}

template <class T>
std::shared_ptr<T> lookupOrFail(HANDLE handle) {
  auto object = lookupHandleAs<T>(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace

// ---- events ------------------------------------------------------------------------

void EventObject::set() {
  std::lock_guard<std::mutex> lock(syncMutex());
  signalled_ = true;
  notifyWaiters();
}

void EventObject::reset() {
  std::lock_guard<std::mutex> lock(syncMutex());
  signalled_ = false;
}

void EventObject::onLastHandleClosed() { WaitEngine::dropName(*this); }

// ---- waitable timers ---------------------------------------------------------------

void WaitableTimerObject::advance(SteadyTime now) {
  if (!armed_ || now < due_) return;
  signalled_ = true;
  if (period_.count() > 0) {
    // Periods missed while nobody waited fold into the one signal, as on Windows.
    auto missed = (now - due_) / period_;
    due_ += period_ * (missed + 1);
  } else {
    armed_ = false;
  }
}

bool WaitableTimerObject::isSignalled(SteadyTime now) {
  advance(now);
  return signalled_;
}

void WaitableTimerObject::consume() {
  if (!manualReset_) signalled_ = false;
}

std::optional<SteadyTime> WaitableTimerObject::nextDue() const {
  if (!armed_) return std::nullopt;
  return due_;
}

void WaitableTimerObject::arm(SteadyTime due, std::chrono::steady_clock::duration period) {
  signalled_ = false;
  armed_ = true;
  due_ = due;
  period_ = period;
  rescheduleWaiters();
}

void WaitableTimerObject::cancel() { armed_ = false; }

void WaitableTimerObject::onLastHandleClosed() { WaitEngine::dropName(*this); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return createNamed<EventObject>(
      name, [&] { return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE); });
}

extern "C" HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) ? TRUE : FALSE,
                      (flags & CREATE_EVENT_INITIAL_SET) ? TRUE : FALSE, name);
}

extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return openNamed<EventObject>(name); }

extern "C" BOOL SetEvent(HANDLE event) {
  auto object = lookupOrFail<EventObject>(event);
  if (!object) return FALSE;
  object->set();
  return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE event) {
  auto object = lookupOrFail<EventObject>(event);
  if (!object) return FALSE;
  object->reset();
  return TRUE;
}

extern "C" HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR name) {
  return createNamed<WaitableTimerObject>(name,
                                          [&] { return std::make_shared<WaitableTimerObject>(manualReset != FALSE); });
}

extern "C" HANDLE OpenWaitableTimerW(DWORD, BOOL, LPCWSTR name) { return openNamed<WaitableTimerObject>(name); }

extern "C" BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs,
                                 PTIMERAPCROUTINE completionRoutine, LPVOID, BOOL) {
  if (dueTime == nullptr || periodMs < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (completionRoutine != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto object = lookupOrFail<WaitableTimerObject>(timer);
  if (!object) return FALSE;
  // The due time becomes a span now; only that span runs on the scaled clock.
  uint64_t span100ns = 0;
  if (dueTime->QuadPart < 0) {
    span100ns = static_cast<uint64_t>(-(dueTime->QuadPart + 1)) + 1;
  } else {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t nowUnits = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    uint64_t due = static_cast<uint64_t>(dueTime->QuadPart);
    span100ns = due > nowUnits ? due - nowUnits : 0;
  }
  auto due = std::chrono::steady_clock::now() + scaledSpan100ns(span100ns);
  auto period = periodMs > 0 ? realSpan(static_cast<uint64_t>(periodMs)) : std::chrono::steady_clock::duration{};
  if (periodMs > 0 && period.count() <= 0) period = std::chrono::nanoseconds(1);
  std::lock_guard<std::mutex> lock(syncMutex());
  object->arm(due, period);
  return TRUE;
}

extern "C" BOOL CancelWaitableTimer(HANDLE timer) {
  auto object = lookupOrFail<WaitableTimerObject>(timer);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(syncMutex());
  object->cancel();
  return TRUE;
}

// ---- waits -------------------------------------------------------------------------

namespace {

class NeverSignalled : public hvda::platform::Waitable {
 public:
  bool isSignalled(hvda::platform::SteadyTime) override { return false; }
};

// One object for the process and one for the thread, so that a wait-all may name both.
std::shared_ptr<hvda::platform::Waitable> runningSelf(HANDLE pseudo) {
  static auto* process = new std::shared_ptr<hvda::platform::Waitable>(std::make_shared<NeverSignalled>());
  static auto* thread = new std::shared_ptr<hvda::platform::Waitable>(std::make_shared<NeverSignalled>());
  return pseudo == hvda::platform::currentProcessPseudoHandle() ? *process : *thread;
}

}  // namespace

extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    // The process and the thread that wait on themselves are never signalled
    // while they wait: such a wait times out, as on Windows.
    auto object = handles[i] == currentProcessPseudoHandle() || handles[i] == currentThreadPseudoHandle()
                      ? runningSelf(handles[i])
                      : lookupHandleAs<Waitable>(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // One object twice cannot be consumed twice at once.
    if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return waitForObjects(objects, waitAll != FALSE, waitDeadline(milliseconds));
}

extern "C" DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                          BOOL) {
  return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

extern "C" DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
  return WaitForSingleObject(handle, milliseconds);
}

extern "C" void Sleep(DWORD milliseconds) {
  // A wait on nothing: it still watches the thread's stop and suspension.
  static const std::vector<std::shared_ptr<Waitable>> nothing;
  waitForObjects(nothing, false, waitDeadline(milliseconds));
  if (milliseconds == 0) sched_yield();
}

extern "C" DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);
  return 0;
}

// ---- critical sections -------------------------------------------------------------

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->Mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  section->RecursionCount = 0;
  section->OwningThread = 0;
}

extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

extern "C" BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD, DWORD) {
  if (section == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  InitializeCriticalSection(section);
  return TRUE;
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->Mutex); }

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_lock(&section->Mutex);
  ++section->RecursionCount;
  section->OwningThread = GetCurrentThreadId();
}

extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  if (pthread_mutex_trylock(&section->Mutex) != 0) return FALSE;
  ++section->RecursionCount;
  section->OwningThread = GetCurrentThreadId();
  return TRUE;
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  if (--section->RecursionCount == 0) section->OwningThread = 0;
  pthread_mutex_unlock(&section->Mutex);
}
