// Real peers for tests, each started on free loopback ports and stopped when
// its object goes (also when the test fails; a peer also dies with the test
// process): the Python test management server, nginx, tinyproxy, and a small
// PKI made with the openssl command line.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace hvda::test {

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// A random address of 127.0.0.0/8 other than 127.0.0.1, so a test can listen on
// a fixed port (443) without meeting a parallel test.
std::string randomLoopbackAddress();

// A child process of the test: started with its arguments, its output to
// `logPath`; stopped (SIGTERM, then SIGKILL) by stop() or the destructor.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const std::vector<std::string>& argv, const std::string& logPath);
  ~PeerProcess();
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return m_pid; }
  bool running() const;
  void stop();

 private:
  pid_t m_pid = -1;
};

// Waits until a TCP connection to host:port succeeds; false after `timeoutMs`.
bool waitForPort(const std::string& host, int port, int timeoutMs = 10000);

// A CA, an intermediate-free server certificate for `names` (DNS names and IP
// addresses, the first also the subject CN) and its key, made in `dir`.
struct TestPki {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string serverSubject;  // one-line form, "/CN=..."
};
TestPki makeTestPki(const std::string& dir, const std::vector<std::string>& names);

// One request as the test server recorded it.
struct RecordedRequest {
  std::string scheme, method, path, version, kind, error;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body, ese, plain;
  bool qmdoc = false;
  int cipher = -1;
  int status = 0;
  // With a Kerberos-checking server: per token "<type> <client>" or "<type> !<why refused>".
  std::vector<std::string> auth;
  // The first value of a header, by name without regard to case; "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// tools/testserver/server.py on loopback.
class TestServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int httpPort = 0;    // 0 a free port, -1 none
    int httpsPort = -1;  // 0 a free port, -1 none
    std::string cert, key;
  };
  TestServer();
  // With a keytab, every request's Kerberos header is checked with its service keys.
  // With a keys file, the client keys are shared with the other servers given the same file.
  explicit TestServer(const Options& options, const std::string& kerberosKeytab = "",
                      const std::string& keysFile = "");
  ~TestServer() = default;

  const std::string& host() const { return m_host; }
  int httpPort() const { return m_httpPort; }
  int httpsPort() const { return m_httpsPort; }
  const std::string& stateDir() const { return m_dir; }
  // Ends the server now (SIGTERM, then SIGKILL); the object may then go.
  void stop() { m_process.stop(); }

  // Replaces the scripted answers: the JSON object {"rules": [...]} of README.md.
  void script(const std::string& json) const;
  // Every request so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  std::string m_dir;
  std::string m_host;
  int m_httpPort = -1;
  int m_httpsPort = -1;
  PeerProcess m_process;
};

// nginx with the given server-level configuration lines, served from `root`,
// on one free HTTP port and (with a PKI) one free HTTPS port.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& locations, const TestPki* pki = nullptr);
  int httpPort() const { return m_httpPort; }
  int httpsPort() const { return m_httpsPort; }

 private:
  int m_httpPort = -1;
  int m_httpsPort = -1;
  PeerProcess m_process;
};

// tinyproxy on a free port, allowing CONNECT to any port.
class Tinyproxy {
 public:
  Tinyproxy();
  int port() const { return m_port; }
  const std::string& logPath() const { return m_log; }

 private:
  int m_port = -1;
  std::string m_log;
  PeerProcess m_process;
};

// The folder of tools/testserver in the source tree.
std::string testServerFolder();

}  // namespace hvda::test
