// Client authentication against a MIT KDC on loopback and the test server,
// which checks every token with GSS-API: the device and user forms, the one
// repeat after a refusal, the codes of two refusals, wrong principals, and the
// rules of the header that need no server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "comm/auth/client_auth.h"
#include "comm/http/http_call_curl.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/blob.h"
#include "support/fake_machine.h"
#include "support/test_env.h"
#include "support/test_kdc.h"
#include "support/test_peers.h"

namespace hvda::test {
namespace {

const char kService[] = "HTTP/server.hvda.test";
const char kDevice[] = "WS01$@HVDA.TEST";
const char kUser[] = "alice@HVDA.TEST";

CAuthPrincipals principals(const std::vector<std::pair<std::wstring, std::wstring>>& list) {
  CAuthPrincipals out;
  for (const auto& [realm, name] : list) {
    CAuthPrincipal principal;
    principal.realm = realm.c_str();
    principal.name = name.c_str();
    out.add(principal);
  }
  return out;
}

// The machine ws01 joined to HVDA.TEST, alice (a directory user) logged on at
// the console; a KDC with the computer account, alice, the server's service
// principal and one the server has no keys of; the test server checking tokens.
class KerberosAuth : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine->computerFact.hostName = "ws01";
    machine->computerFact.dnsDomain = "hvda.test";
    machine->computerFact.joinStatus = 3;
    machine->computerFact.joinName = "HVDA";
    machine->computerFact.realm = "HVDA.TEST";
    loginAlice(true);

    kdc = std::make_unique<TestKdc>("HVDA.TEST");
    serverKeytab = kdc->dir() + "/server.keytab";
    kdc->addPrincipals({"WS01$"}, kdc->hostKeytab());
    kdc->addPrincipals({kService}, serverKeytab);
    kdc->addPrincipals({"HTTP/other.hvda.test"});
    kdc->addPrincipals({"alice"}, kdc->dir() + "/alice.keytab");
    kdc->kinit("alice", kdc->dir() + "/alice.keytab", kdc->userCache(kUserId), kUserId);

    server = std::make_unique<TestServer>(TestServer::Options(), serverKeytab);
    server->script(R"({"rules": [{"reply": {"body": "welcome"}}]})");

    CclientAuth::getInstance().setAuthPrincipals(
        principals({{L"CORP.EXAMPLE.COM", L"HTTP/server.corp.example.com"}, {L"HVDA.TEST", L"HTTP/server.hvda.test"}}));
    static ProxyResolver* const resolver = new ProxyResolver();
    static const bool initialized = CHTTPCall_curl::Initialize(resolver, nullptr) == 0;
    ASSERT_TRUE(initialized);
  }

  void loginAlice(bool loggedOn) {
    machine->sessionList.clear();
    machine->processList.clear();
    if (!loggedOn) return;
    if (!machine->byUid(kUserId)) machine->addUser(kUserId, "alice", "Alice Liddell", true);
    machine->addSession(2, kUserId, "active", false, 100);
    machine->addProcess(100, kUserId, 2, "/usr/bin/bash", 1);
    machine->console = "2";
  }

  HttpRequest request(const std::wstring& type) {
    HttpRequest r;
    r.host = L"127.0.0.1";
    r.port = server->httpPort();
    r.path = L"/hv/sync";
    r.clientAuth = true;
    r.authType = type;
    r.respData = &response;
    return r;
  }
  int send(HttpRequest& r) {
    CHTTPCall_curl call;
    return call.sendReq(r);
  }
  void script(const std::string& kerberos) {
    server->script(R"({"rules": [{"reply": {"body": "welcome"}}], "kerberos": )" + kerberos + "}");
  }
  // The token of an "Authorization: HVauth <type> <token>" value.
  static std::string tokenOf(const std::string& value) {
    size_t at = value.rfind(' ');
    std::string token = at == std::string::npos ? value : value.substr(at + 1);
    while (!token.empty() && (token.back() == '\t' || token.back() == ' ')) token.pop_back();
    return token;
  }

  PassableMachineRoot passable;  // the user's thread reads the Kerberos files below the root
  std::unique_ptr<TestKdc> kdc;
  std::string serverKeytab;
  std::unique_ptr<TestServer> server;
  CBlob response;
};

TEST_F(KerberosAuth, TheDeviceAndTheUserAuthenticate) {
  struct Case {
    const wchar_t* type;
    const char* require;
    std::vector<std::string> seen;
  } cases[] = {
      {L"DEVICE", R"(["device"])", {std::string("device ") + kDevice}},
      {L"USER", R"(["user"])", {std::string("user ") + kUser}},
      {L"user", R"(["user"])", {std::string("user ") + kUser}},
      {L"BOTH", R"(["user", "device"])", {std::string("user ") + kUser, std::string("device ") + kDevice}},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type, c.type + wcslen(c.type)));
    script(std::string(R"({"require": )") + c.require + "}");
    HttpRequest r = request(c.type);
    ASSERT_EQ(0, send(r));
    EXPECT_EQ("welcome", std::string(reinterpret_cast<const char*>(response.getData()), response.getSize()));
    auto seen = server->requests();
    ASSERT_EQ(requests + 1, seen.size());
    const RecordedRequest& last = seen.back();
    EXPECT_EQ(c.seen, last.auth);
    EXPECT_EQ(0u, last.header("Authorization").rfind("HVauth ", 0));
    // The token is a credential: never in the agent's log.
    EXPECT_EQ(std::string::npos, logText().find(tokenOf(last.header("Authorization")).substr(0, 40)));
    requests = seen.size();
  }
  std::string trace = readFileIfAny(machineRoot() + "/Logs/Authentication.log");
  EXPECT_NE(std::string::npos, trace.find("[KERBEROS_CLIENT]"));
  EXPECT_NE(std::string::npos, trace.find("[KERBEROS_MESSAGE]"));
}

TEST_F(KerberosAuth, ARefusalIsAnsweredOnceWithAFreshToken) {
  script(R"({"require": ["device"], "refuse": 1})");
  HttpRequest r = request(L"DEVICE");
  EXPECT_EQ(0, send(r));
  EXPECT_EQ(200, r.httpResponseCode);
  auto seen = server->requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(401, seen[0].status);
  // Both tokens were good (no replay of the first), and they differ.
  EXPECT_EQ(std::vector<std::string>{std::string("device ") + kDevice}, seen[0].auth);
  EXPECT_EQ(std::vector<std::string>{std::string("device ") + kDevice}, seen[1].auth);
  EXPECT_NE(seen[0].header("Authorization"), seen[1].header("Authorization"));
}

TEST_F(KerberosAuth, TwoRefusalsFailWithTheTransportsCodes) {
  script(R"({"require": ["device"], "refuse": 5})");
  HttpRequest r = request(L"DEVICE");
  EXPECT_EQ(70023, send(r));
  EXPECT_EQ(81008, r.stelvaneRetCode);
  EXPECT_EQ(401, r.httpResponseCode);
  auto seen = server->requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_NE(seen[0].header("Authorization"), seen[1].header("Authorization"));
}

// The server's type replaces the agent's, and a challenge without a token
// starts a new negotiation.
TEST_F(KerberosAuth, AServerAskingForTheDeviceSwitchesAUserConfiguredAgent) {
  script(R"({"require": ["device"], "challenge": "HVauth device"})");
  HttpRequest r = request(L"USER");
  EXPECT_EQ(0, send(r));
  auto seen = server->requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(std::vector<std::string>{std::string("user ") + kUser}, seen[0].auth);
  EXPECT_EQ(std::vector<std::string>{std::string("device ") + kDevice}, seen[1].auth);
  EXPECT_NE(std::string::npos, logText().find("Server authentication type is : device, will be used instead of clients: user"));
}

TEST_F(KerberosAuth, WrongPrincipalsAreRefused) {
  struct Case {
    const char* what;
    std::wstring principal;
    const char* kerberos;
    int result;
    int detail;
    size_t requests;
  } cases[] = {
      // The server holds no keys of this service: it cannot read the token.
      {"other service", L"HTTP/other.hvda.test", R"({})", 70023, 81008, 2},
      // The KDC knows no such service: no token, nothing sent.
      {"unknown service", L"HTTP/nobody.hvda.test", R"({})", 70001, 81006, 0},
      // A good token of a client the server does not admit.
      {"client not admitted", L"HTTP/server.hvda.test", R"({"accept": {"device": ["WS02$@HVDA.TEST"]}})", 70023,
       81008, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = server->requests().size();
    script(c.kerberos);
    CclientAuth::getInstance().setAuthPrincipals(principals({{L"HVDA.TEST", c.principal}}));
    HttpRequest r = request(L"DEVICE");
    EXPECT_EQ(c.result, send(r));
    EXPECT_EQ(c.detail, r.stelvaneRetCode);
    auto seen = server->requests();
    ASSERT_EQ(before + c.requests, seen.size());
    for (size_t i = before; i < seen.size(); ++i) EXPECT_NE(200, seen[i].status);
  }
  // A realm without a principal of its own.
  CclientAuth::getInstance().setAuthPrincipals(principals({{L"CORP.EXAMPLE.COM", L"HTTP/server.corp.example.com"}}));
  std::string header;
  EXPECT_EQ(80005, CclientAuth::getInstance().getAuthHeader(L"DEVICE", "", header));
  EXPECT_EQ("", header);
}

// Threads negotiate at the same time, each with a context of its own; each
// request is answered once after a refusal, with the thread's fresh token.
TEST_F(KerberosAuth, ThreadsAuthenticateAtTheSameTime) {
  script(R"({"refuse": 3})");
  std::vector<std::thread> threads;
  std::vector<int> results(6, -1);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      HttpRequest r = request(i % 2 == 0 ? L"DEVICE" : L"USER");
      CBlob own;
      r.respData = &own;
      results[i] = send(r);
    });
  }
  for (auto& t : threads) t.join();
  for (int result : results) EXPECT_EQ(0, result);
  auto seen = server->requests();
  EXPECT_EQ(results.size() + 3, seen.size());
  for (const RecordedRequest& r : seen) {
    ASSERT_EQ(1u, r.auth.size());
    EXPECT_EQ(std::string::npos, r.auth[0].find('!')) << r.auth[0];
  }
}

// A purge makes the next negotiation fetch a fresh service ticket from the KDC;
// without it the ticket held is used again. The user's own cache is only read.
TEST_F(KerberosAuth, APurgeFetchesAFreshServiceTicket) {
  auto ticketsIssued = [&](const std::string& client) {
    std::string log = readFileIfAny(kdc->dir() + "/kdc.log");
    return MachineTest::count(log, client + " for HTTP/server.hvda.test@HVDA.TEST");
  };
  const std::string userCache = readFile(kdc->userCache(kUserId));
  CclientAuth& auth = CclientAuth::getInstance();
  for (const auto& [type, client] : {std::pair{L"DEVICE", std::string(kDevice)}, std::pair{L"USER", std::string(kUser)}}) {
    SCOPED_TRACE(client);
    std::string header;
    ASSERT_EQ(0, auth.getAuthHeader(type, "", header));
    ASSERT_EQ(0, auth.getAuthHeader(type, "", header));
    EXPECT_TRUE(eventually([&] { return ticketsIssued(client) == 2; }, 5000)) << ticketsIssued(client);
    ASSERT_EQ(0, auth.getAuthHeader(type, "", header, true));
    usleep(200000);
    EXPECT_EQ(2u, ticketsIssued(client));
  }
  EXPECT_EQ(userCache, readFile(kdc->userCache(kUserId)));
}

// The rules that decide before, or instead of, a Kerberos exchange.
TEST_F(KerberosAuth, HeaderRulesWithoutAServer) {
  CclientAuth& auth = CclientAuth::getInstance();
  std::string header;
  // A complete negotiation cannot take a server token.
  ASSERT_EQ(0, auth.getAuthHeader(L"DEVICE", "", header));
  EXPECT_EQ(0u, header.rfind("Authorization: HVauth device ", 0));
  EXPECT_EQ('\t', header.back());
  EXPECT_EQ(80011, auth.getAuthHeader(L"DEVICE", "HVauth device c2VydmVy", header));

  struct Case {
    const wchar_t* type;
    const char* server;
    int sessions;  // alice logged on (1), or nobody (0)
    int result;
  } cases[] = {
      {L"NONE", "", 1, 0},
      {L"kerberos", "", 1, 80001},
      {L"DEVICE", "Negotiate abc", 1, 80013},
      {L"DEVICE", "HVauth", 1, 80007},
      {L"DEVICE", " , ", 1, 80007},
      {L"DEVICE", "HVauth bogus", 1, 80001},
      {L"DEVICE", "HVauth device !!notbase64", 1, 80007},
      {L"BOTH", "HVauth both c2VydmVy", 1, 80012},
      {L"USER", "", 0, 80010},
      {L"BOTH", "", 0, 80010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type, c.type + wcslen(c.type)) + " / " + c.server);
    loginAlice(c.sessions == 1);
    header = "stale";
    EXPECT_EQ(c.result, auth.getAuthHeader(c.type, c.server, header));
    EXPECT_EQ("", header);
  }
  EXPECT_NE(std::string::npos, logText().find("Kerberos authentication failed - Kerberos Negotiation was already complete"));

  // Two users logged on: refused before any Kerberos call.
  loginAlice(true);
  machine->addUser(1002, "bob", "Bob", true);
  machine->addSession(3, 1002, "online", true, 200);
  machine->addProcess(200, 1002, 3, "/usr/bin/bash", 2);
  const std::string tracePath = machineRoot() + "/Logs/Authentication.log";
  size_t traced = readFileIfAny(tracePath).size();
  EXPECT_EQ(80009, auth.getAuthHeader(L"USER", "", header));
  EXPECT_EQ(80009, auth.getAuthHeader(L"BOTH", "", header));
  EXPECT_EQ(traced, readFileIfAny(tracePath).size());

  // No DNS domain: no device realm.
  machine->computerFact.dnsDomain = "";
  EXPECT_EQ(80004, auth.getAuthHeader(L"DEVICE", "", header));
}

}  // namespace
}  // namespace hvda::test
