// The log-schema check against the test server: the agent's check thread asks
// for its newest schema, uploads it when the server lacks it and asks again,
// while the main thread heartbeats; the version the server confirmed is kept,
// so the next start asks nothing.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_test_support.h"
#include "e2e/agent_run.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::TestServer;

namespace {

constexpr int kScale = 60;  // one agent minute is one second

// The default group of the list also carries the two schema exchanges.
std::string networkWithSchemaOps(const TestServer& server) {
  std::string network = e2e::serverList({{server.host(), server.httpPort()}}, 60);
  const std::string port = std::to_string(server.httpPort());
  std::string ops;
  for (const char* type : {"CHECK_LOG_SCHEMA", "UPLOAD_LOG_SCHEMA"})
    ops += std::string("<op type=\"") + type + "\" proto=\"ESP\" port=\"" + port +
           "\" authenticationType=\"NONE\" path=\"/hv/\"/>";
  network.insert(network.find("</opGroup>"), ops);
  return network;
}

// Writes the configuration and three files beside the program: the newest
// signed schema is 12; a higher number without "SHA256" does not count.
std::string prepare(const TestServer& server, const std::string& answers) {
  hvda::test::writeFile(server.stateDir() + "/payloads.json", answers);
  e2e::prepareAgentKey();
  const hvda::test::TestPki pki = hvda::test::makeTestPki(hvda::test::makeTempDir("pki"), {"hv.test"});
  e2e::writeConfigDat(networkWithSchemaOps(server), hvda::test::readFile(pki.caCert));
  const std::string schema = "<schema version=\"12\"><field name=\"a\"/></schema>";
  hvda::test::writeFile(hvda::test::programDir() + "/DaLog.3.SHA256.xml", "<schema version=\"3\"/>");
  hvda::test::writeFile(hvda::test::programDir() + "/DaLog.12.SHA256.xml", schema);
  hvda::test::writeFile(hvda::test::programDir() + "/DaLog.40.xml", "<schema version=\"40\"/>");
  return schema;
}

bool logShows(const std::string& text, int limitMs = 30000) {
  return hvda::test::eventually([&] { return e2e::agentLog().find(text) != std::string::npos; }, limitMs);
}

// A data race found under ThreadSanitizer is reported on the agent's standard error.
std::string sanitizerReports() {
  const std::string errors = hvda::test::readFileIfAny(hvda::test::machineRoot() + "/hvda.stderr");
  return errors.find("ThreadSanitizer") != std::string::npos ? errors : std::string();
}

// The server's answers name no receiving module (none is hosted here).
const char kNoReceivers[] = R"("receivers": {"CHECK_LOG_SCHEMA": "", "UPLOAD_LOG_SCHEMA": ""})";

TEST(LogSchemaRoad, AMissingSchemaIsUploadedCheckedAgainRecordedAndNotAskedForAtTheNextStart) {
  TestServer server;
  const std::string schema = prepare(server, std::string(R"({"schemas": [], )") + kNoReceivers + "}");
  {
    e2e::AgentProcess agent(kScale);
    ASSERT_TRUE(logShows("EventOccured: schema exists on server")) << e2e::agentLog();
    EXPECT_EQ(0, agent.stop()) << e2e::agentLog();
  }
  // Check, upload at once, the check again one pass (two agent minutes) later.
  EXPECT_EQ((std::vector<std::string>{"CHECK_LOG_SCHEMA", "UPLOAD_LOG_SCHEMA", "CHECK_LOG_SCHEMA"}),
            agenttest::payloadTypes(server.stateDir()));
  const std::string log = e2e::agentLog();
  EXPECT_NE(std::string::npos, log.find("SyncSchemaWithServer: GetSchema response: NO schema on server")) << log;
  EXPECT_NE(std::string::npos, log.find("SyncSchemaWithServer: SetSchema succeeded"));
  EXPECT_NE(std::string::npos, log.find("event to main thread was set"));
  // The main thread went on heartbeating while the check ran on its own thread.
  const size_t firstCheck = log.find("Send payload, type: CHECK_LOG_SCHEMA");
  const size_t lastCheck = log.rfind("Send payload, type: CHECK_LOG_SCHEMA");
  ASSERT_NE(std::string::npos, firstCheck);
  EXPECT_NE(std::string::npos, log.substr(firstCheck, lastCheck - firstCheck).find("HB_OK")) << log;
  // The upload carries the newest signed file whole.
  std::string uploaded;
  ASSERT_EQ(0, hvda::test::runCommand(std::string("python3 ") + HVDA_SOURCE_DIR +
                                          "/tests/comm/protocol_peers/payload_record.py '" + server.stateDir() +
                                          "' UPLOAD_LOG_SCHEMA xmlFile",
                                      &uploaded));
  EXPECT_EQ("ok " + agenttest::hex(schema) + "\n", uploaded);

  // The next start finds the version it recorded and asks nothing.
  {
    e2e::AgentProcess agent(kScale);
    ASSERT_TRUE(logShows("SyncSchemaWithServer: latest schema on client supported by server")) << e2e::agentLog();
    const int heartbeats = e2e::countKind(server, "BINARY");
    ASSERT_TRUE(hvda::test::eventually([&] { return e2e::countKind(server, "BINARY") > heartbeats + 1; }));
    EXPECT_EQ(0, agent.stop());
  }
  EXPECT_EQ(3u, agenttest::payloadTypes(server.stateDir()).size());
  EXPECT_EQ("", sanitizerReports());
}

TEST(LogSchemaRoad, TheCheckThatIsNotConfirmedGoesOnBesideHeartbeatsAndEndsWithTheAgent) {
  TestServer server;
  // The "ok" is addressed to the module "KLD_DSM", which nothing hosts here:
  // the check is never confirmed and goes on every two agent minutes.
  prepare(server, R"({"schemas": []})");
  {
    e2e::AgentProcess agent(kScale);
    ASSERT_TRUE(hvda::test::eventually([&] { return agenttest::payloadTypes(server.stateDir()).size() >= 3; }, 30000))
        << e2e::agentLog();
    const int heartbeats = e2e::countKind(server, "BINARY");
    ASSERT_TRUE(hvda::test::eventually([&] { return agenttest::payloadTypes(server.stateDir()).size() >= 5; }, 30000))
        << e2e::agentLog();
    EXPECT_GT(e2e::countKind(server, "BINARY"), heartbeats) << "heartbeats went on between the passes";
    EXPECT_EQ(0, agent.stop()) << e2e::agentLog();
  }
  const std::vector<std::string> types = agenttest::payloadTypes(server.stateDir());
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{"CHECK_LOG_SCHEMA", "UPLOAD_LOG_SCHEMA", "CHECK_LOG_SCHEMA", "UPLOAD_LOG_SCHEMA"}),
            std::vector<std::string>(types.begin(), types.begin() + 4));
  EXPECT_NE(std::string::npos, e2e::agentLog().find("SyncSchemaWithServer: agent stops, check ended")) << e2e::agentLog();
  EXPECT_EQ(std::string::npos, e2e::agentLog().find("EventOccured: schema exists on server"));
  EXPECT_EQ("", sanitizerReports());
}

}  // namespace
