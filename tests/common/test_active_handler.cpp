// The thread base: a handler's body on its own thread, its ending by return or
// by stop, starts that fail, and many handlers started and stopped at once.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/active_handler.h"
#include "support/fake_machine.h"

namespace {

// A body that records its argument and thread, then either returns at once,
// waits for a stop request, or stops itself.
class Worker : public CActiveHandler {
 public:
  enum Mode { kReturn, kUntilStopRequested, kStopItself };
  explicit Worker(Mode mode) : mode_(mode) {}

  std::atomic<DWORD> argument{0};
  std::atomic<DWORD> bodyThread{0};
  std::atomic<bool> ranPastStop{false};
  std::atomic<HANDLE> handleSeenByBody{nullptr};

 protected:
  DWORD threadMethod(DWORD arg) override {
    m_finished = false;
    argument = arg;
    bodyThread = GetCurrentThreadId();
    handleSeenByBody = m_hThread.load();
    if (mode_ == kUntilStopRequested) {
      while (!isStopRequested()) Sleep(1);
    } else if (mode_ == kStopItself) {
      stop();
      ranPastStop = true;
    }
    m_finished = true;
    return 0;
  }

 private:
  Mode mode_;
};

DWORD exitCode(HANDLE thread) {
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

TEST(ActiveHandler, BodyRunsOnItsOwnThreadAndTheHandleOutlivesTheHandler) {
  auto worker = std::make_unique<Worker>(Worker::kReturn);
  EXPECT_TRUE(worker->isActive());  // finished is false from construction
  EXPECT_EQ(nullptr, worker->getThreadHandle());
  ASSERT_EQ(0, worker->start(77));
  HANDLE thread = worker->getThreadHandle();
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  EXPECT_EQ(77u, worker->argument.load());
  EXPECT_EQ(worker->getThreadId(), worker->bodyThread.load());
  EXPECT_NE(GetCurrentThreadId(), worker->bodyThread.load());
  EXPECT_EQ(thread, worker->handleSeenByBody.load());  // stored before the body ran
  EXPECT_FALSE(worker->isActive());
  EXPECT_FALSE(worker->isStopRequested());
  EXPECT_EQ(0u, exitCode(thread));
  worker.reset();
  EXPECT_TRUE(CloseHandle(thread));  // the owner's to close
}

TEST(ActiveHandler, StopOnTheBodysThreadEndsIt) {
  Worker worker(Worker::kStopItself);
  ASSERT_EQ(0, worker.start(1));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker.getThreadHandle(), 10000));
  EXPECT_FALSE(worker.ranPastStop.load());
  EXPECT_TRUE(worker.isStopRequested());
  EXPECT_FALSE(worker.isActive());
  EXPECT_EQ(0u, exitCode(worker.getThreadHandle()));
  CloseHandle(worker.getThreadHandle());

  // Started again: the stop request is cleared and the handler is active until its body ends.
  Worker again(Worker::kUntilStopRequested);
  ASSERT_EQ(0, again.start(2));
  EXPECT_TRUE(again.isActive());
  EXPECT_FALSE(again.isStopRequested());
  HANDLE owner = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { static_cast<Worker*>(p)->stop();
        return 0;
      }, &again, 0, nullptr);
  ASSERT_NE(nullptr, owner);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owner, 10000));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(again.getThreadHandle(), 10000));
  EXPECT_FALSE(again.isActive());
  CloseHandle(owner);
  CloseHandle(again.getThreadHandle());
}

TEST(ActiveHandler, AFailedStartIsReportedToTheOwner) {
  hvda::test::MachineTest::enableTraceLog();
  // A default stack no system can map makes thread creation fail.
  pthread_attr_t saved;
  ASSERT_EQ(0, pthread_getattr_default_np(&saved));
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  ASSERT_EQ(0, pthread_attr_setstacksize(&huge, size_t{1} << 46));
  ASSERT_EQ(0, pthread_setattr_default_np(&huge));
  Worker worker(Worker::kReturn);
  int result = worker.start(5);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  EXPECT_NE(0, result);
  EXPECT_EQ(nullptr, worker.getThreadHandle());
  EXPECT_EQ(0u, worker.getThreadId());
  EXPECT_FALSE(worker.isActive());
  std::string log = hvda::test::readFile(hvda::test::machineRoot() + "/Logs/hvda.log");
  EXPECT_NE(std::string::npos, log.find("---ERROR--- Thread failed to start (CActiveHandler::start)"));

  // Nothing is left behind: the handler starts normally afterwards.
  ASSERT_EQ(0, worker.start(6));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker.getThreadHandle(), 10000));
  EXPECT_EQ(6u, worker.argument.load());
  CloseHandle(worker.getThreadHandle());
}

// Owner threads each start handlers, watch them and stop them (which ends the
// owner thread), while other handlers stop themselves; each handler is started
// again from a different owner in the next round.
TEST(ActiveHandler, ManyOwnersStartAndStopAtOnce) {
  const int kHandlers = 16;
  const int kRounds = 4;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kHandlers; ++i) {
    workers.push_back(std::make_unique<Worker>(i % 2 == 0 ? Worker::kUntilStopRequested : Worker::kStopItself));
  }
  struct Job {
    Worker* worker;
    DWORD argument;
    std::atomic<int>* startFailures;
  };
  std::atomic<int> startFailures{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Job> jobs;
    jobs.reserve(kHandlers);
    for (int i = 0; i < kHandlers; ++i) {
      // Round r gives handler i to owner (i + r) % kHandlers.
      Worker* w = workers[(i + round) % kHandlers].get();
      jobs.push_back(Job{w, static_cast<DWORD>(round * 100 + i), &startFailures});
    }
    std::vector<HANDLE> owners;
    for (auto& job : jobs) {
      HANDLE owner = CreateThread(
          nullptr, 0,
          [](LPVOID p) -> DWORD {
            auto* j = static_cast<Job*>(p);
            if (j->worker->start(j->argument) != 0) ++*j->startFailures;
            (void)j->worker->isActive();
            (void)j->worker->isStopRequested();
            j->worker->stop();  // ends this owner thread
            return 1;
          },
          &job, 0, nullptr);
      ASSERT_NE(nullptr, owner);
      owners.push_back(owner);
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(static_cast<DWORD>(owners.size()), owners.data(), TRUE, 30000));
    for (HANDLE owner : owners) {
      EXPECT_EQ(0u, exitCode(owner));
      CloseHandle(owner);
    }
    for (auto& job : jobs) {
      HANDLE thread = job.worker->getThreadHandle();
      ASSERT_NE(nullptr, thread);
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
      EXPECT_FALSE(job.worker->isActive());
      EXPECT_TRUE(job.worker->isStopRequested());
      EXPECT_EQ(job.argument, job.worker->argument.load());
      EXPECT_FALSE(job.worker->ranPastStop.load());
      CloseHandle(thread);
    }
  }
  EXPECT_EQ(0, startFailures.load());
}

}  // namespace
