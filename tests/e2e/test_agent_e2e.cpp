// The agent's main road against test servers: first registration, key
// exchange, synchronisation and heartbeats, a heartbeat that asks for a
// synchronisation, and the fail-over between servers with its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/agent_run.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::TestServer;

namespace {

// One agent minute is one second.
constexpr int kScale = 60;

std::string caCertificate() {
  const hvda::test::TestPki pki = hvda::test::makeTestPki(hvda::test::makeTempDir("pki"), {"hv.test"});
  return hvda::test::readFile(pki.caCert);
}

bool eventually(const std::function<bool()>& condition, int limitMs = 20000) {
  return hvda::test::eventually(condition, limitMs);
}

// Where the agent entered DISCONNECTED after its start-up, or npos.
size_t disconnectedAt(const std::string& log, size_t from = 0) {
  const std::string entering = "ConnectionState: Entering DISCONNECTED state - ";
  for (size_t pos = log.find(entering, from); pos != std::string::npos; pos = log.find(entering, pos + 1)) {
    if (log.compare(pos + entering.size(), 7, "Startup") != 0) return pos;
  }
  return std::string::npos;
}

TEST(AgentRoad, RegistersExchangesKeysSynchronisesAndHeartbeats) {
  TestServer server;
  // The first heartbeat answers that a synchronisation is needed.
  hvda::test::writeFile(server.stateDir() + "/answers.json", R"({"pat": 3, "hb_sync_needed": 1})");
  e2e::prepareAgentKey();
  e2e::writeConfigDat(e2e::serverList({{server.host(), server.httpPort()}}, 60), caCertificate());

  e2e::AgentProcess agent(kScale);
  ASSERT_TRUE(eventually([&] { return e2e::countKind(server, "BINARY") >= 3; })) << e2e::agentLog();
  EXPECT_EQ(0, agent.stop());

  std::vector<std::string> seen = e2e::kinds(server);
  seen.resize(7);
  EXPECT_EQ((std::vector<std::string>{"RegisterRequest", "NewKeyRequest", "EDE_SYNC_REQ", "BINARY", "EDE_SYNC_REQ",
                                      "BINARY", "BINARY"}),
            seen);
  // Registered once, enciphered from the key exchange on.
  const auto requests = server.requests();
  EXPECT_EQ(1, e2e::countKind(server, "RegisterRequest"));
  EXPECT_FALSE(requests[0].qmdoc && requests[0].cipher > 0);
  EXPECT_GT(requests[2].cipher, 0);
  const std::string log = e2e::agentLog();
  EXPECT_NE(std::string::npos, log.find("Startup: Register endpoint OK")) << log;
  EXPECT_NE(std::string::npos, log.find("SyncOK: Sync succeeded"));
  EXPECT_NE(std::string::npos, log.find("SyncReason: HB response indicates sync needed"));
  EXPECT_NE(std::string::npos, log.find("HB_OK: HB succeeded, sync not needed"));
  EXPECT_NE(std::string::npos, log.find("ConnectionState: Entering CONNECTED state - Active HV available and sync performed"));
}

TEST(AgentRoad, ANewPushTimeStampInAHeartbeatFetchesTheActionsOnce) {
  TestServer server;
  hvda::test::writeFile(server.stateDir() + "/answers.json", R"({"pat": 3, "push_timestamp": 1767225600123})");
  e2e::prepareAgentKey();
  e2e::writeConfigDat(e2e::serverList({{server.host(), server.httpPort()}}, 60), caCertificate());
  const std::string payloads = server.stateDir() + "/payloads.jsonl";

  e2e::AgentProcess agent(kScale);
  ASSERT_TRUE(eventually([&] { return hvda::test::readFileIfAny(payloads).find("GET_ACTIONS") != std::string::npos; }))
      << e2e::agentLog();
  // Later heartbeats announce the same time stamp: it was fetched, so no more fetches.
  const int beats = e2e::countKind(server, "BINARY");
  ASSERT_TRUE(eventually([&] { return e2e::countKind(server, "BINARY") >= beats + 3; })) << e2e::agentLog();
  EXPECT_EQ(0, agent.stop());

  EXPECT_EQ(1, e2e::countOf(hvda::test::readFileIfAny(payloads), "GET_ACTIONS"));
  const std::vector<std::string> seen = e2e::kinds(server);
  const auto firstBeat = std::find(seen.begin(), seen.end(), "BINARY");
  const auto fetch = std::find(seen.begin(), seen.end(), "EDE_CLIENT_PAYLOAD_REQ");
  EXPECT_LT(firstBeat, fetch);
  const std::string log = e2e::agentLog();
  EXPECT_NE(std::string::npos, log.find("PushOps: Push timestamp was updated, setting ImmediateRemoteCall to true"));
  EXPECT_NE(std::string::npos, log.find("GetPushOperations succeeded")) << log;
}

}  // namespace

namespace {

// Three servers of one installation (they share the client keys), each on a
// loopback address of its own; the agent connected to the first.
class FailOver : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = hvda::test::makeTempDir("keys") + "/keys.txt";
    std::vector<e2e::ServerEntry> entries;
    for (int i = 0; i < 3; ++i) {
      TestServer::Options options;
      options.host = hvda::test::randomLoopbackAddress();
      servers.push_back(std::make_unique<TestServer>(options, "", keys));
      entries.push_back({options.host, servers.back()->httpPort()});
    }
    e2e::prepareAgentKey();
    e2e::writeConfigDat(e2e::serverList(entries, 60), caCertificate());
    agent = std::make_unique<e2e::AgentProcess>(kScale);
    ASSERT_TRUE(eventually([&] { return e2e::countKind(*servers[0], "BINARY") >= 1; })) << e2e::agentLog();
  }
  void TearDown() override { agent.reset(); }

  // The server is ended; a new one starts later at the same address and port.
  void restart(int index) {
    TestServer::Options options;
    options.host = servers[index]->host();
    options.httpPort = servers[index]->httpPort();
    servers[index].reset();
    servers[index] = std::make_unique<TestServer>(options, "", keys);
  }
  bool heartbeatsAt(int index, int count = 2, int limitMs = 20000) {
    return eventually([&] { return e2e::countKind(*servers[index], "BINARY") >= count; }, limitMs);
  }

  std::string keys;
  std::vector<std::unique_ptr<TestServer>> servers;
  std::unique_ptr<e2e::AgentProcess> agent;
};

TEST_F(FailOver, TheAgentMovesToTheNextServerAndBackWhenItReturns) {
  // The current server dies: two failed heartbeats (two agent minutes), then a
  // synchronisation that moves on to the next server.
  servers[0]->stop();
  const auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(heartbeatsAt(1, 1)) << e2e::agentLog();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count();
  // 2 heartbeat intervals and a synchronisation, 1 s each at this scale. The
  // bound is on the wall clock, which load stretches (and the connect timeouts
  // are not scaled), so it is loose: it catches a move many intervals late.
  EXPECT_LT(seconds, 15.0);
  std::vector<std::string> atSecond = e2e::kinds(*servers[1]);
  ASSERT_FALSE(atSecond.empty());
  EXPECT_EQ("EDE_SYNC_REQ", atSecond.front());
  EXPECT_EQ(0, e2e::countKind(*servers[1], "RegisterRequest"));
  EXPECT_EQ(0, e2e::countKind(*servers[2], "EDE_SYNC_REQ"));
  std::string log = e2e::agentLog();
  EXPECT_EQ(2, e2e::countOf(log, "HB_Failed: Heartbeat failed")) << log;
  // Connected until then: the next server is tried through the proxy that worked last.
  EXPECT_NE(std::string::npos, log.find("SyncFailed: Trying another GRD/HV with only last good proxy. Failed Server syncs: 1"));

  // The first returns; the second and third die: the agent is back at the first.
  restart(0);
  servers[1]->stop();
  servers[2]->stop();
  ASSERT_TRUE(heartbeatsAt(0, 2)) << e2e::agentLog();
  log = e2e::agentLog();
  EXPECT_NE(std::string::npos, log.find("Trying another GRD/HV with only last good proxy. Failed Server syncs: 2"));
  EXPECT_EQ(std::string::npos, disconnectedAt(log)) << log;
  EXPECT_EQ(0, e2e::countKind(*servers[0], "RegisterRequest"));
}

TEST_F(FailOver, WhenEveryServerDiesTheAgentIsDisconnectedAtTheLimit) {
  for (auto& server : servers) server->stop();
  // Until the entering line and the modules' notice after it are both written.
  ASSERT_TRUE(eventually([] {
    const std::string log = e2e::agentLog();
    const size_t at = disconnectedAt(log);
    return at != std::string::npos && log.find("Setting client connection state to: Disconnected", at) != std::string::npos;
  })) << e2e::agentLog();
  const std::string log = e2e::agentLog();
  const size_t limit = log.find("HB_Failed: HB consecutive FAIL limit reached");
  const size_t third = log.find("SyncFailed: All HVs tried, giving up for a while - sending Sync");
  const size_t disconnected = disconnectedAt(log);
  ASSERT_NE(std::string::npos, limit) << log;
  ASSERT_NE(std::string::npos, third) << log;
  EXPECT_LT(limit, third);
  EXPECT_LT(third, disconnected);
  // Each server was tried once by that synchronisation, and only two
  // heartbeats failed before it.
  EXPECT_EQ(2, e2e::countOf(log.substr(0, disconnected), "HB_Failed: Heartbeat failed"));
  EXPECT_EQ(3, e2e::countOf(log.substr(limit, disconnected - limit), "##### Enter sendSynchronization"));
  EXPECT_NE(std::string::npos, log.find("Setting client connection state to: Disconnected", limit));
}

}  // namespace

namespace {

// Two servers of one installation; the first answers every synchronisation
// with the scripted status.
struct FailingSync {
  int status;
  const char* logged;   // the reason the agent logs
  bool retriedAtOnce;   // the same synchronisation goes on at the next server
};

void PrintTo(const FailingSync& answer, std::ostream* out) { *out << "HTTP " << answer.status; }

class SyncAnswers : public ::testing::TestWithParam<FailingSync> {};

TEST_P(SyncAnswers, AFailedSynchronisationMovesToTheNextServer) {
  const std::string keys = hvda::test::makeTempDir("keys") + "/keys.txt";
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<e2e::ServerEntry> entries;
  for (int i = 0; i < 2; ++i) {
    TestServer::Options options;
    options.host = hvda::test::randomLoopbackAddress();
    servers.push_back(std::make_unique<TestServer>(options, "", keys));
    entries.push_back({options.host, servers.back()->httpPort()});
  }
  servers[0]->script(R"({"rules": [{"match": {"kind": "EDE_SYNC_REQ"}, "reply": {"status": )" +
                     std::to_string(GetParam().status) + R"(, "headers": [["Location", "http://elsewhere/"]]}}]})");
  e2e::prepareAgentKey();
  e2e::writeConfigDat(e2e::serverList(entries, 60), caCertificate());

  e2e::AgentProcess agent(kScale);
  ASSERT_TRUE(eventually([&] { return e2e::agentLog().find("SyncOK: Sync succeeded") != std::string::npos; }))
      << e2e::agentLog();
  EXPECT_EQ(0, agent.stop());
  // Registered and keyed at the first, synchronised at the second (whose answer's
  // group then makes the agent choose the first of its list again).
  EXPECT_EQ(1, e2e::countKind(*servers[0], "RegisterRequest"));
  EXPECT_EQ(1, e2e::countKind(*servers[0], "EDE_SYNC_REQ"));
  EXPECT_EQ("EDE_SYNC_REQ", e2e::kinds(*servers[1]).front());
  const std::string log = e2e::agentLog();
  const size_t failed = log.find(GetParam().logged);
  ASSERT_NE(std::string::npos, failed) << log;
  const size_t next = log.find("##### Enter sendSynchronization", failed);
  const size_t remoteCall = log.find("Start remote call event handling.", failed);
  ASSERT_NE(std::string::npos, next);
  // At once in the same call, or only at the next remote call.
  EXPECT_EQ(GetParam().retriedAtOnce, remoteCall == std::string::npos || next < remoteCall);
  EXPECT_EQ(std::string::npos, disconnectedAt(log));
}

INSTANTIATE_TEST_SUITE_P(Statuses, SyncAnswers,
                         ::testing::Values(FailingSync{500, "SyncFailed: RetCode was SERVER_ERROR", true},
                                           FailingSync{302, "SyncFailed: Http redirection", false}),
                         [](const ::testing::TestParamInfo<FailingSync>& info) {
                           return "Http" + std::to_string(info.param.status);
                         });

}  // namespace
