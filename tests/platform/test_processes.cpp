// Processes: the list, handles, images, owners and sessions from /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using namespace hvda::platform;

std::vector<DWORD> processIds() {
  std::vector<DWORD> ids(4);
  DWORD bytes = 0;
  // Grow while the answer fills the array, as callers of EnumProcesses do.
  while (true) {
    EXPECT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
    if (bytes < ids.size() * sizeof(DWORD)) break;
    ids.resize(ids.size() * 2);
  }
  ids.resize(bytes / sizeof(DWORD));
  return ids;
}

std::wstring imageOf(HANDLE process) {
  WCHAR buffer[1024];
  DWORD n = GetProcessImageFileNameW(process, buffer, 1024);
  if (n == 0) return L"<error " + std::to_wstring(GetLastError()) + L">";
  return std::wstring(buffer, n);
}

std::wstring realPath(const std::string& path) {
  char resolved[4096];
  return realpath(path.c_str(), resolved) != nullptr ? fromUtf8(resolved) : L"";
}

// A child that sleeps as the given user until killed.
pid_t sleeper(uid_t uid) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(2);
  }
  // Wait until the child has become sleep.
  for (int i = 0; i < 500; ++i) {
    char link[256] = {};
    if (readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof(link) - 1) > 0 &&
        std::string(link).find("sleep") != std::string::npos) {
      break;
    }
    usleep(2000);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(Processes, ListHandlesImagesAndOwners) {
  std::vector<DWORD> ids = processIds();
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), static_cast<DWORD>(getpid())));
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 1u));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  pid_t child = sleeper(65534);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(static_cast<DWORD>(child), GetProcessId(process));
  std::wstring sleep = realPath("/bin/sleep");
  EXPECT_EQ(sleep, imageOf(process));

  // The size protocols: QueryFullProcessImageNameW wants room for the terminator,
  // GetModuleFileNameExW cuts the text to fit.
  WCHAR small[4];
  DWORD size = static_cast<DWORD>(sleep.size());
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, small, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  WCHAR full[1024];
  size = 1024;
  ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, full, &size));
  EXPECT_EQ(sleep.size(), size);
  EXPECT_EQ(4u, GetModuleFileNameExW(process, nullptr, small, 4));
  EXPECT_EQ(sleep.substr(0, 3), std::wstring(small));
  EXPECT_EQ(0u, GetProcessImageFileNameW(process, small, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  // The owner is in the process's token.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
  BYTE buffer[128];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length));
  EXPECT_EQ(sidForUid(65534), sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid));
  CloseHandle(token);

  // Outside every logind session the process is in session 0, like its parent.
  DWORD session = 99;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(child), &session));
  DWORD ours = 99;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &ours));
  EXPECT_EQ(ours, session);
  std::string cgroup = hvda::test::readFile("/proc/self/cgroup");
  if (cgroup.find("/session-") == std::string::npos) {
    EXPECT_EQ(0u, ours);
  }

  // A handle outlives its process but no longer answers; an unknown id opens nothing.
  stop(child);
  EXPECT_EQ(L"<error 6>", imageOf(process));
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0));
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(child), &session));

  // The process itself through its pseudo-handle.
  EXPECT_EQ(realPath("/proc/self/exe"), imageOf(GetCurrentProcess()));
}

// A process names itself: "stat" gives that name raw between parentheses, so the
// fields after it are found from the last ')' whatever the name holds.
TEST(Processes, OddProcessNamesDoNotShiftTheStatFields) {
  auto self = hostProcessFacts()->process(getpid());
  ASSERT_TRUE(self.has_value());
  for (const char* comm : {"a b) 7 8 (c", "x)\n) 9 9 9", "(((", ")"}) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed test
      prctl(PR_SET_NAME, comm);
      char c = 0;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char c = 0;
    EXPECT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    close(ready[1]);
    std::optional<ProcessFact> fact;
    try {
      fact = hostProcessFacts()->process(child);
    } catch (const std::exception& e) {
      ADD_FAILURE() << comm << ": " << e.what();
    }
    stop(child);
    EXPECT_TRUE(fact.has_value()) << comm;
    if (fact) {
      EXPECT_EQ(getpid(), fact->ppid) << comm;
      EXPECT_EQ(geteuid(), fact->uid) << comm;
      EXPECT_LE(self->startTime, fact->startTime) << comm;  // started after us, in clock ticks
      EXPECT_EQ(self->session, fact->session) << comm;
    }
  }
}

HVDA_TEST_CHILD(openRootProcess) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
  if (OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1) != nullptr) return 11;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 12;
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  if (self == nullptr) return 13;
  CloseHandle(self);
  return 0;
}

TEST(Processes, AnotherUsersProcessNeedsRoot) { EXPECT_EQ(0, hvda::test::runChild("openRootProcess")); }

TEST(Processes, FactsJsonListsTheProcesses) {
  hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json", R"({"processes": [
      {"pid": 40, "uid": 0, "image": "/sbin/init"},
      {"pid": 41, "uid": 65534, "image": "/usr/bin/explorer", "session": 3}]})");
  std::vector<DWORD> ids = processIds();
  EXPECT_EQ((std::vector<DWORD>{40, 41}), ids);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 41);
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(L"/usr/bin/explorer", imageOf(process));
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(41, &session));
  EXPECT_EQ(3u, session);
  CloseHandle(process);
}
