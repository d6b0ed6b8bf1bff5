#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/scheduler.h"
#include "platform/text.h"
#include "support/test_env.h"

// The scenarios run in child processes, so that each can set the platform
// clock's scale before anything reads it; a scenario's exit code is its count
// of failed checks.
namespace {

using Clock = std::chrono::steady_clock;

int g_failures = 0;

#define CHECK(condition)                                                          \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++g_failures;                                                               \
    }                                                                             \
  } while (0)

class Recorder : public IScheduledTaskHandler {
 public:
  Recorder() : start_(Clock::now()) {}

  void OnScheduledTaskCompletion(const std::wstring& taskId) override {
    if (onFire) onFire(taskId);
    std::lock_guard<std::mutex> guard(lock_);
    fired_.push_back(taskId);
    firedAt_[taskId] = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    changed_.notify_all();
  }
  void OnReSchedulingError(const std::wstring& taskId) override {
    std::lock_guard<std::mutex> guard(lock_);
    errors_.push_back(taskId);
    changed_.notify_all();
  }

  // Waits (in real time) until `count` tasks have fired.
  bool waitFired(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return fired_.size() >= count; });
  }
  std::vector<std::wstring> fired() {
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
  }
  std::vector<std::wstring> errors() {
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
  }
  // Real milliseconds from the recorder's start to the task's firing.
  double firedAt(const std::wstring& id) {
    std::lock_guard<std::mutex> guard(lock_);
    return firedAt_.count(id) ? firedAt_[id] : -1;
  }

  std::function<void(const std::wstring&)> onFire;

 private:
  Clock::time_point start_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::wstring> fired_;
  std::vector<std::wstring> errors_;
  std::map<std::wstring, double> firedAt_;
};

using Ids = std::vector<std::wstring>;
using std::chrono::seconds;

INT64 now() { return static_cast<INT64>(std::time(nullptr)); }

// At a clock scale of 20: one agent second is 50 real milliseconds.
void dueOrder() {
  Recorder recorder;
  Scheduler scheduler;
  CHECK(scheduler.AddTask(&recorder, L"c", seconds(3), L"third"));
  CHECK(scheduler.AddTask(&recorder, L"a", seconds(1), L"first"));
  CHECK(scheduler.AddTask(&recorder, L"d", now() + 5, L"absolute"));
  CHECK(scheduler.AddTask(&recorder, L"b", seconds(2), L"second"));
  CHECK(scheduler.AddTask(&recorder, L"past", now() - 100, L"already due"));
  CHECK(recorder.waitFired(5));
  CHECK((recorder.fired() == Ids{L"past", L"a", L"b", L"c", L"d"}));
  // Waits follow the scaled clock: 1 agent second is not over before 50 real
  // milliseconds, and 3 are over long before one real second.
  CHECK(recorder.firedAt(L"a") >= 45);
  CHECK(recorder.firedAt(L"c") >= 140);
  CHECK(recorder.firedAt(L"c") < 1000);
  CHECK(recorder.errors().empty());
}

void replaced() {
  Recorder recorder;
  Scheduler scheduler;
  CHECK(scheduler.AddTask(&recorder, L"x", seconds(1), L"early"));
  CHECK(scheduler.AddTask(&recorder, L"end", seconds(5), L"marker"));
  CHECK(scheduler.AddTask(&recorder, L"x", seconds(3), L"moved later"));
  CHECK(recorder.waitFired(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK((recorder.fired() == Ids{L"x", L"end"}));
  CHECK(recorder.firedAt(L"x") >= 140);  // at its new time, not its old one
  // Moving a task earlier works the same way.
  CHECK(scheduler.AddTask(&recorder, L"y", seconds(60), L"late"));
  CHECK(scheduler.AddTask(&recorder, L"y", seconds(0), L"now"));
  CHECK(recorder.waitFired(3));
  CHECK((recorder.fired() == Ids{L"x", L"end", L"y"}));
}

// Due times beyond any count of milliseconds are as good as never, not soon.
void farFuture() {
  Recorder recorder;
  Scheduler scheduler;
  CHECK(scheduler.AddTask(&recorder, L"span 2^62 s", seconds(1ll << 62), L"far"));
  CHECK(scheduler.AddTask(&recorder, L"absolute", now() + (1ll << 62), L"far"));
  CHECK(scheduler.AddTask(&recorder, L"longest span", seconds::max(), L"far"));
  CHECK(scheduler.AddTask(&recorder, L"latest time", INT64(0x7FFFFFFFFFFFFFFF), L"far"));
  CHECK(scheduler.AddTask(&recorder, L"marker", seconds(2), L"due"));
  CHECK(recorder.waitFired(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK((recorder.fired() == Ids{L"marker"}));
  CHECK(recorder.errors().empty());
}

void removed() {
  Recorder recorder;
  Scheduler scheduler;
  CHECK(scheduler.AddTask(&recorder, L"r", seconds(1), L"removed"));
  CHECK(scheduler.AddTask(&recorder, L"keep", seconds(2), L"kept"));
  CHECK(scheduler.RemoveTask(L"r"));
  CHECK(!scheduler.RemoveTask(L"r"));
  CHECK(!scheduler.RemoveTask(L"unknown"));
  CHECK(recorder.waitFired(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK((recorder.fired() == Ids{L"keep"}));
  CHECK(!scheduler.RemoveTask(L"keep"));  // a fired task is gone
}

void removeFromCallback() {
  Recorder recorder;
  Scheduler scheduler;
  std::mutex operations;  // as a client's own lock, held by callbacks and callers alike
  std::mutex blockedDone;
  bool blockedRan = false;
  recorder.onFire = [&](const std::wstring& id) {
    if (id == L"a") {
      CHECK(scheduler.RemoveTask(L"b"));
      CHECK(!scheduler.RemoveTask(L"a"));  // itself: already out of the scheduler
      CHECK(scheduler.AddTask(&recorder, L"c", seconds(2), L"added from a callback"));
    } else if (id == L"blocked") {
      std::lock_guard<std::mutex> guard(operations);
      std::lock_guard<std::mutex> done(blockedDone);
      blockedRan = true;
    }
  };
  CHECK(scheduler.AddTask(&recorder, L"a", seconds(1), L"removes b"));
  CHECK(scheduler.AddTask(&recorder, L"b", seconds(2), L"removed by a"));
  CHECK(recorder.waitFired(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK((recorder.fired() == Ids{L"a", L"c"}));

  // A caller holding the lock that a running callback waits for can still
  // remove and add tasks: the scheduler never waits for that callback.
  {
    std::unique_lock<std::mutex> guard(operations);
    CHECK(scheduler.AddTask(&recorder, L"blocked", seconds(0), L"waits for the lock"));
    CHECK(scheduler.AddTask(&recorder, L"other", seconds(60), L"removed while blocked"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // "blocked" is in its callback by now
    CHECK(!scheduler.RemoveTask(L"blocked"));
    CHECK(scheduler.RemoveTask(L"other"));
    CHECK(scheduler.AddTask(&recorder, L"other", seconds(60), L"again"));
    CHECK(scheduler.RemoveTask(L"other"));
  }
  CHECK(recorder.waitFired(3));
  std::lock_guard<std::mutex> done(blockedDone);
  CHECK(blockedRan);
}

void stopWithTasksPending() {
  Recorder recorder;
  {
    Scheduler scheduler;
    for (int i = 0; i < 200; ++i) {
      CHECK(scheduler.AddTask(&recorder, L"pending" + std::to_wstring(i), seconds(3600 + i), L"never due"));
    }
    CHECK(scheduler.AddTask(&recorder, L"absolute", now() + 86400 * 30, L"never due"));
    CHECK(scheduler.RemoveTask(L"pending7"));
  }
  // Stopping waits for a callback under way.
  std::atomic<bool> finished{false};
  recorder.onFire = [&](const std::wstring&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished = true;
  };
  {
    Scheduler scheduler;
    CHECK(scheduler.AddTask(&recorder, L"slow", seconds(0), L"slow callback"));
    CHECK(scheduler.AddTask(&recorder, L"later", seconds(3600), L"never due"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CHECK(finished);
  recorder.onFire = nullptr;

  // A handler may destroy its own scheduler.
  auto* owned = new Scheduler;
  recorder.onFire = [&](const std::wstring& id) {
    if (id == L"last") delete owned;
  };
  CHECK(owned->AddTask(&recorder, L"pending", seconds(3600), L"never due"));
  CHECK(owned->AddTask(&recorder, L"last", seconds(0), L"destroys the scheduler"));
  CHECK(recorder.waitFired(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK((recorder.fired() == Ids{L"slow", L"last"}));
}

// At a clock scale of a million, a day lasts 86 real milliseconds: waits longer
// than one armed piece are re-armed until they are due.
void longWaits() {
  Recorder recorder;
  Scheduler scheduler;
  CHECK(scheduler.AddTask(&recorder, L"three days", seconds(3 * 86400), L"span"));
  CHECK(scheduler.AddTask(&recorder, L"two days", now() + 2 * 86400, L"absolute"));
  CHECK(scheduler.AddTask(&recorder, L"removed", seconds(5 * 86400), L"removed after a re-arm"));
  std::this_thread::sleep_for(std::chrono::milliseconds(130));  // past its first piece
  CHECK(scheduler.RemoveTask(L"removed"));
  CHECK(recorder.waitFired(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CHECK((recorder.fired() == Ids{L"two days", L"three days"}));
  CHECK(recorder.firedAt(L"two days") >= 150);
  CHECK(recorder.errors().empty());
}

// Removing tasks just as they fire: each task either fires or is removed, never
// both, and stopping with callbacks still in flight frees everything.
void removeWhileFiring() {
  Recorder recorder;
  std::vector<std::wstring> removedIds;
  {
    Scheduler scheduler;
    for (int i = 0; i < 300; ++i) {
      std::wstring id = L"t" + std::to_wstring(i);
      CHECK(scheduler.AddTask(&recorder, id, seconds(0), L"due at once"));
      if (i % 3 == 0) std::this_thread::yield();
      if (scheduler.RemoveTask(id)) removedIds.push_back(id);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Ids fired = recorder.fired();
  CHECK(fired.size() + removedIds.size() <= 300);
  for (const auto& id : removedIds) CHECK(std::find(fired.begin(), fired.end(), id) == fired.end());
}

// A handler may remove tasks while another thread stops the scheduler, also
// tasks whose callbacks are already under way as the queue goes.
void removeWhileStopping() {
  const int kTasks = 100;
  for (int round = 0; round < 100; ++round) {
    Recorder recorder;
    auto* scheduler = new Scheduler;
    std::mutex lock;
    std::condition_variable changed;
    bool handlerRunning = false, stopping = false;
    recorder.onFire = [&](const std::wstring& id) {
      if (id != L"remover") return;
      {
        std::unique_lock<std::mutex> guard(lock);
        handlerRunning = true;
        changed.notify_all();
        changed.wait(guard, [&] { return stopping; });
      }
      for (int i = 0; i < kTasks; ++i) scheduler->RemoveTask(L"t" + std::to_wstring(i));
    };
    // At a clock scale of 1000, one agent second is a real millisecond: the
    // tasks keep coming due around the moment the scheduler stops.
    for (int i = 0; i < kTasks; ++i) {
      CHECK(scheduler->AddTask(&recorder, L"t" + std::to_wstring(i), seconds(5 + i % 20), L"due around the stop"));
    }
    CHECK(scheduler->AddTask(&recorder, L"remover", seconds(12), L"removes the others"));
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return handlerRunning; });
      stopping = true;
      changed.notify_all();
    }
    delete scheduler;
  }
}

const std::map<std::string, void (*)()> kScenarios = {
    {"removeWhileFiring", removeWhileFiring}, {"removeWhileStopping", removeWhileStopping},
    {"dueOrder", dueOrder},   {"replaced", replaced},
    {"removed", removed},     {"removeFromCallback", removeFromCallback}, {"farFuture", farFuture},
    {"stopWithTasksPending", stopWithTasksPending}, {"longWaits", longWaits},
};

int runScenario(const std::string& name, const char* scale) {
  setenv("HVDA_TIME_SCALE", scale, 1);
  return hvda::test::runChild("scheduler_scenario", {name});
}

}  // namespace

HVDA_TEST_CHILD(scheduler_scenario) {
  auto found = kScenarios.find(args.at(0));
  if (found == kScenarios.end()) return 100;
  found->second();
  return g_failures;
}

TEST(Scheduler, FiresInDueOrderOnThePlatformClock) { EXPECT_EQ(0, runScenario("dueOrder", "20")); }
TEST(Scheduler, AReplacedTaskFiresOnceAtItsNewTime) { EXPECT_EQ(0, runScenario("replaced", "20")); }
TEST(Scheduler, ARemovedTaskNeverFires) { EXPECT_EQ(0, runScenario("removed", "20")); }
TEST(Scheduler, DueTimesTooFarToCountNeverComeEarly) { EXPECT_EQ(0, runScenario("farFuture", "20")); }
TEST(Scheduler, CallbacksMayRemoveAndAddTasksWithoutDeadlock) {
  EXPECT_EQ(0, runScenario("removeFromCallback", "20"));
}
TEST(Scheduler, StoppingWithTasksPendingFreesThem) { EXPECT_EQ(0, runScenario("stopWithTasksPending", "20")); }
TEST(Scheduler, RemovingTasksAsTheyFireNeverFiresARemovedOne) {
  EXPECT_EQ(0, runScenario("removeWhileFiring", "20"));
}
TEST(Scheduler, HandlersMayRemoveTasksWhileTheSchedulerStops) {
  EXPECT_EQ(0, runScenario("removeWhileStopping", "1000"));
}
TEST(Scheduler, WaitsLongerThanOnePieceAreReArmed) { EXPECT_EQ(0, runScenario("longWaits", "1000000")); }
