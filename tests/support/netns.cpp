#include "support/netns.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/test_env.h"

extern char** environ;

namespace hvda::test {

namespace {

int quiet(const std::string& command) { return runCommand(command + " >/dev/null 2>&1"); }

}  // namespace

std::unique_ptr<TestNetns> TestNetns::create(std::string& whyNot) {
  if (geteuid() != 0) {
    whyNot = "network namespaces need root";
    return nullptr;
  }
  if (quiet("command -v ip") != 0) {
    whyNot = "the ip command (iproute2) is missing";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::unique_ptr<TestNetns> ns(new TestNetns);
  const std::string base = "hvda" + std::to_string(getpid()) + "n" + std::to_string(counter++);
  ns->name_ = base + "a";
  ns->peer_ = base + "b";
  if (quiet("ip netns add " + ns->name_) != 0) {
    whyNot = "ip netns add failed: this container may not make network namespaces";
    ns->name_.clear();
    ns->peer_.clear();
    return nullptr;
  }
  const std::string a = "ip -n " + ns->name_, b = "ip -n " + ns->peer_;
  if (quiet("ip netns add " + ns->peer_) != 0 || quiet(a + " link add v0 type veth peer name v1 netns " + ns->peer_) != 0 ||
      quiet(a + " link set lo up") != 0 || quiet(a + " link set v0 up") != 0 || quiet(b + " link set lo up") != 0 ||
      quiet(b + " link set v1 up") != 0) {
    whyNot = "a veth pair cannot be made between two network namespaces here";
    return nullptr;  // the destructor removes what was made
  }
  return ns;
}

TestNetns::~TestNetns() {
  for (const std::string& n : {name_, peer_}) {
    if (n.empty()) continue;
    quiet("ip netns del " + n);
    std::error_code ignored;
    std::filesystem::remove_all("/etc/netns/" + n, ignored);
  }
}

void TestNetns::setHosts(const std::string& lines) {
  const std::string folder = "/etc/netns/" + name_;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/hosts") << "127.0.0.1 localhost\n" << lines;
}

int TestNetns::inPeer(const std::string& command) { return quiet("ip netns exec " + peer_ + " " + command); }

int TestNetns::runChild(const std::string& child, const std::vector<std::string>& args) {
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 127;
  std::vector<std::string> argStrings{"ip", "netns", "exec", name_, std::string(self, static_cast<size_t>(length))};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("HVDA_TEST_CHILD=", 0) != 0) envStrings.emplace_back(*e);
  }
  envStrings.push_back("HVDA_TEST_CHILD=" + child);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), envp.data()) != 0) return 127;
  return waitChild(pid);
}

}  // namespace hvda::test
