// The agent's own policies over the real protocol driver and transport against
// the test server: client settings from a synchronisation answer are applied
// and saved, the secure-uninstall secret reaches the server (which decrypts it
// with its own key), and an agent killed before the server answered makes a new
// secret at the next delivery.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "agent/core/da.h"
#include "comm/http/http_call_curl.h"
#include "comm/protocol/da_protocol.h"
#include "comm/protocol/protocol_fakes.h"
#include "comm/protocol/sync_fakes.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/stelvane_log.h"
#include "agent/policy/uninstall_material.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::runCommand;
using hvda::test::TestServer;

namespace {

constexpr const char* kEpGuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
constexpr const char* kCcsId = "66666666-2222-3333-4444-555555555555";
constexpr const char* kKeyGuid = "8d0c3a55-7f2e-4c1b-9a3d-5e6f7a8b9c0d";
using uninstall_material::kChallRespKey;
using uninstall_material::kSecureKey;
using uninstall_material::readString;

class AgentServices : public prototest::FakeSyncServices {
 public:
  IPolicyHandler* agent = nullptr;
  IPolicyHandler& getAgentPolicyHandler() override { return *agent; }
};

void createKey(const wchar_t* path) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (key != nullptr) RegCloseKey(key);
}



std::string settings(const std::string& keyData) {
  return "<HVSettings><userControls showTray=\"true\"><shutdownPermission networkProtection=\"allow\"/></userControls>"
         "<logs ReportInterval3D=\"9\" PushOpsServerUpdateIntervalSec=\"600\"/>"
         "<installation silentRestart=\"true\">"
         "<legacyUninstall fdePassword=\"PeerFde77\" password=\"PeerLegacy66\"/>"
         "<secureUninstall enableSecureUninstall=\"true\" responseLength=\"2\"><asymmetricKey><keyGUID>" +
         std::string(kKeyGuid) + "</keyGUID><keyData>" + keyData +
         "</keyData></asymmetricKey></secureUninstall>"
         "<uninstall passwordKey=\"c2FsdA==\" password=\"aGFzaA==\"/></installation>"
         "<telemetry AllowTelemetry=\"allow\"/></HVSettings>";
}



// The answer carries every type the agent supports, the client settings with the server's key.
void writeAnswers(const TestServer& server, const std::string& keyData) {
  const std::string network =
      "<HVGRDNetwork><proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>false"
      "</authenticateEndpoints></operationMode><opGroups><opGroup name=\"g\"><op type=\"SYNC_REQUEST\" "
      "proto=\"HTTP\" port=\"80\" authenticationType=\"NONE\" path=\"/hv/\"></op></opGroup></opGroups><servers>"
      "<server addr=\"127.0.0.1\" dn=\"CN=a\" opGroup=\"g\" type=\"HV\" acceptsClients=\"true\">"
      "<group name=\"g1\"></group></server></servers></HVGRDNetwork>";
  uninstall_material::writeAgentPolicyAnswers(server.stateDir(), network, kCcsId, settings(keyData));
}

void scriptRegistration(const TestServer& server, const std::string& more = "") {
  server.script(std::string(R"({"rules": [)") + more +
                R"({"match": {"kind": "RegisterRequest"}, "reply": {"body": "<RegisterResponse version=\"2\" EPGUID=\")" +
                kEpGuid + R"(\"/>"}}]})");
}

// One agent's run: registration and a synchronisation through its own driver.
int registerAndSync(int port, CDA& agent) {
  static ProxyResolver* const resolver = new ProxyResolver();
  CHTTPCall_curl::Initialize(resolver, nullptr);
  prototest::FakeConfig config;
  config.currentHV = L"127.0.0.1";
  config.sendAllAs(0, false, port, L"/hv/");
  prototest::FakeAgent state;
  AgentServices services;
  services.agent = &agent;
  CDAProtocol protocol(config, state);
  protocol.setSyncServices(&services);
  agent.setUninstallKeySender([&](const char* guid, const char* data, int length) {
    return protocol.sendSetUninstallKey(guid, data, length);
  });
  agent.getDAConfig()->setCaCert("-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----");
  if (protocol.sendRegisterEndpoint() != 0) return -1;
  const int rc = protocol.sendSynchronization(0, false);
  agent.setUninstallKeySender(nullptr);
  return rc;
}

const bool g_syncChild = hvda::test::registerChild("sync-until-killed", [](const std::vector<std::string>& args) {
  CDA agent;
  return registerAndSync(std::stoi(args[0]), agent);
});

std::string secretFromRequest(const std::string& dir, const std::string& plain) {
  const size_t from = plain.find("<KeyData>") + 9;
  return uninstall_material::decryptSecret(dir, "uninstall_key.pem",
                                           plain.substr(from, plain.find("</KeyData>") - from));
}

std::vector<std::string> serverSecrets(const TestServer& server) {
  return uninstall_material::serverSecrets(server.stateDir());
}

bool pairsMatch(const std::string& dir, const std::string& secretHex, int length) {
  return uninstall_material::pairsMatchSecret(dir, secretHex, static_cast<DWORD>(length),
                                              uninstall_material::storedPairs());
}

class PolicyExchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    CStelvaneLog::getInstance().setLogLevel(LOG_TRACE);
    createKey(kSecureKey);
    createKey(kChallRespKey);
    keyData = uninstall_material::makeServerKey(server.stateDir(), "uninstall_key.pem");
    ASSERT_FALSE(keyData.empty());
    writeAnswers(server, keyData);
  }
  TestServer server;
  std::string keyData;
};

}  // namespace

TEST_F(PolicyExchanges, ClientSettingsFromTheServerAreAppliedSavedAndTheirSecretArrives) {
  scriptRegistration(server);
  {
    CDA agent;
    ASSERT_EQ(70015, registerAndSync(server.httpPort(), agent)) << prototest::logText();
    EXPECT_EQ(std::wstring(kCcsId, kCcsId + strlen(kCcsId)), agent.getDAConfig()->getClientSettingsId());
  }
  // The server got the secret the registry's material was made from.
  const std::vector<std::string> secrets = serverSecrets(server);
  ASSERT_EQ(1u, secrets.size()) << hvda::test::readFileIfAny(server.stateDir() + "/uninstall_secrets.jsonl");
  EXPECT_TRUE(pairsMatch(server.stateDir(), secrets[0], 2));
  EXPECT_EQ(kKeyGuid, readString(kSecureKey, L"PublicKeyId"));

  // What a restarted agent loads.
  CDAConfig stored;
  ASSERT_EQ(0, stored.read());
  EXPECT_EQ(std::wstring(kCcsId, kCcsId + strlen(kCcsId)), stored.getClientSettingsId());
  EXPECT_TRUE(stored.getForceRestart());
  EXPECT_TRUE(stored.getEnableNpShutdown());
  EXPECT_EQ(9, stored.getSecurityReportInterval());
  EXPECT_EQ(600, stored.getPushServerUpdateIntervalSec());
  EXPECT_STREQ("PeerLegacy66", stored.getLegacyUninstallPassword().c_str());
  EXPECT_STREQ("PeerFde77", stored.getLegacyFdeUninstallPassword().c_str());

  // The passwords are nowhere in the log, the stored secret nowhere at all.
  const std::string log = prototest::logText();
  for (const char* secret : {"PeerLegacy66", "PeerFde77", "aGFzaA==", "c2FsdA=="}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  }
  EXPECT_EQ(std::string::npos, log.find(secrets[0]));

  // A second synchronisation knows the settings: nothing is delivered or made again.
  CDA again;
  again.getDAConfig()->read();
  ASSERT_EQ(70016, registerAndSync(server.httpPort(), again)) << prototest::logText();
  EXPECT_EQ(1u, serverSecrets(server).size());
}

TEST_F(PolicyExchanges, ARefusedSecretIsSentAgainAtTheNextDelivery) {
  scriptRegistration(server);
  std::string answers = hvda::test::readFile(server.stateDir() + "/answers.json");
  answers.insert(1, R"("uninstall_key_refusals": 1, )");
  hvda::test::writeFile(server.stateDir() + "/answers.json", answers);
  {
    CDA agent;
    ASSERT_EQ(70015, registerAndSync(server.httpPort(), agent));
  }
  EXPECT_EQ("", readString(kSecureKey, L"PublicKeyId"));
  EXPECT_TRUE(prototest::logged("---ERROR--- Failed to store uninstallation key", "CDA::GenerateSecuredUninstallData"));
  // The settings themselves were applied; the next delivery of settings makes the material again.
  CDA agent;
  ASSERT_EQ(0, agent.getDAConfig()->read());
  agent.getDAConfig()->setClientSettingsIdentity(L"", L"", L"");
  ASSERT_EQ(70015, registerAndSync(server.httpPort(), agent));
  ASSERT_EQ(1u, serverSecrets(server).size());
  EXPECT_TRUE(pairsMatch(server.stateDir(), serverSecrets(server)[0], 2));
  EXPECT_EQ(kKeyGuid, readString(kSecureKey, L"PublicKeyId"));
}

TEST_F(PolicyExchanges, AKillBetweenGeneratingAndSendingLeadsToANewSecretAtTheNextDelivery) {
  // The server holds its answer to the secret until the agent is killed.
  scriptRegistration(server, R"({"match": {"kind": "SetUninstallKey"}, "reply": {"delay_ms": 60000}, "times": 1}, )");
  const pid_t child = hvda::test::startChild("sync-until-killed", {std::to_string(server.httpPort())});
  std::string firstPlain;
  ASSERT_TRUE(hvda::test::eventually([&] {
    for (const auto& request : server.requests()) {
      if (request.kind == "SetUninstallKey") firstPlain = request.plain;
    }
    return !firstPlain.empty();
  }));
  kill(child, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, hvda::test::waitChild(child));
  const std::string killedSecret = secretFromRequest(server.stateDir(), firstPlain);
  ASSERT_EQ(64u, killedSecret.size());
  EXPECT_EQ("", readString(kSecureKey, L"PublicKeyId"));

  // The agent comes back: the settings were not recorded, the server delivers
  // them again, and a new secret is made and accepted.
  scriptRegistration(server);
  CDA agent;
  ASSERT_EQ(70015, registerAndSync(server.httpPort(), agent)) << prototest::logText();
  const std::vector<std::string> secrets = serverSecrets(server);
  ASSERT_EQ(1u, secrets.size());
  EXPECT_NE(killedSecret, secrets[0]);
  EXPECT_TRUE(pairsMatch(server.stateDir(), secrets[0], 2));
  EXPECT_FALSE(pairsMatch(server.stateDir(), killedSecret, 2));
  EXPECT_EQ(kKeyGuid, readString(kSecureKey, L"PublicKeyId"));
}
