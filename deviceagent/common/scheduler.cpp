#include "common/scheduler.h"

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "common/stelvane_log.h"

namespace {

// Longer waits are armed in pieces of at most one day, which keeps every span
// handed to the timer queue far inside its 32-bit range.
const ULONGLONG kPieceMs = 24ull * 60 * 60 * 1000;

// Seconds as milliseconds; a wait too long to count stays the longest one
// rather than wrapping round to a short one.
ULONGLONG millisecondsOf(ULONGLONG seconds) {
  const ULONGLONG kLongest = ~0ull;
  return seconds > kLongest / 1000 ? kLongest : seconds * 1000;
}

// The scheduler whose handler this thread is calling, if any.
thread_local const void* t_handlerOf = nullptr;

}  // namespace

struct Scheduler::State {
  // One armed wait. Its timer fires at most once. A task in the map is freed by
  // whoever takes it out; one cancelled while its callback had already started
  // is freed by that callback.
  struct Task {
    std::shared_ptr<State> state;
    IScheduledTaskHandler* handler = nullptr;
    std::wstring id;
    std::wstring description;
    ULONGLONG remainingMs = 0;  // still to wait after the armed piece
    HANDLE timer = nullptr;
    bool cancelled = false;
  };

  std::mutex lock;
  std::condition_variable handlersDone;
  HANDLE queue = nullptr;
  bool stopping = false;
  int handlersRunning = 0;  // handler calls under way, outside the lock
  std::map<std::wstring, Task*> tasks;
  std::vector<Task*> retired;  // removed while stopping

  // Arms the task's next piece of waiting on a fresh one-shot timer.
  bool armLocked(Task* task) {
    ULONGLONG piece = task->remainingMs < kPieceMs ? task->remainingMs : kPieceMs;
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, queue, onTimer, task, static_cast<DWORD>(piece), 0, WT_EXECUTEDEFAULT)) {
      return false;
    }
    task->timer = timer;
    task->remainingMs -= piece;
    return true;
  }

  // Stops the task's timer without waiting for its callback, which may be
  // blocked on a lock our caller holds.
  void cancelLocked(Task* task) {
    if (DeleteTimerQueueTimer(queue, task->timer, nullptr)) {
      delete task;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      task->cancelled = true;  // its callback frees it
    } else if (stopping) {
      // The timer went with the queue, whose deletion waits for a callback of
      // it under way that still reads the task; the scheduler frees it after.
      retired.push_back(task);
    } else {
      delete task;
    }
  }

  static VOID CALLBACK onTimer(PVOID parameter, BOOLEAN) {
    auto* task = static_cast<Task*>(parameter);
    std::shared_ptr<State> state = task->state;  // outlives the lock below
    IScheduledTaskHandler* handler = nullptr;
    std::wstring id;
    bool due = false;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      if (task->cancelled) {
        delete task;
        return;
      }
      // Stopping: the scheduler frees its pending tasks once this callback is done.
      if (state->stopping) return;
      // Deleting a timer from its own callback does not wait for that callback.
      DeleteTimerQueueTimer(state->queue, task->timer, nullptr);
      task->timer = nullptr;
      if (task->remainingMs > 0) {
        if (state->armLocked(task)) return;
        log("Scheduler::onTimer", LOG_ERROR, L"Failed to re-arm task %s (%s): %lu", task->id.c_str(),
            task->description.c_str(), GetLastError());
      } else {
        due = true;
      }
      state->tasks.erase(task->id);
      handler = task->handler;
      id = task->id;
      delete task;
      ++state->handlersRunning;
    }
    // Outside the lock, so a handler may add and remove tasks or destroy the
    // scheduler.
    const void* outer = t_handlerOf;
    t_handlerOf = state.get();
    try {
      if (due) {
        handler->OnScheduledTaskCompletion(id);
      } else {
        handler->OnReSchedulingError(id);
      }
    } catch (...) {
      hvda::platform::passThreadExit();
      log("Scheduler::onTimer", LOG_ERROR, L"unknown exception occured");
    }
    t_handlerOf = outer;
    std::lock_guard<std::mutex> guard(state->lock);
    --state->handlersRunning;
    state->handlersDone.notify_all();
  }
};

Scheduler::Scheduler() : m_state(std::make_shared<State>()) {
  m_state->queue = CreateTimerQueue();
  if (m_state->queue == nullptr) {
    log("Scheduler::Scheduler", LOG_ERROR, L"Failed to create timer queue: %lu", GetLastError());
  }
}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stopping = true;
  }
  // Waits for the callbacks under way on the queue's timers (all but the
  // caller's own, when a handler destroys its scheduler); afterwards none fires.
  if (m_state->queue != nullptr) DeleteTimerQueueEx(m_state->queue, INVALID_HANDLE_VALUE);
  // Then for the handler calls under way, so that the caller may free its
  // handlers once we return.
  std::unique_lock<std::mutex> guard(m_state->lock);
  int own = t_handlerOf == m_state.get() ? 1 : 0;
  m_state->handlersDone.wait(guard, [&] { return m_state->handlersRunning <= own; });
  for (auto& entry : m_state->tasks) delete entry.second;
  m_state->tasks.clear();
  for (auto* task : m_state->retired) delete task;
  m_state->retired.clear();
}

bool Scheduler::AddTask(IScheduledTaskHandler* handler, const std::wstring& taskId, INT64 dueTime,
                        const std::wstring& description) {
  INT64 now = static_cast<INT64>(std::time(nullptr));
  // The wall clock only turns the due time into a span; from then on the wait
  // runs on the platform clock.
  ULONGLONG delayMs = dueTime > now ? millisecondsOf(static_cast<ULONGLONG>(dueTime - now)) : 0;
  return addTask(handler, taskId, delayMs, description);
}

bool Scheduler::AddTask(IScheduledTaskHandler* handler, const std::wstring& taskId, std::chrono::seconds delay,
                        const std::wstring& description) {
  ULONGLONG delayMs = delay.count() > 0 ? millisecondsOf(static_cast<ULONGLONG>(delay.count())) : 0;
  return addTask(handler, taskId, delayMs, description);
}

bool Scheduler::addTask(IScheduledTaskHandler* handler, const std::wstring& taskId, ULONGLONG delayMs,
                        const std::wstring& description) {
  State& state = *m_state;
  if (handler == nullptr || state.queue == nullptr) {
    log("Scheduler::AddTask", LOG_ERROR, L"Cannot schedule task %s (%s)", taskId.c_str(), description.c_str());
    return false;
  }
  auto* task = new State::Task;
  task->state = m_state;
  task->handler = handler;
  task->id = taskId;
  task->description = description;
  task->remainingMs = delayMs;

  std::lock_guard<std::mutex> guard(state.lock);
  if (state.stopping) {
    delete task;
    return false;
  }
  auto found = state.tasks.find(taskId);
  if (found != state.tasks.end()) {
    state.cancelLocked(found->second);
    state.tasks.erase(found);
  }
  if (!state.armLocked(task)) {
    log("Scheduler::AddTask", LOG_ERROR, L"Failed to arm task %s (%s): %lu", taskId.c_str(), description.c_str(),
        GetLastError());
    delete task;
    return false;
  }
  state.tasks.emplace(taskId, task);
  return true;
}

bool Scheduler::RemoveTask(const std::wstring& taskId) {
  State& state = *m_state;
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.tasks.find(taskId);
  if (found == state.tasks.end()) return false;
  state.cancelLocked(found->second);
  state.tasks.erase(found);
  return true;
}
