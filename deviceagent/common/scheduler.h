// Timed tasks on a timer queue: each task, named by its id, calls its handler
// once when its due time comes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/win32.h"

class IScheduledTaskHandler {
 public:
  // A task came due; called on a timer thread, outside the scheduler's lock.
  virtual void OnScheduledTaskCompletion(const std::wstring& taskId) = 0;
  // A task could not be armed again for the rest of its wait; it is gone.
  virtual void OnReSchedulingError(const std::wstring& taskId) = 0;

 protected:
  ~IScheduledTaskHandler() = default;
};

class Scheduler {
 public:
  Scheduler();
  // Stops: pending tasks never fire, and the handler calls under way are waited
  // for (all but the caller's own, when a handler destroys its scheduler), so
  // the caller must not hold a lock that a handler takes.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Arms a task due at `dueTime` (seconds since 1970; a time passed fires at
  // once) or `delay` from now. A task of the same id is replaced. The wait runs
  // on the platform clock from the moment of the call.
  bool AddTask(IScheduledTaskHandler* handler, const std::wstring& taskId, INT64 dueTime,
               const std::wstring& description);
  bool AddTask(IScheduledTaskHandler* handler, const std::wstring& taskId, std::chrono::seconds delay,
               const std::wstring& description);
  // Removes a task; false when no such task is pending. A callback already
  // under way is not waited for, so this may be called from any callback.
  bool RemoveTask(const std::wstring& taskId);

 private:
  struct State;
  bool addTask(IScheduledTaskHandler* handler, const std::wstring& taskId, ULONGLONG delayMs,
               const std::wstring& description);

  // Shared with the tasks, so that a callback of a task removed while it fired
  // can still take the lock after the scheduler is gone.
  std::shared_ptr<State> m_state;
};
