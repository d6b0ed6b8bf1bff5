// The service manager: the service database in the registry, the refusals of its
// calls, and a service (a child of this binary) started, controlled and deleted
// through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kName = L"TestSvc";
constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\services\\TestSvc";

std::string eventsPath() { return hvda::test::machineRoot() + "/events.txt"; }

std::string events() { return hvda::test::readFileIfAny(eventsPath()); }

// ---- the service child -----------------------------------------------------------------

SERVICE_STATUS_HANDLE g_handle = nullptr;
DWORD g_accepted = 0;

void report(DWORD state) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, g_accepted, 0, 0, 0, 3000};
  SetServiceStatus(g_handle, &status);
}

DWORD WINAPI childHandler(DWORD control, DWORD eventType, LPVOID data, LPVOID) {
  std::ofstream out(eventsPath(), std::ios::app);
  out << control << ' ' << eventType << ' '
      << (data != nullptr ? static_cast<WTSSESSION_NOTIFICATION*>(data)->dwSessionId : 999u) << '\n';
  out.close();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING);
      report(SERVICE_STOPPED);
      break;
    case SERVICE_CONTROL_PAUSE: report(SERVICE_PAUSED); break;
    case SERVICE_CONTROL_CONTINUE: report(SERVICE_RUNNING); break;
    default: break;
  }
  return NO_ERROR;
}

void WINAPI childMain(DWORD argc, LPWSTR* argv) {
  if (argc != 1 || std::wstring(argv[0]) != kName) return;
  g_handle = RegisterServiceCtrlHandlerExW(kName, childHandler, nullptr);
  report(SERVICE_START_PENDING);
  report(SERVICE_RUNNING);
}

HVDA_TEST_CHILD(service) {
  const char* accepted = getenv("TEST_SERVICE_ACCEPTS");
  g_accepted = accepted != nullptr ? static_cast<DWORD>(std::strtoul(accepted, nullptr, 0)) : 0xC5;
  WCHAR name[] = L"TestSvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, childMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}

// ---- helpers -------------------------------------------------------------------------------

using hvda::test::eventually;
using hvda::test::processGone;

bool keyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::wstring selfPath() { return std::filesystem::read_symlink("/proc/self/exe").wstring(); }

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_manager, nullptr);
  }

  void TearDown() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (m_service != nullptr &&
        QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                             &needed) &&
        status.dwProcessId != 0) {
      kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
    }
    if (m_service != nullptr) CloseServiceHandle(m_service);
    CloseServiceHandle(m_manager);
    unsetenv("HVDA_TEST_CHILD");
    unsetenv("TEST_SERVICE_ACCEPTS");
  }

  SC_HANDLE create(const std::wstring& image, const wchar_t* account = nullptr, DWORD start = SERVICE_DEMAND_START) {
    return CreateServiceW(m_manager, kName, L"Test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, account, nullptr);
  }

  // The child above as the service, started through the manager.
  void startChildService(DWORD accepts = 0xC5) {
    setenv("HVDA_TEST_CHILD", "service", 1);
    setenv("TEST_SERVICE_ACCEPTS", std::to_string(accepts).c_str(), 1);
    m_service = create(selfPath());
    ASSERT_NE(m_service, nullptr);
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(eventually([&] { return status().dwCurrentState == SERVICE_RUNNING; }));
  }

  SERVICE_STATUS_PROCESS status() {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s),
                                     &needed));
    return s;
  }

  SC_HANDLE m_manager = nullptr;
  SC_HANDLE m_service = nullptr;
};

// ---- the database ----------------------------------------------------------------------------

TEST_F(ServiceManagerTest, CreateRecordsTheServiceInItsKeyAndQueryConfigReadsItBack) {
  m_service = CreateServiceW(m_manager, kName, L"Shown name", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_SEVERE, L"/opt/x/my agent", L"Group A", nullptr,
                             L"first\0second\0", nullptr, L"secret");
  ASSERT_NE(m_service, nullptr);

  DWORD type = 0;
  WCHAR text[100] = {};
  DWORD size = sizeof(text);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"ImagePath", RRF_RT_ANY | RRF_NOEXPAND, &type, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(text, L"/opt/x/my agent");
  size = sizeof(text);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"DependOnService", RRF_RT_ANY, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(std::wstring(text, size / sizeof(WCHAR)), std::wstring(L"first\0second\0\0", 14));
  // A password is never stored.
  EXPECT_NE(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Password", RRF_RT_ANY, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);

  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(m_service, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD again = 0;
  EXPECT_FALSE(QueryServiceConfigW(m_service, config, needed - 1, &again));
  EXPECT_EQ(again, needed);
  ASSERT_TRUE(QueryServiceConfigW(m_service, config, needed, &again));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_SEVERE);
  EXPECT_STREQ(config->lpBinaryPathName, L"/opt/x/my agent");
  EXPECT_STREQ(config->lpLoadOrderGroup, L"Group A");
  EXPECT_STREQ(config->lpDisplayName, L"Shown name");
  EXPECT_STREQ(config->lpServiceStartName, L"LocalSystem");
  EXPECT_EQ(std::wstring(config->lpDependencies, 14), std::wstring(L"first\0second\0\0", 14));
  EXPECT_LE(reinterpret_cast<BYTE*>(config->lpDisplayName + 11), buffer.data() + needed);

  // No description yet; then one; a change of nothing keeps the rest.
  needed = 0;
  QueryServiceConfig2W(m_service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<BYTE> described(needed + 100);
  ASSERT_TRUE(QueryServiceConfig2W(m_service, SERVICE_CONFIG_DESCRIPTION, described.data(),
                                   static_cast<DWORD>(described.size()), &needed));
  EXPECT_EQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data())->lpDescription, nullptr);
  WCHAR description[] = L"What it does";
  SERVICE_DESCRIPTIONW info{description};
  ASSERT_TRUE(ChangeServiceConfig2W(m_service, SERVICE_CONFIG_DESCRIPTION, &info));
  ASSERT_TRUE(ChangeServiceConfigW(m_service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, L"Other name"));
  QueryServiceConfigW(m_service, nullptr, 0, &needed);
  buffer.assign(needed, 0);
  ASSERT_TRUE(QueryServiceConfigW(m_service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), needed, &again));
  config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(config->dwStartType, SERVICE_DISABLED);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_SEVERE);
  EXPECT_STREQ(config->lpDisplayName, L"Other name");
  EXPECT_STREQ(config->lpBinaryPathName, L"/opt/x/my agent");
  ASSERT_TRUE(QueryServiceConfig2W(m_service, SERVICE_CONFIG_DESCRIPTION, described.data(),
                                   static_cast<DWORD>(described.size()), &needed));
  EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data())->lpDescription, L"What it does");

  // A stopped service goes at once, key and all.
  ASSERT_TRUE(DeleteService(m_service));
  EXPECT_FALSE(keyExists());
}

TEST_F(ServiceManagerTest, CallsRefuseBadNamesHandlesAndRights) {
  ASSERT_NE(m_service = create(L"/bin/true"), nullptr);
  SC_HANDLE readOnly = OpenServiceW(m_manager, kName, SERVICE_QUERY_STATUS);
  ASSERT_NE(readOnly, nullptr);
  SERVICE_STATUS status{};
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"existing name", [&] { return create(L"/bin/true") != nullptr; }, ERROR_SERVICE_EXISTS},
      {"empty name", [&] { return OpenServiceW(m_manager, L"", SERVICE_ALL_ACCESS) != nullptr; }, ERROR_INVALID_NAME},
      {"slash in name", [&] { return OpenServiceW(m_manager, L"a/b", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_INVALID_NAME},
      {"backslash in name", [&] { return OpenServiceW(m_manager, L"..\\x", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_INVALID_NAME},
      {"missing service", [&] { return OpenServiceW(m_manager, L"Nope", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"a driver",
       [&] {
         return CreateServiceW(m_manager, L"Drv", nullptr, 0, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, 0,
                               L"/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr;
       },
       ERROR_INVALID_PARAMETER},
      {"remote machine", [&] { return OpenSCManagerW(L"other", nullptr, SC_MANAGER_CONNECT) != nullptr; },
       ERROR_NOT_SUPPORTED},
      {"start without the right", [&] { return StartServiceW(readOnly, 0, nullptr) != FALSE; }, ERROR_ACCESS_DENIED},
      {"delete without the right", [&] { return DeleteService(readOnly) != FALSE; }, ERROR_ACCESS_DENIED},
      {"manager as service", [&] { return QueryServiceStatus(m_manager, &status) != FALSE; }, ERROR_INVALID_HANDLE},
      {"shutdown is the system's", [&] { return ControlService(m_service, SERVICE_CONTROL_SHUTDOWN, &status) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"stop of a stopped service", [&] { return ControlService(m_service, SERVICE_CONTROL_STOP, &status) != FALSE; },
       ERROR_SERVICE_NOT_ACTIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(CloseServiceHandle(readOnly));
  EXPECT_FALSE(CloseServiceHandle(readOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceManagerTest, TheDatabaseLockHasOneHolder) {
  SC_LOCK lock = LockServiceDatabase(m_manager);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(LockServiceDatabase(m_manager), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DATABASE_LOCKED));
  ASSERT_TRUE(UnlockServiceDatabase(lock));
  lock = LockServiceDatabase(m_manager);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(UnlockServiceDatabase(lock));
}

// ---- starting ----------------------------------------------------------------------------------

TEST_F(ServiceManagerTest, StartRefusesWhatCannotRun) {
  const std::string dir = hvda::test::makeTempDir("image");
  // An unquoted path with a space names one file; its first word is never run instead.
  const std::string decoy = dir + "/my";
  hvda::test::writeFile(decoy, "#!/bin/sh\ntouch " + dir + "/decoy-ran\n");
  chmod(decoy.c_str(), 0700);
  struct Case {
    const char* what;
    std::wstring image;
    const wchar_t* account;
    DWORD start;
    DWORD error;
  };
  const Case cases[] = {
      {"missing executable", L"/nonexistent/hvda", nullptr, SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
      {"path with a space", hvda::platform::fromUtf8(dir + "/my agent"), nullptr, SERVICE_DEMAND_START,
       ERROR_FILE_NOT_FOUND},
      {"disabled", L"/bin/true", nullptr, SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
      {"another account", L"/bin/true", L".\\bob", SERVICE_DEMAND_START, ERROR_SERVICE_LOGON_FAILED},
      {"no dispatcher", L"/bin/true", nullptr, SERVICE_DEMAND_START, ERROR_SERVICE_REQUEST_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SC_HANDLE service = create(c.image, c.account, c.start);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/decoy-ran"));
}

TEST_F(ServiceManagerTest, ADispatcherNeedsAManagerBehindIt) {
  WCHAR name[] = L"TestSvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, childMain}, {nullptr, nullptr}};
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(kName, childHandler, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_IN_EXE));
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- a running service -------------------------------------------------------------------------

TEST_F(ServiceManagerTest, ControlsReachTheHandlerOnlyWhenTheLastStatusAcceptsThem) {
  startChildService(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE);
  const SERVICE_STATUS_PROCESS running = status();
  const pid_t pid = static_cast<pid_t>(running.dwProcessId);
  ASSERT_FALSE(processGone(pid));
  EXPECT_FALSE(StartServiceW(m_service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  SERVICE_STATUS after{};
  EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_PAUSE, &after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(after.dwCurrentState, SERVICE_RUNNING);
  using hvda::platform::deliverServiceEvent;
  EXPECT_EQ(deliverServiceEvent(kName, SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, 0),
            static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(deliverServiceEvent(kName, SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, 42), 0u);
  EXPECT_TRUE(ControlService(m_service, 200, &after));
  EXPECT_TRUE(ControlService(m_service, SERVICE_CONTROL_INTERROGATE, &after));
  EXPECT_EQ(events(), "14 5 42\n200 0 999\n4 0 999\n");

  // Deleting a running service marks it; its key goes once it has stopped.
  ASSERT_TRUE(DeleteService(m_service));
  EXPECT_TRUE(keyExists());
  EXPECT_FALSE(DeleteService(m_service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(create(L"/bin/true"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));

  ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &after));
  EXPECT_EQ(after.dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  EXPECT_TRUE(eventually([] { return !keyExists(); }));
  EXPECT_EQ(status().dwProcessId, 0u);
}

TEST_F(ServiceManagerTest, AServiceThatDiedIsStoppedAndStartsAgain) {
  startChildService();
  const pid_t first = static_cast<pid_t>(status().dwProcessId);
  kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return processGone(first); }));
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(eventually([&] { return status().dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_NE(static_cast<pid_t>(status().dwProcessId), first);
}

TEST_F(ServiceManagerTest, SigtermOutsideSystemdIsTheSystemsShutdown) {
  startChildService();
  const pid_t pid = static_cast<pid_t>(status().dwProcessId);
  kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  EXPECT_EQ(events(), "5 0 999\n");
}

}  // namespace
