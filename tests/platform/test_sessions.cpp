// Terminal-services and LSA logon sessions: the host's against who and logind's
// files, a fake machine's against its table.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utmpx.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using namespace hvda::platform;

std::string run(const std::string& command) {
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand(command, &out)) << command;
  return out;
}

std::wstring queryText(DWORD session, WTS_INFO_CLASS infoClass) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, infoClass, &buffer, &bytes)) {
    return L"<error " + std::to_wstring(GetLastError()) + L">";
  }
  std::wstring text = buffer;
  EXPECT_EQ((text.size() + 1) * sizeof(WCHAR), bytes);
  WTSFreeMemory(buffer);
  return text;
}

struct WtsSession {
  DWORD id;
  std::wstring station;
  WTS_CONNECTSTATE_CLASS state;
};

std::vector<WtsSession> wtsSessions() {
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  std::vector<WtsSession> out;
  for (DWORD i = 0; i < count; ++i) out.push_back({info[i].SessionId, info[i].pWinStationName, info[i].State});
  WTSFreeMemory(info);
  return out;
}

std::wstring lsaText(const LSA_UNICODE_STRING& s) {
  return std::wstring(s.Buffer, s.Length / sizeof(WCHAR));
}

// A machine: alice on the console (her session's leader is the display
// manager's root worker), bob over ssh, the display manager's greeter, a
// background session of alice's, and a daemon outside every session.
class FakeMachine : public ISessionFacts, public IProcessFacts, public IUserFacts {
 public:
  std::vector<SessionFact> sessions() override {
    return {
        session(2, "alice", 1001, "active", "seat0", false, 100, "user"),
        session(3, "bob", 1002, "active", "", true, 199, "user"),
        session(4, "gdm", 120, "online", "seat0", false, 400, "greeter"),
        session(5, "alice", 1001, "active", "", false, 500, "background"),
    };
  }
  std::string activeConsoleKey() override { return "2"; }

  std::vector<ProcessFact> processes() override {
    return {
        process(100, 0, 2, "/usr/libexec/gdm-session-worker", 1),
        process(110, 1001, 2, "/usr/bin/gnome-shell", 10),
        process(120, 1001, 2, "/usr/bin/bash", 5),
        process(199, 0, 3, "/usr/sbin/sshd", 20),
        process(200, 1002, 3, "/usr/sbin/sshd", 21),
        process(201, 1002, 3, "/usr/bin/bash", 22),
        process(300, 998, 0, "/usr/sbin/daemon", 2),
        process(400, 120, 4, "/usr/bin/gnome-shell", 3),
    };
  }
  std::optional<ProcessFact> process(pid_t pid) override {
    for (auto& p : processes()) {
      if (p.pid == pid) return p;
    }
    return std::nullopt;
  }

  std::optional<UserFact> byUid(uid_t uid) override {
    for (auto& u : users()) {
      if (u.uid == uid) return u;
    }
    return std::nullopt;
  }
  std::optional<UserFact> byName(const std::string& name) override {
    for (auto& u : users()) {
      if (u.name == name) return u;
    }
    return std::nullopt;
  }

 private:
  static std::vector<UserFact> users() {
    return {{0, 0, "root", "root", false},
            {120, 120, "gdm", "Gnome Display Manager", false},
            {998, 998, "daemon", "", false},
            {1001, 1001, "alice", "Alice", false},
            {1002, 1002, "bob", "Bob", false}};
  }
  static SessionFact session(uint32_t id, const char* user, uid_t uid, const char* state, const char* seat, bool remote,
                             pid_t leader, const char* sessionClass) {
    SessionFact s;
    s.id = id;
    s.key = std::to_string(id);
    s.user = user;
    s.uid = uid;
    s.state = state;
    s.seat = seat;
    s.remote = remote;
    s.remoteHost = remote ? "198.51.100.7" : "";
    s.tty = remote ? "pts/0" : "tty2";
    s.leader = leader;
    s.sessionClass = sessionClass;
    s.logonTime = 1700000000;
    return s;
  }
  static ProcessFact process(pid_t pid, uid_t uid, uint32_t session, const char* image, uint64_t start) {
    ProcessFact p;
    p.pid = pid;
    p.ppid = 1;
    p.uid = uid;
    p.gid = uid;
    p.image = image;
    p.session = session;
    p.startTime = start;
    return p;
  }
};

class FakeSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_shared<FakeMachine>();
    setSessionFacts(machine_);
    setProcessFacts(machine_);
    setUserFacts(machine_);
  }
  void TearDown() override {
    RevertToSelf();
    setSessionFacts(nullptr);
    setProcessFacts(nullptr);
    setUserFacts(nullptr);
  }
  std::shared_ptr<FakeMachine> machine_;
};

}  // namespace

TEST(Sessions, HostMatchesWhoAndLogind) {
  std::vector<WtsSession> list = wtsSessions();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(0u, list[0].id);
  EXPECT_EQ(L"Services", list[0].station);

  // Every login who reports is a session of that user.
  std::multiset<std::wstring> users;
  for (size_t i = 1; i < list.size(); ++i) users.insert(queryText(list[i].id, WTSUserName));
  std::istringstream who(run("who"));
  std::string line;
  size_t logins = 0;
  while (std::getline(who, line)) {
    std::string user = line.substr(0, line.find(' '));
    EXPECT_TRUE(users.count(fromUtf8(user))) << line;
    ++logins;
  }
  // logind's run-time files name the sessions that exist (none here means the list is session 0 alone).
  std::string files = run("ls /run/systemd/sessions 2>/dev/null | grep -v '\\.ref$' | wc -l");
  if (run("test -d /run/systemd/sessions && echo yes || true").find("yes") != std::string::npos) {
    EXPECT_EQ(std::stoul(files), list.size() - 1);
  } else {
    EXPECT_EQ(logins, list.size() - 1);
  }
  std::string active = run("sed -n 's/^ACTIVE=//p' /run/systemd/seats/seat0 2>/dev/null || true");
  DWORD console = WTSGetActiveConsoleSessionId();
  if (active.empty() || active == "\n") {
    EXPECT_EQ(0xFFFFFFFFu, console);
  } else {
    EXPECT_EQ(sessionIdForKey(active.substr(0, active.find('\n'))), console);
  }

  // The local system's logon session is always there.
  ULONG count = 0;
  PLUID ids = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, LsaEnumerateLogonSessions(&count, &ids));
  ASSERT_GE(count, 1u);
  EXPECT_EQ(0x3e7u, ids[0].LowPart);
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, LsaGetLogonSessionData(&ids[0], &data));
  EXPECT_EQ(L"SYSTEM", lsaText(data->UserName));
  EXPECT_EQ(L"NT AUTHORITY", lsaText(data->LogonDomain));
  EXPECT_EQ(sidBytes(L"S-1-5-18"), std::vector<BYTE>(static_cast<BYTE*>(data->Sid), static_cast<BYTE*>(data->Sid) + 12));
  LsaFreeReturnBuffer(data);
  LsaFreeReturnBuffer(ids);
}

TEST_F(FakeSessions, TerminalServicesView) {
  std::vector<WtsSession> list = wtsSessions();
  ASSERT_EQ(5u, list.size());
  struct Expected {
    DWORD id;
    const wchar_t* station;
    WTS_CONNECTSTATE_CLASS state;
  } expected[] = {{0, L"Services", WTSDisconnected},
                  {2, L"Console", WTSActive},
                  {3, L"pts/0", WTSActive},
                  {4, L"Console", WTSDisconnected},
                  {5, L"tty2", WTSActive}};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(expected[i].id, list[i].id);
    EXPECT_EQ(expected[i].station, list[i].station);
    EXPECT_EQ(expected[i].state, list[i].state);
  }
  EXPECT_EQ(2u, WTSGetActiveConsoleSessionId());
  EXPECT_EQ(L"bob", queryText(3, WTSUserName));
  EXPECT_EQ(computerNetbiosName(), queryText(3, WTSDomainName));
  EXPECT_EQ(L"198.51.100.7", queryText(3, WTSClientName));
  USHORT* protocol = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(nullptr, 3, WTSClientProtocolType, reinterpret_cast<LPWSTR*>(&protocol), &bytes));
  EXPECT_EQ(2u, bytes);
  EXPECT_EQ(WTS_PROTOCOL_TYPE_RDP, *protocol);
  WTSFreeMemory(protocol);
  EXPECT_EQ(L"<error 7022>", queryText(9, WTSUserName));
  EXPECT_EQ(L"", queryText(0, WTSUserName));

  // The shell: the leader when it is the user's, else the user's oldest process of the session.
  EXPECT_EQ(120, sessionShellProcess(2));
  EXPECT_EQ(200, sessionShellProcess(3));
  EXPECT_EQ(400, sessionShellProcess(4));
  EXPECT_EQ(0, sessionShellProcess(5));
  EXPECT_EQ(0, sessionShellProcess(9));

  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(3, &token));
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  WCHAR name[64];
  DWORD size = 64;
  ASSERT_TRUE(GetUserNameW(name, &size));
  EXPECT_STREQ(L"bob", name);
  EXPECT_EQ(4u, size);
  RevertToSelf();
  CloseHandle(token);
  EXPECT_FALSE(WTSQueryUserToken(0, &token));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), GetLastError());
}

TEST_F(FakeSessions, LogonSessionsAndTheTokensOfTheirProcesses) {
  ULONG count = 0;
  PLUID ids = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, LsaEnumerateLogonSessions(&count, &ids));
  struct Expected {
    LUID id;
    const wchar_t* user;
    const wchar_t* domain;
    ULONG type;
    ULONG session;
    uid_t uid;
  } expected[] = {
      {{0x3e7, 0}, L"SYSTEM", L"NT AUTHORITY", UndefinedLogonType, 0, 0},
      {{2, 1}, L"alice", nullptr, Interactive, 2, 1001},
      {{3, 1}, L"bob", nullptr, RemoteInteractive, 3, 1002},
      {{4, 1}, L"gdm", L"Window Manager", Interactive, 4, 120},
      {{5, 1}, L"alice", nullptr, Batch, 5, 1001},
      {{998, 2}, L"daemon", nullptr, Service, 0, 998},
  };
  ASSERT_EQ(std::size(expected), count);
  for (ULONG i = 0; i < count; ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(e.id.LowPart, ids[i].LowPart) << i;
    EXPECT_EQ(e.id.HighPart, ids[i].HighPart) << i;
    PSECURITY_LOGON_SESSION_DATA d = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, LsaGetLogonSessionData(&ids[i], &d));
    EXPECT_EQ(sizeof(SECURITY_LOGON_SESSION_DATA), d->Size);
    EXPECT_EQ(e.user, lsaText(d->UserName)) << i;
    EXPECT_EQ(e.domain != nullptr ? std::wstring(e.domain) : computerNetbiosName(), lsaText(d->LogonDomain)) << i;
    EXPECT_EQ(e.type, d->LogonType) << i;
    EXPECT_EQ(e.session, d->Session) << i;
    EXPECT_EQ(sidForUid(e.uid), sidText(d->Sid)) << i;
    EXPECT_EQ(d->UserName.Length + sizeof(WCHAR), d->UserName.MaximumLength);
    LsaFreeReturnBuffer(d);
  }
  LsaFreeReturnBuffer(ids);
  LUID none{77, 1};
  PSECURITY_LOGON_SESSION_DATA d = nullptr;
  EXPECT_EQ(STATUS_NO_SUCH_LOGON_SESSION, LsaGetLogonSessionData(&none, &d));
  EXPECT_EQ(static_cast<ULONG>(ERROR_NO_SUCH_LOGON_SESSION), LsaNtStatusToWinError(STATUS_NO_SUCH_LOGON_SESSION));

  // A session's processes of its user carry its logon id; root's worker in it carries the system's.
  struct TokenCase {
    DWORD pid;
    LUID logon;
    DWORD session;
  } tokens[] = {{110, {2, 1}, 2}, {100, {0x3e7, 0}, 2}, {201, {3, 1}, 3}, {300, {998, 2}, 0}};
  for (const auto& t : tokens) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, t.pid);
    ASSERT_NE(nullptr, process) << t.pid;
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token));
    TOKEN_STATISTICS stats{};
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenStatistics, &stats, sizeof(stats), &length));
    EXPECT_EQ(t.logon.LowPart, stats.AuthenticationId.LowPart) << t.pid;
    EXPECT_EQ(t.logon.HighPart, stats.AuthenticationId.HighPart) << t.pid;
    DWORD session = 99;
    ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &length));
    EXPECT_EQ(t.session, session);
    DWORD byPid = 99;
    ASSERT_TRUE(ProcessIdToSessionId(t.pid, &byPid));
    EXPECT_EQ(t.session, byPid);
    CloseHandle(token);
    CloseHandle(process);
  }
}

TEST(Sessions, FactsJsonListsTheSessions) {
  hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json", R"({"sessions": [
      {"id": 7, "uid": 0, "user": "root", "seat": "", "remote": true, "remoteHost": "203.0.113.5", "tty": "pts/3"},
      {"id": 8, "uid": 0, "user": "root", "seat": "seat0", "state": "active", "tty": "tty1"}]})");
  std::vector<WtsSession> list = wtsSessions();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(7u, list[1].id);
  EXPECT_EQ(L"pts/3", list[1].station);
  EXPECT_EQ(8u, list[2].id);
  EXPECT_EQ(8u, WTSGetActiveConsoleSessionId());
  EXPECT_EQ(L"203.0.113.5", queryText(7, WTSClientName));
}

TEST(Sessions, NonNumericLogindIdsMapApart) {
  EXPECT_EQ(12u, sessionIdForKey("12"));
  DWORD c1 = sessionIdForKey("c1");
  EXPECT_NE(0u, c1 & 0x80000000u);
  EXPECT_NE(0xFFFFFFFFu, c1);
  EXPECT_EQ(c1, sessionIdForKey("c1"));
  EXPECT_NE(c1, sessionIdForKey("c2"));
  EXPECT_NE(0u, sessionIdForKey("0") & 0x80000000u);  // 0 is the services session
}

// Where logind is absent the sessions are the logins of utmp, whose reading
// position the C library keeps for the whole process: many threads reading at
// once must each see every login. Run in a mount namespace whose /run hides
// logind's files and holds a utmp of three logins; 77 when there is no such namespace.
HVDA_TEST_CHILD(utmpSessionsFromManyThreads) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    return 77;
  }
  hvda::test::writeFile(_PATH_UTMPX, "");
  setutxent();
  for (int i = 0; i < 3; ++i) {
    struct utmpx u = {};
    u.ut_type = USER_PROCESS;
    u.ut_pid = 4000 + i;
    std::snprintf(u.ut_line, sizeof(u.ut_line), "pts/%d", i);
    std::snprintf(u.ut_id, sizeof(u.ut_id), "p%d", i);
    std::snprintf(u.ut_user, sizeof(u.ut_user), "root");
    if (pututxline(&u) == nullptr) return 2;
  }
  endutxent();
  if (hostSessionFacts()->sessions().size() != 3) return 3;

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (hostSessionFacts()->sessions().size() != 3) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (wrong != 0) {
    std::fprintf(stderr, "%d of 2400 walks saw another number of logins\n", wrong.load());
    return 1;
  }
  return 0;
}

TEST(Sessions, UtmpLoginsReadFromManyThreadsAtOnce) {
  const int rc = hvda::test::runChild("utmpSessionsFromManyThreads");
  if (rc == 77) GTEST_SKIP() << "no mount namespace to give this process a utmp of its own";
  EXPECT_EQ(0, rc);
}
