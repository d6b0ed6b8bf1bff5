// Faults of the connection handling that the agent does not repeat: a
// registration the server keeps failing never spins (each retry waits longer,
// and a stop ends the wait at once), and failed offline synchronisations are
// counted until their limit disconnects the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/agent_run.h"
#include "platform/win32.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::TestServer;

namespace {

// Each call makes a new PKI in a temporary folder of its own, so two calls give different
// certificates; only the CA's text is kept.
std::string caCertificate() {
  const hvda::test::TestPki pki = hvda::test::makeTestPki(hvda::test::makeTempDir("pki"), {"hv.test"});
  return hvda::test::readFile(pki.caCert);
}

TEST(ConnectionMends, AFailingRegistrationBacksOffAndAStopEndsTheWait) {
  TestServer server;
  server.script(R"({"rules": [{"match": {"kind": "RegisterRequest"}, "reply": {"status": 500}}]})");
  e2e::prepareAgentKey();
  e2e::writeConfigDat(e2e::serverList({{server.host(), server.httpPort()}}, 60), caCertificate());
  // An agent minute is a second: the waits are 1, 2 and 4 s, then 8 s.
  e2e::AgentProcess agent(60);
  // This line announces the wait after the fourth failure, so the first three waits have passed: 1
  // + 2 + 4 = 7 s of wall clock, well within the 20 s limit. The checks below then run during the
  // 8 s wait, before a fifth attempt is due.
  ASSERT_TRUE(hvda::test::eventually(
      [] { return e2e::agentLog().find("main thread is about to sleep 480000 ms") != std::string::npos; }, 20000))
      << e2e::agentLog();
  EXPECT_EQ(4, e2e::countKind(server, "RegisterRequest"));
  const std::string log = e2e::agentLog();
  size_t at = 0;
  for (const char* wait : {"sleep 60000 ms", "sleep 120000 ms", "sleep 240000 ms", "sleep 480000 ms"}) {
    // Each search starts where the previous wait was found, so the four must appear in rising
    // order. Once one is missing, `at` is npos and the later ones fail too.
    at = log.find(wait, at);
    EXPECT_NE(std::string::npos, at) << wait;
  }
  // The stop is not held up by the 8 s wait.
  const auto asked = std::chrono::steady_clock::now();
  // The limit must stay below the 8 s wait: an agent that slept it out would give -1 here instead
  // of 0.
  EXPECT_EQ(0, agent.stop(6000));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 6.0);
  EXPECT_EQ(4, e2e::countKind(server, "RegisterRequest"));
}

TEST(ConnectionMends, FailedOfflineSynchronisationsReachTheirLimit) {
  // Offline, with no relay to carry its messages: every synchronisation fails.
  e2e::prepareAgentKey();
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const DWORD offline = 1;
  // The value is in place before the agent starts, so its first synchronisation is already an
  // offline one.
  RegSetValueExW(key, L"OfflineMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&offline), sizeof(offline));
  RegCloseKey(key);
  e2e::AgentProcess agent(60, {"HVDA_OHV_RELAY="});
  ASSERT_TRUE(hvda::test::eventually(
      [] { return e2e::agentLog().find("ConnectionState: Entering DISCONNECTED state (OFFLINE mode)") != std::string::npos; },
      20000))
      << e2e::agentLog();
  const std::string log = e2e::agentLog();
  const size_t connected = log.find("ConnectionState: Entering CONNECTED state (OFFLINE mode)");
  const size_t limit = log.find("SyncFailed: Max SYNCs sequential failure limit reached");
  const size_t disconnected = log.find("ConnectionState: Entering DISCONNECTED state (OFFLINE mode)");
  // npos is the largest size_t, so a missing limit line would pass `connected < limit`; hence
  // presence is asserted before the order. The disconnected line needs no such check, since the
  // wait above has seen it.
  ASSERT_NE(std::string::npos, connected) << log;
  ASSERT_NE(std::string::npos, limit) << log;
  EXPECT_LT(connected, limit);
  EXPECT_LT(limit, disconnected);
  // The count covers the log before the limit line only; failures logged after it do not matter.
  EXPECT_EQ(2, e2e::countOf(log.substr(0, limit), "Sync failed, retCode:"));
}

}  // namespace

namespace {

// A server certificate that is its own CA, for hv.test and the address.
hvda::test::TestPki selfSignedPki(const std::string& address) {
  // `caCert` is not filled in, so callers can rely only on the folder, the certificate and the
  // key.
  hvda::test::TestPki pki;
  pki.dir = hvda::test::makeTempDir("selfsigned");
  pki.serverCert = pki.dir + "/server.pem";
  pki.serverKey = pki.dir + "/server.key";
  // The key is left without a passphrase (-nodes), so it can be loaded unattended. The address
  // stands as an IP entry because a client that connects by address checks it against those
  // entries, not against the DNS name.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=hv.test -keyout " +
                              pki.serverKey + " -out " + pki.serverCert + " -addext subjectAltName=DNS:hv.test,IP:" +
                              address + " 2>/dev/null";
  // openssl's own messages are discarded, so the exit code is the only sign of a failure. EXPECT
  // rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(0, hvda::test::runCommand(command));
  return pki;
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type matters: as a negative char, a byte from 0x80 up would index before the
  // table. '<' is 0x3c, which gives 3 and 12, hence "3c".
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// No config.dat is written here: the test supplies only an address in the registry. One server
// plays both parts, handing out the list over HTTPS and then taking the registration and
// heartbeats over HTTP.
TEST(ConnectionMends, AnUnconfiguredAgentTakesItsServerListOverVerifiedHttps) {
  const std::string address = hvda::test::randomLoopbackAddress();
  const hvda::test::TestPki pki = selfSignedPki(address);
  TestServer::Options options;
  options.host = address;
  options.httpPort = 0;
  // The registry entry below is a bare address without a port, so the server has to listen on the
  // default HTTPS port.
  options.httpsPort = 443;
  options.cert = pki.serverCert;
  options.key = pki.serverKey;
  TestServer server(options);
  // The list the server hands out for its address; its exchanges go over its HTTP port.
  const std::string network = e2e::serverList({{address, server.httpPort()}}, 60);
  // Written once the server runs, as the list needs its HTTP port, and before the agent starts and
  // asks for it. In hex, the quotes of the XML cannot end the JSON string.
  hvda::test::writeFile(server.stateDir() + "/answers.json",
                        R"({"pat": 1, "downloads": {"/hv/connectionPoint/": "6f6b", "/hv/file/50/last/": ")" +
                            hexOf(network) + R"("}})");
  e2e::prepareAgentKey();
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const std::wstring list(address.begin(), address.end());
  // The size is in bytes and includes the terminating null: an address of 9 characters is stored
  // as 10 wide characters.
  RegSetValueExW(key, L"InitServerList", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                 static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);

  e2e::AgentProcess agent(60);
  ASSERT_TRUE(hvda::test::eventually([&] { return e2e::countKind(server, "BINARY") >= 1; }, 20000))
      << e2e::agentLog();
  // Without this flag the loop would also pass when the list was never requested.
  bool listOverHttps = false;
  for (const auto& request : server.requests()) {
    if (request.path == "/hv/file/50/last/") {
      EXPECT_EQ("https", request.scheme);
      listOverHttps = request.scheme == "https";
    }
  }
  EXPECT_TRUE(listOverHttps);
  EXPECT_EQ(1, e2e::countKind(server, "RegisterRequest"));
  const std::string log = e2e::agentLog();
  EXPECT_NE(std::string::npos, log.find("Server list downloaded and set")) << log;
  EXPECT_NE(std::string::npos, log.find("Connection to server from initial server list completed"));
}

}  // namespace
