// Computer names and join information: the host's against hostname, a joined
// computer's from facts.json, netapi32 through its run-time stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using namespace hvda::platform;

// The command's output ends in a newline, which would break every comparison, so trailing newlines
// and spaces are stripped. A failing command records a test failure, but whatever was captured is
// still returned.
std::string hostname() {
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand("hostname", &out));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Works on its own copy, so the caller's string keeps its case.
std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
  return s;
}

// A failure comes back as text such as "<error 87>", so a comparison in the caller fails and shows
// the error code. An empty name is a valid result, distinct from that text. On success the size
// must be the length without the terminator.
std::wstring nameEx(COMPUTER_NAME_FORMAT format) {
  WCHAR buffer[256];
  DWORD size = 256;
  if (!GetComputerNameExW(format, buffer, &size)) return L"<error " + std::to_wstring(GetLastError()) + L">";
  EXPECT_EQ(std::wcslen(buffer), size);
  return buffer;
}

// Tests call this midway and expect the next platform call to follow the new content, with no
// reload step in between.
void writeFacts(const std::string& json) { hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json", json); }

}  // namespace

TEST(ComputerName, HostNamesInEveryFormat) {
  std::string full = hostname();
  // Without a dot, find gives npos and substr keeps the whole name. With one,
  // "ws7.corp.example.com" becomes "ws7".
  std::wstring host = fromUtf8(full.substr(0, full.find('.')));
  // A NetBIOS name is upper case and at most 15 characters, so a longer host name is cut here just
  // as the API is expected to cut it.
  std::wstring netbios = upper(host).substr(0, 15);

  // Fifteen characters and the terminator: the longest NetBIOS name just fits.
  WCHAR buffer[16];
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(netbios, buffer);
  EXPECT_EQ(netbios.size(), size);
  size = static_cast<DWORD>(netbios.size());  // no room for the terminator
  EXPECT_FALSE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
  // The size means two things: the length without the terminator on success, the needed room with
  // it on failure. For "WS7" that is 3 and then 4.
  EXPECT_EQ(netbios.size() + 1, size);

  // Taken from the API itself, so the table below checks that the formats agree with each other.
  // An independent check of the domain follows only when the host name has a dot.
  std::wstring domain = nameEx(ComputerNameDnsDomain);
  struct Case {
    COMPUTER_NAME_FORMAT format;
    std::wstring expected;
  } cases[] = {
      {ComputerNameNetBIOS, netbios},
      {ComputerNamePhysicalNetBIOS, netbios},
      {ComputerNameDnsHostname, host},
      {ComputerNamePhysicalDnsHostname, host},
      {ComputerNamePhysicalDnsDomain, domain},
      {ComputerNameDnsFullyQualified, domain.empty() ? host : host + L"." + domain},
      {ComputerNamePhysicalDnsFullyQualified, domain.empty() ? host : host + L"." + domain},
  };
  // The format number is streamed so that a failure tells which row it came from.
  for (const auto& c : cases) EXPECT_EQ(c.expected, nameEx(c.format)) << c.format;
  if (full.find('.') != std::string::npos) {
    EXPECT_EQ(fromUtf8(full.substr(full.find('.') + 1)), domain);
  }

  // A null buffer with size 0 is the usual way to ask for the needed size. This call reports
  // ERROR_MORE_DATA, where GetComputerNameW above reports ERROR_BUFFER_OVERFLOW.
  size = 0;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(host.size() + 1, size);
  size = 256;
  // ComputerNameMax is the end marker of the enumeration, not a format.
  EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buffer, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// A buffer one short of the name and its terminator: ERROR_MORE_DATA and the size with the
// terminator, in every format (exact heap buffers, so a write past one shows under ASan).
TEST(ComputerName, OneShortBufferInEveryFormat) {
  for (int f = ComputerNameNetBIOS; f < ComputerNameMax; ++f) {
    auto format = static_cast<COMPUTER_NAME_FORMAT>(f);
    std::wstring name = nameEx(format);
    // For an empty name, such as a missing domain, this buffer has no elements. The call must
    // still fail and ask for one character, the terminator.
    std::vector<WCHAR> buffer(name.size());
    DWORD size = static_cast<DWORD>(name.size());
    EXPECT_FALSE(GetComputerNameExW(format, buffer.data(), &size)) << f;
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError()) << f;
    EXPECT_EQ(name.size() + 1, size) << f;
    buffer.resize(name.size() + 1);
    // The size still holds name.size() + 1 from the failed call, which is just what the enlarged
    // buffer offers.
    ASSERT_TRUE(GetComputerNameExW(format, buffer.data(), &size)) << f;
    EXPECT_EQ(name, std::wstring(buffer.data()));
    EXPECT_EQ(name.size(), size);
  }
}

TEST(ComputerName, LongHostNameIsCutForNetBios) {
  writeFacts(R"({"computer": {"hostName": "build-server-number-twelve", "dnsDomain": ""}})");
  // The first 15 of the 26 characters remain: "build-server-" takes 13 and "nu" the other two. The
  // DNS formats keep the full name, and an empty domain adds no trailing dot.
  EXPECT_EQ(L"BUILD-SERVER-NU", nameEx(ComputerNameNetBIOS));
  EXPECT_EQ(L"build-server-number-twelve", nameEx(ComputerNameDnsFullyQualified));
  EXPECT_EQ(L"", nameEx(ComputerNameDnsDomain));
}

TEST(Join, WorkgroupHostAndJoinedComputerThroughTheStandIn) {
  HMODULE netapi = LoadLibraryW(L"C:\\Windows\\system32\\NETAPI32.dll");
  ASSERT_NE(nullptr, netapi);
  // Taking the pointer types from the declarations with decltype keeps each call's signature in
  // step with the header.
  auto join = reinterpret_cast<decltype(&NetGetJoinInformation)>(GetProcAddress(netapi, "NetGetJoinInformation"));
  auto wksta = reinterpret_cast<decltype(&NetWkstaUserGetInfo)>(GetProcAddress(netapi, "NetWkstaUserGetInfo"));
  auto user = reinterpret_cast<decltype(&NetUserGetInfo)>(GetProcAddress(netapi, "NetUserGetInfo"));
  auto release = reinterpret_cast<decltype(&NetApiBufferFree)>(GetProcAddress(netapi, "NetApiBufferFree"));
  ASSERT_TRUE(join && wksta && user && release);

  // This host has no directory or Kerberos configuration: a workgroup member.
  bool configured = access("/etc/krb5.keytab", F_OK) == 0 || access("/etc/sssd/sssd.conf", F_OK) == 0 ||
                    access("/etc/samba/smb.conf", F_OK) == 0;
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  ASSERT_EQ(static_cast<DWORD>(NERR_Success), join(nullptr, &name, &status));
  // On a host with directory configuration the join state is unknown to the test, so there only
  // the success of the call is checked.
  if (!configured) {
    EXPECT_EQ(NetSetupWorkgroupName, status);
    EXPECT_STREQ(L"WORKGROUP", name);
  }
  release(name);
  // A server other than this computer is refused. The computer's own name is accepted further
  // down, where "WS7" matches the host name "ws7" despite the case.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_NETPATH), join(L"\\\\other-host", &name, &status));

  writeFacts(R"({"computer": {"hostName": "ws7", "dnsDomain": "corp.example.com", "joinStatus": 3,
      "joinName": "CORP", "realm": "CORP.EXAMPLE.COM"},
    "users": [{"uid": 5001, "gid": 5001, "name": "alice", "fullName": "Alice Liddell", "directory": true},
              {"uid": 5002, "gid": 5002, "name": "bert", "fullName": "", "directory": false}]})");
  ASSERT_EQ(static_cast<DWORD>(NERR_Success), join(L"WS7", &name, &status));
  EXPECT_EQ(NetSetupDomainName, status);
  EXPECT_STREQ(L"CORP", name);
  release(name);

  // A directory user belongs to the domain, a local one to the computer.
  setThreadUid(5001);
  LPBYTE buffer = nullptr;
  ASSERT_EQ(static_cast<DWORD>(NERR_Success), wksta(nullptr, 1, &buffer));
  auto* w = reinterpret_cast<WKSTA_USER_INFO_1*>(buffer);
  EXPECT_STREQ(L"alice", w->wkui1_username);
  EXPECT_STREQ(L"CORP", w->wkui1_logon_domain);
  release(buffer);
  // The user is not from the directory, so both the logon domain and the logon server are the
  // computer, with "ws7" reported in upper case.
  setThreadUid(5002);
  ASSERT_EQ(static_cast<DWORD>(NERR_Success), wksta(nullptr, 1, &buffer));
  w = reinterpret_cast<WKSTA_USER_INFO_1*>(buffer);
  EXPECT_STREQ(L"bert", w->wkui1_username);
  EXPECT_STREQ(L"WS7", w->wkui1_logon_domain);
  EXPECT_STREQ(L"WS7", w->wkui1_logon_server);
  release(buffer);
  // Ends the identity set for this thread, so that the checks below no longer run as bert.
  clearThreadUid();

  // The lookup ignores case but returns the stored spelling. Level 10 selects the USER_INFO_10
  // layout, so the cast must match it.
  ASSERT_EQ(static_cast<DWORD>(NERR_Success), user(nullptr, L"ALICE", 10, &buffer));
  auto* u = reinterpret_cast<USER_INFO_10*>(buffer);
  EXPECT_STREQ(L"alice", u->usri10_name);
  EXPECT_STREQ(L"Alice Liddell", u->usri10_full_name);
  release(buffer);
  ASSERT_EQ(static_cast<DWORD>(NERR_Success), user(nullptr, L"bert", 10, &buffer));
  // A missing full name must be an empty string, not null: EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(L"", reinterpret_cast<USER_INFO_10*>(buffer)->usri10_full_name);
  release(buffer);
  EXPECT_EQ(static_cast<DWORD>(NERR_UserNotFound), user(nullptr, L"nobody-here-hvda", 10, &buffer));
  // The user exists, so it is the level alone that is refused.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), user(nullptr, L"alice", 3, &buffer));

  // Accounts of the domain by name; the computer account with its "$".
  BYTE sid[SECURITY_MAX_SID_SIZE];
  WCHAR domain[64];
  DWORD sidSize = sizeof(sid), domainLength = 64;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameW(nullptr, L"CORP\\alice", sid, &sidSize, domain, &domainLength, &use));
  EXPECT_EQ(sidForUid(5001), sidText(sid));
  EXPECT_STREQ(L"CORP", domain);
  // Both sizes are written by the call, so they are set to the full capacity again before each
  // lookup. The SID size counts bytes, the domain length characters.
  sidSize = sizeof(sid);
  domainLength = 64;
  ASSERT_TRUE(LookupAccountNameW(nullptr, L"ws7$", sid, &sidSize, domain, &domainLength, &use));
  EXPECT_EQ(machineSid(), sidText(sid));
  EXPECT_EQ(SidTypeComputer, use);
  sidSize = sizeof(sid);
  domainLength = 64;
  // The name bert exists, but only as a local user, so qualifying it with the domain must find
  // nothing.
  EXPECT_FALSE(LookupAccountNameW(nullptr, L"CORP\\bert", sid, &sidSize, domain, &domainLength, &use));

  // The local system acts on the network as the computer account.
  WCHAR text[64];
  ULONG length = 64;
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, text, &length));
  EXPECT_STREQ(L"CORP\\WS7$", text);

  // A test can make the module absent.
  EXPECT_TRUE(FreeLibrary(netapi));
  setStandInAbsent(L"netapi32.dll", true);
  EXPECT_EQ(nullptr, LoadLibraryW(L"netapi32.dll"));
  // Undone at the end so that later tests in this process can load the module again.
  setStandInAbsent(L"netapi32.dll", false);
}
