// The agent object's main loop driven through its wait handles, its stop, its
// remote-call intervals, its idle cost, and the shared agent state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "agent/core/da.h"
#include "agent/core/da_proxy.h"
#include "common/agent_keys.h"
#include "common/agent_helpers.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "platform/win32.h"

struct CDATestAccess {
  static HANDLE handle(CDA& agent, DWORD index) {
    switch (index) {
      case CDA::kShutdown: return agent.m_shutdownEvent;
      case CDA::kSyncCheck: return agent.m_syncCheckTimer;
      case CDA::kLocalPoll: return agent.m_localPollTimer;
      case CDA::kRemoteCall: return agent.m_remoteCallTimer;
      case CDA::kUpdateNow: return agent.m_updateNowEvent;
      case CDA::kIpRouteChange: return agent.m_ipRouteChangeEvent;
      case CDA::kSentOperationsUpdate: return agent.m_sentOperationsUpdateEvent;
      case CDA::kNewCaCert: return agent.m_newCaCertEvent;
      case CDA::kExplicitProximity: return agent.m_explicitProximityEvent;
      case CDA::kRefreshNtlocal: return agent.m_hRefreshPoliciesOfNtlocalUser;
      case CDA::kNewPackage: return agent.m_newPackageEvent;
      case CDA::kSchemaExists: return agent.m_schemaExistsEvent;
      case CDA::kProviderConfigChange: return agent.m_providerConfigChangeEvent;
      default: return nullptr;
    }
  }
  static HANDLE modulePoll(CDA& agent, int module) { return agent.getDSMPollEvent(module); }
  static HANDLE moduleSync(CDA& agent, int module) { return agent.getDSMSyncEvent(module); }
  static DWORD remoteCallInterval(CDA& agent) { return agent.remoteCallInterval(); }
  static void setLoopFlags(CDA& agent, bool qmdocKey, int syncRetry, bool payloadRetry, bool fast) {
    agent.m_qmdocKeyHeld = qmdocKey;
    agent.m_syncRetryCountdown = syncRetry;
    agent.m_payloadRetry = payloadRetry;
    agent.m_fastRemoteCall = fast;
  }
  static bool mainThreadActive(CDA& agent) { return agent.m_mainThreadActive.load(); }
};

namespace {

// The log as the agent writes it, kept in memory for the test to wait on.
std::mutex g_logLock;
std::condition_variable g_logChanged;
std::string g_log;

void mirror(const char* line, size_t size) {
  {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.append(line, size);
  }
  g_logChanged.notify_all();
}

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (key != nullptr) RegCloseKey(key);
    CStelvaneLog::getInstance().setMirror(mirror);
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

size_t logSize() {
  std::lock_guard<std::mutex> guard(g_logLock);
  return g_log.size();
}

// Waits (bounded) until the text appears in the log after `from`.
bool waitForLog(const std::string& text, size_t from, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::unique_lock<std::mutex> guard(g_logLock);
  return g_logChanged.wait_for(guard, limit, [&] { return g_log.find(text, from) != std::string::npos; });
}

size_t countIn(const std::string& text, size_t from) {
  std::lock_guard<std::mutex> guard(g_logLock);
  size_t n = 0;
  for (size_t pos = g_log.find(text, from); pos != std::string::npos; pos = g_log.find(text, pos + 1)) ++n;
  return n;
}

void fire(HANDLE handle) {
  // Timers are fired by arming them for now; events are set.
  LARGE_INTEGER due;
  due.QuadPart = -1;
  if (SetWaitableTimer(handle, &due, 0, nullptr, nullptr, FALSE) == FALSE) {
    ASSERT_NE(FALSE, SetEvent(handle));
  }
}

double processCpuSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

const char* kServerList =
    "<proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>false</authenticateEndpoints>"
    "</operationMode><opGroups><opGroup name=\"default\">"
    "<op type=\"HB\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" path=\"/hb\">"
    "<attr name=\"HB_INTERVAL\" value=\"300\"></attr></op>"
    // Nothing listens on port 1: a registration fails at once as unreachable.
    "<op type=\"REGISTER_ENDPOINT\" proto=\"HTTP\" port=\"1\" authenticationType=\"NONE\" path=\"/r\"></op>"
    "</opGroup></opGroups>"
    "<servers><server addr=\"127.0.0.1\" dn=\"hv1\" opGroup=\"default\" type=\"HV\" acceptsClients=\"true\"><group name=\"g1\"></group>"
    "</server></servers>";

}  // namespace

// One agent runs its loop for the whole fixture: each handle of the wait list,
// fired by the test, wakes the loop with its own log line and runs its handler.
class MainLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent = new CDA();
    CGUID guid;
    CGUID clsid;
    ASSERT_NE(nullptr, agent->getDAConfig()->addDSM(guid, clsid, L"module", 'a', false, L"/opt/module.so"));
    const size_t from = logSize();
    ASSERT_EQ(0, agent->start(false));
    ASSERT_TRUE(waitForLog("----- STARTING THREAD LOOP -----", from));
    // The first iteration arms every timer before it waits.
    ASSERT_TRUE(waitForLog("No active HV available", from));
  }
  static void TearDownTestSuite() {
    if (agent != nullptr) agent->stop();
    delete agent;
    agent = nullptr;
  }
  static CDA* agent;
};
CDA* MainLoop::agent = nullptr;

TEST_F(MainLoop, EveryHandleRunsItsHandler) {
  struct Case {
    DWORD index;
    const char* wake;
    const char* handled;  // a line of the handler that runs, or null
  };
  const Case cases[] = {
      {CDA::kSyncCheck, "EventOccured: checkIfSyncNeeded event", nullptr},
      {CDA::kLocalPoll, "EventOccured: local poll event", nullptr},
      {CDA::kRemoteCall, "EventOccured: remote call event", "Startup: Endpoint not registered yet"},
      {CDA::kUpdateNow, "EventOccured: update now event", "HBIgnore: HB was requested but client is in early protocol stage"},
      {CDA::kIpRouteChange, "EventOccured: IP route change event", "IP Address Table:"},
      {CDA::kSentOperationsUpdate, "EventOccured: Sent Operations Update event",
       "Updates were ready to send, but DA in non steady state"},
      {CDA::kNewCaCert, "EventOccured: New CaCert event", "NewCaCert: Start handling new caCert event"},
      {CDA::kExplicitProximity, "EventOccured: Explicit Calculate Proximity event", "ExplicitCalculateProximity: "},
      {CDA::kRefreshNtlocal, "EventOccured: Refresh Policies Of ntlocal user event", "RefreshNtlocalPolicies: enter"},
      {CDA::kNewPackage, "EventOccured: new package received", "Enter (CDA::handleUpgradeabilityEvent)"},
      {CDA::kSchemaExists, "EventOccured: schema exists on server", "SyncSchemaWithServer: Enter"},
      // Its lines are trace lines, or name a change of the address families seen.
      {CDA::kProviderConfigChange, "EventOccured: ProviderConfigChange", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wake);
    const size_t from = logSize();
    fire(CDATestAccess::handle(*agent, c.index));
    ASSERT_TRUE(waitForLog(c.wake, from));
    if (c.handled != nullptr) {
      EXPECT_TRUE(waitForLog(c.handled, from));
    }
    EXPECT_TRUE(waitForLog("----- MAIN THREAD LOOP END REACHED -----", from));
  }
  {
    const size_t from = logSize();
    fire(CDATestAccess::modulePoll(*agent, 0));
    EXPECT_TRUE(waitForLog("EventOccured: DSM triggered poll event", from));
    EXPECT_TRUE(waitForLog("DSM poll requested by module 0", from));
    EXPECT_TRUE(waitForLog("----- MAIN THREAD LOOP END REACHED -----", from));
  }
  {
    const size_t from = logSize();
    fire(CDATestAccess::moduleSync(*agent, 0));
    EXPECT_TRUE(waitForLog("EventOccured: DSM triggered sync event", from));
    EXPECT_TRUE(waitForLog("----- MAIN THREAD LOOP END REACHED -----", from));
  }
}

TEST_F(MainLoop, TwoSignalsTogetherAreHandledOneAfterTheOther) {
  // Both are set while the loop is held, the higher index first: the lower
  // one wins the wait, the other stays signalled for the next iteration.
  HANDLE thread = agent->getMainThreadHandle();
  ASSERT_NE(static_cast<DWORD>(-1), SuspendThread(thread));
  const size_t from = logSize();
  SetEvent(CDATestAccess::handle(*agent, CDA::kSchemaExists));
  SetEvent(CDATestAccess::handle(*agent, CDA::kUpdateNow));
  ResumeThread(thread);
  ASSERT_TRUE(waitForLog("EventOccured: schema exists on server", from));
  std::lock_guard<std::mutex> guard(g_logLock);
  const size_t update = g_log.find("EventOccured: update now event", from);
  ASSERT_NE(std::string::npos, update);
  EXPECT_LT(update, g_log.find("EventOccured: schema exists on server", from));
}

TEST_F(MainLoop, AnIdleAgentUsesBelowOnePercentOfItsTime) {
  Sleep(200);
  const double before = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = processCpuSeconds() - before;
  EXPECT_LT(used, 0.01 * span) << used << " s of CPU in " << span << " s";
}

TEST(AgentStop, EndsTheLoopWithinItsLimitsAndEveryWorker) {
  CDA agent;
  size_t from = logSize();
  ASSERT_EQ(0, agent.start(false));
  ASSERT_TRUE(waitForLog("----- STARTING THREAD LOOP -----", from));
  from = logSize();
  const auto start = std::chrono::steady_clock::now();
  agent.stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 10.0);
  EXPECT_FALSE(agent.running());
  EXPECT_FALSE(CDATestAccess::mainThreadActive(agent));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(agent.getMainThreadHandle(), 0));
  EXPECT_TRUE(waitForLog("----- Health Telemetry Watcher thread stopped -----", from, std::chrono::milliseconds(0)));
  EXPECT_TRUE(waitForLog("Exit threadMethod", from, std::chrono::milliseconds(0)));
  EXPECT_EQ(0u, countIn("DA thread still active!!!", from));
}

TEST(AgentStop, AStopBeforeStartDoesNotWait) {
  CDA agent;
  const auto start = std::chrono::steady_clock::now();
  agent.stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_FALSE(agent.running());
}

// The remote-call interval by the agent's situation, for a server asking for 300 s.
TEST(RemoteCallInterval, IsBoundedBeforeSteadyStateAndAfterAFailedPayload) {
  CDA agent;
  CXMLNode node;
  ASSERT_EQ(0, node.parse(kServerList));
  ASSERT_EQ(0, agent.getDAConfig()->getServerList().init(&node, false));
  agent.getDAConfig()->useFirstHVAsCurrent();
  struct Case {
    const char* name;
    bool qmdocKey;
    int syncRetry;
    bool payloadRetry;
    bool fast;
    DWORD expected;
  } cases[] = {
      {"no key yet", false, -1, false, false, 60},
      {"sync retries pending", true, 2, false, false, 60},
      {"steady state", true, -1, false, false, 300},
      {"steady state, failed payload", true, 0, true, false, 120},
      {"not steady, failed payload", false, -1, true, false, 60},
      {"fast remote call", true, -1, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDATestAccess::setLoopFlags(agent, c.qmdocKey, c.syncRetry, c.payloadRetry, c.fast);
    EXPECT_EQ(c.expected, CDATestAccess::remoteCallInterval(agent));
  }
}

TEST(RemoteCallInterval, WithoutAServerTheDefaultIsUsed) {
  CDA agent;
  const size_t from = logSize();
  EXPECT_EQ(60u, CDATestAccess::remoteCallInterval(agent));
  EXPECT_TRUE(waitForLog("Failed to find HB interval in config, will use default value: 60", from,
                         std::chrono::milliseconds(0)));
}

TEST(AgentProxy, TheFirstErrorWinsUntilCleared) {
  CDAProxy proxy(nullptr);
  proxy.setDaErrorCode(6);
  proxy.setDaErrorCode(9);
  proxy.setDaErrorCode(std::wstring(L"T-1"));
  EXPECT_EQ(6u, proxy.getDaErrorCode());
  EXPECT_EQ(L"", proxy.getTicket());
  EXPECT_FALSE(proxy.clearDaErrorCode(9));
  EXPECT_EQ(6u, proxy.getDaErrorCode());
  EXPECT_TRUE(proxy.clearDaErrorCode(6));
  proxy.setDaErrorCode(std::wstring(L"T-2"));
  EXPECT_EQ(8u, proxy.getDaErrorCode());
  EXPECT_EQ(L"T-2", proxy.getTicket());
  proxy.resetDaErrorCode();
  EXPECT_EQ(0u, proxy.getDaErrorCode());
  EXPECT_TRUE(proxy.clearDaErrorCode(5));
}

TEST(AgentProxy, ConnectionInfoKeepsTheLastContactWithoutConfiguration) {
  CDAProxy proxy(nullptr);
  proxy.setConnectionInfo(false, L"hv1");
  bool noConfig = true;
  SYSTEMTIME first{};
  std::wstring server;
  proxy.getConnectionInfo(noConfig, first, server);
  EXPECT_FALSE(noConfig);
  EXPECT_EQ(L"hv1", server);
  EXPECT_NE(0, first.wYear);
  Sleep(20);
  proxy.setConnectionInfo(true, L"hv2");
  SYSTEMTIME second{};
  proxy.getConnectionInfo(noConfig, second, server);
  EXPECT_TRUE(noConfig);
  EXPECT_EQ(L"hv2", server);
  EXPECT_EQ(0, memcmp(&first, &second, sizeof(first)));
}

TEST(AgentProxy, PolicyActivationCode) {
  struct Case {
    DWORD restricted, connected, expected;
  } cases[] = {{3, 1, 3}, {0, 1, 1}, {0, 3, 1}, {0, 0, 2}, {0, 4, 2}, {1, 2, 1}};
  CDAProxy proxy(nullptr);
  for (const Case& c : cases) {
    proxy.setRestrictedStatus(c.restricted);
    proxy.setConnectedState(c.connected);
    EXPECT_EQ(c.expected, proxy.getPolicyActivationCode()) << c.restricted << "/" << c.connected;
  }
}

TEST(AgentSignals, SuspendFlagsChangeOnlyFromTheirOtherState) {
  CDA agent;
  Sleep(5);
  agent.setResumed(0);
  EXPECT_EQ(0, agent.getSuspendFlag(0));
  EXPECT_NE(0u, agent.getLastResumeTime());
  EXPECT_EQ(1, agent.setSuspended(0));
  EXPECT_EQ(1, agent.setSuspended(0));
  EXPECT_EQ(1, agent.getSuspendFlag(0));
  EXPECT_EQ(0, agent.getSuspendFlag(1));
  agent.setResumed(0);
  EXPECT_EQ(0, agent.getSuspendFlag(0));
}

TEST(AgentSignals, SmallReadersBeforeTheLoopRuns) {
  CDA agent;
  EXPECT_EQ(0, agent.getEpClientStartTime());
  EXPECT_EQ(L"", agent.getCurrentHVName());
  EXPECT_STREQ(L"NULL", CDA::nullToText(nullptr));
  EXPECT_TRUE(agent.setUpdateNowEvent());
  const size_t from = logSize();
  EXPECT_TRUE(agent.SignalSendOpUpdateToServer());
  EXPECT_TRUE(waitForLog("PushOpsUpdate: Setting send operations update event", from, std::chrono::milliseconds(0)));
}

TEST(AgentRegistry, GracePeriodsAndRegisterValues) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  auto setDword = [&](const wchar_t* name, DWORD v) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  };
  struct Case {
    DWORD minutes, seconds;
  } grace[] = {{31, 300}, {30, 1800}, {0, 0}, {5, 300}};
  for (const Case& c : grace) {
    setDword(L"SystemStartupGracePeriod", c.minutes);
    EXPECT_EQ(c.seconds, CDA::readSystemStartUpGracePeriodFromReg()) << c.minutes;
  }
  setDword(L"MachineSIDReCalculationInterval", 1);
  EXPECT_EQ(5u, CDA::readMachineSidRecalculationIntervalFromReg());
  setDword(L"MachineSIDReCalculationInterval", 12);
  EXPECT_EQ(12u, CDA::readMachineSidRecalculationIntervalFromReg());

  const wchar_t text[] = L"7";
  RegSetValueExW(key, L"RefreshPoliciesOfNtlocalMins", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  DWORD value = 42;
  EXPECT_FALSE(CDA::readDARegister(L"RefreshPoliciesOfNtlocalMins", value));
  EXPECT_EQ(42u, value);
  setDword(L"RefreshPoliciesOfNtlocalMins", 7);
  EXPECT_TRUE(CDA::readDARegister(L"RefreshPoliciesOfNtlocalMins", value));
  EXPECT_EQ(7u, value);
  RegCloseKey(key);
}

// An initial server list only an administrator can write is used; a user's own
// hive is never read for it.
TEST(AgentRegistry, InitialServerListComesOnlyFromTheMachineHive) {
  CDA agent;
  EXPECT_EQ(70011, agent.connectToInitServer());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  const wchar_t empty[] = L"";
  RegSetValueExW(key, L"InitServerList", 0, REG_SZ, reinterpret_cast<const BYTE*>(empty), sizeof(empty));
  EXPECT_EQ(70011, agent.connectToInitServer());
  const wchar_t list[] = L"10.0.0.1;10.0.0.2";
  RegSetValueExW(key, L"InitServerList", 0, REG_SZ, reinterpret_cast<const BYTE*>(list), sizeof(list));
  const size_t from = logSize();
  // No entry can deliver its certificate: the last failure, and the list stays.
  EXPECT_EQ(70001, agent.connectToInitServer());
  EXPECT_EQ(2u, countIn("Fail to download server certificate from server", from));
  DWORD type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"InitServerList", nullptr, &type, nullptr, nullptr));
  RegDeleteValueW(key, L"InitServerList");
  RegCloseKey(key);
}

