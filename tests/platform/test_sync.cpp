#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool signalledNow(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

struct Events {
  std::vector<HANDLE> handles;
  Events(size_t count, BOOL manual) {
    for (size_t i = 0; i < count; ++i) handles.push_back(CreateEventW(nullptr, manual, FALSE, nullptr));
  }
  ~Events() {
    for (HANDLE h : handles) CloseHandle(h);
  }
};

}  // namespace

TEST(Wait, AnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  struct Case {
    std::vector<int> set;
    int expected;
  } cases[] = {{{0}, 0}, {{14}, 14}, {{3, 7, 11}, 3}, {{13, 1}, 1}, {{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 5}};
  for (const auto& c : cases) {
    Events events(15, FALSE);
    for (int i : c.set) ASSERT_TRUE(SetEvent(events.handles[i]));
    EXPECT_EQ(WAIT_OBJECT_0 + c.expected, WaitForMultipleObjects(15, events.handles.data(), FALSE, 0));
    for (int i : c.set) EXPECT_EQ(i != c.expected, signalledNow(events.handles[i])) << i;
  }
  Events none(15, FALSE);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(15, none.handles.data(), FALSE, 0));
}

// Setters on their own threads set their event at random moments; every set must
// be delivered exactly once, to the right index, however the sets interleave.
TEST(Wait, FifteenEventsWithRandomSettersDeliverEverySetOnce) {
  constexpr int kEvents = 15, kRounds = 40;
  Events events(kEvents, FALSE);
  Events acks(kEvents, FALSE);
  std::vector<std::thread> setters;
  for (int i = 0; i < kEvents; ++i) {
    setters.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i) * 7919u);
      for (int round = 0; round < kRounds; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        SetEvent(events.handles[i]);
        WaitForSingleObject(acks.handles[i], INFINITE);
      }
    });
  }
  std::vector<int> received(kEvents, 0);
  for (int n = 0; n < kEvents * kRounds; ++n) {
    DWORD r = WaitForMultipleObjects(kEvents, events.handles.data(), FALSE, 5000);
    ASSERT_LT(r, WAIT_OBJECT_0 + kEvents);
    int index = static_cast<int>(r - WAIT_OBJECT_0);
    // Every event below the returned one was unsignalled when the wait decided; a
    // lower one signalled now must have been set after that, so its setter's ack is
    // still outstanding — which is fine. What must never happen: the returned one
    // still signalled (it was consumed) while its setter waits for the ack.
    EXPECT_FALSE(signalledNow(events.handles[index]));
    ++received[index];
    SetEvent(acks.handles[index]);
  }
  for (auto& t : setters) t.join();
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(kRounds, received[i]) << i;
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(kEvents, events.handles.data(), FALSE, 0));
}

TEST(Wait, ManualResetWakesEveryWaiterAutoResetExactlyOne) {
  for (BOOL manual : {TRUE, FALSE}) {
    HANDLE event = CreateEventW(nullptr, manual, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&] {
        if (WaitForSingleObject(event, 3000) == WAIT_OBJECT_0) ++woken;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them block
    ASSERT_TRUE(SetEvent(event));
    if (manual) {
      for (auto& t : waiters) t.join();
      EXPECT_EQ(8, woken.load());
      EXPECT_TRUE(signalledNow(event));  // stays signalled until reset
      ASSERT_TRUE(ResetEvent(event));
      EXPECT_FALSE(signalledNow(event));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(1, woken.load());
      for (int i = 1; i < 8; ++i) SetEvent(event), std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (auto& t : waiters) t.join();
      EXPECT_EQ(8, woken.load());
      EXPECT_FALSE(signalledNow(event));
    }
    CloseHandle(event);
  }
}

// A set followed at once by a reset still releases a thread that was waiting: the
// set satisfies the wait at the moment it happens.
TEST(Wait, SetSatisfiesAWaitingThreadAtOnce) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> blocked{false};
  DWORD result = 0;
  std::thread waiter([&] {
    blocked = true;
    result = WaitForSingleObject(event, 3000);
  });
  while (!blocked) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SetEvent(event);
  ResetEvent(event);
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, result);
  CloseHandle(event);
}

TEST(Wait, WaitAllIsAtomic) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE all[] = {a, b, c};
  SetEvent(a);
  SetEvent(b);
  // Two of three: nothing is consumed.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, all, TRUE, 30));
  DWORD result = 0;
  std::thread waiter([&] { result = WaitForMultipleObjects(3, all, TRUE, 3000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetEvent(c);
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, result);
  EXPECT_FALSE(signalledNow(a));  // both auto-reset ones consumed together
  EXPECT_FALSE(signalledNow(c));
  EXPECT_TRUE(signalledNow(b));  // the manual-reset one stays

  // A wait-all that cannot be satisfied (c is never set) takes nothing, so a
  // wait-any on one of its objects receives every set of it.
  ResetEvent(b);
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> allWins{0};
  HANDLE pair[] = {a, c};
  std::thread allWaiter([&] {
    while (!stop) {
      if (WaitForMultipleObjects(2, pair, TRUE, 5) == WAIT_OBJECT_0) ++allWins;
    }
  });
  int received = 0;
  std::thread anyWaiter([&] {
    for (int i = 0; i < 100; ++i) {
      if (WaitForSingleObject(a, 3000) != WAIT_OBJECT_0) break;
      ++received;
      SetEvent(ack);
    }
  });
  for (int i = 0; i < 100; ++i) {
    SetEvent(a);
    if (WaitForSingleObject(ack, 3000) != WAIT_OBJECT_0) break;
  }
  anyWaiter.join();
  stop = true;
  allWaiter.join();
  EXPECT_EQ(100, received);
  EXPECT_EQ(0, allWins.load());
  CloseHandle(ack);
  for (HANDLE h : all) CloseHandle(h);
}

TEST(Wait, Errors) {
  HANDLE good = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  std::vector<HANDLE> many(65, good);
  HANDLE withBad[] = {good, reinterpret_cast<HANDLE>(0x7ffffff0)};
  HANDLE withClosed[] = {good, closed};
  HANDLE twice[] = {good, good};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, withBad, FALSE, ERROR_INVALID_PARAMETER},
      {"65 handles", 65, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"unknown handle", 2, withBad, FALSE, ERROR_INVALID_HANDLE},
      {"closed handle", 2, withClosed, TRUE, ERROR_INVALID_HANDLE},
      {"same object twice in wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.all, 0)) << c.what;
    EXPECT_EQ(c.error, GetLastError()) << c.what;
  }
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(64, many.data(), FALSE, 0));  // 64 is the limit
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, twice, FALSE, 0));        // fine for wait-any
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(good);
}

TEST(Wait, TimeOutsAndAHandleClosedDuringTheWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
  EXPECT_LT(msSince(start), 100);
  start = Clock::now();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 80));
  EXPECT_GE(msSince(start), 79);
  EXPECT_LT(msSince(start), 1000);

  // The wait holds the object: closing the handle meanwhile does not end it, and a
  // duplicate handle still reaches the same event.
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &duplicate, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  DWORD result = 0;
  std::thread waiter([&] { result = WaitForSingleObject(event, 3000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  CloseHandle(event);
  SetEvent(duplicate);
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, result);
  CloseHandle(duplicate);
}

TEST(Event, NamedWithinTheProcess) {
  SetLastError(ERROR_ALREADY_EXISTS);
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"InstallDialogCloseEvent");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, L"InstallDialogCloseEvent");
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  HANDLE opened = OpenEventW(MAXIMUM_ALLOWED, FALSE, L"InstallDialogCloseEvent");
  ASSERT_NE(nullptr, opened);
  SetEvent(opened);
  EXPECT_TRUE(signalledNow(first));
  EXPECT_TRUE(signalledNow(second));  // one manual-reset object behind all three
  // Names are case-sensitive and belong to one kind of object.
  EXPECT_EQ(nullptr, OpenEventW(MAXIMUM_ALLOWED, FALSE, L"installdialogcloseevent"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, CreateWaitableTimerW(nullptr, FALSE, L"InstallDialogCloseEvent"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, L"SomeTimer");
  EXPECT_EQ(nullptr, OpenEventW(MAXIMUM_ALLOWED, FALSE, L"SomeTimer"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(timer);
  // The name goes with the last handle.
  CloseHandle(first);
  CloseHandle(second);
  HANDLE again = OpenEventW(MAXIMUM_ALLOWED, FALSE, L"InstallDialogCloseEvent");  // `opened` holds the name
  EXPECT_NE(nullptr, again);
  CloseHandle(again);
  CloseHandle(opened);
  EXPECT_EQ(nullptr, OpenEventW(MAXIMUM_ALLOWED, FALSE, L"InstallDialogCloseEvent"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, L"InstallDialogCloseEvent");
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  EXPECT_FALSE(signalledNow(fresh));
  CloseHandle(fresh);
  EXPECT_EQ(nullptr, OpenEventW(MAXIMUM_ALLOWED, FALSE, nullptr));
}

TEST(Event, CreateEventExFlags) {
  HANDLE manualSet = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET,
                                    EVENT_ALL_ACCESS);
  HANDLE autoClear = CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS);
  EXPECT_TRUE(signalledNow(manualSet));
  EXPECT_TRUE(signalledNow(manualSet));
  EXPECT_FALSE(signalledNow(autoClear));
  SetEvent(autoClear);
  EXPECT_TRUE(signalledNow(autoClear));
  EXPECT_FALSE(signalledNow(autoClear));
  CloseHandle(manualSet);
  CloseHandle(autoClear);
}

// ---- waitable timers -----------------------------------------------------------------

namespace {

LARGE_INTEGER relativeMs(LONGLONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10000;
  return due;
}

}  // namespace

TEST(WaitableTimer, RelativeAbsoluteCancelAndReArm) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, timer);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(timer, 20));  // never armed

  LARGE_INTEGER due = relativeMs(60);
  auto start = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 3000));
  EXPECT_GE(msSince(start), 59);
  EXPECT_FALSE(signalledNow(timer));  // a synchronisation timer is consumed by the wait

  // Cancelled: never fires.
  due = relativeMs(30);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  ASSERT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(timer, 120));

  // Re-arming replaces the earlier due time, in either direction.
  due = relativeMs(40);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  due = relativeMs(250);
  start = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(timer, 120));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 3000));
  EXPECT_GE(msSince(start), 249);
  due = relativeMs(5000);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  due = relativeMs(30);
  start = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 3000));
  EXPECT_LT(msSince(start), 2000);

  // Absolute UTC due times: 100 ms ahead, and one in the past that fires at once.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  due.u.LowPart = now.dwLowDateTime;
  due.u.HighPart = static_cast<LONG>(now.dwHighDateTime);
  due.QuadPart += 100 * 10000;
  start = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 3000));
  EXPECT_GE(msSince(start), 80);
  due.QuadPart -= 3600LL * 10000000;
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 0));

  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(SetWaitableTimer(nullptr, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(timer);
}

TEST(WaitableTimer, ManualResetWakesAllAndStaysSignalledUntilReArmed) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  LARGE_INTEGER due = relativeMs(50);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(timer, 3000) == WAIT_OBJECT_0) ++woken;
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(4, woken.load());
  EXPECT_TRUE(signalledNow(timer));
  due = relativeMs(5000);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_FALSE(signalledNow(timer));  // arming clears the signal
  CloseHandle(timer);
}

// A timer in a wait with events: the wait wakes at the due time by itself.
TEST(WaitableTimer, DueTimeEndsAWaitOnSeveralObjects) {
  Events events(3, FALSE);
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  std::vector<HANDLE> handles = events.handles;
  handles.push_back(timer);
  LARGE_INTEGER due = relativeMs(5000);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  DWORD result = 0;
  auto start = Clock::now();
  std::thread waiter([&] { result = WaitForMultipleObjects(4, handles.data(), FALSE, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  due = relativeMs(40);  // brought forward while the wait blocks
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0 + 3, result);
  EXPECT_LT(msSince(start), 2000);
  CloseHandle(timer);
}

// Due times centuries away, relative and absolute, up to the largest a LARGE_INTEGER
// holds: the timer stays unsignalled rather than wrapping round to a due time now.
TEST(WaitableTimer, FarFutureDueTimesNeverFireSoon) {
  const LONGLONG dues[] = {
      -(365LL * 24 * 3600 * 10000000) * 1000,  // a thousand years from now
      -0x7FFFFFFFFFFFFFFFLL,
      static_cast<LONGLONG>(0x8000000000000000ULL),  // the most negative: the longest span
      0x7FFFFFFFFFFFFFFFLL,                          // the last FILETIME
      0x7FFFFFFFFFFFFFFFLL / 2,
  };
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, timer);
  for (LONGLONG value : dues) {
    SCOPED_TRACE(value);
    LARGE_INTEGER due;
    due.QuadPart = value;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(timer, 30));
  }
  CloseHandle(timer);
}

// Children run with their own HVDA_TIME_SCALE, which a process reads once.
HVDA_TEST_CHILD(periodicTimerCount) {
  // Scale 4: a period of 100 agent ms lasts 25 real ms; one agent second holds ten.
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = relativeMs(100);
  DWORD startTick = GetTickCount();
  if (!SetWaitableTimer(timer, &due, 100, nullptr, nullptr, FALSE)) return 90;
  int fired = 0;
  for (;;) {
    DWORD elapsed = GetTickCount() - startTick;
    if (elapsed >= 1050) break;
    DWORD r = WaitForSingleObject(timer, 1050 - elapsed);
    if (r == WAIT_OBJECT_0) ++fired;
  }
  CancelWaitableTimer(timer);
  if (WaitForSingleObject(timer, 300) != WAIT_TIMEOUT) return 91;  // cancelled: no more
  CloseHandle(timer);
  return fired;
}

HVDA_TEST_CHILD(scaledWaits) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto start = Clock::now();
  DWORD ticks = GetTickCount();
  if (WaitForSingleObject(event, 60000) != WAIT_TIMEOUT) return 90;
  long long wait = msSince(start);
  DWORD agentElapsed = GetTickCount() - ticks;
  start = Clock::now();
  Sleep(60000);
  long long sleep = msSince(start);
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = relativeMs(60000);
  SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
  start = Clock::now();
  if (WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) return 91;
  long long timed = msSince(start);
  std::printf("wait %lld ms, sleep %lld ms, timer %lld ms, agent %u ms\n", wait, sleep, timed, agentElapsed);
  for (long long ms : {wait, sleep, timed}) {
    if (ms < 590 || ms > 1500) return 92;
  }
  if (agentElapsed < 59000 || agentElapsed > 150000) return 93;
  return 0;
}

namespace {

int runScaled(const char* scale, const char* child) {
  setenv("HVDA_TIME_SCALE", scale, 1);
  int code = hvda::test::runChild(child);
  unsetenv("HVDA_TIME_SCALE");
  return code;
}

}  // namespace

TEST(WaitableTimer, PeriodicFiresTenTimesInAScaledSecond) {
  int fired = runScaled("4", "periodicTimerCount");
  EXPECT_GE(fired, 9);
  EXPECT_LE(fired, 11);
}

TEST(Clock, TimeScaleHundredMakesAMinuteLastAboutSixHundredMs) { EXPECT_EQ(0, runScaled("100", "scaledWaits")); }

// ---- critical sections, interlocked, sleep ---------------------------------------------

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionEx(&section, 4000, 0));
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        EnterCriticalSection(&section);
        EnterCriticalSection(&section);  // re-entered by its owner
        ++counter;
        LeaveCriticalSection(&section);
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(20000, counter);

  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner may enter again
  EXPECT_EQ(GetCurrentThreadId(), section.OwningThread);
  EXPECT_EQ(2, section.RecursionCount);
  BOOL other = TRUE;
  std::thread([&] { other = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  std::thread([&] {
    other = TryEnterCriticalSection(&section);
    if (other) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&section);
}

TEST(Interlocked, OperationsAndContention) {
  LONG value = 5;
  EXPECT_EQ(5, InterlockedCompareExchange(&value, 9, 4));  // no match: unchanged
  EXPECT_EQ(5, value);
  EXPECT_EQ(5, InterlockedCompareExchange(&value, 9, 5));
  EXPECT_EQ(9, value);
  EXPECT_EQ(9, InterlockedExchange(&value, 1));
  EXPECT_EQ(2, InterlockedIncrement(&value));
  EXPECT_EQ(1, InterlockedDecrement(&value));
  EXPECT_EQ(1, InterlockedExchangeAdd(&value, 10));
  EXPECT_EQ(11, value);
  LONGLONG big = 1LL << 40;
  EXPECT_EQ((1LL << 40) + 1, InterlockedIncrement64(&big));
  int a = 0, b = 0;
  PVOID pointer = &a;
  EXPECT_EQ(&a, InterlockedCompareExchangePointer(&pointer, &b, &a));
  EXPECT_EQ(&b, pointer);

  LONG shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) InterlockedIncrement(&shared);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(80000, shared);
}

TEST(Sleep, LastsItsTime) {
  auto start = Clock::now();
  Sleep(60);
  EXPECT_GE(msSince(start), 59);
  EXPECT_LT(msSince(start), 1000);
  start = Clock::now();
  Sleep(0);
  EXPECT_EQ(0u, SleepEx(0, TRUE));
  EXPECT_LT(msSince(start), 200);
}
