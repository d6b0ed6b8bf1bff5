// The agent as a process of the end-to-end tests: its initial configuration
// pointing at test servers, its start in the foreground run, its log, its stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_peers.h"

namespace e2e {

// One management server of the list: its host and HTTP port.
struct ServerEntry {
  std::string host;
  int port = 0;
};

// The "HVGRDNetwork" element for these servers, in order: registration and key
// exchange in plain documents, the recurring exchanges enciphered, a heartbeat
// every `heartbeatSeconds` (agent time).
std::string serverList(const std::vector<ServerEntry>& servers, int heartbeatSeconds);

// Writes "config.dat" into the program folder with that list and a CA certificate.
void writeConfigDat(const std::string& network, const std::string& caCertPem);

// The agent's own registry key exists, so that it logs.
void prepareAgentKey();

// hvda in its foreground run ("debug"), its standard error (its log, mirrored)
// appended to `errors` (default: hvda.stderr in the machine root), on the
// scaled clock; stopped with Ctrl-C (SIGINT), or killed, when the object goes.
class AgentProcess {
 public:
  explicit AgentProcess(int timeScale, const std::vector<std::string>& extraEnv = {}, const std::string& errors = "");
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // Ctrl-C and the wait for the end; the exit code, or -1 when it did not end in time.
  int stop(int limitMs = 20000);
  void kill();

 private:
  pid_t m_pid = -1;
};

// The agent's log so far.
std::string agentLog();
int countOf(const std::string& text, const std::string& what);

// The kinds of the requests a server recorded, in order.
std::vector<std::string> kinds(const hvda::test::TestServer& server);
int countKind(const hvda::test::TestServer& server, const std::string& kind);

}  // namespace e2e
