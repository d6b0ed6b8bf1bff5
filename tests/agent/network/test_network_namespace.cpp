// The running agent in a network namespace of the test's: routes and
// addresses added and removed by the test wake its loop, and what the
// handlers decide follows the connection state and the address in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent_test_access.h"
#include "common/agent_keys.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "platform/win32.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

#define CHILD_CHECK(condition)                                                    \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #condition); \
      return __LINE__ % 100 + 1;                                                  \
    }                                                                             \
  } while (0)

int sh(const std::string& command) { return hvda::test::runCommand(command + " >/dev/null 2>&1"); }

// Runs a command and waits for the loop's wake-up and the handler's line.
bool changeAndSee(const std::string& command, const char* wake, const char* line) {
  const size_t from = agent_test::logSize();
  if (sh(command) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    return false;
  }
  const bool woke = agent_test::waitForLog(wake, from);
  const bool handled = agent_test::waitForLog(line, from);
  if (!woke || !handled) std::fprintf(stderr, "after %s, missing \"%s\" in:\n%s\n", command.c_str(), woke ? line : wake,
                                      agent_test::logSince(from).c_str());
  return woke && handled;
}

int agentChild(const std::vector<std::string>&) {
  agent_test::keepLog();
  CStelvaneLog::getInstance().setLogLevel(0);
  HKEY key = nullptr;
  CHILD_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr) == ERROR_SUCCESS);
  const DWORD zero = 0;
  RegSetValueExW(key, L"SendHBtoEnsureDisconnectedState", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                 sizeof(zero));
  RegCloseKey(key);

  auto agent = std::make_unique<CDA>();
  // The server by name: only the namespace's hosts file knows it.
  CXMLNode node;
  CHILD_CHECK(node.parse("<proximityTimeout>1</proximityTimeout><operationMode><authenticateEndpoints>false"
                         "</authenticateEndpoints></operationMode><opGroups><opGroup name=\"default\">"
                         "<op type=\"HB\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" path=\"/hb\"></op>"
                         "</opGroup></opGroups><servers><server fqdn=\"hv39.test\" dn=\"hv1\" opGroup=\"default\" "
                         "type=\"HV\" acceptsClients=\"true\"><group name=\"g1\"></group></server></servers>") == 0);
  CHILD_CHECK(agent->getDAConfig()->getServerList().init(&node, false) == 0);
  const size_t started = agent_test::logSize();
  CHILD_CHECK(agent->start(false) == 0);
  CHILD_CHECK(agent_test::waitForLog("----- MAIN THREAD LOOP END REACHED", started));
  CHILD_CHECK(agent->getConnectionState() == 0);

  // Disconnected: any route change asks for a synchronisation; the loop
  // registers for the next change each time.
  CHILD_CHECK(changeAndSee("ip route add 10.39.9.0/24 via 10.39.0.2", "EventOccured: IP route change event",
                           "SyncReason: IP route change event. System was Disconnected, try to reconnect"));
  CHILD_CHECK(changeAndSee("ip route del 10.39.9.0/24", "EventOccured: IP route change event",
                           "SyncReason: IP route change event. System was Disconnected, try to reconnect"));

  // Connected through v0: the address in use is the one towards the named server.
  CDAStateTestAccess::setConnectionState(*agent, 1);
  agent->storeConnectSourceAddress();
  const CSourceAddress source = agent->getConnectSourceAddress();
  DWORD address = 0;
  std::memcpy(&address, source.bytes, sizeof(address));
  CHILD_CHECK(source.family == AF_INET && address == inet_addr("10.39.0.1"));
  CHILD_CHECK(changeAndSee("ip route add 10.39.10.0/24 via 10.39.0.2", "EventOccured: IP route change event",
                           "Currently used IP address found in IP table - not DISCONNECTED event"));
  CHILD_CHECK(changeAndSee("ip addr add 10.39.0.7/24 dev v0", "EventOccured: IP route change event",
                           "Currently used IP address found in IP table - not DISCONNECTED event"));
  // The address in use goes: without a heartbeat wanted, the connection is given up.
  CHILD_CHECK(changeAndSee("ip addr del 10.39.0.1/24 dev v0", "Local IP Address: 10.39.0.1 wasn't found in IP table",
                           "HB is NOT required to ensure transition to DISCONNECTED state"));

  // That took the last IPv4 address (its secondary went with it); the next one
  // brings the family back, which is an interface change that counts.
  CHILD_CHECK(changeAndSee("ip addr add 10.39.0.1/24 dev v0", "EventOccured: ProviderConfigChange",
                           "handleProviderConfigChangeEvent - IPv4  changed to Enabled"));
  agent->stop();
  return 0;
}
const bool g_agentChild = hvda::test::registerChild("agent-netns", agentChild);

}  // namespace

TEST(AgentInANamespace, RoutesAndAddressesWakeTheHandlersAndTheConnectionFollows) {
  std::string whyNot;
  auto ns = hvda::test::TestNetns::create(whyNot);
  if (!ns) GTEST_SKIP() << "no network namespace: " << whyNot;
  ASSERT_EQ(0, ns->inPeer("ip addr add 10.39.0.2/24 dev v1"));
  ASSERT_EQ(0, hvda::test::runCommand("ip -n " + ns->name() + " addr add 10.39.0.1/24 dev v0"));
  ns->setHosts("10.39.0.2 hv39.test\n");
  EXPECT_EQ(0, ns->runChild("agent-netns"));
}
