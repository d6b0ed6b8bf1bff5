// Time from process start to the first registration request at the test
// server: hvda in its foreground run with a fresh "config.dat", beside a
// program that only connects to the server and posts once (curl). Each start
// is one repetition; the median of 20 is the figure. The agent's clock runs
// unscaled (its first remote call waits its one second) and scaled by 1000
// (what the start-up itself costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Server {
  std::string dir;
  int port = 0;
  pid_t pid = -1;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string tempDir() {
  char pattern[] = "/tmp/hvda-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

Server& server() {
  static Server* s = [] {
    auto* started = new Server;
    started->dir = tempDir();
    started->pid = spawn({"python3", std::string(HVDA_SOURCE_DIR) + "/tools/testserver/server.py", "--state-dir",
                          started->dir, "--host", "127.0.0.1", "--http-port", "0"},
                         {});
    const std::string ports = started->dir + "/ports.json";
    for (int i = 0; i < 500 && access(ports.c_str(), F_OK) != 0; ++i) usleep(10000);
    const std::string text = readAll(ports);
    const size_t at = text.find("\"http\": ");
    if (at == std::string::npos) throw std::runtime_error("the test server did not start");
    started->port = std::stoi(text.substr(at + 8));
    return started;
  }();
  return *s;
}

int countKind(const std::string& kind) {
  const std::string text = readAll(server().dir + "/requests.jsonl");
  const std::string what = "\"kind\": \"" + kind + "\"";
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Until the server recorded one more request of that kind; false after 20 s.
bool waitForKind(const std::string& kind, int before) {
  for (int i = 0; i < 40000; ++i) {
    if (countKind(kind) > before) return true;
    usleep(500);
  }
  return false;
}

std::string configDat(int port) {
  const std::string p = std::to_string(port);
  auto op = [&](const char* type, const char* proto) {
    return std::string("<op type=\"") + type + "\" proto=\"" + proto + "\" port=\"" + p +
           "\" authenticationType=\"NONE\" path=\"/hv/\"/>";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DA_CONFIG><CA_CERT>-----BEGIN CERTIFICATE-----\nAA==\n"
         "-----END CERTIFICATE-----\n</CA_CERT><MACHINE_TYPE>desktop</MACHINE_TYPE><HVGRDNetwork><proximityTimeout>30"
         "</proximityTimeout><operationMode><authenticateEndpoints>false</authenticateEndpoints></operationMode>"
         "<opGroups><opGroup name=\"default\">" +
         op("REGISTER_ENDPOINT", "HTTP") + op("NEW_QMDOC_KEY", "HTTP") + op("SYNC_REQUEST", "ESP") + op("HB", "ESP") +
         "</opGroup></opGroups><servers><server addr=\"127.0.0.1\" dn=\"CN=hv.test\" opGroup=\"default\" type=\"HV\">"
         "<group name=\"default\"/></server></servers></HVGRDNetwork><ALLOW_INVALID_CERT_DATE>0"
         "</ALLOW_INVALID_CERT_DATE><ALLOW_INVALID_SITE_NAME>0</ALLOW_INVALID_SITE_NAME><ALLOW_NON_TRUSTED_CA>0"
         "</ALLOW_NON_TRUSTED_CA><CHECK_FOR_REVOCATION>0</CHECK_FOR_REVOCATION><VDS_LOCATION>bench</VDS_LOCATION>"
         "</DA_CONFIG>";
}

void BM_AgentStartToFirstRegistration(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string dir = tempDir();
    std::filesystem::create_directories(dir + "/root");
    std::filesystem::create_directories(dir + "/program");
    std::ofstream(dir + "/program/config.dat") << configDat(server().port);
    const int before = countKind("RegisterRequest");
    const auto start = std::chrono::steady_clock::now();
    const pid_t agent = spawn({HVDA_BENCH_HVDA, "debug"}, {"HVDA_ROOT=" + dir + "/root",
                                                          "HVDA_PROGRAM_DIR=" + dir + "/program",
                                                          "HVDA_TIME_SCALE=" + std::to_string(scale)});
    const bool seen = waitForKind("RegisterRequest", before);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    end(agent);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!seen) state.SkipWithError("no registration reached the server");
  }
}

void BM_ConnectOnly(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(server().port) + "/hv/";
  for (auto _ : state) {
    const int before = countKind("BINARY");
    const auto start = std::chrono::steady_clock::now();
    const pid_t client = spawn({"curl", "-s", "-o", "/dev/null", "--data-binary", "x", url}, {});
    const bool seen = waitForKind("BINARY", before);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    int status = 0;
    waitpid(client, &status, 0);
    if (!seen) state.SkipWithError("the request did not reach the server");
  }
}

}  // namespace

BENCHMARK(BM_ConnectOnly)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentStartToFirstRegistration)->Arg(1)->Arg(1000)->UseManualTime()->Iterations(1)->Repetitions(20)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  end(server().pid);
  std::error_code ignored;
  std::filesystem::remove_all(server().dir, ignored);
  return 0;
}
