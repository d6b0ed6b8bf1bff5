// Shared test helpers: each test process runs in its own machine root, and a
// test can run named child functions of its own binary as separate processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hvda::test {

// The machine root (HVDA_ROOT) and program folder (HVDA_PROGRAM_DIR) of this process.
const std::string& machineRoot();
const std::string& programDir();

// A fresh empty folder below the machine root.
std::string makeTempDir(const std::string& prefix = "tmp");

// Writes and reads whole files (bytes as given).
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// The command of a test-helper child: its arguments; its result is the exit code.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;
bool registerChild(const std::string& name, ChildMain main);

// Starts this binary again as the named child, sharing the machine root.
pid_t startChild(const std::string& name, const std::vector<std::string>& args = {});
// Waits for a started child; its exit code, or 128 + signal when it was killed.
int waitChild(pid_t pid);
int runChild(const std::string& name, const std::vector<std::string>& args = {});

// Whether a file whose path ends in `path` is mapped into this process, read
// from the kernel's own list.
bool isMapped(const std::string& path);

// Waits (polling, in real time) until the condition holds; false when it did
// not within the limit.
bool eventually(const std::function<bool()>& condition, int limitMs = 15000);

// Gone from the process list: no such process, or one that has ended and waits
// for its parent to reap it (a detached service's parent is init).
bool processGone(pid_t pid);

// The whole file, or the empty text when it cannot be read.
std::string readFileIfAny(const std::string& path);

// The bytes as lowercase hexadecimal text, two digits a byte.
std::string hexText(const std::string& bytes);

// Runs a shell command; its exit code, with its standard output in *out when given.
int runCommand(const std::string& command, std::string* out = nullptr);

// The unprivileged user (nobody) whose attempts the hardening tests make.
constexpr uid_t kUserId = 65534;
constexpr gid_t kUserGroup = 65534;

// Whether this process can act as that user (it runs as root).
bool canActAsUser();

// Runs `attempt` in a forked child dropped to kUserId/kUserGroup, as an ordinary
// local user; its result is the child's exit code, or 126 when the drop failed.
// The child makes system calls only (it shares nothing with the test's threads).
int asUser(const std::function<int()>& attempt);

// While it lives, the user may pass through the machine root (mode 0711, not
// listed or read), so a test shows what the files' own modes keep out; the
// root's mode is restored afterwards.
class PassableMachineRoot {
 public:
  PassableMachineRoot();
  ~PassableMachineRoot();
  PassableMachineRoot(const PassableMachineRoot&) = delete;
  PassableMachineRoot& operator=(const PassableMachineRoot&) = delete;

 private:
  unsigned mode_ = 0700;
};

// A folder below the machine root that belongs to the user (as a user's own
// folder where the agent writes), created fresh; use with PassableMachineRoot.
std::string makeUserDir(const std::string& prefix = "user");

// Runs the child registered under `name` if this process was started as one.
// Returns -1 when it was not.
int runChildIfRequested(int argc, char** argv);

}  // namespace hvda::test

// Registers a child function: HVDA_TEST_CHILD(writer) { ...; return 0; }
#define HVDA_TEST_CHILD(name)                                                                          \
  static int hvdaChild_##name(const std::vector<std::string>& args);                                   \
  static const bool hvdaChildRegistered_##name = ::hvda::test::registerChild(#name, hvdaChild_##name); \
  static int hvdaChild_##name([[maybe_unused]] const std::vector<std::string>& args)
