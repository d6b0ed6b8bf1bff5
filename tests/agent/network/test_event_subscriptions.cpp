// The event-log subscriptions of the agent over the platform's event source:
// injected records reach the handlers, which follow shutdowns and connected
// standby as their tables say.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "agent/events/event_subscriptions.h"
#include "agent_test_access.h"
#include "common/stelvane_log.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using State = ShutdownEventSubscriptions::State;

// A subscription that tells when it has handled a record (records reach it
// on its own thread, after the handler's own log lines).
template <class Base>
struct Counted : Base {
  using Base::Base;
  ~Counted() override {
    this->Close();
    CloseHandle(handled);
  }
  void OnEvent(EVT_HANDLE event) override {
    Base::OnEvent(event);
    ++count;
    SetEvent(handled);
  }
  // Reports each record and waits until it has been handled.
  void inject(std::initializer_list<uint16_t> ids, const wchar_t* channel = L"System") {
    for (uint16_t id : ids) {
      const int target = count.load() + 1;
      hvda::platform::reportEvent(channel, id);
      while (count.load() < target) ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(handled, 5000));
    }
  }
  std::atomic<int> count{0};
  HANDLE handled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

class EventSubscriptions : public ::testing::Test {
 protected:
  void SetUp() override { agent_test::keepLog(); }
};

}  // namespace

TEST_F(EventSubscriptions, ShutdownRecordsMoveTheStateAsAnnouncedAndCancelled) {
  struct Case {
    const char* name;
    std::initializer_list<uint16_t> ids;
    State expected;
  } cases[] = {
      {"1074 then 1073 returns to None", {1074, 1073}, State::None},
      {"1074 alone: starting", {1074}, State::StartingShutdown},
      {"1074, 7002: shutting down", {1074, 7002}, State::Shutdown},
      {"1074, 7002, 7001 passes through Shutdown back to None", {1074, 7002, 7001}, State::None},
      {"7002 without a 1074 changes nothing", {7002}, State::None},
      {"a second 1074 keeps starting", {1074, 1074}, State::StartingShutdown},
      {"1074, 7001", {1074, 7001}, State::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted<ShutdownEventSubscriptions> shutdown;
    ASSERT_TRUE(shutdown.isSubscribed());
    shutdown.inject(c.ids);
    EXPECT_EQ(c.expected, shutdown.getState());
    EXPECT_EQ(c.expected != State::None, shutdown.isShutdownInProgress());
  }
}

TEST_F(EventSubscriptions, ConnectedStandbyRecordsSetTheAgentsSuspendFlag) {
  CDA agent;
  Counted<ConnectedStandByEventSubscriptions> standby;
  ASSERT_TRUE(standby.isSubscribed());
  // Not handed an agent yet: records are ignored.
  standby.inject({506});
  EXPECT_EQ(0, agent.getSuspendFlag(1));
  standby.setDA(&agent);
  // A 507 without a 506 still stores the resume time.
  const ULONGLONG before = agent.getLastResumeTime();
  Sleep(20);
  standby.inject({507});
  EXPECT_GT(agent.getLastResumeTime(), before);
  EXPECT_EQ(0, agent.getSuspendFlag(1));
  standby.inject({506, 506});
  EXPECT_EQ(1, agent.getSuspendFlag(1));
  EXPECT_EQ(0, agent.getSuspendFlag(0));  // the power flag is the service's
  standby.inject({507});
  EXPECT_EQ(0, agent.getSuspendFlag(1));
  // A record of another log is not this subscription's.
  hvda::platform::reportEvent(L"Application", 506);
  standby.inject({507});
  EXPECT_EQ(6, standby.count.load());  // the other log's record never came
  EXPECT_EQ(0, agent.getSuspendFlag(1));
  standby.setDA(nullptr);
}

TEST_F(EventSubscriptions, AnInvalidQueryIsLoggedAndLeavesTheObjectUnsubscribed) {
  const size_t from = agent_test::logSize();
  ShutdownEventSubscriptions broken(L"*[System[(EventID=1074 or EventID>7000)]]");
  EXPECT_FALSE(broken.isSubscribed());
  EXPECT_NE(std::string::npos, agent_test::logSince(from).find("EventsPushSubscriptions: The query \"<QueryList>"))
      << agent_test::logSince(from);
  // The agent runs on: the others still hear their records.
  Counted<ShutdownEventSubscriptions> working;
  working.inject({1074});
  EXPECT_TRUE(working.isShutdownInProgress());
  EXPECT_FALSE(broken.isShutdownInProgress());
}

TEST_F(EventSubscriptions, TheAgentOwnsBothAndHandsItselfToTheStandbyOneAtStart) {
  CDA agent;
  ASSERT_EQ(0, agent.start(false));
  // The main thread hands the agent over during its start-up.
  ASSERT_TRUE(hvda::test::eventually([&] {
    hvda::platform::reportEvent(L"System", 506);
    return agent.getSuspendFlag(1) == 1;
  }));
  hvda::platform::reportEvent(L"System", 1074);
  EXPECT_TRUE(hvda::test::eventually([&] { return CDAStateTestAccess::shutdownInProgress(agent); }));
  agent.stop();
}

TEST_F(EventSubscriptions, AShutdownScheduledThroughLogindIsAnnouncedAndItsCancelToo) {
  // logind's folder, made only after the subscription watches for it.
  const std::string facts = hvda::test::machineRoot() + "/facts.json";
  const std::string folder = hvda::test::makeTempDir("run") + "/shutdown";
  hvda::test::writeFile(facts, "{\"shutdownSchedule\": {\"folder\": \"" + folder + "\"}}");
  {
    Counted<ShutdownEventSubscriptions> shutdown;
    ASSERT_TRUE(shutdown.isSubscribed());
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    hvda::test::writeFile(folder + "/scheduled", "USEC=1\nMODE=reboot\n");
    // (The file's appearance may be seen twice while the folder's watch begins: a second 1074 changes nothing.)
    EXPECT_TRUE(hvda::test::eventually([&] { return shutdown.getState() == State::StartingShutdown; }));
    ASSERT_EQ(0, unlink((folder + "/scheduled").c_str()));
    EXPECT_TRUE(hvda::test::eventually([&] { return shutdown.getState() == State::None; }));
  }
  std::remove(facts.c_str());
}
