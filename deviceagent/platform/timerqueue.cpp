#include "platform/timerqueue.h"
#include "platform/security.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"

namespace hvda::platform {
namespace {

using Duration = std::chrono::steady_clock::duration;

// Signals an event once the last of the callbacks it waits for has ended.
struct Completion {
  int outstanding = 0;
  std::shared_ptr<EventObject> event;
};

class TimerQueueObject;

// Everything below is guarded by the service's mutex.
class QueueTimer : public KernelObject {
 public:
  TimerQueueObject* queue = nullptr;
  HANDLE handle = nullptr;
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID parameter = nullptr;
  bool armed = false;
  bool deleted = false;
  bool onlyOnce = false;  // WT_EXECUTEONLYONCE: never armed again once it has fired
  bool fired = false;
  SteadyTime due{};
  Duration period{};
  int queued = 0;   // callbacks due and waiting for a worker
  int running = 0;  // callbacks in progress
  std::vector<std::shared_ptr<Completion>> completions;
};

class TimerQueueObject : public KernelObject {
 public:
  std::vector<std::shared_ptr<QueueTimer>> timers;
  // Timers deleted without waiting whose callbacks may still be under way: a
  // waiting delete of the queue waits for those callbacks too.
  std::vector<std::shared_ptr<QueueTimer>> deletedUnderWay;
};

thread_local QueueTimer* t_runningTimer = nullptr;

// One dispatcher thread watches the due times of all queues and hands elapsed
// timers to a pool of workers, which grows when every worker is busy. Both are
// created on first use and live as long as the process.
class TimerService {
 public:
  static TimerService& instance() {
    static TimerService* service = new TimerService;
    return *service;
  }

  std::mutex mutex;
  std::condition_variable callbacksDone;  // a running count fell

  void armLocked(QueueTimer& timer, DWORD dueMs, DWORD periodMs) {
    if (timer.onlyOnce && timer.fired) return;
    timer.due = std::chrono::steady_clock::now() + realSpan(dueMs);
    timer.period = periodMs > 0 ? realSpan(periodMs) : Duration{};
    if (periodMs > 0 && timer.period.count() <= 0) timer.period = std::chrono::nanoseconds(1);
    timer.armed = true;
    if (!dispatcherStarted_) {
      dispatcherStarted_ = true;
      std::thread([this] {
        resetInheritedFileRights();
        dispatch();
      }).detach();
    }
    dispatcherWake_.notify_one();
  }

  void addLocked(const std::shared_ptr<QueueTimer>& timer) { timers_.push_back(timer); }

  // Stops a timer for good; the caller then waits or not as it was told. A
  // timer already due has its callback queued, and a queued callback still runs.
  void deleteLocked(const std::shared_ptr<QueueTimer>& timer) {
    if (timer->armed && !timer->deleted && timer->due <= std::chrono::steady_clock::now()) {
      timer->armed = false;
      queueLocked(timer);
    }
    timer->deleted = true;
    timer->armed = false;
    std::erase(timers_, timer);
  }

  void finishedLocked(QueueTimer& timer) {
    if (timer.running != 0 || timer.queued != 0) return;
    callbacksDone.notify_all();
    if (!timer.deleted) return;
    for (auto& completion : timer.completions) {
      if (--completion->outstanding == 0) completion->event->set();
    }
    timer.completions.clear();
  }

 private:
  void dispatch() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      std::optional<SteadyTime> next;
      for (const auto& timer : timers_) {
        if (!timer->armed) continue;
        if (timer->due <= now) fireLocked(timer, now);
        if (timer->armed && (!next || timer->due < *next)) next = timer->due;
      }
      if (next) {
        dispatcherWake_.wait_until(lock, *next);
      } else {
        dispatcherWake_.wait(lock);
      }
    }
  }

  void fireLocked(const std::shared_ptr<QueueTimer>& timer, SteadyTime now) {
    if (timer->period.count() > 0) {
      timer->due += timer->period;
      if (timer->due <= now) timer->due = now + timer->period;  // late: no burst of catch-up calls
    } else {
      timer->armed = false;
    }
    queueLocked(timer);
  }

  void queueLocked(const std::shared_ptr<QueueTimer>& timer) {
    timer->fired = true;
    ++timer->queued;
    work_.push_back(timer);
    if (idleWorkers_ < work_.size()) {
      ++idleWorkers_;  // counted idle until it takes its first piece of work
      std::thread([this] {
        resetInheritedFileRights();
        work();
      }).detach();
    } else {
      workReady_.notify_one();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      workReady_.wait(lock, [&] { return !work_.empty(); });
      --idleWorkers_;
      std::shared_ptr<QueueTimer> timer = std::move(work_.front());
      work_.pop_front();
      // A callback queued before its timer was deleted still runs, as on Windows.
      --timer->queued;
      ++timer->running;
      lock.unlock();
      t_runningTimer = timer.get();
      timer->callback(timer->parameter, TRUE);
      t_runningTimer = nullptr;
      lock.lock();
      --timer->running;
      finishedLocked(*timer);
      ++idleWorkers_;
    }
  }

  std::condition_variable dispatcherWake_;
  std::condition_variable workReady_;
  bool dispatcherStarted_ = false;
  std::vector<std::shared_ptr<QueueTimer>> timers_;
  std::deque<std::shared_ptr<QueueTimer>> work_;
  size_t idleWorkers_ = 0;
};

TimerQueueObject& defaultQueue() {
  static TimerQueueObject* queue = new TimerQueueObject;
  return *queue;
}

// The queue a call names; null for a handle that is not a timer queue.
std::shared_ptr<TimerQueueObject> queueFor(HANDLE handle, TimerQueueObject** raw) {
  if (handle == nullptr) {
    *raw = &defaultQueue();
    return nullptr;
  }
  auto queue = lookupHandleAs<TimerQueueObject>(handle);
  *raw = queue.get();
  return queue;
}

// Deletes timers and applies the completion rule to the callbacks still running.
BOOL deleteTimers(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<QueueTimer>>& timers,
                  HANDLE completionEvent) {
  auto& service = TimerService::instance();
  for (const auto& timer : timers) service.deleteLocked(timer);
  auto outstanding = [&] {
    int count = 0;
    for (const auto& timer : timers) {
      count += timer->queued + timer->running - (timer.get() == t_runningTimer ? 1 : 0);
    }
    return count;
  };
  bool self = std::any_of(timers.begin(), timers.end(), [](const auto& t) { return t.get() == t_runningTimer; });
  if (completionEvent == INVALID_HANDLE_VALUE) {
    service.callbacksDone.wait(lock, [&] { return outstanding() == 0; });
    if (self) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    return TRUE;
  }
  if (completionEvent != nullptr) {
    auto event = lookupHandleAs<EventObject>(completionEvent);
    if (!event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    auto completion = std::make_shared<Completion>();
    completion->event = event;
    for (const auto& timer : timers) {
      if (timer->running > 0 || timer->queued > 0) {
        ++completion->outstanding;
        timer->completions.push_back(completion);
      }
    }
    if (completion->outstanding == 0) event->set();
    return TRUE;
  }
  for (const auto& timer : timers) {
    if (timer->running > 0 || timer->queued > 0) {
      SetLastError(ERROR_IO_PENDING);  // the timer is gone; its callbacks under way end by themselves
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace
}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" HANDLE CreateTimerQueue() { return insertHandle(std::make_shared<TimerQueueObject>()); }

extern "C" BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                                      DWORD dueTime, DWORD period, ULONG flags) {
  if (newTimer == nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TimerQueueObject* raw = nullptr;
  auto held = queueFor(queue, &raw);
  if (raw == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto timer = std::make_shared<QueueTimer>();
  timer->queue = raw;
  timer->callback = callback;
  timer->parameter = parameter;
  timer->onlyOnce = (flags & WT_EXECUTEONLYONCE) != 0;
  HANDLE handle = insertHandle(timer);
  auto& service = TimerService::instance();
  std::lock_guard<std::mutex> lock(service.mutex);
  timer->handle = handle;
  raw->timers.push_back(timer);
  service.addLocked(timer);
  service.armLocked(*timer, dueTime, (flags & WT_EXECUTEONLYONCE) ? 0 : period);
  *newTimer = handle;
  return TRUE;
}

// The timer handle alone names the timer: as on Windows, the queue handle of
// these two calls is not checked against the timer's own queue.
extern "C" BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG dueTime, ULONG period) {
  (void)queue;
  auto object = lookupHandleAs<QueueTimer>(timer);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& service = TimerService::instance();
  std::lock_guard<std::mutex> lock(service.mutex);
  if (object->deleted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A WT_EXECUTEONLYONCE timer that has fired is not armed again (the call still succeeds).
  service.armLocked(*object, dueTime, period);
  return TRUE;
}

extern "C" BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent) {
  (void)queue;
  auto object = lookupHandleAs<QueueTimer>(timer);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& service = TimerService::instance();
  std::unique_lock<std::mutex> lock(service.mutex);
  if (object->deleted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TimerQueueObject* queueOfTimer = object->queue;
  if (queueOfTimer != nullptr) std::erase(queueOfTimer->timers, object);
  lock.unlock();
  removeHandle(timer);
  lock.lock();
  const BOOL result = deleteTimers(lock, {object}, completionEvent);
  if (queueOfTimer != nullptr && object->queue == queueOfTimer) {
    std::erase_if(queueOfTimer->deletedUnderWay, [](const auto& t) { return t->queued == 0 && t->running == 0; });
    if (object->queued > 0 || object->running > 0) queueOfTimer->deletedUnderWay.push_back(object);
  }
  return result;
}

extern "C" BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completionEvent) {
  auto object = lookupHandleAs<TimerQueueObject>(queue);
  if (queue == nullptr || !object || !removeHandle(queue)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& service = TimerService::instance();
  std::unique_lock<std::mutex> lock(service.mutex);
  std::vector<std::shared_ptr<QueueTimer>> timers = std::move(object->timers);
  object->timers.clear();
  std::vector<std::shared_ptr<QueueTimer>> underWay = std::move(object->deletedUnderWay);
  object->deletedUnderWay.clear();
  for (const auto& timer : underWay) timer->queue = nullptr;
  for (const auto& timer : timers) timer->queue = nullptr;
  // The handles of the queue's timers go with it.
  lock.unlock();
  for (const auto& timer : timers) removeHandle(timer->handle);
  lock.lock();
  timers.insert(timers.end(), underWay.begin(), underWay.end());
  return deleteTimers(lock, timers, completionEvent);
}

extern "C" BOOL DeleteTimerQueue(HANDLE queue) { return DeleteTimerQueueEx(queue, nullptr); }
