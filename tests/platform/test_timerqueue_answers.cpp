// Timer queues and waits answer as Windows answers them: each row names the
// call, the state it meets, and the result, error code and callbacks Windows gives.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

// A callback that counts its calls and holds each until it is let go.
struct Held {
  std::atomic<int> calls{0};
  HANDLE entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Held() {
    CloseHandle(entered);
    CloseHandle(release);
  }
};

VOID CALLBACK held(PVOID parameter, BOOLEAN) {
  auto* h = static_cast<Held*>(parameter);
  ++h->calls;
  SetEvent(h->entered);
  WaitForSingleObject(h->release, INFINITE);
}

// Re-arms its own timer from inside the callback.
struct Rearming {
  std::atomic<int> calls{0};
  HANDLE queue = nullptr;
  // Stored by the test after the create returns, read by the callback that may
  // already run: atomic, or the callback races the store.
  std::atomic<HANDLE> timer{nullptr};
  std::atomic<BOOL> changed{FALSE};
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE rearmed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Rearming() {
    CloseHandle(second);
    CloseHandle(rearmed);
    CloseHandle(finished);
  }
};

VOID CALLBACK rearm(PVOID parameter, BOOLEAN) {
  auto* r = static_cast<Rearming*>(parameter);
  if (++r->calls > 1) {
    SetEvent(r->second);
    return;
  }
  while (r->timer == nullptr) std::this_thread::yield();
  r->changed = ChangeTimerQueueTimer(r->queue, r->timer, 0, 0);
  SetEvent(r->rearmed);
  // A second run, if one came, would start at once on another worker.
  WaitForSingleObject(r->second, 300);
  SetEvent(r->finished);
}

}  // namespace

// DeleteTimerQueueTimer(q, t, NULL) of a timer whose callback is due or running:
// FALSE with ERROR_IO_PENDING, and that callback runs exactly once.
TEST(TimerQueueAnswers, DeleteWithoutWaitingWhileTheCallbackIsDueOrRunning) {
  struct Row {
    const char* what;
    bool waitUntilRunning;
  } rows[] = {{"deleted at its due time", false}, {"deleted while it runs", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (int trial = 0; trial < 20; ++trial) {
      HANDLE queue = CreateTimerQueue();
      Held h;
      HANDLE timer = nullptr;
      ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, held, &h, 0, 0, WT_EXECUTEDEFAULT));
      if (r.waitUntilRunning) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h.entered, 5000));
      }
      SetLastError(0);
      EXPECT_FALSE(DeleteTimerQueueTimer(queue, timer, nullptr));
      EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
      // The due callback starts after the delete; the running one had started before it.
      if (!r.waitUntilRunning) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h.entered, 5000));
      }
      SetEvent(h.release);
      EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
      EXPECT_EQ(1, h.calls.load());
    }
  }
}

// A timer deleted without waiting while its callback runs still counts for the
// waiting delete of its queue: the queue's delete returns, or sets its event,
// only once that callback has ended, so its context can then be freed.
TEST(TimerQueueAnswers, QueueDeleteWaitsForTheCallbackOfATimerDeletedWithoutWaiting) {
  struct Row {
    const char* what;
    bool event;
  } rows[] = {{"INVALID_HANDLE_VALUE", false}, {"completion event", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    HANDLE queue = CreateTimerQueue();
    Held h;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, held, &h, 0, 0, WT_EXECUTEDEFAULT));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h.entered, 5000));
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, timer, nullptr));
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread deleter;
    if (r.event) {
      EXPECT_TRUE(DeleteTimerQueueEx(queue, done));
    } else {
      deleter = std::thread([&] {
        EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
        SetEvent(done);
      });
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(done, 200)) << "did not wait for the callback";
    SetEvent(h.release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 5000));
    if (deleter.joinable()) deleter.join();
    EXPECT_EQ(1, h.calls.load());
    CloseHandle(done);
  }
}

// The completion rules of a delete count a callback that is due but not yet
// started: the waiting delete waits for it, and the event is set after it.
TEST(TimerQueueAnswers, CompletionRulesCountADueCallback) {
  struct Row {
    const char* what;
    bool event;
  } rows[] = {{"INVALID_HANDLE_VALUE", false}, {"completion event", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Held h;
    SetEvent(h.release);  // runs straight through
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, held, &h, 0, 0, WT_EXECUTEDEFAULT));
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, r.event ? done : INVALID_HANDLE_VALUE));
    if (r.event) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 5000));
    }
    EXPECT_EQ(1, h.calls.load());
    CloseHandle(done);
  }
}

// A WT_EXECUTEONLYONCE timer re-armed from its own callback: the change
// succeeds and the timer still runs once.
TEST(TimerQueueAnswers, OnlyOnceTimerReArmedFromItsCallbackRunsOnce) {
  Rearming r;
  r.queue = CreateTimerQueue();
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, r.queue, rearm, &r, 0, 0, WT_EXECUTEONLYONCE));
  r.timer = timer;
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.rearmed, 5000));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.finished, 5000));
  EXPECT_TRUE(DeleteTimerQueueEx(r.queue, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(r.changed.load());
  EXPECT_EQ(1, r.calls.load());
}

// Change and delete take the timer by its handle: a queue handle other than
// the timer's own is accepted.
TEST(TimerQueueAnswers, ChangeAndDeleteAcceptAnotherQueueHandle) {
  HANDLE mine = CreateTimerQueue();
  HANDLE other = CreateTimerQueue();
  Held h;
  SetEvent(h.release);
  struct Row {
    const char* what;
    HANDLE createIn;
    HANDLE namedAs;
  } rows[] = {
      {"created in a queue, named with another", mine, other},
      {"created in a queue, named with the default queue", mine, nullptr},
      {"created in the default queue, named with a queue", nullptr, other},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, r.createIn, held, &h, 60000, 0, WT_EXECUTEDEFAULT));
    SetLastError(0);
    EXPECT_TRUE(ChangeTimerQueueTimer(r.namedAs, timer, 60000, 0));
    EXPECT_TRUE(DeleteTimerQueueTimer(r.namedAs, timer, INVALID_HANDLE_VALUE));
    EXPECT_EQ(0u, GetLastError());
    // Gone from its own queue too.
    EXPECT_FALSE(DeleteTimerQueueTimer(r.createIn, timer, INVALID_HANDLE_VALUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  }
  EXPECT_TRUE(DeleteTimerQueueEx(mine, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(DeleteTimerQueueEx(other, INVALID_HANDLE_VALUE));
  EXPECT_EQ(0, h.calls.load());
}

// The current process and thread are never signalled while they wait on
// themselves: a wait on them times out.
TEST(TimerQueueAnswers, WaitsOnTheCurrentProcessOrThreadTimeOut) {
  HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  struct Row {
    const char* what;
    std::vector<HANDLE> handles;
    BOOL all;
    DWORD result;
  } rows[] = {
      {"process", {GetCurrentProcess()}, FALSE, WAIT_TIMEOUT},
      {"thread", {GetCurrentThread()}, FALSE, WAIT_TIMEOUT},
      {"process and a set event, any", {GetCurrentProcess(), set}, FALSE, WAIT_OBJECT_0 + 1},
      {"thread and process, all", {GetCurrentThread(), GetCurrentProcess()}, TRUE, WAIT_TIMEOUT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetLastError(0);
    DWORD result = r.handles.size() == 1
                       ? WaitForSingleObject(r.handles[0], 20)
                       : WaitForMultipleObjects(static_cast<DWORD>(r.handles.size()), r.handles.data(), r.all, 20);
    EXPECT_EQ(r.result, result);
    EXPECT_EQ(0u, GetLastError());
  }
  CloseHandle(set);
}
