#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Flag {
  std::atomic<bool>* set;
  ~Flag() { *set = true; }
};

struct Shared {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> afterHandler{false};
  std::atomic<bool> swallowed{false};
  std::atomic<DWORD> seenId{0};
  ~Shared() {
    CloseHandle(go);
    CloseHandle(running);
  }
};

DWORD WINAPI waitForGo(LPVOID parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  shared->seenId = GetCurrentThreadId();
  SetEvent(shared->running);
  WaitForSingleObject(shared->go, INFINITE);
  return 1234;
}

void leaveFromDeepInside(DWORD code) {
  std::string onTheWay = "destroyed by the unwinding too";
  ExitThread(code);
}

DWORD WINAPI exitWithObjects(LPVOID parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  Flag flag{&shared->destroyed};
  leaveFromDeepInside(42);
  return 0;  // never reached
}

// The boundary handler of an operation, as the agent writes it.
void guardedOperation(Shared* shared, bool exitThread) {
  try {
    if (exitThread) ExitThread(7);
    throw std::runtime_error("ordinary failure");
  } catch (...) {
    hvda::platform::passThreadExit();
    shared->swallowed = true;  // logged as "unknown exception occured" and carried on
  }
}

DWORD WINAPI exitThroughBoundary(LPVOID parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  Flag flag{&shared->destroyed};
  guardedOperation(shared, false);  // an ordinary exception stops at the boundary
  guardedOperation(shared, true);   // the thread's exit passes it
  shared->afterHandler = true;
  return 0;
}

unsigned __stdcall endThroughRuntime(void* parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  Flag flag{&shared->destroyed};
  _endthreadex(99);
}

DWORD WINAPI blockForever(LPVOID parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  Flag flag{&shared->destroyed};
  SetEvent(shared->running);
  WaitForSingleObject(shared->go, INFINITE);  // go is never set
  shared->afterHandler = true;
  return 0;
}

DWORD WINAPI sleepForever(LPVOID parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  Flag flag{&shared->destroyed};
  SetEvent(shared->running);
  Sleep(INFINITE);
  shared->afterHandler = true;
  return 0;
}

}  // namespace

TEST(Thread, ExitCodeStillActiveWhileRunningThenItsValue) {
  Shared shared;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, waitForGo, &shared, 0, &id);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shared.running, 3000));
  EXPECT_EQ(shared.seenId.load(), id);
  EXPECT_EQ(id, GetThreadId(thread));
  EXPECT_NE(GetCurrentThreadId(), id);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 20));
  SetEvent(shared.go);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 3000));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(1234u, code);
  EXPECT_TRUE(CloseHandle(thread));

  ASSERT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_FALSE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Thread, ExitThreadRunsDestructorsAndPassesBoundaryHandlers) {
  struct Case {
    const char* what;
    LPTHREAD_START_ROUTINE routine;
    DWORD code;
    bool swallowed;
  } cases[] = {
      {"ExitThread from a nested call", exitWithObjects, 42, false},
      {"ExitThread through a catch (...) boundary", exitThroughBoundary, 7, true},
  };
  for (const auto& c : cases) {
    Shared shared;
    HANDLE thread = CreateThread(nullptr, 0, c.routine, &shared, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 3000)) << c.what;
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(c.code, code) << c.what;
    EXPECT_TRUE(shared.destroyed) << c.what;
    EXPECT_FALSE(shared.afterHandler) << c.what;  // nothing ran after the exit
    EXPECT_EQ(c.swallowed, shared.swallowed.load()) << c.what;
    CloseHandle(thread);
  }

  Shared shared;
  unsigned id = 0;
  uintptr_t thread = _beginthreadex(nullptr, 0, endThroughRuntime, &shared, 0, &id);
  ASSERT_NE(0u, thread);
  EXPECT_NE(0u, id);
  HANDLE handle = reinterpret_cast<HANDLE>(thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 3000));
  DWORD code = 0;
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(99u, code);
  EXPECT_TRUE(shared.destroyed);
  CloseHandle(handle);
}

TEST(Thread, CreatedSuspendedRunsOnlyWhenResumed) {
  Shared shared;
  SetEvent(shared.go);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, waitForGo, &shared, CREATE_SUSPENDED, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(0u, id);  // the id is known before the thread runs
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(shared.running, 50));
  EXPECT_EQ(1u, ResumeThread(thread));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 3000));
  EXPECT_EQ(0u, ResumeThread(thread));
  CloseHandle(thread);
}

// A stopped thread unwinds out of the wait or sleep it blocks in.
TEST(Thread, TerminateStopsABlockedThreadCooperatively) {
  for (LPTHREAD_START_ROUTINE routine : {blockForever, sleepForever}) {
    Shared shared;
    HANDLE thread = CreateThread(nullptr, 0, routine, &shared, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shared.running, 3000));
    EXPECT_TRUE(TerminateThread(thread, 0x55));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 3000));
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(0x55u, code);
    EXPECT_TRUE(shared.destroyed);
    EXPECT_FALSE(shared.afterHandler);
    EXPECT_TRUE(TerminateThread(thread, 1));  // already ended: nothing changes
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(0x55u, code);
    CloseHandle(thread);
  }
  // A thread stopped before it ever ran never runs its routine.
  Shared shared;
  HANDLE thread = CreateThread(nullptr, 0, waitForGo, &shared, CREATE_SUSPENDED, nullptr);
  TerminateThread(thread, 3);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 3000));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(shared.running, 0));
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(3u, code);
  CloseHandle(thread);
}

namespace {

struct Counter {
  HANDLE work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> count{0};
  ~Counter() {
    CloseHandle(work);
    CloseHandle(stop);
    CloseHandle(done);
  }
};

DWORD WINAPI countWork(LPVOID parameter) {
  auto* counter = static_cast<Counter*>(parameter);
  HANDLE handles[] = {counter->stop, counter->work};
  while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    ++counter->count;
    SetEvent(counter->done);
  }
  return 0;
}

}  // namespace

// A suspended thread makes no progress in its waits: the event it waits for stays
// signalled until it is resumed.
TEST(Thread, SuspendHoldsTheThreadInItsWaits) {
  Counter counter;
  HANDLE thread = CreateThread(nullptr, 0, countWork, &counter, 0, nullptr);
  SetEvent(counter.work);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(counter.done, 3000));
  EXPECT_EQ(0u, SuspendThread(thread));
  EXPECT_EQ(1u, SuspendThread(thread));
  SetEvent(counter.work);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(counter.done, 80));
  EXPECT_EQ(1, counter.count.load());
  EXPECT_EQ(2u, ResumeThread(thread));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(counter.done, 30));  // still suspended once
  EXPECT_EQ(1u, ResumeThread(thread));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(counter.done, 3000));
  EXPECT_EQ(2, counter.count.load());
  SetEvent(counter.stop);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 3000));
  CloseHandle(thread);
  EXPECT_EQ(static_cast<DWORD>(-1), SuspendThread(thread));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Thread, WaitAllOverManyThreadsAndPriorities) {
  Shared shared;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 20; ++i) threads.push_back(CreateThread(nullptr, 0, waitForGo, &shared, 0, nullptr));
  EXPECT_TRUE(SetThreadPriority(threads[0], THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(GetCurrentThread()));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(20, threads.data(), TRUE, 20));
  SetEvent(shared.go);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(20, threads.data(), TRUE, 3000));
  for (HANDLE h : threads) CloseHandle(h);
}
