#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::atomic<int> holdMs{0};
  HANDLE entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE timer = nullptr;  // for the callback that deletes its own timer
  HANDLE queue = nullptr;
  std::atomic<DWORD> selfDeleteResult{0xFFFF};
  std::atomic<DWORD> selfDeleteError{0};
  Clock::time_point firstCall{};
  ~Probe() { CloseHandle(entered); }
};

VOID CALLBACK count(PVOID parameter, BOOLEAN fired) {
  auto* probe = static_cast<Probe*>(parameter);
  if (probe->calls++ == 0) probe->firstCall = Clock::now();
  probe->inside = true;
  EXPECT_TRUE(fired);
  SetEvent(probe->entered);
  if (probe->holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(probe->holdMs.load()));
  probe->inside = false;
  probe->finished = true;
}

VOID CALLBACK deleteOwnTimer(PVOID parameter, BOOLEAN) {
  auto* probe = static_cast<Probe*>(parameter);
  ++probe->calls;
  SetLastError(0);
  probe->selfDeleteResult = DeleteTimerQueueTimer(probe->queue, probe->timer, INVALID_HANDLE_VALUE);
  probe->selfDeleteError = GetLastError();
  SetEvent(probe->entered);
}

}  // namespace

TEST(TimerQueue, OneShotPeriodicAndChange) {
  HANDLE queue = CreateTimerQueue();
  ASSERT_NE(nullptr, queue);
  Probe once, periodic, onlyOnce;
  HANDLE t1 = nullptr, t2 = nullptr, t3 = nullptr;
  auto start = Clock::now();
  ASSERT_TRUE(CreateTimerQueueTimer(&t1, queue, count, &once, 40, 0, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&t2, queue, count, &periodic, 10, 20, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&t3, nullptr, count, &onlyOnce, 10, 10, WT_EXECUTEONLYONCE));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(once.entered, 3000));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(once.firstCall - start).count(), 39);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(1, once.calls.load());
  EXPECT_EQ(1, onlyOnce.calls.load());
  int periodicCalls = periodic.calls.load();
  EXPECT_GE(periodicCalls, 4);
  EXPECT_LE(periodicCalls, 16);

  // Re-arming the one-shot timer makes it fire once more; the periodic one slowed down.
  ASSERT_TRUE(ChangeTimerQueueTimer(queue, t1, 20, 0));
  ASSERT_TRUE(ChangeTimerQueueTimer(queue, t2, 5000, 5000));
  int before = periodic.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(2, once.calls.load());
  EXPECT_LE(periodic.calls.load(), before + 1);  // at most one already under way

  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, t3, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(DeleteTimerQueueTimer(queue, t1, INVALID_HANDLE_VALUE));
  EXPECT_FALSE(DeleteTimerQueueTimer(queue, t1, INVALID_HANDLE_VALUE));  // gone
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
  EXPECT_FALSE(ChangeTimerQueueTimer(queue, t2, 10, 0));  // went with its queue
  EXPECT_FALSE(DeleteTimerQueue(queue));

  HANDLE none = nullptr;
  EXPECT_FALSE(CreateTimerQueueTimer(&none, nullptr, nullptr, nullptr, 10, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// Deleting a timer whose callback runs: each completion rule, and never a call after.
TEST(TimerQueue, DeleteWhileTheCallbackRuns) {
  enum class Rule { Wait, NoWait, Event };
  // One probe per case for the whole test: a callback left running by the no-wait
  // rule may still touch its probe while the next case runs.
  Probe probes[3];
  for (Rule rule : {Rule::Wait, Rule::NoWait, Rule::Event}) {
    Probe& probe = probes[static_cast<int>(rule)];
    probe.holdMs = 300;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, count, &probe, 10, 15, 0));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(probe.entered, 3000));
    ASSERT_TRUE(probe.inside);
    auto start = Clock::now();
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (rule == Rule::Wait) {
      EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
      EXPECT_TRUE(probe.finished);  // returned only after the callback ended
      EXPECT_FALSE(probe.inside);
    } else if (rule == Rule::NoWait) {
      SetLastError(0);
      EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, timer, nullptr));
      EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
      EXPECT_LT(msSince(start), 250);  // did not wait
    } else {
      EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, done));
      EXPECT_LT(msSince(start), 250);
      EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(done, 0));
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 3000));
      EXPECT_TRUE(probe.finished);
    }
    // Other firings of the periodic timer may have started before the delete; none after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    int calls = probe.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, probe.calls.load());
    CloseHandle(done);
  }
}

TEST(TimerQueue, DeletedBeforeItsDueTimeNeverFires) {
  Probe probe;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, count, &probe, 30, 0, 0));
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, nullptr));  // nothing running: TRUE
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(probe.entered, 120));
  EXPECT_EQ(0, probe.calls.load());
}

// A callback that waits for its own deletion would wait for ever; it is told
// ERROR_IO_PENDING instead, and the timer is still gone.
TEST(TimerQueue, CallbackDeletingItsOwnTimer) {
  Probe probe;
  probe.queue = CreateTimerQueue();
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, probe.queue, deleteOwnTimer, &probe, 60000, 20, 0));
  probe.timer = timer;
  ASSERT_TRUE(ChangeTimerQueueTimer(probe.queue, timer, 10, 20));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(probe.entered, 3000));
  EXPECT_EQ(static_cast<DWORD>(FALSE), probe.selfDeleteResult.load());
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), probe.selfDeleteError.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, probe.calls.load());
  EXPECT_TRUE(DeleteTimerQueueEx(probe.queue, INVALID_HANDLE_VALUE));
}

// A slow callback does not hold up other timers, and deleting the queue waits for it.
TEST(TimerQueue, SlowCallbackDelaysNoOtherTimer) {
  HANDLE queue = CreateTimerQueue();
  Probe slow, quick;
  slow.holdMs = 300;
  HANDLE a = nullptr, b = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&a, queue, count, &slow, 5, 0, 0));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(slow.entered, 3000));
  auto start = Clock::now();
  ASSERT_TRUE(CreateTimerQueueTimer(&b, queue, count, &quick, 30, 0, 0));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(quick.entered, 3000));
  EXPECT_LT(msSince(start), 200);
  EXPECT_TRUE(slow.inside);
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(slow.finished);
}

HVDA_TEST_CHILD(scaledTimerQueue) {
  Probe probe;
  HANDLE timer = nullptr;
  auto start = Clock::now();
  if (!CreateTimerQueueTimer(&timer, nullptr, count, &probe, 30000, 0, 0)) return 90;
  if (WaitForSingleObject(probe.entered, 60000) != WAIT_OBJECT_0) return 91;
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(probe.firstCall - start).count();
  DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  return ms >= 290 && ms < 1500 ? 0 : 92;
}

TEST(TimerQueue, DueTimesRunOnTheScaledClock) {
  setenv("HVDA_TIME_SCALE", "100", 1);
  int code = hvda::test::runChild("scaledTimerQueue");
  unsetenv("HVDA_TIME_SCALE");
  EXPECT_EQ(0, code);
}
