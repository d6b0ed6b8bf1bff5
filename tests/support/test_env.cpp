#include "support/test_env.h"

#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hvda::test {
namespace {

std::map<std::string, ChildMain>& children() {
  static std::map<std::string, ChildMain> map;
  return map;
}

std::string selfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(buffer, static_cast<size_t>(n));
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

const std::string& machineRoot() {
  static const std::string root = envOr("HVDA_ROOT");
  return root;
}

const std::string& programDir() {
  static const std::string dir = envOr("HVDA_PROGRAM_DIR");
  return dir;
}

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = machineRoot() + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  return buffer.data();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool registerChild(const std::string& name, ChildMain main) {
  children()[name] = std::move(main);
  return true;
}

pid_t startChild(const std::string& name, const std::vector<std::string>& args) {
  std::string exe = selfPath();
  std::vector<std::string> argStrings{exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("HVDA_TEST_CHILD=", 0) != 0) envStrings.emplace_back(*e);
  }
  envStrings.push_back("HVDA_TEST_CHILD=" + name);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int runChild(const std::string& name, const std::vector<std::string>& args) { return waitChild(startChild(name, args)); }

bool isMapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

bool eventually(const std::function<bool()>& condition, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

std::string readFileIfAny(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int runCommand(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool canActAsUser() { return geteuid() == 0; }

int asUser(const std::function<int()>& attempt) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUserId) != 0 || geteuid() != kUserId) {
      _exit(126);
    }
    _exit(attempt() & 0xff);
  }
  return waitChild(pid);
}

PassableMachineRoot::PassableMachineRoot() {
  struct stat st {};
  if (stat(machineRoot().c_str(), &st) == 0) mode_ = st.st_mode & 07777;
  chmod(machineRoot().c_str(), 0711);
}

PassableMachineRoot::~PassableMachineRoot() { chmod(machineRoot().c_str(), mode_); }

std::string makeUserDir(const std::string& prefix) {
  std::string dir = makeTempDir(prefix);
  if (chown(dir.c_str(), kUserId, kUserGroup) != 0 || chmod(dir.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot give " + dir + " to the user");
  }
  return dir;
}

int runChildIfRequested(int argc, char** argv) {
  std::string name = envOr("HVDA_TEST_CHILD");
  if (name.empty()) return -1;
  auto it = children().find(name);
  if (it == children().end()) {
    std::fprintf(stderr, "unknown test child %s\n", name.c_str());
    return 99;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return it->second(args);
}

std::string hexText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

}  // namespace hvda::test
