// The impersonator over a fake machine: which session it takes, what it
// answers while it acts as that user, and the texts of its diagnostics.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/user_impersonator.h"
#include "support/fake_machine.h"

namespace {

using hvda::platform::sidForUid;

std::wstring threadUserName() {
  WCHAR name[256];
  DWORD size = 256;
  if (!GetUserNameW(name, &size)) return L"<none>";
  return name;
}

// alice (local) and carol (a directory user of CORP) each on a session of
// their own; bob's session has lost its processes; a background session of
// dave's. Tests choose which of them is active.
class Impersonation : public hvda::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine->addUser(1001, "alice", "Alice Liddell");
    machine->addUser(1002, "bob", "Bob");
    machine->addUser(1003, "carol", "Carol Chen", true);
    machine->addUser(1004, "dave", "Dave");
    machine->addSession(2, 1001, "online", false, 100);
    machine->addSession(3, 1002, "online", true, 0);
    machine->addSession(4, 1003, "online", true, 400);
    machine->addSession(5, 1004, "online", false, 500, "background");
    machine->addProcess(100, 1001, 2, "/usr/bin/bash", 1);
    machine->addProcess(400, 1003, 4, "/usr/bin/bash", 2);
    machine->addProcess(500, 1004, 5, "/usr/bin/sleep", 3);
  }
  void activate(uint32_t session) {
    for (auto& s : machine->sessionList) s.state = s.id == session ? "active" : "online";
  }
};

// A stand-in with the realm rule open to a table of names.
class RealmRule : public CUserImpersonator {
 public:
  using CUserImpersonator::realmFromNames;
};

TEST_F(Impersonation, NobodyActiveMeansNoImpersonation) {
  std::wstring before = threadUserName();
  CUserImpersonator impersonator;
  EXPECT_FALSE(impersonator.isImpersonated());
  EXPECT_EQ(before, threadUserName());

  CSid sid;
  EXPECT_FALSE(impersonator.GetLoggedInUserSID(sid));
  EXPECT_EQ(1u, count(logText(), "User SID could not be retrieved. Please make sure that impersonation is on. "
                                 "(CUserImpersonator::GetLoggedInUserSID)"));

  std::wstring name = L"stale";
  std::wstring diagnostic = L"start";
  DWORD error = 0;
  EXPECT_FALSE(impersonator.GetLoggedInUserName(0, name, error, diagnostic));
  EXPECT_EQ(L"", name);
  EXPECT_EQ(L"start\n\tError: Logged in user not impersonated, returning false "
            L"(CUserImpersonator::GetLoggedInUserName)",
            diagnostic);

  std::wstring realm = L"stale";
  diagnostic.clear();
  EXPECT_FALSE(impersonator.GetUserRealm(realm, error, diagnostic));
  EXPECT_EQ(L"", realm);
  EXPECT_EQ(L"\n\tError: Logged in user not impersonated, returning false (CUserImpersonator::GetLoggedInUserName)"
            L"\n\tError: Failed to get user principal name (CUserImpersonator::GetUserRealm)"
            L"\n\tError: Failed to get user realm, returning false (CUserImpersonator::GetUserRealm)",
            diagnostic);
}

TEST_F(Impersonation, ActsAsTheActiveSessionsUserUntilDestroyed) {
  activate(2);
  std::wstring before = threadUserName();
  {
    CUserImpersonator impersonator;
    ASSERT_TRUE(impersonator.isImpersonated());
    EXPECT_EQ(L"alice", threadUserName());
    std::wstring user;
    getCurrentTokenUser(user);
    EXPECT_EQ(L"WS01\\alice", user);

    CSid sid;
    ASSERT_TRUE(impersonator.GetLoggedInUserSID(sid));
    EXPECT_EQ(sidForUid(1001), sid.Sid());

    struct Case {
      int format;
      const wchar_t* name;
      const wchar_t* line;
    } cases[] = {
        {0, L"alice", L"\n\tWinAPI: GetUserName   succeeded. Name returned: alice (CUserImpersonator::GetLoggedInUserName)"},
        {NameSamCompatible, L"WS01\\alice",
         L"\n\tWinAPI: GetUserNameEx succeeded. Name returned: WS01\\alice (CUserImpersonator::GetLoggedInUserName)"},
        {NameUserPrincipal, L"",
         L"\n\tError: WinAPI: GetUserNameEx failed. LastError: 1332. Returning false "
         L"(CUserImpersonator::GetLoggedInUserName)"},
    };
    for (const Case& c : cases) {
      std::wstring name, diagnostic;
      DWORD error = 0;
      EXPECT_EQ(c.name[0] != L'\0', impersonator.GetLoggedInUserName(c.format, name, error, diagnostic));
      if (c.name[0] != L'\0') {
        EXPECT_EQ(c.name, name);
      } else {
        EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), error);
      }
      EXPECT_EQ(c.line, diagnostic);
    }

    // A local account has no principal name, so no realm.
    std::wstring realm, diagnostic;
    DWORD error = 0;
    EXPECT_FALSE(impersonator.GetUserRealm(realm, error, diagnostic));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), error);
    EXPECT_NE(std::wstring::npos, diagnostic.find(L"\n\tError: Failed to get user principal name"));
  }
  EXPECT_EQ(before, threadUserName());
  std::string log = logText();
  EXPECT_EQ(1u, count(log, "SessionFound: Type=Interactive, Owner=WS01\\alice, handle="));
  EXPECT_EQ(1u, count(log, ", hasExplorerExe=yes (CUserImpersonator::CUserImpersonator)"));
}

TEST_F(Impersonation, DirectoryUserGivesTheRealmOfThePrincipalName) {
  activate(4);
  CUserImpersonator impersonator;
  ASSERT_TRUE(impersonator.isImpersonated());
  std::wstring realm, diagnostic;
  DWORD error = 0;
  ASSERT_TRUE(impersonator.GetUserRealm(realm, error, diagnostic));
  EXPECT_EQ(L"CORP.EXAMPLE.COM", realm);
  EXPECT_EQ(L"\n\tWinAPI: GetUserNameEx succeeded. Name returned: carol@CORP.EXAMPLE.COM "
            L"(CUserImpersonator::GetLoggedInUserName)"
            L"\n\tWinAPI: GetUserName   succeeded. Name returned: carol (CUserImpersonator::GetLoggedInUserName)"
            L"\n\tUser name and Principal name match (CUserImpersonator::GetUserRealm)",
            diagnostic);
  impersonator.revertToSelf();  // the log is the agent's: read it as the agent
  EXPECT_EQ(1u, count(logText(), "Owner=CORP\\carol"));
}

TEST(UserImpersonatorRealm, RealmFromThePrincipalName) {
  struct Case {
    const wchar_t* principal;
    const wchar_t* login;
    bool ok;
    const wchar_t* realm;
    const wchar_t* diagnostic;
  } cases[] = {
      {L"ALICE@corp.example.com", L"alice", true, L"corp.example.com",
       L"\n\tUser name and Principal name match (CUserImpersonator::GetUserRealm)"},
      {L"svc.alice@lab@CORP", L"alice", true, L"CORP",
       L"\n\tUser name and Principal name do not match, using principal name to extract realm "
       L"(CUserImpersonator::GetUserRealm)"},
      {L"alice", L"alice", false, L"",
       L"\n\tUser name and Principal name match (CUserImpersonator::GetUserRealm)"
       L"\n\tERROR: Realm could not be extracted, returning false (CUserImpersonator::GetUserRealm)"
       L"\n\tError: Failed to get user realm, returning false (CUserImpersonator::GetUserRealm)"},
      {L"alice@", L"alice", true, L"", L"\n\tUser name and Principal name match (CUserImpersonator::GetUserRealm)"},
  };
  for (const Case& c : cases) {
    std::wstring realm = L"stale", diagnostic;
    EXPECT_EQ(c.ok, RealmRule::realmFromNames(c.principal, c.login, realm, diagnostic)) << c.principal;
    EXPECT_EQ(c.realm, realm) << c.principal;
    EXPECT_EQ(c.diagnostic, diagnostic) << c.principal;
  }
}

TEST_F(Impersonation, ActiveSessionWithoutAUsableRecord) {
  struct Case {
    uint32_t session;
    const char* line;  // besides "No Impersonation is done"
  } cases[] = {
      // bob's session has no process to take a token from.
      {3, "SessionFound: Found session HANDLE is NULL, search the another session with valid HANDLE"},
      // dave's background session is not recorded at all.
      {5, nullptr},
  };
  for (const Case& c : cases) {
    activate(c.session);
    size_t before = count(logText(), "No Impersonation is done. Active session wasn't found or its handle is invalid");
    CUserImpersonator impersonator;
    EXPECT_FALSE(impersonator.isImpersonated()) << c.session;
    std::string log = logText();
    EXPECT_EQ(before + 1,
              count(log, "No Impersonation is done. Active session wasn't found or its handle is invalid"));
    if (c.line != nullptr) {
      EXPECT_EQ(1u, count(log, c.line)) << c.session;
    }
  }
}

TEST_F(Impersonation, RevertToSelfEndsItEarly) {
  activate(2);
  std::wstring before = threadUserName();
  CUserImpersonator impersonator;
  ASSERT_TRUE(impersonator.isImpersonated());
  impersonator.revertToSelf();
  EXPECT_FALSE(impersonator.isImpersonated());
  EXPECT_EQ(before, threadUserName());
  impersonator.revertToSelf();
  EXPECT_EQ(before, threadUserName());
}

TEST_F(Impersonation, CurrentTokenUserWithoutImpersonation) {
  std::wstring user = L"stale";
  getCurrentTokenUser(user);
  EXPECT_EQ(L"NT AUTHORITY\\SYSTEM", user);
}

// Impersonators on many threads write the shared SID while others read it.
TEST_F(Impersonation, SharedSidAcrossThreads) {
  activate(2);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        CUserImpersonator impersonator;
        CSid sid;
        if (!impersonator.isImpersonated() || !impersonator.GetLoggedInUserSID(sid) ||
            sidForUid(1001) != sid.Sid()) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
