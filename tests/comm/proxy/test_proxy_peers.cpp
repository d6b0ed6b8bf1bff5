// The transport's proxy loop over the real resolver, against the test server
// as the destination, tinyproxy as the proxy and configuration scripts that
// the test server hands out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "comm/http/http_call_curl.h"
#include "comm/proxy/pac_script.h"
#include "proxy_test_support.h"
#include "support/test_kdc.h"
#include "support/test_peers.h"

#if defined(__SANITIZE_ADDRESS__)
// libpacparser 1.3.6 keeps a copy of every URL it is asked about
// (str_replace's working copy is never freed): a few bytes per evaluation.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }
#endif

using proxytest::LogMark;
using proxytest::TestResolver;

namespace {

TestResolver& newCaResolver() {
  static TestResolver* const resolver = new TestResolver();
  return *resolver;
}

TestResolver& mainResolver() {
  static TestResolver* const resolver = [] {
    auto* created = new TestResolver();
    EXPECT_EQ(0, CHTTPCall_curl::Initialize(created, nullptr));
    EXPECT_EQ(0, CHTTPCall_curl::SetProxyMngForNewCaCertProximity(&newCaResolver()));
    return created;
  }();
  return *resolver;
}

class ProxyLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::fakes::resetServiceFakes();
    proxytest::clearProxyEnvironment();
    mainResolver().ClearProxyRecords();
    server.script(R"({"rules": [)"
                  R"({"match": {"path": "/direct.pac"}, "reply": {"body": "function FindProxyForURL(u, h) { return \"DIRECT\"; }"}},)"
                  R"({"match": {"path": "/target"}, "reply": {"body": "ok"}}]})");
  }
  void TearDown() override { proxytest::writeSettings(""); }

  static std::string port(int number) { return "127.0.0.1:" + std::to_string(number); }
  static std::wstring wport(int number) {
    const std::string text = port(number);
    return std::wstring(text.begin(), text.end());
  }

  // A configuration script that names these proxies, served at `path`.
  void servePac(const std::string& path, const std::string& answer) {
    pacRules += R"({"match": {"path": ")" + path + R"("}, "reply": {"body": "function FindProxyForURL(url, host) { return \")" +
                answer + R"(\"; }"}},)";
    server.script(R"({"rules": [)" + pacRules +
                  R"({"match": {"path": "/direct.pac"}, "reply": {"body": "function FindProxyForURL(u, h) { return \"DIRECT\"; }"}},)"
                  R"({"match": {"path": "/target"}, "reply": {"body": "ok"}}]})");
  }
  std::string pacUrl(const std::string& path) const { return "http://" + port(server.httpPort()) + path; }

  // DIRECT last; the feature itself stays off unless asked, so automatic detection is still asked.
  void directLast(bool enabled = false) {
    hvda::fakes::FeatureSwitch value;
    value.enabled = enabled;
    value.parameters[L"DirectProxyLastOption"] = L"1";
    hvda::fakes::setFeatureSwitch(L"ProxyResolvingLogicFix", value);
  }

  static int send(HttpRequest& request) {
    CHTTPCall_curl call;
    return call.sendReq(request);
  }

  HttpRequest toTarget(int targetPort) const {
    HttpRequest request;
    request.host = L"127.0.0.1";
    request.port = targetPort;
    request.path = L"/target";
    return request;
  }

  hvda::test::TestServer server;
  hvda::test::Tinyproxy proxy;
  std::string pacRules;
};

// A table of configurations: the proxies one request tries, in order, and the
// one the resolver remembers for the host.
TEST_F(ProxyLoopTest, ConfigurationsGiveTheProxiesTriedAndTheOneRemembered) {
  const int dead1 = hvda::test::freeLoopbackPort();
  const int dead2 = hvda::test::freeLoopbackPort();
  const std::string good = port(proxy.port());
  servePac("/good.pac", "PROXY " + good + "; DIRECT");
  servePac("/dead-then-good.pac", "PROXY " + port(dead1) + "; PROXY " + good);
  const std::string user = proxytest::userSection();
  struct Case {
    const char* name;
    std::string settings;
    bool directLast;
    bool targetDead;
    int result;
    std::vector<std::string> tried;
    std::string remembered;  // "-" none, "DIRECT" or the proxy
    bool viaProxy;
    bool logicFix = false;  // the feature "ProxyResolvingLogicFix" enabled
  };
  const std::vector<Case> cases = {
      {"none", "", false, false, 0, {"DIRECT"}, "DIRECT", false},
      {"explicit, DIRECT first", "[System]\nProxy=" + good + "\n", false, false, 0, {"DIRECT"}, "DIRECT", false},
      {"explicit", "[System]\nProxy=" + good + "\n", true, false, 0, {good}, good, true},
      {"explicit per user", user + "Proxy=" + good + "\n", true, false, 0, {good}, good, true},
      {"user's script choosing a proxy", user + "AutoConfigUrl=" + pacUrl("/good.pac") + "\n", true, false, 0, {good},
       good, true},
      {"detected script choosing a proxy", "[System]\nAutoConfigUrl=" + pacUrl("/good.pac") + "\n", true, false, 0,
       {good}, good, true},
      {"script choosing DIRECT", "[System]\nAutoConfigUrl=" + pacUrl("/direct.pac") + "\n" + user +
       "AutoConfigUrl=" + pacUrl("/direct.pac") + "\n", true, false, 0, {"DIRECT"}, "DIRECT", false},
      {"script whose first proxy is dead", "[System]\nAutoConfigUrl=" + pacUrl("/dead-then-good.pac") + "\n", true,
       false, 0, {port(dead1), "DIRECT"}, "DIRECT", false},  // a script's list counts by its first proxy
      {"dead proxy, then a good one", "[System]\nProxy=" + port(dead1) + "\n" + user + "Proxy=" + good + "\n", true,
       false, 0, {port(dead1), good}, good, true},
      {"detected script, logic fix on", "[System]\nAutoConfigUrl=" + pacUrl("/good.pac") + "\n", true, false, 0,
       {"DIRECT"}, "DIRECT", false, true},  // automatic detection is not asked then
      {"user's script, logic fix on", user + "AutoConfigUrl=" + pacUrl("/good.pac") + "\n", true, false, 0, {good},
       good, true, true},
      {"all dead", "[System]\nProxy=" + port(dead1) + "\n" + user + "Proxy=" + port(dead2) + "\n", true, true, 70019,
       {port(dead1), port(dead2), "DIRECT"}, "-", false},
  };
  for (const Case& c : cases) {
    hvda::fakes::resetServiceFakes();
    if (c.directLast) directLast(c.logicFix);
    proxytest::writeSettings(c.settings);
    mainResolver().ClearProxyRecords();
    const size_t before = server.requests().size();
    LogMark mark;
    HttpRequest request = toTarget(c.targetDead ? hvda::test::freeLoopbackPort() : server.httpPort());
    EXPECT_EQ(c.result, send(request)) << c.name;
    EXPECT_EQ(c.tried, mark.values("Selected proxy: ")) << c.name;
    std::wstring remembered;
    const bool has = mainResolver().activeProxyOf(L"127.0.0.1", remembered);
    EXPECT_EQ(c.remembered, !has ? "-" : remembered.empty() ? "DIRECT" : std::string(remembered.begin(), remembered.end()))
        << c.name;
    // The destination saw the request, through tinyproxy when a proxy carried it.
    const auto seen = server.requests();
    bool reached = false;
    bool via = false;
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].path.find("/target") == std::string::npos) continue;
      reached = true;
      via = seen[i].hasHeader("Via");
    }
    EXPECT_EQ(c.result == 0, reached) << c.name;
    EXPECT_EQ(c.viaProxy, via) << c.name;
  }
}

// A request inside the failure period tries every candidate once more and
// stops at the last; a later success is remembered and used directly.
TEST_F(ProxyLoopTest, RequestsInsideTheFailurePeriodEndAtTheLastCandidate) {
  const int dead1 = hvda::test::freeLoopbackPort();
  const int dead2 = hvda::test::freeLoopbackPort();
  directLast();
  proxytest::writeSettings("[System]\nProxy=" + port(dead1) + "\n" + proxytest::userSection() + "Proxy=" + port(dead2) +
                           "\n");
  const int deadTarget = hvda::test::freeLoopbackPort();
  for (int round = 0; round < 3; ++round) {
    LogMark mark;
    HttpRequest request = toTarget(deadTarget);
    EXPECT_EQ(70019, send(request));
    EXPECT_EQ((std::vector<std::string>{port(dead1), port(dead2), "DIRECT"}), mark.values("Selected proxy: ")) << round;
  }
  // Ten minutes and a second later the list is built again, now with tinyproxy.
  proxytest::writeSettings("[System]\nProxy=" + port(dead1) + "\n" + proxytest::userSection() + "Proxy=" +
                           port(proxy.port()) + "\n");
  mainResolver().advance(601);
  LogMark mark;
  HttpRequest request = toTarget(server.httpPort());
  EXPECT_EQ(0, send(request));
  EXPECT_EQ((std::vector<std::string>{port(dead1), port(proxy.port())}), mark.values("Selected proxy: "));
  EXPECT_EQ(1u, mark.count("ResolivingProxy:Refresh: Updating existing proxy settings for: 127.0.0.1"));
  LogMark again;
  HttpRequest next = toTarget(server.httpPort());
  EXPECT_EQ(0, send(next));
  EXPECT_EQ(std::vector<std::string>{port(proxy.port())}, again.values("Selected proxy: "));
}

// A proxy named by automatic detection is offered no credentials: where a
// configured proxy that asks for them gets an answer, a detected one does not.
TEST_F(ProxyLoopTest, DetectedProxiesGetNoCredentials) {
  hvda::test::TestServer asking;  // plays a proxy that demands authentication
  asking.script(R"({"rules": [{"match": {"path_prefix": "http://"}, "reply": {"status": 407, "headers": [)"
                R"(["Proxy-Authenticate", "Basic realm=\"proxy\""], ["Proxy-Authenticate", "NTLM"]]}}]})");
  servePac("/asking.pac", "PROXY " + port(asking.httpPort()));
  struct Case {
    const char* name;
    std::string settings;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"configured", "[System]\nProxy=" + port(asking.httpPort()) + "\n", true},
      {"user's script", proxytest::userSection() + "AutoConfigUrl=" + pacUrl("/asking.pac") + "\n", true},
      {"detected", "[System]\nAutoConfigUrl=" + pacUrl("/asking.pac") + "\n", false},
  };
  for (const Case& c : cases) {
    hvda::fakes::resetServiceFakes();
    directLast();
    proxytest::writeSettings(c.settings);
    mainResolver().ClearProxyRecords();
    const size_t before = asking.requests().size();
    // Nothing listens at the destination, so DIRECT cannot end the loop before the proxy.
    HttpRequest request = toTarget(hvda::test::freeLoopbackPort());
    send(request);
    const auto seen = asking.requests();
    ASSERT_LT(before, seen.size()) << c.name;
    bool answered = false;
    for (size_t i = before; i < seen.size(); ++i) answered = answered || seen[i].hasHeader("Proxy-Authorization");
    EXPECT_EQ(c.answered, answered) << c.name;
  }
}

// Negotiate stays open to a detected proxy: with a ticket-granting ticket of
// the machine in its cache, the service answers the proxy's Negotiate
// challenge with a Kerberos token for HTTP/<proxy host>.
TEST_F(ProxyLoopTest, ADetectedProxyStillGetsNegotiate) {
  hvda::test::TestKdc kdc;
  kdc.addPrincipals({"host/ws01"}, kdc.dir() + "/device.keytab");
  kdc.addPrincipals({"HTTP/127.0.0.1"}, kdc.dir() + "/proxy.keytab");
  unsetenv("KRB5CCNAME");
  kdc.kinit("host/ws01", kdc.dir() + "/device.keytab", kdc.userCache(getuid()), getuid());
  hvda::test::TestServer asking;
  asking.script(R"({"rules": [{"match": {"path_prefix": "http://"}, "reply": {"status": 407, "headers": [)"
                R"(["Proxy-Authenticate", "Negotiate"], ["Proxy-Authenticate", "Basic realm=\"proxy\""]]}}]})");
  servePac("/asking.pac", "PROXY " + port(asking.httpPort()));
  directLast();
  proxytest::writeSettings("[System]\nAutoConfigUrl=" + pacUrl("/asking.pac") + "\n");
  mainResolver().ClearProxyRecords();
  HttpRequest request = toTarget(hvda::test::freeLoopbackPort());
  send(request);
  std::vector<std::string> answers;
  for (const auto& seen : asking.requests()) {
    if (seen.hasHeader("Proxy-Authorization")) answers.push_back(seen.header("Proxy-Authorization"));
  }
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(0u, answers[0].rfind("Negotiate YII", 0)) << answers[0].substr(0, 20);  // a GSS-API token
}

// The script's address is all that is fetched: no proxy, no redirect; a script
// that cannot be fetched or run contributes nothing.
TEST_F(ProxyLoopTest, ScriptsComeOnlyFromTheirAddress) {
  server.script(R"({"rules": [)"
                R"({"match": {"path": "/moved.pac"}, "reply": {"status": 302, "headers": [["Location", "/good.pac"]]}},)"
                R"({"match": {"path": "/good.pac"}, "reply": {"body": "function FindProxyForURL(u, h) { return \"PROXY )" +
                port(proxy.port()) + R"(\"; }"}},)"
                R"({"match": {"path": "/broken.pac"}, "reply": {"body": "function FindProxyForURL(u, h) { return ; ]"}},)"
                R"({"match": {"path": "/target"}, "reply": {"body": "ok"}}]})");
  // The machine's proxy from the environment is a candidate, but not the way to the script.
  const std::string environmentProxy = port(hvda::test::freeLoopbackPort());
  setenv("http_proxy", environmentProxy.c_str(), 1);
  struct Case {
    const char* path;
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      {"/good.pac", {environmentProxy, port(proxy.port())}},
      {"/moved.pac", {environmentProxy, "DIRECT"}},
      {"/broken.pac", {environmentProxy, "DIRECT"}},
      {"/missing.pac", {environmentProxy, "DIRECT"}},
  };
  for (const Case& c : cases) {
    hvda::fakes::resetServiceFakes();
    directLast();
    proxytest::writeSettings(proxytest::userSection() + "AutoConfigUrl=" + pacUrl(c.path) + "\n");
    mainResolver().ClearProxyRecords();
    const size_t before = server.requests().size();
    LogMark mark;
    HttpRequest request = toTarget(server.httpPort());
    EXPECT_EQ(0, send(request)) << c.path;
    EXPECT_EQ(c.tried, mark.values("Selected proxy: ")) << c.path;
    const auto seen = server.requests();
    int fetches = 0;
    for (size_t i = before; i < seen.size(); ++i) fetches += seen[i].path.find(".pac") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, fetches) << c.path;  // a redirect is not followed
  }
  proxytest::clearProxyEnvironment();
}

// Probes with a new CA certificate keep their own records in the second
// resolver; the main one never hears of them.
TEST_F(ProxyLoopTest, NewCaProbesUseTheSecondResolver) {
  const int dead = hvda::test::freeLoopbackPort();
  directLast();
  proxytest::writeSettings("[System]\nProxy=" + port(dead) + "\n" + proxytest::userSection() + "Proxy=" +
                           port(proxy.port()) + "\n");
  newCaResolver().ClearProxyRecords();
  HttpRequest probe = toTarget(server.httpPort());
  probe.requestType = HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA;
  EXPECT_EQ(0, send(probe));
  std::wstring remembered;
  ASSERT_TRUE(newCaResolver().activeProxyOf(L"127.0.0.1", remembered));
  EXPECT_EQ(wport(proxy.port()), remembered);
  EXPECT_FALSE(mainResolver().activeProxyOf(L"127.0.0.1", remembered));

  // The main resolver builds its own record for the next ordinary request.
  LogMark mark;
  HttpRequest request = toTarget(server.httpPort());
  EXPECT_EQ(0, send(request));
  EXPECT_EQ((std::vector<std::string>{port(dead), port(proxy.port())}), mark.values("Selected proxy: "));
}

// The URL and host reach the script as data: a quote or backslash in the URL
// cannot end the script's text, and a host that is no name or address is not
// handed over at all.
TEST_F(ProxyLoopTest, UrlsReachTheScriptAsData) {
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  var clean = url.indexOf(\"'\") < 0 && url.indexOf(\"\\\\\") < 0;\n"
      "  return \"PROXY \" + (clean ? \"clean.test\" : \"dirty.test\") + \":\" + url.length;\n"
      "}\n";
  std::string hex;
  for (unsigned char c : script) {
    const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  server.script(R"({"rules": [{"match": {"path": "/echo.pac"}, "reply": {"body_hex": ")" + hex + R"("}}]})");
  struct Case {
    std::wstring url;
    std::wstring host;
    bool answered;
    std::wstring proxies;
  };
  const std::vector<Case> cases = {
      {L"http://server.test:80/plain", L"server.test", true, L"clean.test:27"},
      {L"http://server.test:80/a'b\\c", L"server.test", true, L"clean.test:31"},  // ' and \ as %27 and %5C
      {L"http://server.test:80/\\', 'x')//", L"server.test", true, L"clean.test:42"},
      {L"http://x/", L"x')+evil()//", false, L""},
      {L"http://x/", L"", false, L""},
  };
  const std::wstring scriptUrl = L"http://127.0.0.1:" + std::to_wstring(server.httpPort()) + L"/echo.pac";
  for (const Case& c : cases) {
    std::wstring proxies;
    DWORD error = 0;
    EXPECT_EQ(c.answered, pac_script::findProxyForUrl(scriptUrl, c.url, c.host, proxies, error))
        << std::string(c.url.begin(), c.url.end());
    EXPECT_EQ(c.proxies, proxies) << std::string(c.url.begin(), c.url.end());
    if (!c.answered) {
      EXPECT_EQ(12005u, error);
    }
  }
}

}  // namespace
