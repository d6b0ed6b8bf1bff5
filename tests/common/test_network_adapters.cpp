// The adapter table, the MAC filter and the identity texts over a fake machine.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>

#include "common/network_adapters.h"
#include "support/fake_machine.h"

namespace {

using hvda::platform::AdapterFact;
using hvda::platform::createToken;
using hvda::platform::sidBytes;
using hvda::platform::sidForUid;
using hvda::platform::TokenIdentity;

DWORD ip(const char* text) { return inet_addr(text); }

AdapterFact adapter(uint32_t index, const char* name, uint32_t type, std::vector<uint8_t> mac,
                    std::vector<std::pair<const char*, const char*>> ipv4 = {},
                    std::vector<const char*> gateways = {}) {
  AdapterFact a;
  a.index = index;
  a.name = name;
  a.description = std::string("Adapter ") + name;
  a.type = type;
  a.mac = std::move(mac);
  a.up = true;
  for (auto& [address, mask] : ipv4) a.ipv4.push_back({ip(address), ip(mask)});
  for (const char* g : gateways) a.gateways.push_back(ip(g));
  return a;
}

class Adapters : public hvda::test::MachineTest {};

TEST_F(Adapters, TableRowsAddressesAndGateways) {
  machine->adapterList = {
      adapter(1, "lo", 24, {}, {{"127.0.0.1", "255.0.0.0"}}),
      adapter(2, "eth0", 6, {0x3c, 0x52, 0x82, 0x01, 0x02, 0x03},
              {{"10.0.0.5", "255.255.255.0"}, {"10.0.1.5", "255.255.255.0"}, {"10.0.2.5", "255.255.255.0"},
               {"10.0.3.5", "255.255.255.0"}, {"10.0.4.5", "255.255.255.0"}},
              {"10.0.1.1", "10.0.3.1", "10.0.3.254"}),
      adapter(3, "wlan0", 71, {0xa4, 0x4c, 0xc8, 0x11, 0x22, 0x33}),
  };
  machine->adapterList[1].description = std::string(200, 'd');
  AdapterEntry table[kMaxAdapterEntries];
  std::memset(table, 0x5a, sizeof(table));
  int count = -1;
  ASSERT_TRUE(GetIpAdapterInfoNew(table, &count));
  ASSERT_EQ(3, count);

  // The adapters first, then the loopback from the interface table.
  const AdapterEntry& eth = table[0];
  EXPECT_EQ(2u, eth.index);
  EXPECT_EQ(6u, eth.type);
  EXPECT_EQ(std::string(127, 'd'), eth.description);
  EXPECT_EQ(0, std::memcmp(eth.hardwareAddress, "\x3c\x52\x82\x01\x02\x03\x00\x00", 8));
  ASSERT_EQ(4u, eth.addressCount);  // the fifth address is left out
  struct Row {
    const char* address;
    const char* gateway;
  } rows[] = {{"10.0.0.5", "0.0.0.0"}, {"10.0.1.5", "10.0.1.1"}, {"10.0.2.5", "0.0.0.0"}, {"10.0.3.5", "10.0.3.254"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ip(rows[i].address), eth.addresses[i].address) << i;
    EXPECT_EQ(ip("255.255.255.0"), eth.addresses[i].mask) << i;
    EXPECT_EQ(ip(rows[i].gateway), eth.addresses[i].gateway) << i;
  }

  const AdapterEntry& wlan = table[1];
  EXPECT_EQ(71u, wlan.type);
  EXPECT_STREQ("Adapter wlan0", wlan.description);
  EXPECT_EQ(1u, wlan.addressCount);  // listed as 0.0.0.0
  EXPECT_EQ(0u, wlan.addresses[0].address);

  const AdapterEntry& lo = table[2];
  EXPECT_EQ(1u, lo.index);
  EXPECT_EQ(24u, lo.type);
  EXPECT_EQ(0u, lo.addressCount);
  EXPECT_EQ(0, std::memcmp(lo.hardwareAddress, "\0\0\0\0\0\0\0\0", 8));
  // Rows past the count stay zero.
  AdapterEntry zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, std::memcmp(&table[3], &zero, sizeof(zero)));
}

TEST_F(Adapters, TableHoldsAtMost32Rows) {
  for (uint32_t i = 0; i < 40; ++i) {
    machine->adapterList.push_back(adapter(i + 1, ("eth" + std::to_string(i)).c_str(), 6,
                                           {0x3c, 0, 0, 0, 0, static_cast<uint8_t>(i)}));
  }
  AdapterEntry table[kMaxAdapterEntries];
  int count = 0;
  ASSERT_TRUE(GetIpAdapterInfoNew(table, &count));
  EXPECT_EQ(32, count);
  EXPECT_EQ(32u, table[31].index);
}

TEST_F(Adapters, NoAdaptersIsSuccessWithNoRows) {
  AdapterEntry table[kMaxAdapterEntries];
  int rows = 7;
  ASSERT_TRUE(GetIpAdapterInfoNew(table, &rows));
  EXPECT_EQ(0, rows);
  EXPECT_EQ(1u, count(logText(), "GetAdaptersInfo returned no data (GetIpAdapterInfoNew)"));
}

TEST(MacFilter, PrefixTable) {
  struct Case {
    const char* mac;
    bool passes;
  } cases[] = {
      {"00059a3c78ff", false}, {"00059A3C7800", false}, {"00059a3c7900", true},  {"000569aabbcc", false},
      {"000c29aabbcc", false}, {"000C29AABBCC", false}, {"005056000001", false}, {"444553544200", false},
      {"444553544201", true},  {"000044455354", false}, {"0000c5123456", false}, {"000000000001", false},
      {"000000000002", true},  {"00ffff000000", false}, {"0060a1000000", false}, {"0020e073bfaa", false},
      {"08002b010203", false}, {"00c045010203", false}, {"020000000100", false}, {"444553547777", false},
      {"545543445200", false}, {"3c5282010203", true},  {"000c2", true},         {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.passes, passesMacFilter(c.mac)) << c.mac;
}

TEST_F(Adapters, MacAddressesOfEthernetAndWirelessAdaptersWithAnAddress) {
  struct Case {
    const char* name;
    std::vector<AdapterFact> adapters;
    int capacity;
    bool result;
    std::vector<std::wstring> macs;
    const char* line;
  } cases[] = {
      {"one passing, others skipped",
       {adapter(1, "eth0", 6, {0x3c, 0x52, 0x82, 0xAB, 0xCD, 0xEF}, {{"10.0.0.5", "255.0.0.0"}}),
        adapter(2, "wlan0", 71, {0xa4, 0x4c, 0xc8, 1, 2, 3}),
        adapter(3, "tun0", 131, {0x11, 0x22, 0x33, 4, 5, 6}, {{"10.8.0.1", "255.255.0.0"}})},
       4, true, {L"3c5282abcdef"}, "Ethernet type adapter pass filter check. MAC: 3c5282abcdef"},
      {"only a filtered one: it is used",
       {adapter(1, "eth0", 6, {0x00, 0x0c, 0x29, 1, 2, 3}, {{"10.0.0.5", "255.0.0.0"}})},
       4, true, {L"000c29010203"}, "No MAC address passed filter - use the first: MAC: 000c29010203"},
      {"filtered ones then a passing one",
       {adapter(1, "eth0", 6, {0x00, 0x0c, 0x29, 1, 2, 3}, {{"10.0.0.5", "255.0.0.0"}}),
        adapter(2, "eth1", 6, {0x00, 0x50, 0x56, 1, 2, 3}, {{"10.0.1.5", "255.0.0.0"}}),
        adapter(3, "wlan0", 71, {0xa4, 0x4c, 0xc8, 1, 2, 3}, {{"192.168.1.9", "255.255.255.0"}})},
       4, true, {L"a44cc8010203"}, "Ethernet type adapter NOT pass filter check. MAC: 005056010203"},
      {"more passing than room",
       {adapter(1, "eth0", 6, {0x3c, 0, 0, 0, 0, 1}, {{"10.0.0.5", "255.0.0.0"}}),
        adapter(2, "eth1", 6, {0x3c, 0, 0, 0, 0, 2}, {{"10.0.1.5", "255.0.0.0"}})},
       1, false, {L"3c0000000001"}, "Too many Ethernet adapters found"},
      {"nothing of the kind", {adapter(1, "wlan0", 71, {0xa4, 0x4c, 0xc8, 1, 2, 3})}, 4, true, {}, nullptr},
  };
  for (const Case& c : cases) {
    machine->adapterList = c.adapters;
    CPSWString macs[4];
    int written = c.capacity;
    EXPECT_EQ(c.result, getMACAddress(macs, &written)) << c.name;
    ASSERT_EQ(static_cast<int>(c.macs.size()), written) << c.name;
    for (size_t i = 0; i < c.macs.size(); ++i) EXPECT_EQ(c.macs[i], macs[i].getStr()) << c.name;
    if (c.line != nullptr) {
      EXPECT_NE(std::string::npos, logText().find(c.line)) << c.name;
    }
  }
}

TEST(AddressText, IpTextToAddress) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {{"192.168.1.10", "192.168.1.10"}, {"0.0.0.0", "0.0.0.0"},   {"255.255.255.255", "255.255.255.255"},
               {"10.1", "10.1.0.0"},            {"1.2.3.4.5", "1.2.3.4"}, {"10.0.0.1 ", "10.0.0.1"},
               {"", "0.0.0.0"},                 {"7.8x9.1", "7.8.0.0"}};
  for (const Case& c : cases) EXPECT_EQ(inet_addr(c.expected), ipTextToAddress(c.text)) << c.text;
}

TEST(Texts, SidToTextAgainstTheSystemsText) {
  const wchar_t* sids[] = {L"S-1-5-18", L"S-1-5-21-1004336348-1177238915-682003330-1001", L"S-1-1-0",
                           L"S-1-5-32-544", L"S-1-0x0000aa000001-7", L"S-1-0x120000000005-7"};
  for (const wchar_t* text : sids) {
    std::vector<BYTE> sid = sidBytes(text);
    ASSERT_FALSE(sid.empty()) << text;
    char buffer[256];
    DWORD size = sizeof(buffer);
    ASSERT_TRUE(sidToText(sid.data(), buffer, &size));
    LPWSTR system = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid.data(), &system));
    EXPECT_EQ(0, _stricmp(hvda::platform::toAnsi(system).c_str(), buffer)) << buffer;
    LocalFree(system);
  }
  // Six authority bytes in hex only when one of the first two is set.
  struct Authority {
    const wchar_t* sid;
    const char* text;
  } authorities[] = {{L"S-1-0x120000000005-7", "S-1-0x120000000005-7"},
                     {L"S-1-0x0000aa000001-7", "S-1-2852126721-7"}};
  char buffer[256];
  DWORD size = sizeof(buffer);
  for (const Authority& a : authorities) {
    std::vector<BYTE> sid = sidBytes(a.sid);
    size = sizeof(buffer);
    ASSERT_TRUE(sidToText(sid.data(), buffer, &size));
    EXPECT_STREQ(a.text, buffer);
  }

  // 28 bytes and 12 per sub-authority, or nothing.
  std::vector<BYTE> user = sidBytes(L"S-1-5-21-1-2-3-1001");
  size = 28 + 12 * 5 - 1;
  SetLastError(0);
  EXPECT_FALSE(sidToText(user.data(), buffer, &size));
  EXPECT_EQ(88u, size);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_TRUE(sidToText(user.data(), buffer, &size));
  EXPECT_STREQ("S-1-5-21-1-2-3-1001", buffer);
  BYTE invalid[12] = {9, 1};
  size = sizeof(buffer);
  EXPECT_FALSE(sidToText(invalid, buffer, &size));
}

TEST(Texts, BoundedFormatFileNamePartAnsiToWide) {
  char buffer[8];
  EXPECT_EQ(5, boundedFormat(buffer, sizeof(buffer), "%s-%lu", "ab", static_cast<DWORD>(42)));
  EXPECT_STREQ("ab-42", buffer);
  EXPECT_EQ(7, boundedFormat(buffer, sizeof(buffer), "%s", "0123456789"));
  EXPECT_STREQ("0123456", buffer);

  struct Case {
    const char* path;
    const char* part;
  } cases[] = {{"CORP\\bob", "bob"}, {"a\\b/c", "b/c"}, {"dir/file", "file"}, {"plain", "plain"}, {"end\\", ""}};
  for (const Case& c : cases) EXPECT_STREQ(c.part, fileNamePart(c.path)) << c.path;

  EXPECT_EQ(L"caf\u00e9 \u20ac", ansiToWide("caf\xe9 \x80"));
  EXPECT_EQ(L"", ansiToWide(""));
  EXPECT_EQ(L"", ansiToWide(nullptr));

  NarrowBuffer narrow;
  EXPECT_STREQ("", narrow.c_str());
  narrow.append(L"Ren\u00e9 ");
  narrow.append(std::wstring(100, L'x').c_str());
  EXPECT_EQ(std::string("Ren\xe9 ") + std::string(100, 'x'), narrow.c_str());
  EXPECT_EQ(105u, narrow.length());
}

// Identities of a domain user, local users, the local system and tokens that
// cannot be read, on the computer WS01 of the domain CORP.
class Identities : public hvda::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine->addUser(1001, "alice", "Alice Liddell");
    machine->addUser(1003, "carol", "Carol Chen", true);
    machine->addUser(1006, "erin", "", true);
  }
};

TEST_F(Identities, IdentityTextsOverAUserTable) {
  struct Case {
    uid_t uid;
    std::string text;
    bool result;
  } cases[] = {
      {1003, "ntdomain://CORP/carol?" + hvda::platform::toAnsi(sidForUid(1003)), true},
      {1001, "ntlocal://WS01/alice?" + hvda::platform::toAnsi(sidForUid(1001)), true},
      {0, "ntlocal://WS01/SYSTEM?S-1-5-18", false},
  };
  for (const Case& c : cases) {
    HANDLE token = createToken(TokenIdentity{c.uid, c.uid});
    char output[kIdentityCapacity];
    EXPECT_EQ(c.result, getCurrentUserIdentity(token, output)) << c.uid;
    EXPECT_EQ(c.text, output) << c.uid;
    CloseHandle(token);
  }
  // An unmapped user falls back on the workstation's user and its logon domain
  // (the agent's own here: NT AUTHORITY\SYSTEM) with the token's SID.
  HANDLE token = createToken(TokenIdentity{4242, 4242});
  char output[kIdentityCapacity];
  EXPECT_TRUE(getCurrentUserIdentity(token, output));
  EXPECT_EQ("ntdomain://NT AUTHORITY/SYSTEM?" + hvda::platform::toAnsi(sidForUid(4242)), output);
  CloseHandle(token);

  EXPECT_TRUE(getCurrentUserIdentity(nullptr, output));
  EXPECT_STREQ("ntlocal:Unknown", output);

  // Not joined: the domain user's domain is the computer's own.
  machine->computerFact.joinStatus = 2;
  machine->computerFact.joinName = "WORKGROUP";
  token = createToken(TokenIdentity{1003, 1003});
  EXPECT_TRUE(getCurrentUserIdentity(token, output));
  EXPECT_EQ("ntlocal://WS01/carol?" + hvda::platform::toAnsi(sidForUid(1003)), output);
  CloseHandle(token);
}

TEST_F(Identities, FullNames) {
  struct Case {
    const wchar_t* account;
    bool ok;
    const wchar_t* name;
  } cases[] = {{L"alice", true, L"Alice Liddell"},
               {L"CORP\\carol", true, L"Carol Chen"},
               {L"CORP\\erin", true, L"erin"},  // no full name: the account name
               {L"nobody", false, nullptr},
               {L"CORP\\", false, nullptr},
               {L"", false, nullptr}};
  for (const Case& c : cases) {
    CPSWString out(L"untouched");
    EXPECT_EQ(c.ok, getUserFullName(c.account, out)) << c.account;
    EXPECT_STREQ(c.ok ? c.name : L"untouched", out.getStr()) << c.account;
  }

  // The size protocol, with -1 when there is no name to give.
  DWORD size = 0;
  EXPECT_FALSE(lookupUserFullName("alice", nullptr, &size));
  EXPECT_EQ(14u, size);
  char small[8];
  size = sizeof(small);
  EXPECT_FALSE(lookupUserFullName("alice", small, &size));
  EXPECT_EQ(14u, size);
  char name[14];
  EXPECT_TRUE(lookupUserFullName("alice", name, &size));
  EXPECT_STREQ("Alice Liddell", name);
  size = 0;
  EXPECT_FALSE(lookupUserFullName("nobody", nullptr, &size));
  EXPECT_EQ(kNoFullName, size);

  NarrowBuffer narrow;
  narrow.append("Name: ");
  EXPECT_TRUE(lookupUserFullName("CORP\\carol", narrow));
  EXPECT_STREQ("Name: Carol Chen", narrow.c_str());
  EXPECT_FALSE(lookupUserFullName("nobody", narrow));
  EXPECT_STREQ("Name: Carol Chen", narrow.c_str());
}

TEST(LogonTypes, InteractiveOnes) {
  for (DWORD type = 0; type < 16; ++type) {
    EXPECT_EQ(type == 2 || type == 10 || type == 11 || type == 12, isInteractiveLogonType(type)) << type;
  }
}

}  // namespace
