// The running agent in a network namespace of the test's: routes and
// addresses added and removed by the test wake its loop, and what the
// handlers decide follows the connection state and the address in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent_test_access.h"
#include "comm/http/http_call_curl.h"
#include "common/agent_keys.h"
#include "common/startup.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "platform/win32.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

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
  HVDA_CHILD_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr) == ERROR_SUCCESS);
  const DWORD zero = 0;
  RegSetValueExW(key, L"SendHBtoEnsureDisconnectedState", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                 sizeof(zero));
  RegCloseKey(key);

  // The transport once for the process, as the agent's entry does it.
  HVDA_CHILD_CHECK(CHTTPCall_curl::Initialize(&startup::mainProxyResolver(), nullptr) == 0);
  auto agent = std::make_unique<CDA>();
  // The server by name: only the namespace's hosts file knows it.
  CXMLNode node;
  HVDA_CHILD_CHECK(node.parse("<proximityTimeout>1</proximityTimeout><operationMode><authenticateEndpoints>false"
                         "</authenticateEndpoints></operationMode><opGroups><opGroup name=\"default\">"
                         "<op type=\"HB\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" path=\"/hb\"></op>"
                         // Nobody listens there: a registration finds the server unreachable at once.
                         "<op type=\"REGISTER_ENDPOINT\" proto=\"HTTP\" port=\"8039\" authenticationType=\"NONE\" "
                         "path=\"/reg\"></op>"
                         "</opGroup></opGroups><servers><server fqdn=\"hv39.test\" dn=\"hv1\" opGroup=\"default\" "
                         "type=\"HV\" acceptsClients=\"true\"><group name=\"g1\"></group></server></servers>") == 0);
  HVDA_CHILD_CHECK(agent->getDAConfig()->getServerList().init(&node, false) == 0);
  const size_t started = agent_test::logSize();
  HVDA_CHILD_CHECK(agent->start(false) == 0);
  if (!agent_test::waitForLog("----- MAIN THREAD LOOP END REACHED", started)) {
    std::fprintf(stderr, "the loop did not run:\n%s\n", agent_test::logSince(started).c_str());
    return 1;
  }
  HVDA_CHILD_CHECK(agent->getConnectionState() == 0);

  // Disconnected (not registered yet): any route change asks for a
  // synchronisation; the loop registers for the next change each time.
  HVDA_CHILD_CHECK(changeAndSee("ip route add 10.39.9.0/24 via 10.39.0.2", "EventOccured: IP route change event",
                           "SyncReason: IP route change event. System was Disconnected, try to reconnect"));
  HVDA_CHILD_CHECK(changeAndSee("ip route del 10.39.9.0/24", "EventOccured: IP route change event",
                           "SyncReason: IP route change event. System was Disconnected, try to reconnect"));
  // The last IPv4 address going and coming back are interface changes that count.
  HVDA_CHILD_CHECK(changeAndSee("ip addr del 10.39.0.1/24 dev v0", "EventOccured: ProviderConfigChange",
                           "handleProviderConfigChangeEvent - IPv4  changed to Disabled"));
  HVDA_CHILD_CHECK(changeAndSee("ip addr add 10.39.0.1/24 dev v0", "EventOccured: ProviderConfigChange",
                           "handleProviderConfigChangeEvent - IPv4  changed to Enabled"));
  agent->stop();

  // Connected through v0 (as a synchronisation with the server leaves it; the
  // loop has ended, so the test drives the handler and the state update
  // itself): the address in use is the one towards the named server.
  CDAStateTestAccess::setConnected(*agent);
  agent->storeConnectSourceAddress();
  const CSourceAddress source = agent->getConnectSourceAddress();
  DWORD address = 0;
  std::memcpy(&address, source.bytes, sizeof(address));
  HVDA_CHILD_CHECK(source.family == AF_INET && address == inet_addr("10.39.0.1"));
  size_t from = agent_test::logSize();
  HVDA_CHILD_CHECK(sh("ip route add 10.39.10.0/24 via 10.39.0.2") == 0 && sh("ip addr add 10.39.0.7/24 dev v0") == 0);
  CDAStateTestAccess::handleRouteChange(*agent);
  HVDA_CHILD_CHECK(agent_test::logSince(from).find("Currently used IP address found in IP table - not DISCONNECTED event") !=
              std::string::npos);
  HVDA_CHILD_CHECK(!CDAStateTestAccess::disconnectPending(*agent) && !CDAStateTestAccess::heartbeatRequested(*agent));
  // The address in use goes (its secondary with it): without a heartbeat
  // wanted, the same iteration ends DISCONNECTED.
  from = agent_test::logSize();
  HVDA_CHILD_CHECK(sh("ip addr del 10.39.0.1/24 dev v0") == 0);
  CDAStateTestAccess::handleRouteChange(*agent);
  CDAStateTestAccess::updateConnectionState(*agent);
  const std::string log = agent_test::logSince(from);
  HVDA_CHILD_CHECK(log.find("Local IP Address: 10.39.0.1 wasn't found in IP table") != std::string::npos);
  HVDA_CHILD_CHECK(log.find("HB is NOT required to ensure transition to DISCONNECTED state") != std::string::npos);
  HVDA_CHILD_CHECK(log.find("ConnectionState: Entering DISCONNECTED state - Max Server limit reached or HB/SYNC fail limit "
                       "reached") != std::string::npos);
  HVDA_CHILD_CHECK(agent->getConnectionState() == 0);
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
  // The agent's minutes pass fast: its back-off after a failed registration
  // does not hold the loop for long.
  setenv("HVDA_TIME_SCALE", "60", 1);
  const int result = ns->runChild("agent-netns");
  unsetenv("HVDA_TIME_SCALE");
  EXPECT_EQ(0, result);
}
