// The resolver over the machine's settings file, without a network: levels,
// list building, rotation, the failure period, the last-good rule.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "comm/proxy/pac_script.h"
#include "comm/proxy/proxy_settings.h"
#include "proxy_test_support.h"
#include "support/fake_machine.h"

using proxytest::LogMark;
using proxytest::TestResolver;

namespace {

const wchar_t* const kUrl = L"http://server.test:8080/hv/connectionPoint/";

class ProxyResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::fakes::resetServiceFakes();
    proxytest::clearProxyEnvironment();
    proxytest::writeSettings("");
  }
  void TearDown() override { proxytest::writeSettings(""); }

 public:
  // The proxies one request tries: GetProxy and a failure report until the
  // resolver says stop (bounded, so a resolver that never stops shows).
  static std::vector<std::wstring> failOneRequest(ProxyResolver& resolver, const std::wstring& url = kUrl) {
    std::vector<std::wstring> tried;
    resolver.ResolveProxyForUrl(url);
    do {
      tried.push_back(resolver.GetProxy(url));
    } while (resolver.ReportConnectionSuccess(url, false, false) && tried.size() < 20);
    return tried;
  }
};

void setLevel(const wchar_t* key, DWORD type, const void* data, DWORD size) {
  HKEY handle = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(handle, L"ProxiesResolveLevel", 0, type, static_cast<const BYTE*>(data), size));
  RegCloseKey(handle);
}

TEST_F(ProxyResolverTest, ResolveLevelFromTheRegistry) {
  struct Case {
    const wchar_t* key;
    DWORD type;
    std::string bytes;  // empty: no value at all
    DWORD level;
  };
  const DWORD six = 6, sixteen = 16, zero = 0, eleven = 11;
  const std::vector<Case> cases = {
      {L"SOFTWARE\\ProxyTest\\Absent", REG_DWORD, "", 15},
      {L"SOFTWARE\\ProxyTest\\Six", REG_DWORD, std::string(reinterpret_cast<const char*>(&six), 4), 6},
      {L"SOFTWARE\\ProxyTest\\Eleven", REG_DWORD, std::string(reinterpret_cast<const char*>(&eleven), 4), 11},
      {L"SOFTWARE\\ProxyTest\\Zero", REG_DWORD, std::string(reinterpret_cast<const char*>(&zero), 4), 0},
      {L"SOFTWARE\\ProxyTest\\Sixteen", REG_DWORD, std::string(reinterpret_cast<const char*>(&sixteen), 4), 1},
      {L"SOFTWARE\\ProxyTest\\Text", REG_SZ, std::string("6\0\0\0", 4), 15},
      {L"SOFTWARE\\ProxyTest\\Short", REG_BINARY, std::string("\x06\x00", 2), 15},
  };
  for (const Case& c : cases) {
    if (!c.bytes.empty()) setLevel(c.key, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    TestResolver resolver(c.key, L"ProxiesResolveLevel");
    EXPECT_EQ(c.level, resolver.getResolveLevel()) << std::string(c.bytes.size(), '?');
  }
  LogMark mark;
  const DWORD nine = 9;
  setLevel(L"SOFTWARE\\ProxyTest\\Nine", REG_DWORD, &nine, 4);
  TestResolver resolver(L"SOFTWARE\\ProxyTest\\Nine", L"ProxiesResolveLevel");
  EXPECT_EQ(1u, mark.count("InitProxiesToBeResolved: DIRECT - proxy will be used for all URLs"));
  EXPECT_EQ(1u, mark.count("InitProxiesToBeResolved: USER - proxy will be resolved for all URLs"));
  EXPECT_EQ(0u, mark.count("InitProxiesToBeResolved: SYSTEM"));
}

TEST_F(ProxyResolverTest, TheLevelDecidesWhichSourcesAreRead) {
  proxytest::writeSettings("[System]\nProxy=sys.test:3128\n" + proxytest::userSection() + "Proxy=user.test:8080\n");
  struct Case {
    const wchar_t* key;
    DWORD level;
    std::vector<std::wstring> tried;
  };
  const std::vector<Case> cases = {
      {L"SOFTWARE\\ProxyTest\\L15", 15, {L"", L"sys.test:3128", L"user.test:8080"}},
      {L"SOFTWARE\\ProxyTest\\L2", 2, {L"", L"sys.test:3128"}},
      {L"SOFTWARE\\ProxyTest\\L8", 8, {L"", L"user.test:8080"}},
      {L"SOFTWARE\\ProxyTest\\L0", 0, {L""}},
      {L"SOFTWARE\\ProxyTest\\L16", 16, {L""}},  // read as 1: DIRECT only
  };
  for (const Case& c : cases) {
    setLevel(c.key, REG_DWORD, &c.level, 4);
    TestResolver resolver(c.key, L"ProxiesResolveLevel");
    EXPECT_EQ(c.tried, failOneRequest(resolver)) << c.level;
  }
}

TEST_F(ProxyResolverTest, ProxyTextsAreReducedToOneProxy) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"proxy.test:3128", L"proxy.test:3128"},
      {L"http=web.test:80;https=secure.test:443", L"web.test:80"},
      {L"https=secure.test:443;http=web.test:80 ftp=x:1", L"web.test:80"},
      {L"first.test:1 second.test:2", L"first.test:1"},
      {L"first.test:1;second.test:2", L"first.test:1"},
  };
  for (const auto& [text, proxy] : cases) EXPECT_EQ(proxy, proxy_settings::reduceProxyList(text)) << text.c_str();

  const std::vector<std::pair<std::wstring, std::wstring>> credentials = {
      {L"http://proxy.test:3128/", L"http://proxy.test:3128"},
      {L"http://alice:secret@proxy.test:3128", L"http://proxy.test:3128"},
      {L"alice:secret@proxy.test:3128", L"proxy.test:3128"},
      {L"proxy.test:3128", L"proxy.test:3128"},
  };
  for (const auto& [text, proxy] : credentials) EXPECT_EQ(proxy, proxy_settings::withoutCredentials(text));
}

TEST_F(ProxyResolverTest, EnvironmentNamesTheDefaultProxyWhenTheFileDoesNot) {
  setenv("https_proxy", "http://alice:secret@secure.test:3129/", 1);
  setenv("http_proxy", "http://web.test:3128", 1);
  LogMark mark;
  TestResolver resolver;
  EXPECT_EQ((std::vector<std::wstring>{L"", L"http://secure.test:3129"}),
            failOneRequest(resolver, L"https://server.test:443/"));
  EXPECT_EQ((std::vector<std::wstring>{L"", L"http://web.test:3128"}), failOneRequest(resolver, L"http://other.test/"));
  EXPECT_EQ(std::string::npos, mark.since().find("secret"));
  EXPECT_EQ(1u, mark.count("Credentials in the proxy setting are ignored"));

  proxytest::writeSettings("[System]\nProxy=file.test:1\n");
  TestResolver fileFirst;
  EXPECT_EQ((std::vector<std::wstring>{L"", L"file.test:1"}), failOneRequest(fileFirst));
  proxytest::clearProxyEnvironment();
}

TEST_F(ProxyResolverTest, AnswersOfConfigurationScripts) {
  const std::vector<std::pair<std::string, std::wstring>> cases = {
      {"PROXY a.test:1; PROXY b.test:2", L"a.test:1;b.test:2"},
      {"DIRECT", L""},
      {"PROXY a.test:1; DIRECT; PROXY b.test:2", L"a.test:1"},
      {"SOCKS s.test:1080; PROXY a.test:1", L"a.test:1"},
      {"proxy a.test:1", L"a.test:1"},
      {"", L""},
  };
  for (const auto& [answer, proxies] : cases) EXPECT_EQ(proxies, pac_script::proxiesOfAnswer(answer)) << answer;
}

// Two proxies and DIRECT: the first request that fails on all three starts the
// failure period once; requests inside it each try the list once more; after
// ten minutes the list is built again.
TEST_F(ProxyResolverTest, FailurePeriodOverAMovedClock) {
  proxytest::writeSettings("[System]\nProxy=one.test:1\n" + proxytest::userSection() + "Proxy=two.test:2\n");
  TestResolver resolver;
  LogMark mark;
  const std::vector<std::wstring> all = {L"", L"one.test:1", L"two.test:2"};
  EXPECT_EQ(all, failOneRequest(resolver));
  EXPECT_EQ(1u, mark.count("All proxy possibilities has failed, starting failure threshold period"));

  proxytest::writeSettings("[System]\nProxy=three.test:3\n");
  for (int minute = 1; minute <= 9; ++minute) {
    resolver.advance(60);
    EXPECT_EQ(all, failOneRequest(resolver)) << minute;  // each request ends at the last candidate
  }
  resolver.advance(60);  // exactly ten minutes: not yet more than ten
  EXPECT_EQ(all, failOneRequest(resolver));
  EXPECT_EQ(1u, mark.count("All proxy possibilities has failed"));
  EXPECT_EQ(0u, mark.count("ResolivingProxy:Refresh:"));

  resolver.advance(1);
  EXPECT_EQ((std::vector<std::wstring>{L"", L"three.test:3"}), failOneRequest(resolver));
  EXPECT_EQ(1u, mark.count("Reached fail timeout (10 min)"));
  EXPECT_EQ(1u, mark.count("ResolivingProxy:Refresh: Updating existing proxy settings for: server.test, from new record"));
  EXPECT_EQ(2u, mark.count("All proxy possibilities has failed"));  // the fresh list's own failure

  // A success inside the period ends it: the next failure starts a new one.
  resolver.advance(30);
  resolver.ResolveProxyForUrl(kUrl);
  EXPECT_EQ(L"", resolver.GetProxy(kUrl));
  EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, true, false));
  resolver.advance(11 * 60);
  resolver.ResolveProxyForUrl(kUrl);
  EXPECT_EQ(1u, mark.count("Reached fail timeout"));
}

TEST_F(ProxyResolverTest, LastGoodProxyRule) {
  proxytest::writeSettings("[System]\nProxy=one.test:1\n" + proxytest::userSection() + "Proxy=two.test:2\n");
  TestResolver resolver;
  resolver.ResolveProxyForUrl(kUrl);
  EXPECT_EQ(L"", resolver.GetProxy(kUrl));
  EXPECT_TRUE(resolver.ReportConnectionSuccess(kUrl, false, false));
  EXPECT_EQ(L"one.test:1", resolver.GetProxy(kUrl));
  EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, true, false));
  std::wstring active;
  ASSERT_TRUE(resolver.activeProxyOf(L"server.test", active));
  EXPECT_EQ(L"one.test:1", active);

  // The remembered proxy is used again and again.
  for (int i = 0; i < 3; ++i) {
    resolver.ResolveProxyForUrl(kUrl);
    EXPECT_EQ(L"one.test:1", resolver.GetProxy(kUrl));
    EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, true, true));
  }

  // Only the last good proxy: its failure is final and the next request starts
  // the list from its beginning.
  LogMark mark;
  EXPECT_EQ(L"one.test:1", resolver.GetProxy(kUrl));
  EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, false, true));
  EXPECT_EQ(1u, mark.count("Only last good proxy use was requested, resetting Active proxy and Current proxy setting"));
  EXPECT_FALSE(resolver.activeProxyOf(L"server.test", active));
  EXPECT_EQ(0u, mark.count("All proxy possibilities has failed"));
  EXPECT_EQ((std::vector<std::wstring>{L"", L"one.test:1", L"two.test:2"}), failOneRequest(resolver));

  // Without the rule a failing remembered proxy goes on to the next one.
  resolver.advance(11 * 60);
  resolver.ResolveProxyForUrl(kUrl);
  EXPECT_EQ(L"", resolver.GetProxy(kUrl));
  EXPECT_TRUE(resolver.ReportConnectionSuccess(kUrl, false, false));
  EXPECT_EQ(L"one.test:1", resolver.GetProxy(kUrl));
  EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, true, false));
  EXPECT_EQ(L"one.test:1", resolver.GetProxy(kUrl));
  EXPECT_TRUE(resolver.ReportConnectionSuccess(kUrl, false, false));
  EXPECT_EQ(L"two.test:2", resolver.GetProxy(kUrl));
  EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, true, false));
  ASSERT_TRUE(resolver.activeProxyOf(L"server.test", active));
  EXPECT_EQ(L"two.test:2", active);
}

TEST_F(ProxyResolverTest, HostsOutsideTheMapGoDirect) {
  TestResolver resolver;
  LogMark mark;
  EXPECT_EQ(L"", resolver.GetProxy(kUrl));
  EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, false, false));
  EXPECT_EQ(1u, mark.count("ProxyToUse: DIRECT, due to hostname: server.test, not being in proxy map"));
  EXPECT_EQ(1u, mark.count("Hostname: server.test, is not part of proxy map. Will not try another proxy"));

  // Host names are compared exactly, and a cleared map forgets them.
  resolver.ResolveProxyForUrl(kUrl);
  EXPECT_FALSE(resolver.ReportConnectionSuccess(L"http://SERVER.test:8080/", false, false));
  resolver.ClearProxyRecords();
  EXPECT_EQ(1u, mark.count("Removing all records from proxy map"));
  EXPECT_FALSE(resolver.ReportConnectionSuccess(kUrl, false, false));
  EXPECT_EQ(3u, mark.count("is not part of proxy map"));
}

TEST_F(ProxyResolverTest, FeatureSwitchesOrderTheList) {
  proxytest::writeSettings("[System]\nProxy=one.test:1\n" + proxytest::userSection() + "Proxy=two.test:2\n");
  struct Case {
    const char* name;
    int refreshResult;
    bool enabled;
    const wchar_t* directLastValue;
    bool libraryMissing;
    std::vector<std::wstring> tried;
  };
  const std::vector<std::wstring> directFirst = {L"", L"one.test:1", L"two.test:2"};
  const std::vector<std::wstring> directLast = {L"one.test:1", L"two.test:2", L""};
  const std::vector<Case> cases = {
      {"enabled, DIRECT last", 0, true, L"1", false, directLast},
      {"enabled, other value", 0, true, L"0", false, directFirst},
      {"disabled, DIRECT last", 0, false, L"1", false, directLast},
      {"disabled", 0, false, L"", false, directFirst},
      {"refresh fails", 5, true, L"1", false, directFirst},
      {"no library", 0, true, L"1", true, directFirst},
  };
  for (const Case& c : cases) {
    hvda::fakes::resetServiceFakes();
    hvda::fakes::FeatureSwitch value;
    value.refreshResult = c.refreshResult;
    value.enabled = c.enabled;
    value.parameters[L"DirectProxyLastOption"] = c.directLastValue;
    hvda::fakes::setFeatureSwitch(L"ProxyResolvingLogicFix", value);
    hvda::fakes::setFeatureLibraryMissing(c.libraryMissing);
    LogMark mark;
    TestResolver resolver;
    EXPECT_EQ(c.tried, failOneRequest(resolver)) << c.name;
    if (c.libraryMissing) {
      EXPECT_LE(1u, mark.count("Failed to use Wendrake.dll")) << c.name;
    }
  }
}

// Automatic detection switched on in the user's settings asks for a script
// only with the logic fix, and then names none: USER gives nothing.
TEST_F(ProxyResolverTest, UserAutomaticDetectionWithoutAScript) {
  proxytest::writeSettings(proxytest::userSection() + "AutoDetect=1\n");
  for (bool logicFix : {false, true}) {
    hvda::fakes::resetServiceFakes();
    hvda::fakes::FeatureSwitch value;
    value.enabled = logicFix;
    hvda::fakes::setFeatureSwitch(L"ProxyResolvingLogicFix", value);
    LogMark mark;
    TestResolver resolver;
    EXPECT_EQ(std::vector<std::wstring>{L""}, failOneRequest(resolver)) << logicFix;
    EXPECT_EQ(logicFix ? 1u : 0u, mark.count("Call to WinHttpGetProxyForUrl failed! Error: (87)")) << logicFix;
  }
}

// Readers and writers on one resolver from several threads: nothing is lost,
// nothing hangs, clearing in between is safe.
TEST_F(ProxyResolverTest, ConcurrentRequestsAndClears) {
  proxytest::writeSettings("[System]\nProxy=one.test:1\n");
  TestResolver resolver;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&resolver, t]() {
      const std::wstring url = L"http://host" + std::to_wstring(t % 2) + L".test/";
      for (int i = 0; i < 50; ++i) {
        resolver.ResolveProxyForUrl(url);
        int tries = 0;
        do {
          resolver.GetProxy(url);
        } while (resolver.ReportConnectionSuccess(url, (i + tries) % 3 == 0, false) && ++tries < 10);
        EXPECT_LT(tries, 10);
      }
    });
  }
  std::thread clearer([&]() {
    while (!stop) resolver.ClearProxyRecords();
  });
  for (auto& thread : threads) thread.join();
  stop = true;
  clearer.join();
}

// The user's settings are those of the active console session's user, read
// while acting as that user; without one the service's own user counts.
class UserProxyTest : public hvda::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    hvda::fakes::resetServiceFakes();
    proxytest::clearProxyEnvironment();
    machine->addUser(1001, "alice", "Alice Liddell");
    machine->addSession(2, 1001, "online", false, 100);
    machine->addProcess(100, 1001, 2, "/usr/bin/bash", 1);
    machine->console = "2";
    proxytest::writeSettings(proxytest::userSection() + "Proxy=service.test:1\n[User alice]\nProxy=alice.test:2\n");
  }
  void TearDown() override {
    proxytest::writeSettings("");
    MachineTest::TearDown();
  }
};

TEST_F(UserProxyTest, TheActiveUsersSettingsCount) {
  WCHAR before[64];
  DWORD beforeSize = 64;
  ASSERT_TRUE(GetUserNameW(before, &beforeSize));
  {
    TestResolver resolver;
    EXPECT_EQ((std::vector<std::wstring>{L"", L"service.test:1"}), ProxyResolverTest::failOneRequest(resolver));
  }
  machine->sessionList[0].state = "active";
  TestResolver resolver;
  EXPECT_EQ((std::vector<std::wstring>{L"", L"alice.test:2"}), ProxyResolverTest::failOneRequest(resolver));
  WCHAR name[64];
  DWORD size = 64;
  ASSERT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(std::wstring(before), name);  // the impersonation ended with the lookup
}

}  // namespace
