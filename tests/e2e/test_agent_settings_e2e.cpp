// The agent's own policies end to end: client settings from the test server
// are applied and survive a restart, their passwords (in every attribute order)
// stay out of the log, and an agent killed between generating and sending its
// secure-uninstall secret makes a new one at the next delivery.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/policy/uninstall_material.h"
#include "e2e/agent_run.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::TestServer;
using uninstall_material::kChallRespKey;
using uninstall_material::kSecureKey;
using uninstall_material::readDword;
using uninstall_material::readString;

namespace {

constexpr int kScale = 60;
constexpr const char* kCcsId = "66666666-2222-3333-4444-555555555555";
constexpr const char* kKeyGuid = "8d0c3a55-7f2e-4c1b-9a3d-5e6f7a8b9c0d";
const char* const kSecrets[] = {"E2eLegacy11", "E2eFde22", "RTJlSGFzaA==", "RTJlU2FsdA=="};

bool eventually(const std::function<bool()>& condition, int limitMs = 30000) {
  return hvda::test::eventually(condition, limitMs);
}

void createKey(const wchar_t* path) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (key != nullptr) RegCloseKey(key);
}



// The passwords stand first, last and between other attributes.
std::string settings(const std::string& keyData) {
  return "<HVSettings><userControls showTray=\"true\"><shutdownPermission networkProtection=\"allow\"/></userControls>"
         "<logs ReportInterval3D=\"9\" PushOpsServerUpdateIntervalSec=\"600\"/>"
         "<installation silentRestart=\"true\">"
         "<legacyUninstall fdePassword=\"E2eFde22\" x=\"1\" password=\"E2eLegacy11\"/>"
         "<secureUninstall enableSecureUninstall=\"true\" responseLength=\"3\"><asymmetricKey><keyGUID>" +
         std::string(kKeyGuid) + "</keyGUID><keyData>" + keyData +
         "</keyData></asymmetricKey></secureUninstall>"
         "<uninstall passwordKey=\"RTJlU2FsdA==\" password=\"RTJlSGFzaA==\"/></installation>"
         "<telemetry AllowTelemetry=\"true\"/></HVSettings>";
}

void writeAnswers(const TestServer& server, const std::string& network, const std::string& keyData) {
  uninstall_material::writeAgentPolicyAnswers(server.stateDir(), network, kCcsId, settings(keyData));
}

std::vector<std::string> serverSecrets(const TestServer& server) {
  return uninstall_material::serverSecrets(server.stateDir());
}

class AgentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    const hvda::test::TestPki pki = hvda::test::makeTestPki(hvda::test::makeTempDir("pki"), {"hv.test"});
    network = e2e::serverList({{server.host(), server.httpPort()}}, 60);
    keyData = uninstall_material::makeServerKey(server.stateDir(), "uninstall_key.pem");
    ASSERT_FALSE(keyData.empty());
    writeAnswers(server, network, keyData);
    // The product's installation provides the secure-uninstall keys.
    createKey(kSecureKey);
    createKey(kChallRespKey);
    e2e::prepareAgentKey();
    e2e::writeConfigDat(network, hvda::test::readFile(pki.caCert));
  }

  bool pairsMatch(const std::string& secretHex) {
    return uninstall_material::pairsMatchSecret(server.stateDir(), secretHex, 3, uninstall_material::storedPairs());
  }

  TestServer server;
  std::string network, keyData;
};

}  // namespace

TEST_F(AgentSettings, ClientSettingsAreAppliedSurviveARestartAndKeepTheirPasswordsOutOfTheLog) {
  {
    e2e::AgentProcess agent(kScale);
    ASSERT_TRUE(eventually([&] { return serverSecrets(server).size() == 1; })) << e2e::agentLog();
    ASSERT_TRUE(eventually([&] { return e2e::agentLog().find("New CCS handled. Updating UI") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return e2e::countKind(server, "BINARY") >= 1; })) << e2e::agentLog();
    EXPECT_EQ(0, agent.stop());
  }
  EXPECT_TRUE(pairsMatch(serverSecrets(server)[0]));
  EXPECT_EQ(kKeyGuid, readString(kSecureKey, L"PublicKeyId"));
  EXPECT_EQ(1u, readDword(L"SOFTWARE\\Halvorn\\Guardline", L"Telemetry"));
  const size_t firstRun = e2e::agentLog().size();
  const int syncs = e2e::countKind(server, "EDE_SYNC_REQ");

  // Restarted, the agent holds the settings: it reports them as known, so the
  // next synchronisation delivers nothing new and no secret is made again.
  {
    e2e::AgentProcess agent(kScale);
    ASSERT_TRUE(eventually([&] { return e2e::countKind(server, "EDE_SYNC_REQ") > syncs; })) << e2e::agentLog();
    ASSERT_TRUE(eventually([&] {
      return e2e::agentLog().find("SyncOK: Sync succeeded", firstRun) != std::string::npos;
    })) << e2e::agentLog().substr(firstRun);
    EXPECT_EQ(0, agent.stop());
  }
  const std::string second = e2e::agentLog().substr(firstRun);
  EXPECT_NE(std::string::npos, second.find(std::string("type=\"51\" pac=\"1\" id=\"") + kCcsId)) << second;
  EXPECT_EQ(std::string::npos, second.find("New CCS handled")) << second;
  EXPECT_EQ(1u, serverSecrets(server).size());
  EXPECT_EQ(1, e2e::countKind(server, "SetUninstallKey"));

  // Neither the log file nor the mirrored log holds a password or the secret.
  for (const std::string& log :
       {e2e::agentLog(), hvda::test::readFileIfAny(hvda::test::machineRoot() + "/hvda.stderr")}) {
    ASSERT_FALSE(log.empty());
    EXPECT_NE(std::string::npos, log.find("Not_Empty"));
    for (const char* secret : kSecrets) EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, log.find(serverSecrets(server)[0]));
  }
}

TEST_F(AgentSettings, AKillBetweenGeneratingAndSendingTheSecretMakesANewOneAtTheNextDelivery) {
  // The server holds back its answer to the secret; the agent is killed meanwhile.
  server.script(R"({"rules": [{"match": {"kind": "SetUninstallKey"}, "reply": {"delay_ms": 60000}, "times": 1}]})");
  std::string killedPlain;
  {
    e2e::AgentProcess agent(kScale);
    ASSERT_TRUE(eventually([&] {
      for (const auto& request : server.requests()) {
        if (request.kind == "SetUninstallKey") killedPlain = request.plain;
      }
      return !killedPlain.empty();
    })) << e2e::agentLog();
    agent.kill();
  }
  EXPECT_EQ("", readString(kSecureKey, L"PublicKeyId"));
  const size_t from = killedPlain.find("<KeyData>") + 9;
  const std::string killedSecret = uninstall_material::decryptSecret(
      server.stateDir(), "uninstall_key.pem", killedPlain.substr(from, killedPlain.find("</KeyData>") - from));
  ASSERT_EQ(64u, killedSecret.size());

  // Started again, the agent gets the settings again (their identity was not
  // saved) and makes and sends a new secret, which the server accepts.
  server.script(R"({"rules": []})");
  {
    e2e::AgentProcess agent(kScale);
    ASSERT_TRUE(eventually([&] { return serverSecrets(server).size() == 1; })) << e2e::agentLog();
    ASSERT_TRUE(eventually([&] { return readString(kSecureKey, L"PublicKeyId") == kKeyGuid; }));
    EXPECT_EQ(0, agent.stop());
  }
  const std::string secret = serverSecrets(server)[0];
  EXPECT_NE(killedSecret, secret);
  EXPECT_TRUE(pairsMatch(secret));
  EXPECT_FALSE(pairsMatch(killedSecret));
}
