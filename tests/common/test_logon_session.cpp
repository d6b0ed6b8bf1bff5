// Logon sessions over a fake machine: which LSA sessions are kept, the tokens of
// their shell processes, the active terminal-services session and the count of
// interactive users.
#include <gtest/gtest.h>

#include "common/logon_session.h"
#include "common/user_impersonator.h"
#include "support/fake_machine.h"

namespace {

using hvda::platform::sidForUid;
using hvda::platform::sidText;
using hvda::platform::tokenIdentity;
using hvda::platform::TokenIdentity;

// alice on the console (her session's leader is the display manager's root
// worker, so her shell is her oldest process there) and on a text console, bob
// and carol over ssh (carol with no process left), the greeter, a background
// session, and two configuration-manager accounts.
class LogonSessions : public hvda::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine->addUser(1001, "alice", "Alice Liddell");
    machine->addUser(1002, "bob", "", true);
    machine->addUser(1003, "carol", "Carol Chen", true);
    machine->addUser(1004, "SMS_Agent&", "");
    machine->addUser(1005, "smsadmin", "");
    machine->addSession(2, 1001, "active", false, 100);
    machine->addSession(3, 1002, "active", true, 199);
    machine->addSession(4, 120, "online", false, 400, "greeter");
    machine->addSession(5, 1001, "active", false, 500, "background");
    machine->addSession(6, 1003, "online", true, 0);
    machine->addSession(7, 1001, "online", false, 700);
    machine->addSession(8, 1004, "online", true, 800);
    machine->addSession(9, 1005, "online", true, 900);
    machine->console = "2";
    machine->addProcess(100, 0, 2, "/usr/libexec/gdm-session-worker", 1);
    machine->addProcess(110, 1001, 2, "/usr/bin/gnome-shell", 10);
    machine->addProcess(120, 1001, 2, "/usr/bin/bash", 5);
    machine->addProcess(199, 0, 3, "/usr/sbin/sshd", 20);
    machine->addProcess(200, 1002, 3, "/usr/sbin/sshd", 21);
    machine->addProcess(201, 1002, 3, "/usr/bin/bash", 22);
    machine->addProcess(300, 998, 0, "/usr/sbin/daemon", 2);
    machine->addProcess(400, 120, 4, "/usr/bin/gnome-shell", 3);
    machine->addProcess(700, 1001, 7, "/usr/bin/bash", 30);
    machine->addProcess(710, 1001, 7, "/usr/bin/vim", 31);
    machine->addProcess(800, 1004, 8, "/usr/bin/bash", 40);
    machine->addProcess(900, 1005, 9, "/usr/bin/bash", 41);
  }
};

TEST_F(LogonSessions, EnumKeepsTheInteractiveSessionsOfUsers) {
  CLogonSessionEnumerator sessions;
  ASSERT_TRUE(sessions.Enum());
  // Dropped: the local system (no logon type), the greeter (logon domain
  // "Window Manager"), the background session (batch) and the daemon (service).
  struct Expected {
    ULONG session;
    ULONG type;
    uid_t uid;
    const wchar_t* account;
    const wchar_t* domain;
    bool token;
    bool fromShell;
  } expected[] = {
      {2, Interactive, 1001, L"alice", L"WS01", true, true},
      {3, RemoteInteractive, 1002, L"bob", L"CORP", true, true},
      {6, RemoteInteractive, 1003, L"carol", L"CORP", false, false},
      {7, Interactive, 1001, L"alice", L"WS01", true, true},
      {8, RemoteInteractive, 1004, L"SMS_Agent&", L"WS01", true, true},
      {9, RemoteInteractive, 1005, L"smsadmin", L"WS01", true, true},
  };
  ASSERT_EQ(static_cast<int>(std::size(expected)), sessions.GetCount());
  for (int i = 0; i < sessions.GetCount(); ++i) {
    const Expected& e = expected[i];
    CLogonSessionInfo& record = sessions.GetAt(i);
    EXPECT_EQ(e.session, record.m_sessionId) << i;
    EXPECT_EQ(e.type, record.m_logonType) << i;
    EXPECT_EQ(sidForUid(e.uid), record.m_sid.Sid()) << i;
    EXPECT_STREQ(e.account, record.m_sid.AccountName()) << i;
    EXPECT_STREQ(e.domain, record.m_sid.Domain()) << i;
    EXPECT_EQ(e.session, record.m_logonId.LowPart) << i;
    EXPECT_EQ(1, record.m_logonId.HighPart) << i;
    EXPECT_EQ(e.token, record.m_hasToken) << i;
    EXPECT_EQ(e.token, record.m_token != nullptr) << i;
    EXPECT_EQ(e.fromShell, record.m_tokenFromExplorer) << i;
    if (record.m_token != nullptr) {
      TokenIdentity identity;
      ASSERT_TRUE(tokenIdentity(record.m_token, &identity));
      EXPECT_EQ(e.uid, identity.uid) << i;
      EXPECT_EQ(TokenImpersonation, identity.type) << i;
      EXPECT_EQ(SecurityImpersonation, identity.level) << i;
      EXPECT_EQ(e.session, identity.logonId.LowPart) << i;
    }
  }
  std::string log = logText();
  // One shell line per session with a shell; carol's session gave no process at all.
  EXPECT_EQ(5u, count(log, "explorer.exe found and used to get token"));
  EXPECT_EQ(1u, count(log, "No process: explorer.exe found. Process:  was used to get token"));

  // A second Enum starts afresh.
  ASSERT_TRUE(sessions.Enum());
  EXPECT_EQ(6, sessions.GetCount());
}

TEST_F(LogonSessions, GetAtOutsideTheListThrows) {
  CLogonSessionEnumerator sessions;
  ASSERT_TRUE(sessions.Enum());
  for (int index : {-1, sessions.GetCount(), sessions.GetCount() + 5}) {
    try {
      sessions.GetAt(index);
      ADD_FAILURE() << index;
    } catch (const CAtlException& e) {
      EXPECT_EQ(E_INVALIDARG, static_cast<HRESULT>(e)) << index;
    }
  }
}

TEST_F(LogonSessions, CountInteractiveSessionsByOptions) {
  CLogonSessionEnumerator sessions;
  ASSERT_TRUE(sessions.Enum());
  // Records with a token: alice twice, bob, SMS_Agent&, smsadmin (carol has none).
  struct Case {
    bool distinct;
    bool skipSms;
    int count;
  } cases[] = {{false, false, 5}, {true, false, 4}, {false, true, 4}, {true, true, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.count, sessions.CountInteractiveSessions(c.distinct, c.skipSms)) << c.distinct << c.skipSms;
  }
  EXPECT_EQ(3, getInteractiveUserCount());
}

TEST_F(LogonSessions, SmsAccountsAreThoseBeginningWithSmsAndEndingWithAnAmpersand) {
  machine->sessionList.clear();
  machine->processList.clear();
  struct Case {
    const char* name;
    bool counted;
  } cases[] = {{"SMS_Agent&", false}, {"sms&", false}, {"SmSx&", false}, {"SMS", true},
               {"SM&", true},         {"smsadmin", true}, {"xSMS&", true}, {"SMS&x", true}};
  uid_t uid = 2000;
  for (const Case& c : cases) {
    machine->addUser(uid, c.name, "");
    machine->addSession(uid, uid, "online", true, static_cast<pid_t>(uid));
    machine->addProcess(static_cast<pid_t>(uid), uid, uid, "/usr/bin/bash", uid);
    ++uid;
  }
  CLogonSessionEnumerator sessions;
  ASSERT_TRUE(sessions.Enum());
  ASSERT_EQ(static_cast<int>(std::size(cases)), sessions.GetCount());
  int expected = 0;
  for (const Case& c : cases) expected += c.counted ? 1 : 0;
  EXPECT_EQ(expected, sessions.CountInteractiveSessions(true, true));
  EXPECT_EQ(static_cast<int>(std::size(cases)), sessions.CountInteractiveSessions(true, false));
}

TEST_F(LogonSessions, ActiveSessionIsTheFirstActiveOne) {
  // Sessions 2, 3 and 5 are active: 2 is taken, 3 and 5 are warned about.
  EXPECT_EQ(2u, CLogonSessionEnumerator::GetActiveWTSSessionId());
  std::string log = logText();
  EXPECT_EQ(1u, count(log, "ActiveSession: Active session id: 2 (CLogonSessionEnumerator::GetActiveWTSSessionId)"));
  EXPECT_EQ(1u, count(log, "ActiveSession: There were found more than one active session! SessionIdChossen: 2, "
                           "SessionIdOther: 3"));
  EXPECT_EQ(1u, count(log, "SessionIdChossen: 2, SessionIdOther: 5"));

  for (auto& s : machine->sessionList) s.state = "online";
  EXPECT_EQ(0xFFFFFFFFu, CLogonSessionEnumerator::GetActiveWTSSessionId());
  EXPECT_EQ(1u, count(logText(), "ActiveSession: No active session was found"));
}

// An image path that does not fit the 2048 characters read for it is logged and
// taken as an empty name; the process still gives its token. The process runs
// outside any session of its user, so only its name can make it the shell.
class LongImages : public hvda::test::MachineTest {};

TEST_F(LongImages, AnImageThatDoesNotFitIsAnEmptyName) {
  machine->addUser(1001, "alice", "Alice Liddell");
  const LUID logonId{1001, 2};  // alice's logon outside any session of hers
  const std::string shell = "/explorer.exe";
  const std::string failed = "GetProcessImageFileName fail (CLogonSessionEnumerator::GetTokenFromSession)";
  const std::string noName = "No process: explorer.exe found. Process:  was used to get token";
  struct Case {
    size_t length;  // of the image path, which ends in the shell's name
    bool read;
  } cases[] = {{shell.size(), true}, {2047, true}, {2048, false}, {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    machine->processList.clear();
    machine->addProcess(500, 1001, 0, std::string(c.length - shell.size(), 'p') + shell, 1);
    const std::string before = logText();
    bool fromShell = false;
    HANDLE token = nullptr;
    EXPECT_NO_THROW(token = CLogonSessionEnumerator::GetTokenFromSession(logonId, fromShell));
    ASSERT_NE(nullptr, token);
    TokenIdentity identity;
    EXPECT_TRUE(tokenIdentity(token, &identity));
    EXPECT_EQ(1001u, identity.uid);
    CloseHandle(token);
    EXPECT_EQ(c.read, fromShell);
    const std::string added = logText().substr(before.size());
    EXPECT_EQ(c.read ? 0u : 1u, count(added, failed));
    EXPECT_EQ(c.read ? 0u : 1u, count(added, noName));
  }
}

// The same within Enum: alice's console processes both have names too long, and
// the session still gets its shell's token; the count of users is unchanged.
TEST_F(LogonSessions, ImagesThatDoNotFitLeaveEnumWhole) {
  for (auto& p : machine->processList) {
    if (p.session == 2 && p.uid == 1001) p.image = std::string(3000, 'p') + p.image;
  }
  const size_t logged = logText().size();
  CLogonSessionEnumerator sessions;
  EXPECT_NO_THROW(EXPECT_TRUE(sessions.Enum()));
  ASSERT_EQ(6, sessions.GetCount());
  const CLogonSessionInfo& console = sessions.GetAt(0);
  EXPECT_EQ(2u, console.m_sessionId);
  EXPECT_TRUE(console.m_hasToken);
  EXPECT_TRUE(console.m_tokenFromExplorer);
  // Both of them: the first is the fallback, the second the session's shell.
  EXPECT_EQ(2u, count(logText().substr(logged), "GetProcessImageFileName fail"));
  EXPECT_EQ(3, getInteractiveUserCount());
}

TEST(LogonSessionInfo, LogonTypeNames) {
  struct Case {
    ULONG type;
    const char* name;
  } cases[] = {{0, "Unknown"},
               {1, "Unknown"},
               {2, "Interactive"},
               {3, "Network"},
               {4, "Batch"},
               {5, "Service"},
               {6, "Proxy"},
               {7, "Unlock"},
               {8, "NetworkCleartext"},
               {9, "NewCredentials"},
               {10, "RemoteInteractive"},
               {11, "CachedInteractive"},
               {12, "CachedRemoteInteractive"},
               {13, "CachedUnlock"},
               {14, "Unknown"},
               {0xFFFFFFFF, "Unknown"}};
  for (const Case& c : cases) {
    CLogonSessionInfo info;
    info.m_logonType = c.type;
    EXPECT_STREQ(c.name, info.GetLogonTypeName()) << c.type;
  }
}

}  // namespace
