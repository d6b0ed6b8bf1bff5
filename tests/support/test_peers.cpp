#include "support/test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

namespace hvda::test {
namespace {

std::string hexToBytes(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void mustRun(const std::string& command) {
  std::string out;
  if (runCommand(command + " 2>&1", &out) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
}

}  // namespace

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string randomLoopbackAddress() {
  std::random_device device;
  std::uniform_int_distribution<int> byte(1, 254);
  return "127." + std::to_string(byte(device)) + "." + std::to_string(byte(device)) + "." +
         std::to_string(byte(device));
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open " + logPath);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The peer must not outlive a test that dies without stopping it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(log, 1);
    dup2(log, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(log);
  if (pid < 0) throw std::runtime_error("fork failed");
  m_pid = pid;
}

PeerProcess::~PeerProcess() { stop(); }

PeerProcess::PeerProcess(PeerProcess&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    m_pid = other.m_pid;
    other.m_pid = -1;
  }
  return *this;
}

bool PeerProcess::running() const {
  if (m_pid <= 0) return false;
  int status = 0;
  return waitpid(m_pid, &status, WNOHANG) == 0;
}

void PeerProcess::stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    sleepMs(20);
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

bool waitForPort(const std::string& host, int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (ok) return true;
    sleepMs(20);
  }
  return false;
}

TestPki makeTestPki(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) throw std::invalid_argument("a server certificate needs a name");
  TestPki pki;
  pki.dir = dir;
  pki.caCert = dir + "/ca.pem";
  pki.caKey = dir + "/ca.key";
  pki.serverCert = dir + "/server.pem";
  pki.serverKey = dir + "/server.key";
  pki.serverSubject = "/CN=" + names[0];
  std::string san;
  for (const std::string& name : names) {
    bool ip = name.find_first_not_of("0123456789.") == std::string::npos;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
  }
  writeFile(dir + "/server.ext", "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  mustRun("openssl req -x509 " + ec + " -keyout " + pki.caKey + " -out " + pki.caCert +
          " -subj '/CN=Test Root' -days 2 -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign");
  mustRun("openssl req " + ec + " -keyout " + pki.serverKey + " -out " + dir + "/server.csr -subj '" +
          pki.serverSubject + "'");
  mustRun("openssl x509 -req -in " + dir + "/server.csr -CA " + pki.caCert + " -CAkey " + pki.caKey +
          " -CAcreateserial -days 2 -out " + pki.serverCert + " -extfile " + dir + "/server.ext");
  return pki;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string testServerFolder() { return std::string(HVDA_SOURCE_DIR) + "/tools/testserver"; }

TestServer::TestServer() : TestServer(Options()) {}

TestServer::TestServer(const Options& options, const std::string& kerberosKeytab, const std::string& keysFile)
    : m_host(options.host) {
  m_dir = makeTempDir("testserver");
  std::vector<std::string> argv = {python(),      testServerFolder() + "/server.py",
                                   "--state-dir", m_dir,
                                   "--host",      options.host,
                                   "--http-port", std::to_string(options.httpPort),
                                   "--https-port", std::to_string(options.httpsPort)};
  if (!options.cert.empty()) argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
  if (!kerberosKeytab.empty()) argv.insert(argv.end(), {"--kerberos-keytab", kerberosKeytab});
  if (!keysFile.empty()) argv.insert(argv.end(), {"--keys-file", keysFile});
  m_process = PeerProcess(argv, m_dir + "/server.log");
  const std::string ports = m_dir + "/ports.json";
  for (int i = 0; i < 500 && access(ports.c_str(), F_OK) != 0; ++i) {
    if (!m_process.running()) break;
    sleepMs(20);
  }
  if (access(ports.c_str(), F_OK) != 0) {
    std::string log;
    try {
      log = readFile(m_dir + "/server.log");
    } catch (...) {
    }
    throw std::runtime_error("the test server did not start:\n" + log);
  }
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(ports, tree);
  m_httpPort = tree.get<int>("http", -1);
  m_httpsPort = tree.get<int>("https", -1);
}

void TestServer::script(const std::string& json) const {
  // Written aside and renamed, so the server never reads half a script.
  static int serial = 0;
  const std::string tmp = m_dir + "/script.json.tmp" + std::to_string(++serial);
  writeFile(tmp, json);
  if (rename(tmp.c_str(), (m_dir + "/script.json").c_str()) != 0) throw std::runtime_error("cannot place the script");
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(m_dir + "/requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream text(line);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(text, tree);
    RecordedRequest r;
    r.scheme = tree.get<std::string>("scheme", "");
    r.method = tree.get<std::string>("method", "");
    r.path = tree.get<std::string>("path", "");
    r.version = tree.get<std::string>("version", "");
    r.kind = tree.get<std::string>("kind", "");
    r.error = tree.get<std::string>("error", "null");
    r.status = tree.get<int>("status", 0);
    r.qmdoc = tree.get<bool>("qmdoc", false);
    r.cipher = tree.get<std::string>("cipher", "null") == "null" ? -1 : tree.get<int>("cipher");
    r.body = hexToBytes(tree.get<std::string>("body_hex", ""));
    r.ese = hexToBytes(tree.get<std::string>("ese_hex", ""));
    r.plain = hexToBytes(tree.get<std::string>("plain_hex", ""));
    if (auto auth = tree.get_child_optional("auth")) {
      for (const auto& item : *auth) r.auth.push_back(item.second.data());
    }
    for (const auto& pair : tree.get_child("headers")) {
      std::vector<std::string> parts;
      for (const auto& item : pair.second) parts.push_back(item.second.data());
      if (parts.size() == 2) r.headers.emplace_back(parts[0], parts[1]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Nginx::Nginx(const std::string& root, const std::string& locations, const TestPki* pki) {
  const std::string dir = makeTempDir("nginx");
  m_httpPort = freeLoopbackPort();
  std::string listen = "    listen 127.0.0.1:" + std::to_string(m_httpPort) + ";\n";
  if (pki != nullptr) {
    m_httpsPort = freeLoopbackPort();
    listen += "    listen 127.0.0.1:" + std::to_string(m_httpsPort) + " ssl;\n    ssl_certificate " + pki->serverCert +
              ";\n    ssl_certificate_key " + pki->serverKey + ";\n";
  }
  const std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
      "/error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  client_body_temp_path " + dir +
      "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " +
      dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n  default_type application/octet-stream;\n  server {\n" +
      listen + "    root " + root + ";\n" + locations + "\n  }\n}\n";
  writeFile(dir + "/nginx.conf", conf);
  m_process = PeerProcess({"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, dir + "/out.log");
  if (!waitForPort("127.0.0.1", m_httpPort) || (pki != nullptr && !waitForPort("127.0.0.1", m_httpsPort))) {
    std::string log;
    try {
      log = readFile(dir + "/error.log");
    } catch (...) {
    }
    throw std::runtime_error("nginx did not start:\n" + log);
  }
}

Tinyproxy::Tinyproxy() {
  const std::string dir = makeTempDir("tinyproxy");
  m_port = freeLoopbackPort();
  m_log = dir + "/tinyproxy.log";
  writeFile(dir + "/tinyproxy.conf", "Port " + std::to_string(m_port) +
                                         "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nLogFile \"" + m_log +
                                         "\"\nMaxClients 20\nAllow 127.0.0.1\n");
  m_process = PeerProcess({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/out.log");
  if (!waitForPort("127.0.0.1", m_port)) {
    std::string log;
    try {
      log = readFile(dir + "/out.log");
    } catch (...) {
    }
    throw std::runtime_error("tinyproxy did not start:\n" + log);
  }
}

}  // namespace hvda::test
