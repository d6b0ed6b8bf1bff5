// What a route change and an interface change do to the agent's connection,
// over address tables of the test's, and the local address the agent finds
// towards a server given by address, by name or by IPv6 address.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "agent_test_access.h"
#include "common/agent_keys.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "platform/win32.h"

namespace {

using hvda::platform::AdapterAddress6Fact;
using hvda::platform::AdapterFact;

class FakeAdapters : public hvda::platform::IAdapterFacts {
 public:
  explicit FakeAdapters(std::vector<AdapterFact> list) : list_(std::move(list)) {}
  std::vector<AdapterFact> adapters() override { return list_; }

 private:
  std::vector<AdapterFact> list_;
};

AdapterFact adapter(uint32_t index, std::vector<const char*> v4, std::vector<const char*> v6 = {}) {
  AdapterFact a;
  a.index = index;
  a.name = "eth" + std::to_string(index);
  a.description = a.name;
  a.up = true;
  for (const char* address : v4) a.ipv4.push_back({inet_addr(address), inet_addr("255.255.255.0")});
  for (const char* address : v6) {
    AdapterAddress6Fact six;
    inet_pton(AF_INET6, address, six.address);
    six.prefix = 64;
    a.ipv6.push_back(six);
  }
  return a;
}

CSourceAddress v4(const char* text) {
  CSourceAddress s;
  s.family = AF_INET;
  const DWORD address = inet_addr(text);
  std::memcpy(s.bytes, &address, sizeof(address));
  return s;
}

void setAgentValue(const wchar_t* name, const DWORD* value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  if (value != nullptr) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof(*value));
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

// An absent value reads as disabled, as the handler reads it.
DWORD agentValue(const wchar_t* name) {
  DWORD value = 0;
  CDA::readDARegister(name, value);
  return value;
}

void useServer(CDA& agent, const char* attributes) {
  const std::string list =
      "<proximityTimeout>1</proximityTimeout><operationMode><authenticateEndpoints>false</authenticateEndpoints>"
      "</operationMode><opGroups><opGroup name=\"default\">"
      "<op type=\"HB\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" path=\"/hb\"></op></opGroup></opGroups>"
      "<servers><server " +
      std::string(attributes) +
      " dn=\"hv1\" opGroup=\"default\" type=\"HV\" acceptsClients=\"true\"><group name=\"g1\"></group>"
      "</server></servers>";
  CXMLNode node;
  ASSERT_EQ(0, node.parse(list.c_str()));
  ASSERT_EQ(0, agent.getDAConfig()->getServerList().init(&node, false));
  agent.getDAConfig()->useFirstHVAsCurrent();
}

class NetworkHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_test::keepLog();
    CStelvaneLog::getInstance().setLogLevel(0);
    agent = std::make_unique<CDA>();
  }
  void TearDown() override {
    hvda::platform::setAdapterFacts(nullptr);
    agent.reset();
  }
  std::unique_ptr<CDA> agent;
};

}  // namespace

TEST_F(NetworkHandling, RouteChangeDecidesByStateAddressAndSetting) {
  const DWORD zero = 0, one = 1;
  struct Case {
    const char* name;
    bool offline;
    int state;
    const char* source;    // the address the connection was made from
    const DWORD* sendHb;   // "SendHBtoEnsureDisconnectedState"; null: absent
    bool sync, heartbeat, disconnect;
    const char* line;
  } cases[] = {
      {"disconnected: reconnect whatever the table says", false, 0, "192.0.2.9", &zero, true, false, false,
       "SyncReason: IP route change event. System was Disconnected, try to reconnect"},
      {"state not set yet", false, 4, "10.0.0.5", &zero, false, false, false,
       "Connection state not set - ignore IP route change event"},
      {"unknown state", false, 7, "10.0.0.5", &zero, false, false, false,
       "Unknown connection state discovered. Ignore IP route change event"},
      {"connected, address still there", false, 1, "10.0.0.5", &zero, false, false, false,
       "Currently used IP address found in IP table - not DISCONNECTED event"},
      {"connected by rules, address on the second adapter", false, 3, "10.0.1.7", &zero, false, false, false,
       "Currently used IP address found in IP table - not DISCONNECTED event"},
      {"connected, address gone, no heartbeat wanted", false, 1, "192.0.2.9", &zero, false, false, true,
       "HB is NOT required to ensure transition to DISCONNECTED state"},
      {"connected, address gone, heartbeat wanted", false, 2, "192.0.2.9", &one, false, true, false,
       "HB is required to ensure transition to DISCONNECTED state"},
      {"connected, address gone, setting absent", false, 1, "192.0.2.9", nullptr, false, true, false,
       "SendHBtoEnsureDisconnectedState registry value wasn't found - set to TRUE(default)"},
      {"offline mode", true, 0, "192.0.2.9", &zero, false, false, false,
       "IpRouteChangeEvents are not supported in offline mode"},
  };
  hvda::platform::setAdapterFacts(std::make_shared<FakeAdapters>(
      std::vector<AdapterFact>{adapter(2, {"10.0.0.5"}), adapter(3, {"10.0.1.7", "10.0.1.8"})}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setAgentValue(L"SendHBtoEnsureDisconnectedState", c.sendHb);
    CDAStateTestAccess::setOffline(*agent, c.offline);
    CDAStateTestAccess::clearRequests(*agent);
    CDAStateTestAccess::setConnectionState(*agent, c.state);
    CDAStateTestAccess::setConnectSource(*agent, v4(c.source));
    const size_t from = agent_test::logSize();
    CDAStateTestAccess::handleRouteChange(*agent);
    const std::string log = agent_test::logSince(from);
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    EXPECT_EQ(c.sync, CDAStateTestAccess::syncRequested(*agent));
    EXPECT_EQ(c.sync ? 0x80000000u : 0u, CDAStateTestAccess::syncReason(*agent));
    EXPECT_EQ(c.heartbeat, CDAStateTestAccess::heartbeatRequested(*agent));
    // A heartbeat after a route change is the one whose failure forces DISCONNECTED.
    EXPECT_EQ(c.heartbeat, CDAStateTestAccess::routeChanged(*agent));
    EXPECT_EQ(c.disconnect, CDAStateTestAccess::disconnectPending(*agent));
    if (!c.offline && c.state >= 0 && c.state <= 4) {
      EXPECT_NE(std::string::npos, log.find("IP Address Table:")) << log;
      EXPECT_NE(std::string::npos,
                log.find("  IP address: 10.0.1.8, Interface index: 3, Subnet mask: 255.255.255.0, Type: 0x0 : "))
          << log;
      EXPECT_NE(std::string::npos, log.find("Type: 0x1 : PRIMARY ")) << log;
    }
    if (c.disconnect || c.heartbeat) {
      EXPECT_NE(std::string::npos, log.find("Local IP Address: 192.0.2.9 wasn't found in IP table")) << log;
    }
  }
}

TEST_F(NetworkHandling, InterfaceChangeEvaluatesProximityOnlyWhenAFamilyComesOrGoes) {
  struct Case {
    const char* name;
    std::vector<AdapterFact> adapters;
    int startUp;
    DWORD ipv4, ipv6;  // stored afterwards
    bool evaluation;
  } cases[] = {
      {"first look at start-up: stored, no evaluation", {adapter(2, {"10.0.0.5"})}, 1, 1, 0, false},
      {"another IPv4 address only", {adapter(2, {"10.0.0.5", "10.0.0.6"})}, 0, 1, 0, false},
      {"the first IPv6 address", {adapter(2, {"10.0.0.5"}, {"fd00::5"})}, 0, 1, 1, true},
      {"IPv4 gone", {adapter(2, {}, {"fd00::5"})}, 0, 0, 1, true},
      {"a loopback does not count", {adapter(2, {}, {"fd00::5"})}, 0, 0, 1, false},
  };
  // The loopback row of the last case.
  cases[4].adapters.push_back(adapter(1, {"127.0.0.1"}));
  cases[4].adapters.back().type = MIB_IF_TYPE_LOOPBACK;
  setAgentValue(L"Ipv4Enabled", nullptr);
  setAgentValue(L"Ipv6Enabled", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvda::platform::setAdapterFacts(std::make_shared<FakeAdapters>(c.adapters));
    const size_t from = agent_test::logSize();
    CDAStateTestAccess::handleProviderConfigChange(*agent, c.startUp);
    const std::string log = agent_test::logSince(from);
    EXPECT_EQ(c.ipv4, agentValue(L"Ipv4Enabled"));
    EXPECT_EQ(c.ipv6, agentValue(L"Ipv6Enabled"));
    EXPECT_EQ(c.evaluation, log.find("ProximityEvaluation: Num of servers in server list") != std::string::npos) << log;
  }
}

TEST_F(NetworkHandling, SourceAddressOfAServerByAddressNameOrIpv6) {
  // The host's own loopback: every name here resolves without a network.
  struct Case {
    const char* server;
    int family;
    const char* address;
  } cases[] = {
      {"addr=\"127.0.0.1\"", AF_INET, "127.0.0.1"},
      {"fqdn=\"localhost\"", AF_INET, "127.0.0.1"},  // a name is resolved, not read as dotted text
      {"addr6=\"::1\"", AF_INET6, "::1"},            // the host is "[::1]"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    useServer(*agent, c.server);
    CSourceAddress source;
    ASSERT_TRUE(agent->getSourceAddress(source));
    EXPECT_EQ(c.family, source.family);
    BYTE expected[16] = {};
    inet_pton(c.family, c.address, expected);
    EXPECT_EQ(0, std::memcmp(expected, source.bytes, c.family == AF_INET ? 4 : 16));
    EXPECT_EQ(c.family == AF_INET ? inet_addr(c.address) : 0u, agent->getSourceIPAddress());

    // Connected through it, a route change keeps the connection.
    agent->storeConnectSourceAddress();
    CDAStateTestAccess::clearRequests(*agent);
    CDAStateTestAccess::setConnectionState(*agent, 1);
    const size_t from = agent_test::logSize();
    CDAStateTestAccess::handleRouteChange(*agent);
    EXPECT_NE(std::string::npos, agent_test::logSince(from).find("Currently used IP address found in IP table"));
    EXPECT_FALSE(CDAStateTestAccess::heartbeatRequested(*agent));
    EXPECT_FALSE(CDAStateTestAccess::disconnectPending(*agent));
  }
  // A name that does not resolve has no source address.
  useServer(*agent, "fqdn=\"no-such-host.invalid\"");
  const size_t from = agent_test::logSize();
  EXPECT_EQ(0u, agent->getSourceIPAddress());
  EXPECT_NE(std::string::npos, agent_test::logSince(from).find("Fail to get server connection best interface index"));
}
