// The idle cost of a configured agent: the hvda process in its foreground run,
// settled into its loop, measured from /proc over a minute, beside a process
// that only sleeps. Counters: cpu_percent (of one core) and rss_kb.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/config/da_config.h"
#include "common/xml_node.h"

extern char** environ;

namespace {

constexpr int kSettleSeconds = 3;
constexpr int kMeasureSeconds = 60;

const char* kServerList =
    "<proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>false</authenticateEndpoints>"
    "</operationMode><opGroups><opGroup name=\"default\">"
    "<op type=\"HB\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" path=\"/hb\">"
    "<attr name=\"HB_INTERVAL\" value=\"60\"></attr></op></opGroup></opGroups>"
    "<servers><server addr=\"127.0.0.1\" dn=\"hv1\" opGroup=\"default\" type=\"HV\" acceptsClients=\"true\">"
    "<group name=\"g1\"></group></server></servers>";

// Run in a child of its own, so that this process never holds the agent's log.
int storeConfiguration() {
  CDAConfig config;
  CXMLNode node;
  if (node.parse(kServerList) != 0 || config.getServerList().init(&node, false) != 0) return 1;
  // What a stored configuration must hold to load again.
  config.setFirstStartTime(L"1767225600");
  config.setCaCert("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
  return config.write() == 0 ? 0 : 1;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void measure(benchmark::State& state, const std::vector<std::string>& command) {
  for (auto _ : state) {
    const pid_t pid = spawn(command);
    if (pid < 0) {
      state.SkipWithError("cannot start the process");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
    const double used = cpuSeconds(pid) - before;
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_percent"] = 100.0 * used / span;
    state.counters["rss_kb"] = static_cast<double>(rssKb(pid));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    state.SetIterationTime(span);
  }
}

void BM_AgentIdle(benchmark::State& state) { measure(state, {HVDA_BENCH_HVDA, "debug"}); }
void BM_SleepingProcess(benchmark::State& state) { measure(state, {"/bin/sleep", "3600"}); }

BENCHMARK(BM_SleepingProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AgentIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--store-config") return storeConfiguration();
  // A machine root of its own; the child processes inherit it.
  char folder[] = "/tmp/hvda-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string root = folder;
  std::filesystem::create_directories(root + "/program");
  setenv("HVDA_ROOT", root.c_str(), 1);
  setenv("HVDA_PROGRAM_DIR", (root + "/program").c_str(), 1);
  const pid_t writer = spawn({"/proc/self/exe", "--store-config"});
  int status = 0;
  if (writer < 0 || waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "could not store the agent's configuration\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
