// CWindowsService's sequences, run as a service (a child of this binary) whose
// virtual operations are scripted: a failed step reports the previous state
// again, a service that is not stoppable refuses stop, a failed running handler
// ends in STOPPED, and a stop meeting the console's shutdown runs once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "agent/service/windows_service.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kName = L"ScriptSvc";

std::string notesPath() { return hvda::test::machineRoot() + "/notes.txt"; }

std::string notes() { return hvda::test::readFileIfAny(notesPath()); }

int noted(const std::string& what) {
  const std::string all = notes();
  int n = 0;
  for (size_t pos = all.find(what + "\n"); pos != std::string::npos; pos = all.find(what + "\n", pos + 1)) ++n;
  return n;
}

void note(const std::string& what) {
  std::ofstream out(notesPath(), std::ios::app);
  out << what << '\n';
}

bool scripted(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && std::string(value) == "1";
}

class ScriptedService : public CWindowsService {
 public:
  ScriptedService() : CWindowsService(kName) {}
  bool IsStoppable() override { return !scripted("SCRIPT_NOT_STOPPABLE"); }
  bool OnServicePausing() override {
    note("pausing");
    return !scripted("SCRIPT_FAIL_PAUSE");
  }
  bool OnServiceStopping() override {
    note("stopping");
    // Long enough for a second source of shutdown to arrive meanwhile.
    std::this_thread::sleep_for(400ms);
    return true;
  }
  bool OnServiceRunning() override {
    note("running");
    return !scripted("SCRIPT_FAIL_RUNNING");
  }
};

HVDA_TEST_CHILD(scripted_service) {
  auto* service = new ScriptedService();  // as the program keeps its service
  g_serviceInstance = service;
  return service->StartServiceMainThread() ? 0 : 1;
}

using hvda::test::eventually;

std::string selfPath() {
  char buffer[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HVDA_TIME_SCALE", "10", 1); }

  void start(std::initializer_list<const char*> script) {
    for (const char* name : script) setenv(name, "1", 1);
    setenv("HVDA_TEST_CHILD", "scripted_service", 1);
    ASSERT_TRUE(CWindowsService::Install(kName, L"Scripted", L"A scripted service", SERVICE_DEMAND_START,
                                         hvda::platform::fromUtf8(selfPath()).c_str(), SERVICE_WIN32_OWN_PROCESS,
                                         nullptr, nullptr, nullptr));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    m_service = OpenServiceW(manager, kName, SERVICE_ALL_ACCESS);
    CloseServiceHandle(manager);
    ASSERT_NE(m_service, nullptr);
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed);
    // 0 when the service has already ended.
    m_pid = static_cast<pid_t>(status.dwProcessId);
  }

  void TearDown() override {
    if (m_pid != 0) kill(m_pid, SIGKILL);
    if (m_service != nullptr) CloseServiceHandle(m_service);
  }

  SERVICE_STATUS status() {
    SERVICE_STATUS s{};
    QueryServiceStatus(m_service, &s);
    return s;
  }

  bool reaches(DWORD state) {
    return eventually([&] { return status().dwCurrentState == state; });
  }

  SC_HANDLE m_service = nullptr;
  pid_t m_pid = 0;
};

TEST_F(WindowsServiceTest, AFailedStepReportsThePreviousStateAgain) {
  start({"SCRIPT_FAIL_PAUSE"});
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  SERVICE_STATUS after{};
  ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_PAUSE, &after));
  EXPECT_EQ(after.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(noted("pausing"), 1);
  EXPECT_FALSE(CWindowsService::Pause(kName) && status().dwCurrentState == SERVICE_PAUSED);
  EXPECT_TRUE(CWindowsService::Stop(kName));
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(WindowsServiceTest, NotStoppableLeavesOutStopAndPauseFromEveryReport) {
  start({"SCRIPT_NOT_STOPPABLE"});
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  EXPECT_EQ(status().dwControlsAccepted, 0xC4u);
  EXPECT_FALSE(CWindowsService::Stop(kName));
  EXPECT_FALSE(CWindowsService::Remove(kName));
  EXPECT_TRUE(CWindowsService::IsInstalled(kName));
  EXPECT_EQ(CWindowsService::GetState(kName), SERVICE_RUNNING);
}

TEST_F(WindowsServiceTest, ARunningHandlerThatFailsEndsInStopped) {
  start({"SCRIPT_FAIL_RUNNING"});
  EXPECT_TRUE(reaches(SERVICE_STOPPED));
  EXPECT_EQ(noted("running"), 1);
  // Stopped, so removal needs no stop request.
  EXPECT_TRUE(CWindowsService::Remove(kName));
  EXPECT_FALSE(CWindowsService::IsInstalled(kName));
}

TEST_F(WindowsServiceTest, AShutdownDuringTheStopDoesNotStopAgain) {
  start({});
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  std::thread stopper([] { EXPECT_TRUE(CWindowsService::Stop(kName)); });
  ASSERT_TRUE(eventually([] { return notes().find("stopping") != std::string::npos; }));
  ASSERT_NE(m_pid, 0);
  kill(m_pid, SIGTERM);  // the console's shutdown, outside systemd
  stopper.join();
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(noted("stopping"), 1);
}

TEST_F(WindowsServiceTest, QueryAndChangeConfigThroughTheRecord) {
  ASSERT_TRUE(CWindowsService::Install(kName, L"Scripted", L"First", SERVICE_DEMAND_START, L"/opt/agent/x",
                                       SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr, nullptr));
  ServiceConfigRecord record{};
  ASSERT_TRUE(CWindowsService::QueryConfig(kName, record));
  EXPECT_EQ(record.startType, SERVICE_DEMAND_START);
  EXPECT_STREQ(record.binaryPath, L"/opt/agent/x");
  EXPECT_STREQ(record.account, L"LocalSystem");
  EXPECT_STREQ(record.description, L"First");
  EXPECT_EQ(record.dependencies[0], L'\0');

  // Empty texts change nothing; "LocalSystem" passes no account.
  ServiceConfigRecord change{};
  change.serviceType = SERVICE_NO_CHANGE;
  change.startType = SERVICE_AUTO_START;
  change.errorControl = SERVICE_NO_CHANGE;
  std::wcscpy(change.account, L"LocalSystem");
  std::wcscpy(change.description, L"Second");
  ASSERT_TRUE(CWindowsService::ChangeConfig(kName, change));
  ASSERT_TRUE(CWindowsService::QueryConfig(kName, record));
  EXPECT_EQ(record.startType, SERVICE_AUTO_START);
  EXPECT_STREQ(record.binaryPath, L"/opt/agent/x");
  EXPECT_STREQ(record.displayName, L"Scripted");
  EXPECT_STREQ(record.account, L"LocalSystem");
  EXPECT_STREQ(record.description, L"Second");

  // An account is stored as ".\name"; such a service does not start here.
  ASSERT_TRUE(CWindowsService::Install(L"Acct", L"Acct", L"", SERVICE_DEMAND_START, L"/bin/true",
                                       SERVICE_WIN32_OWN_PROCESS, L"bob", L"pw", nullptr));
  ASSERT_TRUE(CWindowsService::QueryConfig(L"Acct", record));
  EXPECT_STREQ(record.account, L".\\bob");
  EXPECT_FALSE(CWindowsService::Start(L"Acct"));
  EXPECT_EQ(CWindowsService::GetState(L"Missing"), 0u);
}

}  // namespace

// ---- waiting for a state -------------------------------------------------------------------

namespace {

constexpr const wchar_t* kProgressName = L"ProgressSvc";

std::string statusPath() { return hvda::test::machineRoot() + "/status.txt"; }

void script(DWORD state, DWORD progress, DWORD waitHint) {
  const std::string temporary = statusPath() + ".new";
  hvda::test::writeFile(temporary, std::to_string(state) + " " + std::to_string(progress) + " " +
                                       std::to_string(waitHint) + "\n");
  std::rename(temporary.c_str(), statusPath().c_str());
}

DWORD WINAPI ignoreControls(DWORD, DWORD, LPVOID, LPVOID) { return NO_ERROR; }

// Reports whatever status.txt says, until it says STOPPED.
void WINAPI progressMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kProgressName, ignoreControls, nullptr);
  std::string last;
  for (;;) {
    const std::string now = hvda::test::readFileIfAny(statusPath());
    if (!now.empty() && now != last) {
      last = now;
      SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
      std::istringstream(now) >> status.dwCurrentState >> status.dwCheckPoint >> status.dwWaitHint;
      SetServiceStatus(handle, &status);
      if (status.dwCurrentState == SERVICE_STOPPED) return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

HVDA_TEST_CHILD(progress_service) {
  WCHAR name[] = L"ProgressSvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, progressMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

class WaitForStateTest : public ::testing::Test {
 protected:
  // The platform clock of this process runs at `scale`; set before its first use.
  void start(const char* scale, DWORD progress, DWORD waitHint) {
    setenv("HVDA_TIME_SCALE", scale, 1);
    setenv("HVDA_TEST_CHILD", "progress_service", 1);
    script(SERVICE_START_PENDING, progress, waitHint);
    ASSERT_TRUE(CWindowsService::Install(kProgressName, L"Progress", L"", SERVICE_DEMAND_START,
                                         hvda::platform::fromUtf8(selfPath()).c_str(),
                                         SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr, nullptr));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    m_service = OpenServiceW(manager, kProgressName, SERVICE_ALL_ACCESS);
    CloseServiceHandle(manager);
    ASSERT_NE(m_service, nullptr);
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(eventually([&] {
      SERVICE_STATUS s{};
      return QueryServiceStatus(m_service, &s) && s.dwCheckPoint == progress;
    }));
  }

  void TearDown() override {
    if (m_service == nullptr) return;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed);
    if (status.dwProcessId != 0) kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
    CloseServiceHandle(m_service);
  }

  SC_HANDLE m_service = nullptr;
};

TEST_F(WaitForStateTest, AServiceThatLowersItsProgressIsGivenUpBeforeTheTimeOut) {
  start("1", 5, 3000);
  SERVICE_STATUS status{};
  bool reached = true;
  DWORD error = 0;
  const auto before = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    SetLastError(0);
    reached = CWindowsService::waitForServiceState(m_service, SERVICE_RUNNING, status, 60000);
    error = GetLastError();
  });
  // Between the first poll and the second, one second later.
  std::this_thread::sleep_for(300ms);
  script(SERVICE_START_PENDING, 3, 3000);
  waiter.join();
  EXPECT_FALSE(reached);
  EXPECT_NE(error, static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(status.dwCheckPoint, 3u);
}

TEST_F(WaitForStateTest, PollsATenthOfTheWaitHintBetweenOneAndTenSeconds) {
  struct Case {
    DWORD waitHint;
    std::chrono::milliseconds atLeast, below;
  };
  // At a time scale of 10: a pause of 1 s lasts 100 ms, one of 10 s a second.
  for (const Case& c : {Case{5000, 80ms, 700ms}, Case{200000, 900ms, 3000ms}}) {
    SCOPED_TRACE(c.waitHint);
    if (m_service == nullptr) {
      start("10", 1, c.waitHint);
    } else {
      script(SERVICE_START_PENDING, 1, c.waitHint);
      ASSERT_TRUE(eventually([&] {
        SERVICE_STATUS s{};
        return QueryServiceStatus(m_service, &s) && s.dwWaitHint == c.waitHint;
      }));
    }
    SERVICE_STATUS status{};
    const auto before = std::chrono::steady_clock::now();
    std::thread flip([] {
      std::this_thread::sleep_for(30ms);
      script(SERVICE_RUNNING, 0, 0);
    });
    EXPECT_TRUE(CWindowsService::waitForServiceState(m_service, SERVICE_RUNNING, status, INFINITE));
    const auto took = std::chrono::steady_clock::now() - before;
    flip.join();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
