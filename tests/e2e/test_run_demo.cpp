// The README's run command as a newcomer uses it: scripts/run-demo starts the
// test server and the agent in the foreground; after a scaled minute Ctrl-C
// (SIGINT to the terminal's process group) stops both, and the server's record
// shows the agent's road.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/agent_run.h"
#include "support/test_env.h"

namespace {

std::vector<std::string> recordedKinds(const std::string& path) {
  std::vector<std::string> kinds;
  std::istringstream lines(hvda::test::readFileIfAny(path));
  for (std::string line; std::getline(lines, line);) {
    boost::property_tree::ptree entry;
    std::istringstream in(line);
    try {
      boost::property_tree::read_json(in, entry);
      kinds.push_back(entry.get<std::string>("kind", ""));
    } catch (const std::exception&) {
    }
  }
  return kinds;
}

int countOf(const std::vector<std::string>& kinds, const std::string& kind) {
  int n = 0;
  for (const auto& k : kinds) n += k == kind ? 1 : 0;
  return n;
}

TEST(RunDemo, RegistersSynchronisesAndHeartbeatsUntilCtrlC) {
  const std::string demo = hvda::test::makeTempDir("demo");
  const std::string record = demo + "/server/requests.jsonl";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);  // a terminal's foreground group of its own
    // As from a shell: no signal blocked or ignored (the test's own threads may block some).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    setenv("HVDA_DEMO_DIR", demo.c_str(), 1);
    setenv("HVDA_DEMO_HVDA", HVDA_TEST_HVDA, 1);
    setenv("HVDA_TIME_SCALE", "60", 1);
    const std::string out = demo + "/terminal.txt";
    freopen(out.c_str(), "w", stderr);
    freopen("/dev/null", "w", stdout);
    const std::string script = std::string(HVDA_SOURCE_DIR) + "/scripts/run-demo";
    execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  // A scaled minute of heartbeats.
  const bool beat = hvda::test::eventually([&] { return countOf(recordedKinds(record), "BINARY") >= 2; }, 30000);
  kill(-pid, SIGINT);
  int status = 0;
  const bool ended = hvda::test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
  if (!ended) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string terminal = hvda::test::readFileIfAny(demo + "/terminal.txt");
  ASSERT_TRUE(beat) << terminal;
  EXPECT_TRUE(ended);
  const std::vector<std::string> kinds = recordedKinds(record);
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{"RegisterRequest", "NewKeyRequest", "EDE_SYNC_REQ", "BINARY"}),
            std::vector<std::string>(kinds.begin(), kinds.begin() + 4));
  // The log went to the terminal, and both processes are gone.
  EXPECT_NE(std::string::npos, terminal.find("SyncOK: Sync succeeded"));
  EXPECT_NE(std::string::npos, terminal.find("run-demo: stopped"));
  EXPECT_NE(0, kill(-pid, 0));  // no process of the group is left
}

}  // namespace
