// Proximity against real HTTPS servers on loopback. The probes always go to
// port 443, so the test runs in a network namespace of its own, where three
// loopback addresses each have a server of their own on that port.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/config/server_list.h"
#include "comm/http/http_call_curl.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/agent_keys.h"
#include "common/xml_node.h"
#include "platform/settings.h"
#include "support/test_env.h"

namespace {

// The Python servers, stopped (stdin closed, then killed) when it goes.
class Servers {
 public:
  Servers(const std::string& folder, const std::vector<std::string>& specs) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<std::string> args = {"python3", HVDA_PROXIMITY_SERVERS, folder + "/server.pem", folder + "/server.key"};
      args.insert(args.end(), specs.begin(), specs.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    // The whole line is read before the pipe closes: a server whose last
    // write finds the pipe closed dies of it (unbuffered Python writes the
    // line's end apart).
    std::string line;
    char c = 0;
    while (line.size() < 64 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    m_ready = line == "ready";
  }
  ~Servers() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  bool m_ready = false;
};

void setAgentDword(const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
  RegCloseKey(key);
}

}  // namespace

TEST(ProximityHttps, RanksThreeServersWithinTheBoundedWait) {
  // The never-answering server holds its probe until the transfer time-out.
  setAgentDword(L"HvConnectingTimeoutMS", 2000);
  setAgentDword(L"HvTransferTimeoutMS", 4000);
  // The transport once for the process, as the agent's entry does it.
  ProxyResolver* resolver = new ProxyResolver();
  ProxyResolver* newCaResolver = new ProxyResolver();
  ASSERT_EQ(0, CHTTPCall_curl::Initialize(resolver, nullptr));
  ASSERT_EQ(0, CHTTPCall_curl::SetProxyMngForNewCaCertProximity(newCaResolver));
  ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "the test needs a network namespace of its own";
  ASSERT_EQ(0, hvda::test::runCommand("ip link set lo up"));

  const std::string folder = hvda::test::makeTempDir("pki");
  const std::string q = "'" + folder + "'";
  ASSERT_EQ(0, hvda::test::runCommand(
                   "cd " + q + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                   "-subj '/CN=Proximity Test CA' >/dev/null 2>&1 && "
                   "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=hv.test' "
                   ">/dev/null 2>&1 && printf 'subjectAltName=DNS:hv.test,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3\\n' "
                   "> ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                   "-extfile ext -out server.pem >/dev/null 2>&1"));
  hvda::test::writeFile(hvda::platform::programDir() + "/caCert.txt", hvda::test::readFile(folder + "/ca.pem"));

  Servers servers(folder, {"127.0.0.1:400", "127.0.0.2:30", "127.0.0.3:-1"});
  ASSERT_TRUE(servers.ready());

  std::string text =
      "<operationMode><authenticateEndpoints>false</authenticateEndpoints></operationMode><opGroups>"
      "<opGroup name=\"default\"><op type=\"SYNC_REQUEST\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" "
      "path=\"/probe\"></op></opGroup></opGroups><servers>";
  for (const char* address : {"127.0.0.3", "127.0.0.1", "127.0.0.2"}) {
    text += std::string("<server addr=\"") + address + "\" dn=\"CN=hv.test\" opGroup=\"default\"><group name=\"g\"></group></server>";
  }
  text += "</servers>";
  CXMLNode node;
  ASSERT_EQ(0, node.parse(text.c_str()));
  CServerList list;
  ASSERT_EQ(0, list.init(&node, false));
  list.setProximityWaitMs(2500);

  const auto start = std::chrono::steady_clock::now();
  list.evalAndSortByRespTime({}, false);
  const auto ordinary = std::chrono::steady_clock::now() - start;
  // The ordinary evaluation returns once the best entry has answered.
  EXPECT_LT(ordinary, std::chrono::milliseconds(2000));
  list.waitForProbes();

  std::vector<std::wstring> order;
  std::vector<int> times;
  for (int i = 0; i < 3; ++i) {
    CServer server;
    ASSERT_TRUE(list.getServer(i, server));
    order.emplace_back(server.host.getStr());
    times.push_back(server.responseTime);
  }
  EXPECT_EQ((std::vector<std::wstring>{L"127.0.0.2", L"127.0.0.1", L"127.0.0.3"}), order);
  EXPECT_GE(times[0], 0);
  EXPECT_GE(times[1], 300);
  EXPECT_EQ(-1, times[2]);

  // With the full flag the call waits for every probe, but not past the bound
  // (the silent server's probe lasts until the 2 s connect time-out).
  hvda::test::writeFile(hvda::platform::programDir() + "/newCacert.txt", hvda::test::readFile(folder + "/ca.pem"));
  list.setProximityWaitMs(1000);
  const auto fullStart = std::chrono::steady_clock::now();
  list.evalAndSortByRespTime({}, true);
  const auto full = std::chrono::steady_clock::now() - fullStart;
  EXPECT_GE(full, std::chrono::milliseconds(900));
  EXPECT_LT(full, std::chrono::milliseconds(1800));
  EXPECT_TRUE(list.isEvaluating());
  list.waitForProbes();
  CServer best;
  ASSERT_TRUE(list.getServer(0, best));
  EXPECT_EQ(L"127.0.0.2", std::wstring(best.host.getStr()));
}
