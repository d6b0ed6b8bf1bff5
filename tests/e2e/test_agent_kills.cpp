// The agent killed (SIGKILL) at random moments of its first exchanges, a
// hundred times, and started again each time: once its registration was
// stored it keeps that identity and never registers again; a kill before that
// leads to one new registration; its stored configuration always loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "e2e/agent_run.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::TestServer;

namespace {

// The "EPGUID" attribute of a request's text, or "".
std::string endpointOf(const std::string& plain) {
  const std::string name = "EPGUID=\"";
  const size_t at = plain.find(name);
  if (at == std::string::npos) return "";
  const size_t end = plain.find('"', at + name.size());
  return end == std::string::npos ? "" : plain.substr(at + name.size(), end - at - name.size());
}

TEST(AgentKills, KilledAtRandomMomentsItKeepsOneIdentityAndItsConfiguration) {
  TestServer server;
  const hvda::test::TestPki pki = hvda::test::makeTestPki(hvda::test::makeTempDir("pki"), {"hv.test"});
  e2e::prepareAgentKey();
  e2e::writeConfigDat(e2e::serverList({{server.host(), server.httpPort()}}, 60), hvda::test::readFile(pki.caCert));

  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 random(seed);
  // Start-up takes some 100 ms; the exchanges follow within a few hundred more.
  std::uniform_int_distribution<int> moment(20, 450);
  // The first rounds fall mostly before and during the registration.
  std::uniform_int_distribution<int> early(20, 160);
  // Every other later round is killed a little after the server saw the run's
  // first request, so the exchanges are hit however slow the build's start-up.
  std::uniform_int_distribution<int> afterRequest(0, 300);
  int roundsBeforeStored = 0;
  bool stored = false;
  int registrations = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const std::string terminal = hvda::test::machineRoot() + "/run-" + std::to_string(round) + ".txt";
    const int before = e2e::countKind(server, "RegisterRequest");
    {
      const size_t seen = server.requests().size();
      e2e::AgentProcess agent(60, {}, terminal);
      if (round >= 10 && round % 2 == 1) {
        hvda::test::eventually([&] { return server.requests().size() > seen; }, 20000);
        usleep(static_cast<useconds_t>(afterRequest(random)) * 1000);
      } else {
        usleep(static_cast<useconds_t>(round < 10 ? early(random) : moment(random)) * 1000);
      }
      agent.kill();
    }
    const std::string run = hvda::test::readFileIfAny(terminal);
    unlink(terminal.c_str());
    EXPECT_EQ(std::string::npos, run.find("InitDA: Failed to read stored configuration"));
    EXPECT_EQ(std::string::npos, run.find("Failed to install DA"));
    const int sent = e2e::countKind(server, "RegisterRequest") - before;
    registrations += sent;
    if (stored) {
      EXPECT_EQ(0, sent) << "registered again after the registration was stored";
    } else {
      EXPECT_LE(sent, 1);
      ++roundsBeforeStored;
    }
    if (run.find("Startup: Register endpoint OK") != std::string::npos) stored = true;
  }

  // A last run comes to its heartbeats, with the identity of the last registration.
  const int beats = e2e::countKind(server, "BINARY");
  {
    e2e::AgentProcess agent(60);
    EXPECT_TRUE(hvda::test::eventually([&] { return e2e::countKind(server, "BINARY") > beats; }, 20000))
        << e2e::agentLog();
    EXPECT_EQ(0, agent.stop());
  }
  EXPECT_TRUE(stored || registrations > 0);
  std::set<std::string> identities;
  bool afterLastRegistration = false;
  const auto requests = server.requests();
  size_t last = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].kind == "RegisterRequest") last = i;
  }
  for (size_t i = last + 1; i < requests.size(); ++i) {
    afterLastRegistration = true;
    if (requests[i].kind == "NewKeyRequest") identities.insert(endpointOf(requests[i].plain));
  }
  EXPECT_TRUE(afterLastRegistration);
  // Every key exchange since the last registration names one endpoint.
  EXPECT_EQ(1u, identities.size());
  EXPECT_GE(registrations, 1);
  RecordProperty("rounds_before_stored", roundsBeforeStored);
  RecordProperty("registrations", registrations);
}

}  // namespace
