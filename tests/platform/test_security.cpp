// SIDs, accounts, tokens, impersonation and the facts.json override.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using hvda::platform::machineSid;
using hvda::platform::sidForUid;

std::vector<BYTE> toBytes(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return {};
  std::vector<BYTE> bytes(static_cast<const BYTE*>(sid), static_cast<const BYTE*>(sid) + GetLengthSid(sid));
  LocalFree(sid);
  return bytes;
}

std::wstring toText(std::vector<BYTE> bytes) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(bytes.data(), &text)) return L"<invalid>";
  std::wstring s = text;
  LocalFree(text);
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::wstring wide(const std::string& s) { return hvda::platform::fromUtf8(s); }

std::string shell(const std::string& command) {
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand(command, &out)) << command;
  return trimmed(out);
}

std::wstring netbios() {
  std::string h = shell("hostname");
  h = h.substr(0, h.find('.'));
  for (auto& c : h) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return wide(h.substr(0, 15));
}

std::wstring userName() {
  WCHAR name[256];
  DWORD size = 256;
  if (!GetUserNameW(name, &size)) return L"<error " + std::to_wstring(GetLastError()) + L">";
  return name;
}

std::vector<BYTE> tokenUserSid(HANDLE token) {
  BYTE buffer[256];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

}  // namespace

// ---- SIDs --------------------------------------------------------------------------------
TEST(Sid, TextAndBinaryFormsRoundTrip) {
  struct Case {
    const wchar_t* text;
    std::vector<BYTE> bytes;
  } cases[] = {
      {L"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {L"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {L"S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
      {L"S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}},
      {L"S-1-5-21-1-2-4294967295-1000",
       {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xe8, 3, 0, 0}},
      // The authority is big-endian; above 32 bits it is written in hex.
      {L"S-1-4294967295-7", {1, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 7, 0, 0, 0}},
      {L"S-1-0x123456789ABC-1", {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, toBytes(c.text)) << c.text;
    EXPECT_EQ(std::wstring(c.text), toText(c.bytes)) << c.text;
  }
  // Fifteen sub-authorities is the most a SID holds.
  std::wstring fifteen = L"S-1-5";
  for (int i = 1; i <= 15; ++i) fifteen += L"-" + std::to_wstring(i);
  EXPECT_EQ(8u + 60u, toBytes(fifteen.c_str()).size());
  EXPECT_EQ(fifteen, toText(toBytes(fifteen.c_str())));
  // SDDL abbreviations.
  EXPECT_EQ(toBytes(L"S-1-5-18"), toBytes(L"SY"));
  EXPECT_EQ(toBytes(L"S-1-5-32-544"), toBytes(L"BA"));
}

TEST(Sid, MalformedTextsAndBytesAreRefused) {
  for (const wchar_t* bad : {L"", L"S", L"S-1", L"S-2-5-18", L"S-1-5-", L"S-1-5-x", L"S-1--5", L"S-1-5-4294967296",
                             L"X-1-5-18", L"S-1-0x1234567890ABCD-1", L"S-1-5-18 ",
                             L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    PSID sid = nullptr;
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(bad, &sid)) << bad;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), GetLastError()) << bad;
  }
  BYTE badRevision[] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  BYTE tooMany[] = {1, 16, 0, 0, 0, 0, 0, 5};
  EXPECT_FALSE(IsValidSid(badRevision));
  EXPECT_FALSE(IsValidSid(tooMany));
  EXPECT_FALSE(IsValidSid(nullptr));
  LPWSTR text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidW(badRevision, &text));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), GetLastError());
}

TEST(Sid, CompareCopyAndBuild) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &admins));
  EXPECT_EQ(toBytes(L"S-1-5-32-544"), std::vector<BYTE>(static_cast<BYTE*>(admins), static_cast<BYTE*>(admins) + 16));
  EXPECT_EQ(16u, GetLengthSid(admins));
  EXPECT_EQ(2, *GetSidSubAuthorityCount(admins));
  EXPECT_EQ(544u, *GetSidSubAuthority(admins, 1));

  std::vector<BYTE> users = toBytes(L"S-1-5-32-545");
  std::vector<BYTE> copy(16);
  EXPECT_TRUE(EqualPrefixSid(admins, users.data()));
  EXPECT_FALSE(EqualSid(admins, users.data()));
  EXPECT_FALSE(CopySid(15, copy.data(), admins));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  ASSERT_TRUE(CopySid(16, copy.data(), admins));
  EXPECT_TRUE(EqualSid(copy.data(), admins));
  // Same sub-authorities but a different count are different SIDs.
  std::vector<BYTE> shorter = toBytes(L"S-1-5-32");
  EXPECT_FALSE(EqualSid(shorter.data(), admins));
  FreeSid(admins);

  PSID tooLong = nullptr;
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &tooLong));
}

TEST(Sid, RootMachineAndUsersMapAsDesigned) {
  // The machine SID's three numbers are the first three little-endian words of /etc/machine-id.
  std::string expected = shell(
      "python3 -c \"import struct;b=bytes.fromhex(open('/etc/machine-id').read().strip()[:32]);"
      "print('S-1-5-21-%d-%d-%d' % struct.unpack('<3I', b[:12]))\"");
  EXPECT_EQ(wide(expected), machineSid());
  EXPECT_EQ(L"S-1-5-18", sidForUid(0));
  EXPECT_EQ(machineSid() + L"-65534", sidForUid(65534));

  struct Case {
    std::wstring sid;
    std::wstring name;
    std::wstring domain;
    SID_NAME_USE use;
  } cases[] = {
      {L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
      {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
      {machineSid(), netbios(), netbios(), SidTypeDomain},
      {sidForUid(65534), wide(shell("getent passwd 65534 | cut -d: -f1")), netbios(), SidTypeUser},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> sid = toBytes(c.sid.c_str());
    WCHAR name[64], domain[64];
    DWORD nameLength = 64, domainLength = 64;
    SID_NAME_USE use = SidTypeUnknown;
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid.data(), name, &nameLength, domain, &domainLength, &use)) << c.sid;
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.domain, domain);
    EXPECT_EQ(c.name.size(), nameLength);
    EXPECT_EQ(c.use, use);

    // And back by name, with and without the domain.
    for (const std::wstring& account : {c.name, c.domain + L"\\" + c.name}) {
      if (c.use == SidTypeDomain && account.find(L'\\') != std::wstring::npos) continue;
      BYTE back[SECURITY_MAX_SID_SIZE];
      DWORD sidSize = sizeof(back);
      domainLength = 64;
      ASSERT_TRUE(LookupAccountNameW(nullptr, account.c_str(), back, &sidSize, domain, &domainLength, &use))
          << account;
      EXPECT_EQ(sid, std::vector<BYTE>(back, back + sidSize)) << account;
      EXPECT_EQ(c.domain, domain);
    }
  }
}

TEST(Account, SizeProtocolAndUnknownAccounts) {
  std::vector<BYTE> system = toBytes(L"S-1-5-18");
  DWORD nameLength = 0, domainLength = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountSidW(nullptr, system.data(), nullptr, &nameLength, nullptr, &domainLength, &use));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(7u, nameLength);    // "SYSTEM" and its terminator
  EXPECT_EQ(13u, domainLength);  // "NT AUTHORITY"

  DWORD sidSize = 0;
  domainLength = 0;
  EXPECT_FALSE(LookupAccountNameW(nullptr, L"root", nullptr, &sidSize, nullptr, &domainLength, &use));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(12u, sidSize);
  EXPECT_EQ(13u, domainLength);

  // The computer account is the machine SID.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  WCHAR domain[64];
  sidSize = sizeof(sid);
  domainLength = 64;
  ASSERT_TRUE(LookupAccountNameW(nullptr, (netbios() + L"$").c_str(), sid, &sidSize, domain, &domainLength, &use));
  EXPECT_EQ(SidTypeComputer, use);
  EXPECT_EQ(toBytes(machineSid().c_str()), std::vector<BYTE>(sid, sid + sidSize));

  for (const wchar_t* unknown : {L"no-such-user-hvda", L"OTHERDOMAIN\\root", L""}) {
    sidSize = sizeof(sid);
    domainLength = 64;
    EXPECT_FALSE(LookupAccountNameW(nullptr, unknown, sid, &sidSize, domain, &domainLength, &use)) << unknown;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), GetLastError()) << unknown;
  }
  std::vector<BYTE> noUser = toBytes((machineSid() + L"-3999999999").c_str());
  std::vector<BYTE> foreign = toBytes(L"S-1-5-21-1-2-3-1000");
  // Root's only SID is S-1-5-18: the machine SID with the uid 0 names no account.
  std::vector<BYTE> ridZero = toBytes((machineSid() + L"-0").c_str());
  WCHAR name[64] = {};
  for (auto* s : {&noUser, &foreign, &ridZero}) {
    nameLength = domainLength = 64;
    EXPECT_FALSE(LookupAccountSidW(nullptr, s->data(), name, &nameLength, domain, &domainLength, &use))
        << toText(*s) << " is " << name;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), GetLastError()) << toText(*s);
  }
  nameLength = domainLength = 64;
  EXPECT_FALSE(LookupAccountSidW(L"\\\\elsewhere", system.data(), name, &nameLength, domain, &domainLength, &use));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_NETPATH), GetLastError());
}

// Either buffer one short of its text and terminator fails the call and gives both sizes; the
// buffers are of their exact sizes on the heap, so a write past one shows under ASan.
TEST(Account, OneShortBufferOfEitherKind) {
  std::vector<BYTE> system = toBytes(L"S-1-5-18");
  struct Case {
    DWORD first, domain;
    bool fits;
  } sidCases[] = {{6, 13, false}, {7, 12, false}, {7, 13, true}},  // "SYSTEM", "NT AUTHORITY"
    nameCases[] = {{11, 13, false}, {12, 12, false}, {12, 13, true}};  // root's 12-byte SID
  SID_NAME_USE use;
  for (const auto& c : sidCases) {
    std::vector<WCHAR> name(c.first), domain(c.domain);
    DWORD nameLength = c.first, domainLength = c.domain;
    EXPECT_EQ(c.fits, !!LookupAccountSidW(nullptr, system.data(), name.data(), &nameLength, domain.data(),
                                          &domainLength, &use))
        << c.first << "/" << c.domain;
    if (c.fits) {
      EXPECT_EQ(L"SYSTEM", std::wstring(name.data()));
      EXPECT_EQ(6u, nameLength);
      EXPECT_EQ(12u, domainLength);
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
      EXPECT_EQ(7u, nameLength);
      EXPECT_EQ(13u, domainLength);
    }
  }
  for (const auto& c : nameCases) {
    std::vector<BYTE> sid(c.first);
    std::vector<WCHAR> domain(c.domain);
    DWORD sidSize = c.first, domainLength = c.domain;
    EXPECT_EQ(c.fits, !!LookupAccountNameW(nullptr, L"root", sid.data(), &sidSize, domain.data(), &domainLength, &use))
        << c.first << "/" << c.domain;
    EXPECT_EQ(12u, sidSize);
    if (c.fits) {
      EXPECT_EQ(system, sid);
      EXPECT_EQ(12u, domainLength);
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
      EXPECT_EQ(13u, domainLength);
    }
  }

  // The user's names: GetUserNameW counts the terminator on success, GetUserNameExW does not.
  std::wstring user = userName();
  for (DWORD room : {static_cast<DWORD>(user.size()), static_cast<DWORD>(user.size() + 1)}) {
    std::vector<WCHAR> buffer(room);
    DWORD size = room;
    EXPECT_EQ(room > user.size(), !!GetUserNameW(buffer.data(), &size)) << room;
    if (room == user.size()) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    }
    EXPECT_EQ(user.size() + 1, size);
  }
  WCHAR text[256];
  ULONG length = 256;
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, text, &length));
  std::wstring sam = text;
  EXPECT_EQ(sam.size(), length);
  for (ULONG room : {static_cast<ULONG>(sam.size()), static_cast<ULONG>(sam.size() + 1)}) {
    std::vector<WCHAR> buffer(room);
    length = room;
    bool fits = room > sam.size();
    EXPECT_EQ(fits, !!GetUserNameExW(NameSamCompatible, buffer.data(), &length)) << room;
    if (!fits) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    }
    EXPECT_EQ(fits ? sam.size() : sam.size() + 1, length);
  }
}

// ---- tokens ---------------------------------------------------------------------------------
TEST(Token, ProcessTokenDescribesTheProcess) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token));
  EXPECT_EQ(toBytes(sidForUid(geteuid()).c_str()), tokenUserSid(token));

  DWORD length = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &length));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(sizeof(TOKEN_USER) + GetSidLengthRequired(geteuid() == 0 ? 1 : 5), length);

  TOKEN_STATISTICS stats{};
  ASSERT_TRUE(GetTokenInformation(token, TokenStatistics, &stats, sizeof(stats), &length));
  EXPECT_EQ(sizeof(stats), length);
  EXPECT_EQ(TokenPrimary, stats.TokenType);
  if (geteuid() == 0) {
    EXPECT_EQ(0x3e7u, stats.AuthenticationId.LowPart);  // the local system's logon session
    EXPECT_EQ(0, stats.AuthenticationId.HighPart);
  }
  SECURITY_IMPERSONATION_LEVEL level;
  EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &length));

  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &duplicate));
  TOKEN_STATISTICS dupStats{};
  ASSERT_TRUE(GetTokenInformation(duplicate, TokenStatistics, &dupStats, sizeof(dupStats), &length));
  EXPECT_EQ(TokenImpersonation, dupStats.TokenType);
  EXPECT_EQ(SecurityImpersonation, dupStats.ImpersonationLevel);
  EXPECT_EQ(stats.AuthenticationId.LowPart, dupStats.AuthenticationId.LowPart);
  EXPECT_NE(stats.TokenId.LowPart, dupStats.TokenId.LowPart);
  ASSERT_TRUE(GetTokenInformation(duplicate, TokenImpersonationLevel, &level, sizeof(level), &length));
  EXPECT_EQ(SecurityImpersonation, level);
  // An identification token cannot be raised to impersonation.
  HANDLE weak = nullptr, raised = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token, 0, nullptr, SecurityIdentification, TokenImpersonation, &weak));
  EXPECT_FALSE(DuplicateTokenEx(weak, 0, nullptr, SecurityImpersonation, TokenImpersonation, &raised));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL), GetLastError());
  EXPECT_FALSE(ImpersonateLoggedOnUser(weak));

  EXPECT_TRUE(CloseHandle(weak));
  EXPECT_TRUE(CloseHandle(duplicate));
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &length));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Token, ThreadHasNoTokenUntilItImpersonates) {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_READ, TRUE, &token));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), GetLastError());
}

// ---- impersonation ---------------------------------------------------------------------------
class Impersonation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, geteuid()) << "the impersonation tests change the file-system user, which needs root";
    // A folder everyone may enter, with a file only root may read and one anyone may.
    chmod(hvda::test::machineRoot().c_str(), 0711);
    dir_ = hvda::test::makeTempDir("impersonate");
    chmod(dir_.c_str(), 0755);
    secret_ = dir_ + "/secret";
    open_ = dir_ + "/open";
    hvda::test::writeFile(secret_, "root only");
    hvda::test::writeFile(open_, "for all");
    chmod(secret_.c_str(), 0600);
    chmod(open_.c_str(), 0644);
    hvda::platform::TokenIdentity nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    nobody.type = TokenPrimary;
    nobodyToken_ = hvda::platform::createToken(nobody);
    nobodyName_ = wide(shell("getent passwd 65534 | cut -d: -f1"));
  }
  void TearDown() override {
    RevertToSelf();
    if (nobodyToken_ != nullptr) CloseHandle(nobodyToken_);
  }
  static bool canRead(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  std::string dir_, secret_, open_;
  HANDLE nobodyToken_ = nullptr;
  std::wstring nobodyName_;
};

TEST_F(Impersonation, ChangesFileRightsUserNameAndTokenOfThisThreadOnly) {
  // A thread that exists before the impersonation and checks while it lasts.
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  bool otherRead = false;
  std::wstring otherName;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step == 1; });
    otherRead = canRead(secret_);
    otherName = userName();
    step = 2;
    cv.notify_all();
  });

  ASSERT_TRUE(canRead(secret_));
  EXPECT_EQ(L"SYSTEM", userName());
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobodyToken_));
  EXPECT_FALSE(canRead(secret_));
  EXPECT_EQ(EACCES, errno);
  EXPECT_TRUE(canRead(open_));
  EXPECT_EQ(nobodyName_, userName());
  EXPECT_EQ(machineSid() + L"-65534", hvda::platform::threadSid());
  HANDLE threadToken = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
  EXPECT_EQ(toBytes(sidForUid(65534).c_str()), tokenUserSid(threadToken));
  CloseHandle(threadToken);
  {
    std::unique_lock<std::mutex> lock(m);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
  }
  other.join();
  EXPECT_TRUE(otherRead);
  EXPECT_EQ(L"SYSTEM", otherName);

  // The layer's own files are read with the process's rights inside a scope.
  {
    hvda::platform::ScopedProcessFileRights asAgent;
    hvda::platform::ScopedProcessFileRights nested;
    EXPECT_TRUE(canRead(secret_));
  }
  EXPECT_FALSE(canRead(secret_));

  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(canRead(secret_));
  EXPECT_EQ(L"SYSTEM", userName());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), GetLastError());
  EXPECT_TRUE(RevertToSelf());  // reverting twice is harmless
}

namespace {
std::wstring hkcuValue() {
  WCHAR text[64] = {};
  DWORD size = sizeof(text);
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\HvdaTest", L"Who", RRF_RT_REG_SZ, nullptr, text, &size);
  return rc == ERROR_SUCCESS ? std::wstring(text) : L"<" + std::to_wstring(rc) + L">";
}
void setHkcuValue(const wchar_t* value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\HvdaTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Who", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                          static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR))));
  RegCloseKey(key);
}
}  // namespace

// HKCU is the hive of the thread's user: each user sees its own, and another thread keeps the process's.
TEST_F(Impersonation, CurrentUserHiveFollowsTheThread) {
  setHkcuValue(L"system");
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobodyToken_));
  EXPECT_EQ(L"<" + std::to_wstring(ERROR_FILE_NOT_FOUND) + L">", hkcuValue());
  setHkcuValue(L"nobody");
  EXPECT_EQ(L"nobody", hkcuValue());
  std::wstring other;
  std::thread([&] { other = hkcuValue(); }).join();
  EXPECT_EQ(L"system", other);
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(L"system", hkcuValue());
  // The user's value is kept in that user's hive.
  WCHAR text[64] = {};
  DWORD size = sizeof(text);
  std::wstring path = sidForUid(65534) + L"\\Software\\HvdaTest";
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_USERS, path.c_str(), L"Who", RRF_RT_REG_SZ, nullptr, text, &size));
  EXPECT_STREQ(L"nobody", text);
}

TEST_F(Impersonation, GroupsFollowTheUserAndNewThreadsStartAsTheProcess) {
  // A file readable by group 65534 only: root's thread reads it through its
  // capabilities, the impersonated thread through nobody's group.
  std::string groupFile = dir_ + "/group";
  hvda::test::writeFile(groupFile, "group");
  ASSERT_EQ(0, chown(groupFile.c_str(), 0, 65534));
  chmod(groupFile.c_str(), 0040);
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobodyToken_));
  EXPECT_TRUE(canRead(groupFile));
  EXPECT_FALSE(canRead(secret_));

  // Linux copies the creator's file rights into a new thread; the layer's thread start resets them.
  bool inherited = true, reset = false;
  std::thread child([&] {
    inherited = !canRead(secret_);
    hvda::platform::resetInheritedFileRights();
    reset = canRead(secret_);
  });
  child.join();
  EXPECT_TRUE(inherited);
  EXPECT_TRUE(reset);
  EXPECT_FALSE(canRead(secret_));  // this thread still impersonates
  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(canRead(secret_));
}

// A process without the rights to change its file-system user impersonates only itself.
HVDA_TEST_CHILD(unprivilegedImpersonation) {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
    return 10;
  }
  hvda::platform::TokenIdentity other;
  other.uid = 1234;
  other.gid = 1234;
  HANDLE token = hvda::platform::createToken(other);
  if (ImpersonateLoggedOnUser(token)) return 11;
  if (GetLastError() != ERROR_PRIVILEGE_NOT_HELD) return 12;
  if (hvda::platform::threadIsImpersonating()) return 13;
  HANDLE self = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &self)) return 14;
  if (!ImpersonateLoggedOnUser(self)) return 15;
  if (hvda::platform::threadUid() != 65534) return 16;
  RevertToSelf();
  return 0;
}

TEST_F(Impersonation, UnprivilegedProcessCannotActAsAnotherUser) {
  EXPECT_EQ(0, hvda::test::runChild("unprivilegedImpersonation"));
}

// Where the host has no machine id, the agent keeps one in its machine root;
// a first caller that impersonates must still keep it there. Run in a mount
// namespace where /etc/machine-id is empty; 77 when there is no such namespace.
HVDA_TEST_CHILD(machineIdKeptWhileImpersonating) {
  const std::string empty = hvda::test::makeTempDir("no-machine-id") + "/machine-id";
  hvda::test::writeFile(empty, "");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(empty.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
    return 77;
  }
  const std::string root = hvda::test::machineRoot();
  if (chmod(root.c_str(), 0700) != 0) return 2;  // only the agent may write there
  hvda::platform::TokenIdentity nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  HANDLE token = hvda::platform::createToken(nobody);
  std::wstring sid;
  std::thread caller([&] {
    if (ImpersonateLoggedOnUser(token)) {
      sid = hvda::platform::machineSid();
      RevertToSelf();
    }
  });
  caller.join();
  CloseHandle(token);
  if (sid.rfind(L"S-1-5-21-", 0) != 0) return 3;
  std::string kept;
  {
    std::ifstream in(root + "/machine-id");
    std::getline(in, kept);
  }
  if (kept.size() != 32) {
    std::fprintf(stderr, "the machine id was not kept (\"%s\")\n", kept.c_str());
    return 1;
  }
  return 0;
}

TEST_F(Impersonation, MachineIdIsKeptWhenFirstAskedWhileImpersonating) {
  const int rc = hvda::test::runChild("machineIdKeptWhileImpersonating");
  if (rc == 77) GTEST_SKIP() << "no mount namespace to hide the host's machine id";
  EXPECT_EQ(0, rc);
}

// ---- facts.json and fakes -----------------------------------------------------------------------
namespace {
using hvda::platform::IUserFacts;
using hvda::platform::UserFact;
class FakeUsers : public IUserFacts {
 public:
  std::optional<UserFact> byUid(uid_t uid) override {
    if (uid == 4242) return UserFact{4242, 4242, "fakeuser", "Fake User", true};
    return std::nullopt;
  }
  std::optional<UserFact> byName(const std::string& name) override {
    return name == "fakeuser" ? byUid(4242) : std::nullopt;
  }
};
}  // namespace

TEST(Facts, FakeReplacesTheHostUntilCleared) {
  using namespace hvda::platform;
  setUserFacts(std::make_shared<FakeUsers>());
  std::vector<BYTE> sid = toBytes(sidForUid(4242).c_str());
  WCHAR name[64], domain[64];
  DWORD nameLength = 64, domainLength = 64;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid.data(), name, &nameLength, domain, &domainLength, &use));
  EXPECT_STREQ(L"fakeuser", name);
  setUserFacts(nullptr);
  nameLength = domainLength = 64;
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid.data(), name, &nameLength, domain, &domainLength, &use));
}

TEST(Facts, FactsJsonOverridesByKeyAndIsReadAgainWhenChanged) {
  using namespace hvda::platform;
  std::string path = hvda::test::machineRoot() + "/facts.json";
  hvda::test::writeFile(path, R"({"computer": {"hostName": "pc-one", "dnsDomain": "corp.example.com",
      "joinStatus": 3, "joinName": "CORP", "realm": "CORP.EXAMPLE.COM"},
    "users": [{"uid": 5001, "gid": 5001, "name": "alice", "fullName": "Alice Liddell", "directory": true}]})");
  WCHAR text[256];
  DWORD size = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, text, &size));
  EXPECT_STREQ(L"pc-one.corp.example.com", text);

  // A directory user of a joined computer has a principal name in the realm.
  setThreadUid(5001);
  ULONG length = 256;
  ASSERT_TRUE(GetUserNameExW(NameUserPrincipal, text, &length));
  EXPECT_STREQ(L"alice@CORP.EXAMPLE.COM", text);
  length = 256;
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, text, &length));
  EXPECT_STREQ(L"CORP\\alice", text);
  length = 3;
  EXPECT_FALSE(GetUserNameExW(NameDisplay, text, &length));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(14u, length);
  clearThreadUid();

  // Changed at once, and a file that does not parse overrides nothing.
  hvda::test::writeFile(path, R"({"computer": {"hostName": "pc-two"}})");
  size = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, text, &size));
  EXPECT_STREQ(L"pc-two", text);
  hvda::test::writeFile(path, "{ not json");
  size = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, text, &size));
  std::string host = shell("hostname");
  EXPECT_EQ(wide(host.substr(0, host.find('.'))), text);
  EXPECT_FALSE(factsOverride("computer"));
}

// A file nested deep enough to exhaust the parser's stack overrides nothing
// instead of ending the process; brackets inside strings are no nesting.
TEST(Facts, DeeplyNestedFactsJsonOverridesNothing) {
  using namespace hvda::platform;
  const std::string path = hvda::test::machineRoot() + "/facts.json";
  const auto nested = [](int levels) {
    return R"({"computer": {"hostName": "pc-deep"}, "x": )" + std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']') + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool overrides;
  } cases[] = {
      {"shallow", nested(10), true},
      {"at the limit", nested(63), true},  // 64 levels with the outer object
      {"past the limit", nested(64), false},
      {"deep enough to crash a parser", nested(200000), false},
      {"brackets in a string", R"({"computer": {"hostName": "pc-deep"}, "x": ")" + std::string(100000, '[') + R"(\"["})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hvda::test::writeFile(path, c.text);
    auto computer = factsOverride("computer");
    ASSERT_EQ(c.overrides, computer.has_value());
    if (computer) {
      EXPECT_EQ("pc-deep", computer->get<std::string>("hostName"));
    }
  }
}

TEST(Facts, LocalUserHasNoPrincipalName) {
  using namespace hvda::platform;
  setThreadUid(65534);
  WCHAR text[256];
  ULONG length = 256;
  EXPECT_FALSE(GetUserNameExW(NameUserPrincipal, text, &length));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), GetLastError());
  length = 256;
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, text, &length));
  EXPECT_EQ(netbios() + L"\\" + wide(shell("getent passwd 65534 | cut -d: -f1")), text);
  clearThreadUid();
}

// ---- CSid -----------------------------------------------------------------------------------------
TEST(CSidTest, AccountsSidsAndTheirNames) {
  CSid system(L"root");
  ASSERT_TRUE(system.IsValid());
  EXPECT_STREQ(L"S-1-5-18", system.Sid());
  EXPECT_STREQ(L"SYSTEM", system.AccountName());
  EXPECT_STREQ(L"NT AUTHORITY", system.Domain());
  EXPECT_EQ(12u, system.GetLength());

  // Built from SID bytes, the names are looked up when first asked.
  std::vector<BYTE> bytes = toBytes(sidForUid(65534).c_str());
  CSid nobody(reinterpret_cast<const SID*>(bytes.data()));
  EXPECT_EQ(wide(shell("getent passwd 65534 | cut -d: -f1")), nobody.AccountName());
  EXPECT_EQ(netbios(), nobody.Domain());
  EXPECT_EQ(SidTypeUser, nobody.SidNameUse());
  EXPECT_EQ(65534u, nobody.GetSubAuthority(4));
  EXPECT_TRUE(EqualSid(const_cast<SID*>(nobody.GetPSID()), bytes.data()));

  CSid copy = nobody;
  EXPECT_TRUE(copy == nobody);
  EXPECT_TRUE(copy != system);
  CSid machine(reinterpret_cast<const SID*>(toBytes(machineSid().c_str()).data()));
  EXPECT_FALSE(machine.EqualPrefix(nobody));  // different sub-authority counts

  // An unmapped SID keeps its bytes and has no names; an invalid one and an unknown account are invalid.
  std::vector<BYTE> foreign = toBytes(L"S-1-5-21-7-8-9-1000");
  CSid stranger(reinterpret_cast<const SID*>(foreign.data()));
  EXPECT_TRUE(stranger.IsValid());
  EXPECT_STREQ(L"", stranger.AccountName());
  BYTE bad[] = {3, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(CSid(reinterpret_cast<const SID*>(bad)).IsValid());
  CSid unknown;
  EXPECT_FALSE(unknown.LoadAccount(L"no-such-user-hvda"));
  EXPECT_FALSE(unknown.IsValid());
  EXPECT_EQ(nullptr, unknown.GetPSID());
}
