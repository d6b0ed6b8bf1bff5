// The hvda executable as its users and its service managers run it: the verbs,
// the service's life through the service database and the process list, its
// controls, its start-up and failure paths, and its life under systemd. Every
// process a test starts is ended by the test's fixture, also when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kService = L"HVDA";
constexpr const wchar_t* kServiceKey = L"SYSTEM\\CurrentControlSet\\services\\HVDA";

std::string logText() { return hvda::test::readFileIfAny(hvda::test::machineRoot() + "/Logs/hvda.log"); }

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

using hvda::test::processGone;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  return hvda::test::eventually(condition, static_cast<int>(limit.count()));
}

std::string processExe(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

bool serviceKeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::wstring keyText(const wchar_t* value) {
  WCHAR buffer[600] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, buffer, &size) != ERROR_SUCCESS) {
    return L"<absent>";
  }
  return buffer;
}

DWORD keyDword(const wchar_t* value) {
  DWORD data = 0xFFFFFFFF;
  DWORD size = sizeof(data);
  RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, value, RRF_RT_REG_DWORD, nullptr, &data, &size);
  return data;
}

void setAgentValue(const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (name != nullptr) RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

SERVICE_STATUS_PROCESS serviceStatus() {
  SERVICE_STATUS_PROCESS status{};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, kService, SERVICE_QUERY_STATUS) : nullptr;
  DWORD needed = 0;
  if (service == nullptr ||
      !QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed)) {
    status.dwCurrentState = 0;
  }
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  return status;
}

bool reaches(DWORD state, std::chrono::milliseconds limit = 15s) {
  return eventually([&] { return serviceStatus().dwCurrentState == state; }, limit);
}

// A control as the service manager's clients send it; the error or 0.
DWORD control(DWORD code) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  DWORD error = 0;
  if (service == nullptr || !ControlService(service, code, &status)) error = GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return error;
}

DWORD startThroughManager() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_START);
  DWORD error = 0;
  if (service == nullptr || !StartServiceW(service, 0, nullptr)) error = GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return error;
}

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HVDA_TIME_SCALE", "10", 1);
    unsetenv("HVDA_FAKE_AGENT");
    unsetenv("NOTIFY_SOCKET");
    // The agent logs only where its key exists.
    setAgentValue(nullptr, 0);
  }

  void TearDown() override {
    const SERVICE_STATUS_PROCESS status = serviceStatus();
    if (status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0) {
      kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
    }
    for (pid_t pid : m_children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (const std::string& unit : m_units) {
      hvda::test::runCommand("systemctl stop " + unit + " >/dev/null 2>&1; rm -f /run/systemd/system/" + unit +
                             "; systemctl daemon-reload");
    }
  }

  // The executable placed in the program folder, as an installation has it.
  std::string install(const char* built) {
    const std::string path = hvda::test::programDir() + "/" + std::filesystem::path(built).filename().string();
    std::error_code ignored;
    std::filesystem::create_symlink(built, path, ignored);
    return path;
  }

  static int run(const std::string& exe, const std::string& arguments) {
    return hvda::test::runCommand(exe + " " + arguments + " >/dev/null 2>&1");
  }

  // Starts a program of ours with extra environment, its standard error into a file.
  pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
              const std::string& errorFile = "/dev/null") {
    std::vector<std::string> argStrings{exe};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    m_children.push_back(pid);
    return pid;
  }

  // Waits for a child of spawn(); its exit code, 128 + signal, or -1 if it did not end in time.
  int waitExit(pid_t pid, std::chrono::milliseconds limit = 20s) {
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<pid_t> m_children;
  std::vector<std::string> m_units;
};

// ---- the verbs ---------------------------------------------------------------------

TEST_F(AgentServiceTest, InstallStartStopRemoveAsAUserDoes) {
  const std::string hvda = install(HVDA_TEST_HVDA);

  ASSERT_EQ(run(hvda, "install"), 0);
  ASSERT_TRUE(serviceKeyExists());
  EXPECT_EQ(keyText(L"ImagePath"), hvda::platform::fromUtf8(hvda));
  EXPECT_EQ(keyText(L"DisplayName"), L"Halvorn Device Agent");
  EXPECT_EQ(keyText(L"Description"), L"Halvorn connection service");
  EXPECT_EQ(keyText(L"ObjectName"), L"LocalSystem");
  EXPECT_EQ(keyDword(L"Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(keyDword(L"Start"), SERVICE_AUTO_START);
  EXPECT_EQ(keyDword(L"ErrorControl"), SERVICE_ERROR_NORMAL);
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_STOPPED);

  ASSERT_EQ(run(hvda, "start"), 0);
  const SERVICE_STATUS_PROCESS running = serviceStatus();
  ASSERT_EQ(running.dwCurrentState, SERVICE_RUNNING);
  const pid_t pid = static_cast<pid_t>(running.dwProcessId);
  ASSERT_FALSE(processGone(pid));
  EXPECT_EQ(processExe(pid), std::filesystem::canonical(HVDA_TEST_HVDA).string());
  EXPECT_EQ(running.dwControlsAccepted, 0xC7u) << "stoppable by default: stop, pause/continue, shutdown, power, session";

  const auto before = Clock::now();
  ASSERT_EQ(run(hvda, "stop"), 0);
  EXPECT_LT(Clock::now() - before, 12s) << "the stop verb waits at most 12 s";
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  EXPECT_TRUE(serviceKeyExists());

  ASSERT_EQ(run(hvda, "remove"), 0);
  EXPECT_FALSE(serviceKeyExists());
  // A failing verb is only logged.
  EXPECT_EQ(run(hvda, "remove"), 0);
  EXPECT_EQ(run(hvda, "start"), 0);
  EXPECT_TRUE(processGone(pid));
}

TEST_F(AgentServiceTest, RemoveOfARunningServiceStopsItFirst) {
  const std::string hvda = install(HVDA_TEST_HVDA);
  ASSERT_EQ(run(hvda, "install"), 0);
  ASSERT_EQ(run(hvda, "start"), 0);
  const pid_t pid = static_cast<pid_t>(serviceStatus().dwProcessId);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(run(hvda, "remove"), 0);
  EXPECT_FALSE(serviceKeyExists());
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(AgentServiceTest, NotStoppableRefusesStopAndPauseButNotShutdown) {
  setAgentValue(L"Stoppable", 0);
  const std::string hvda = install(HVDA_TEST_FAKEAGENT);
  ASSERT_EQ(run(hvda, "install"), 0);
  ASSERT_EQ(startThroughManager(), 0u);
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  EXPECT_EQ(serviceStatus().dwControlsAccepted, 0xC4u);

  ASSERT_EQ(run(hvda, "stop"), 0);  // the verb's failure is only logged
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(control(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  // "remove" gives up when its stop is refused.
  ASSERT_EQ(run(hvda, "remove"), 0);
  EXPECT_TRUE(serviceKeyExists());

  // The system's shutdown is always accepted.
  const pid_t pid = static_cast<pid_t>(serviceStatus().dwProcessId);
  EXPECT_EQ(hvda::platform::deliverServiceEvent(kService, SERVICE_CONTROL_SHUTDOWN, 0, 0), 0u);
  EXPECT_TRUE(reaches(SERVICE_STOPPED));
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  EXPECT_EQ(countOf(logText(), "########## Service control event. Shutdown system"), 1);
}

TEST_F(AgentServiceTest, CommandLinesThatAreNoVerbDoNothing) {
  const std::string hvda = install(HVDA_TEST_HVDA);
  for (const char* argument : {"Install", "INSTALL", "debu", "start now"}) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(run(hvda, argument), 0);
    EXPECT_FALSE(serviceKeyExists());
  }
  EXPECT_EQ(countOf(logText(), "\tCmd line: unhandled"), 4);
  // With no argument and no service manager behind it, the program was started by hand.
  EXPECT_EQ(run(hvda, ""), 255);
  EXPECT_NE(logText().find("StartServiceMainThread: Failed to connect ServiceMainThread to Service Control "
                           "Manager (SCM), error: 1063"),
            std::string::npos);
}

TEST_F(AgentServiceTest, DebugRunsTheAgentInTheForegroundWithTheLogOnTheTerminal) {
  const std::string hvda = install(HVDA_TEST_FAKEAGENT);
  const std::string errors = hvda::test::machineRoot() + "/debug.err";
  const pid_t pid = spawn(hvda, {"debug", "and", "more"}, {}, errors);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(errors);
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find("----- STARTING THREAD LOOP -----") != std::string::npos;
  }));
  EXPECT_FALSE(serviceKeyExists());
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(pid), 0);
  const std::string log = logText();
  EXPECT_NE(log.find("\tCmd line: debug"), std::string::npos);
  EXPECT_NE(log.find("No config found, starting in noConfigMode mode"), std::string::npos);
  EXPECT_EQ(countOf(log, "Enter stop"), 1);
  EXPECT_NE(log.find("Exit WinMain"), std::string::npos);
}

TEST_F(AgentServiceTest, DebugRunEndsWithMinusOneWhenTheAgentCannotInit) {
  const std::string hvda = install(HVDA_TEST_FAKEAGENT);
  const pid_t pid = spawn(hvda, {"debug"}, {"HVDA_FAKE_AGENT=init=70001"});
  EXPECT_EQ(waitExit(pid), 255);
  EXPECT_NE(logText().find("Failed to init DA"), std::string::npos);
}

// ---- the service's controls -----------------------------------------------------------

class RunningServiceTest : public AgentServiceTest {
 protected:
  // Started by the manager directly, so that no verb holds the log meanwhile.
  void startService(const std::string& script = "") {
    if (!script.empty()) setenv("HVDA_FAKE_AGENT", script.c_str(), 1);
    const std::string hvda = install(HVDA_TEST_FAKEAGENT);
    ASSERT_EQ(run(hvda, "install"), 0);
    ASSERT_EQ(startThroughManager(), 0u);
    // 0 when a service that fails at once has already ended.
    m_pid = static_cast<pid_t>(serviceStatus().dwProcessId);
  }

  pid_t m_pid = 0;
};

TEST_F(RunningServiceTest, PauseContinueAndInterrogate) {
  startService();
  ASSERT_TRUE(eventually([] { return logText().find("----- STARTING THREAD LOOP -----") != std::string::npos; }));

  EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), 0u);
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_RUNNING);

  ASSERT_EQ(control(SERVICE_CONTROL_PAUSE), 0u);
  const SERVICE_STATUS_PROCESS paused = serviceStatus();
  EXPECT_EQ(paused.dwCurrentState, SERVICE_PAUSED);
  EXPECT_EQ(paused.dwCheckPoint, 1u);
  EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), 0u);
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_PAUSED);

  ASSERT_EQ(control(SERVICE_CONTROL_CONTINUE), 0u);
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_RUNNING);

  // A stop during a pause resumes the main thread first, so it acknowledges in time.
  ASSERT_EQ(control(SERVICE_CONTROL_PAUSE), 0u);
  const auto before = Clock::now();
  ASSERT_EQ(control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_LT(Clock::now() - before, 1500ms) << "20 s of waiting for a frozen thread at a time scale of 10";
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(eventually([&] { return processGone(m_pid); }));
  const std::string log = logText();
  EXPECT_EQ(countOf(log, "Pausing Halvorn Device Agent Service"), 2);
  EXPECT_EQ(countOf(log, "Resuming Halvorn Device Agent Service"), 1);
  EXPECT_EQ(countOf(log, "DA thread still active!!!"), 0);
  EXPECT_NE(log.find("DAService: Exit OnServiceRunning"), std::string::npos);
}

TEST_F(RunningServiceTest, PowerAndSessionEventsReachTheAgent) {
  startService();
  ASSERT_TRUE(eventually([] { return logText().find("----- STARTING THREAD LOOP -----") != std::string::npos; }));
  using hvda::platform::deliverServiceEvent;
  EXPECT_EQ(deliverServiceEvent(kService, SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, 0), 0u);
  EXPECT_EQ(deliverServiceEvent(kService, SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, 0), 0u);
  EXPECT_EQ(deliverServiceEvent(kService, SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, 7), 0u);
  EXPECT_EQ(deliverServiceEvent(kService, SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOCK, 7), 0u);
  EXPECT_EQ(deliverServiceEvent(kService, SERVICE_CONTROL_STOP, 0, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const std::string log = logText();
  EXPECT_NE(log.find("########## Service control power event, suspend event"), std::string::npos);
  EXPECT_NE(log.find("Suspended, reason 0"), std::string::npos);
  EXPECT_NE(log.find("########## Service control power event, resumeautomatic event"), std::string::npos);
  EXPECT_NE(log.find("Resumed, reason 0"), std::string::npos);
  EXPECT_NE(log.find("Session change, session id: 7, event: A user has logged on to the session."), std::string::npos);
  EXPECT_NE(log.find("Session change, session id: 7, event: A session has been locked."), std::string::npos);
  EXPECT_EQ(countOf(log, "User logon detected - going to reset Proxy cache records"), 1);
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_RUNNING);
}

TEST_F(RunningServiceTest, StopDuringStartUpEndsTheServiceWithoutStartingTheAgent) {
  // init takes 3 s of real time; the service reports RUNNING before it.
  startService("initDelayMs=30000");
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  ASSERT_TRUE(eventually([] { return logText().find("InitDA: Enter DA initialization") != std::string::npos; }));
  ASSERT_EQ(control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(eventually([&] { return processGone(m_pid); }));
  const std::string log = logText();
  EXPECT_NE(log.find("DAService: Service stop requested during start-up, DA not started"), std::string::npos);
  EXPECT_EQ(countOf(log, "StartDA: Starting DA MAIN thread"), 0);
  EXPECT_EQ(countOf(log, "Enter stop"), 0);
}

TEST_F(RunningServiceTest, MainThreadThatFailsEndsTheService) {
  struct Case {
    const char* script;
    const char* what;
  };
  for (const Case& c : {Case{"noThread=1", "never started"}, Case{"threadExitMs=3000", "ended by itself"}}) {
    SCOPED_TRACE(c.what);
    startService(c.script);
    EXPECT_TRUE(reaches(SERVICE_STOPPED));
    EXPECT_TRUE(eventually([&] { return processGone(m_pid); }));
    const std::string log = logText();
    EXPECT_EQ(countOf(log, "DAService: DA main thread is not running, stopping the service"), 1);
    EXPECT_EQ(countOf(log, "Enter stop"), 1);
    ASSERT_EQ(run(install(HVDA_TEST_FAKEAGENT), "remove"), 0);
    std::filesystem::remove(hvda::test::machineRoot() + "/Logs/hvda.log");
  }
}

TEST_F(RunningServiceTest, FailingInitialConfigurationOrInitStopsTheService) {
  struct Case {
    const char* script;
    const char* line;
    bool agentStarted;
  };
  hvda::test::writeFile(hvda::test::programDir() + "/config.dat", "<DA_CONFIG/>");
  for (const Case& c : {Case{"config=70001", "DAService: Initial configuration file fatal error occured. Exitting", false},
                        Case{"config=70003,threadExitMs=0",
                             "DAService: Initial configuration file (config.dat) is invalid.", true},
                        Case{"init=70001", "DAService: Failed to initialize CDA internal data: CDAConfig", false}}) {
    SCOPED_TRACE(c.script);
    startService(c.script);
    EXPECT_TRUE(reaches(SERVICE_STOPPED));
    EXPECT_TRUE(eventually([&] { return processGone(m_pid); }));
    const std::string log = logText();
    EXPECT_NE(log.find(c.line), std::string::npos);
    EXPECT_EQ(log.find("StartDA: Starting DA MAIN thread") != std::string::npos, c.agentStarted);
    ASSERT_EQ(run(install(HVDA_TEST_FAKEAGENT), "remove"), 0);
    std::filesystem::remove(hvda::test::machineRoot() + "/Logs/hvda.log");
  }
}

TEST_F(RunningServiceTest, AConfigDatThatCannotBeOpenedCountsAsMissing) {
  std::filesystem::create_directory(hvda::test::programDir() + "/config.dat");
  startService();
  ASSERT_TRUE(eventually([] { return logText().find("----- STARTING THREAD LOOP -----") != std::string::npos; }));
  const std::string log = logText();
  EXPECT_EQ(countOf(log, "Init config file found"), 0);
  EXPECT_NE(log.find("DAService: No initial configuration file (config.dat) exists"), std::string::npos);
  EXPECT_EQ(countOf(log, "Enter saveConfigDatConfiguration"), 0);
}

TEST_F(RunningServiceTest, ShutdownFromTwoSourcesStopsOnce) {
  startService();
  ASSERT_TRUE(eventually([] { return logText().find("----- STARTING THREAD LOOP -----") != std::string::npos; }));
  // Outside systemd SIGTERM is the system's shutdown: the console handler and the
  // service's shutdown control both see it.
  ASSERT_NE(m_pid, 0);
  kill(m_pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return processGone(m_pid); }));
  const std::string log = logText();
  EXPECT_EQ(countOf(log, "########## Service console signal. Shutdown (control type: 0x6)"), 1);
  EXPECT_EQ(countOf(log, "- Stop DA thread"), 1);
  EXPECT_EQ(countOf(log, "Enter stop"), 1);
  EXPECT_EQ(serviceStatus().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(RunningServiceTest, StopAndShutdownTogetherStopOnce) {
  startService();
  ASSERT_TRUE(eventually([] { return logText().find("----- STARTING THREAD LOOP -----") != std::string::npos; }));
  std::thread stopper([] { control(SERVICE_CONTROL_STOP); });
  const DWORD shutdown = hvda::platform::deliverServiceEvent(kService, SERVICE_CONTROL_SHUTDOWN, 0, 0);
  stopper.join();
  // The later of the two finds the service stopping or stopped and is refused.
  EXPECT_TRUE(shutdown == 0 || shutdown == static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL) ||
              shutdown == static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE))
      << shutdown;
  EXPECT_TRUE(eventually([&] { return processGone(m_pid); }));
  EXPECT_EQ(countOf(logText(), "Enter stop"), 1);
}

// ---- systemd ------------------------------------------------------------------------------

// A datagram socket in systemd's place, and the service run as systemd runs it.
TEST_F(AgentServiceTest, UnderANotifySocketTheStatusGoesOutBySdNotifyAndSigtermStops) {
  const std::string hvda = install(HVDA_TEST_FAKEAGENT);
  const std::string path = hvda::test::machineRoot() + "/notify.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  auto received = [&](const std::string& wanted) {
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        char buffer[512] = {};
        ssize_t n = recv(fd, buffer, sizeof(buffer) - 1, 0);
        if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find(wanted) != std::string::npos) return true;
      }
    }
    return false;
  };

  // Not in the service database: under systemd the unit is the service's record.
  const pid_t pid = spawn(hvda, {}, {"NOTIFY_SOCKET=" + path});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(received("READY=1"));
  ASSERT_TRUE(eventually([] { return logText().find("----- STARTING THREAD LOOP -----") != std::string::npos; }));
  kill(pid, SIGTERM);
  EXPECT_TRUE(received("STOPPING=1"));
  EXPECT_EQ(waitExit(pid), 0);
  close(fd);
  const std::string log = logText();
  EXPECT_EQ(countOf(log, "########## Service control event. Stop service"), 1);
  EXPECT_EQ(countOf(log, "Service console signal. Shutdown"), 0);
  EXPECT_EQ(countOf(log, "Enter stop"), 1);
}

TEST_F(AgentServiceTest, TheUnitStartsAndStopsTheAgentUnderSystemd) {
  std::string init;
  hvda::test::runCommand("ps -p 1 -o comm=", &init);
  while (!init.empty() && (init.back() == '\n' || init.back() == ' ')) init.pop_back();
  if (init != "systemd") {
    GTEST_SKIP() << "this machine's PID 1 is '" << init << "', not systemd: the unit cannot be run here";
  }
  const std::string hvda = install(HVDA_TEST_HVDA);
  std::string unit = hvda::test::readFile(HVDA_TEST_UNIT_FILE);
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t pos = unit.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    unit.replace(pos, from.size(), to);
  };
  replace("ExecStart=/usr/local/bin/hvda", "ExecStart=" + hvda);
  replace("Environment=HVDA_ROOT=/var/lib/hvda", "Environment=HVDA_ROOT=" + hvda::test::machineRoot() +
                                                     "\nEnvironment=HVDA_PROGRAM_DIR=" + hvda::test::programDir() +
                                                     "\nEnvironment=HVDA_TIME_SCALE=10");
  const std::string name = "hvda-e2e-" + std::to_string(getpid()) + ".service";
  m_units.push_back(name);
  hvda::test::writeFile("/run/systemd/system/" + name, unit);
  ASSERT_EQ(hvda::test::runCommand("systemctl daemon-reload"), 0);
  ASSERT_EQ(hvda::test::runCommand("systemctl start " + name), 0);
  std::string state;
  hvda::test::runCommand("systemctl is-active " + name, &state);
  EXPECT_EQ(state, "active\n");
  std::string mainPid;
  hvda::test::runCommand("systemctl show -p MainPID --value " + name, &mainPid);
  const pid_t pid = static_cast<pid_t>(std::atol(mainPid.c_str()));
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processGone(pid));
  ASSERT_EQ(hvda::test::runCommand("systemctl stop " + name), 0);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  hvda::test::runCommand("systemctl is-active " + name, &state);
  EXPECT_EQ(state, "inactive\n");
  EXPECT_EQ(countOf(logText(), "Enter stop"), 1);
}

}  // namespace
