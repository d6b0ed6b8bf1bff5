#include "platform/thread.h"

#include "platform/security.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <exception>

#include "platform/sync.h"

namespace hvda::platform {
namespace {

class ThreadObject : public Waitable {
 public:
  // All fields below are guarded by syncMutex().
  bool isSignalled(SteadyTime) override { return ended; }

  ThreadControl control;
  DWORD exitCode = STILL_ACTIVE;
  bool ended = false;
  bool started = false;  // the thread has published its id
  DWORD threadId = 0;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  // The start handshake and the hold of a thread created suspended.
  std::condition_variable gate;
};

thread_local ThreadObject* t_self = nullptr;

void finishThread(ThreadObject& self, DWORD exitCode) {
  std::lock_guard<std::mutex> lock(syncMutex());
  self.exitCode = exitCode;
  self.ended = true;
  self.notifyWaiters();
}

// Marks the thread ended even when a forced unwind (pthread_exit) leaves it.
struct EndGuard {
  ThreadObject& self;
  DWORD exitCode = 0;
  ~EndGuard() {
    finishThread(self, exitCode);
    t_self = nullptr;
  }
};

void* threadMain(void* argument) {
  // A new thread runs as the process, as on Windows, not as an impersonating creator.
  resetInheritedFileRights();
  auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(argument);
  std::shared_ptr<ThreadObject> self = std::move(*holder);
  delete holder;
  t_self = self.get();
  bool run = false;
  DWORD code = 0;
  {
    std::unique_lock<std::mutex> lock(syncMutex());
    self->threadId = GetCurrentThreadId();
    self->started = true;
    self->gate.notify_all();
    self->gate.wait(lock, [&] { return self->control.suspendCount == 0 || self->control.stopRequested; });
    run = !self->control.stopRequested;
    code = self->control.stopExitCode;
  }
  EndGuard guard{*self, code};
  if (run) {
    // Any other exception reaching the top of a thread ends the process, as on Windows.
    try {
      guard.exitCode = self->start(self->parameter);
    } catch (const ThreadExitUnwind& exit) {
      guard.exitCode = exit.exitCode;
    }
  }
  return nullptr;
}

}  // namespace

ThreadControl* currentThreadControl() { return t_self != nullptr ? &t_self->control : nullptr; }

void unwindCurrentThread(DWORD exitCode) {
  if (t_self != nullptr) throw ThreadExitUnwind{exitCode};
  // A thread the layer did not start has no start routine of ours to unwind to.
  pthread_exit(nullptr);
}

void passThreadExit() {
  try {
    throw;
  } catch (const ThreadExitUnwind&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                               DWORD creationFlags, LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->start = start;
  object->parameter = parameter;
  if (creationFlags & CREATE_SUSPENDED) object->control.suspendCount = 1;

  // Every thread is detached: its handle, not a join, tells that it ended. The
  // stack size is left to the system's default, which is larger than Windows'.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* holder = new std::shared_ptr<ThreadObject>(object);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, threadMain, holder);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete holder;
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
    return nullptr;
  }
  HANDLE handle = insertHandle(object);
  DWORD id = 0;
  {
    std::unique_lock<std::mutex> lock(syncMutex());
    object->gate.wait(lock, [&] { return object->started; });
    id = object->threadId;
  }
  if (threadId != nullptr) *threadId = id;
  return handle;
}

extern "C" uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*),
                                    void* argument, unsigned initFlag, unsigned* threadId) {
  DWORD id = 0;
  HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, start, argument, initFlag, &id);
  if (handle == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (threadId != nullptr) *threadId = id;
  return reinterpret_cast<uintptr_t>(handle);
}

extern "C" void _endthreadex(unsigned exitCode) { unwindCurrentThread(exitCode); }

extern "C" void ExitThread(DWORD exitCode) { unwindCurrentThread(exitCode); }

extern "C" BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == currentThreadPseudoHandle()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto object = lookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(syncMutex());
  *exitCode = object->exitCode;
  return TRUE;
}

extern "C" DWORD GetThreadId(HANDLE thread) {
  if (thread == currentThreadPseudoHandle()) return GetCurrentThreadId();
  auto object = lookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(syncMutex());
  return object->threadId;
}

extern "C" BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
  if (thread == currentThreadPseudoHandle()) unwindCurrentThread(exitCode);
  auto object = lookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object.get() == t_self) unwindCurrentThread(exitCode);
  std::lock_guard<std::mutex> lock(syncMutex());
  if (object->ended || object->control.stopRequested) return TRUE;
  object->control.stopRequested = true;
  object->control.stopExitCode = exitCode;
  object->gate.notify_all();
  wakeControlledThread(&object->control);
  return TRUE;
}

extern "C" DWORD SuspendThread(HANDLE thread) {
  auto object = lookupHandleAs<ThreadObject>(thread);
  if (!object && thread == currentThreadPseudoHandle() && t_self != nullptr) {
    // The caller suspends itself: it stops here until another thread resumes it.
    DWORD previous;
    {
      std::lock_guard<std::mutex> lock(syncMutex());
      previous = t_self->control.suspendCount++;
    }
    Sleep(0);
    return previous;
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD previous;
  {
    std::lock_guard<std::mutex> lock(syncMutex());
    previous = object->control.suspendCount++;
  }
  if (object.get() == t_self) Sleep(0);
  return previous;
}

extern "C" DWORD ResumeThread(HANDLE thread) {
  auto object = lookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lock(syncMutex());
  DWORD previous = object->control.suspendCount;
  if (previous > 0 && --object->control.suspendCount == 0) {
    object->gate.notify_all();
    wakeControlledThread(&object->control);
  }
  return previous;
}

extern "C" BOOL SetThreadPriority(HANDLE thread, int) {
  if (thread == currentThreadPseudoHandle() || lookupHandleAs<ThreadObject>(thread)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

extern "C" int GetThreadPriority(HANDLE thread) {
  if (thread == currentThreadPseudoHandle() || lookupHandleAs<ThreadObject>(thread)) return THREAD_PRIORITY_NORMAL;
  SetLastError(ERROR_INVALID_HANDLE);
  return THREAD_PRIORITY_ERROR_RETURN;
}
