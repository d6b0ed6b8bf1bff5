// Network adapters through iphlpapi: the host's against the ip command, and a
// fake's against its own table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using hvda::platform::AdapterFact;

// A failing command is recorded as a test failure, but the captured output is still returned and
// the test goes on.
std::string run(const std::string& command) {
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand(command, &out)) << command;
  return out;
}

// The result is in network byte order, the form that the adapter facts and the table rows use too.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::string ipText(uint32_t address) {
  char text[16];
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// Four characters hold a colon, two hex digits and the terminator.
std::string macText(const BYTE* mac, size_t length) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < length; ++i) {
    snprintf(part, sizeof(part), i == 0 ? "%02x" : ":%02x", mac[i]);
    s += part;
  }
  return s;
}

// Asks for the size, checks that one byte less is refused, then fills the buffer. When the first
// call asks for no buffer, for example because there are no adapters, its code is left in result
// and an empty vector comes back. The records link to each other by pointers into this buffer, so
// it must outlive every use of them.
std::vector<BYTE> adaptersInfo(DWORD* result) {
  ULONG size = 0;
  *result = GetAdaptersInfo(nullptr, &size);
  if (*result != ERROR_BUFFER_OVERFLOW) return {};
  std::vector<BYTE> buffer(size);
  // A separate variable keeps the full size intact for the last call, since the call may write to
  // the one it is given.
  ULONG small = size - 1;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &small));
  *result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  return buffer;
}

// Serves the calls that share the (table, size, order) signature; the row type is deduced from the
// function passed in. The size query must report a short buffer even for a table without rows,
// because the fixed header still needs room.
template <class Table>
std::vector<BYTE> table(DWORD (*call)(Table*, PULONG, BOOL), BOOL order) {
  ULONG size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), call(nullptr, &size, order));
  std::vector<BYTE> buffer(size);
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), call(reinterpret_cast<Table*>(buffer.data()), &size, order));
  return buffer;
}

std::vector<BYTE> adapterAddresses(ULONG family, ULONG flags) {
  ULONG size = 0;
  EXPECT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersAddresses(family, flags, nullptr, nullptr, &size));
  std::vector<BYTE> buffer(size);
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS),
            GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size));
  return buffer;
}

// Answers every query with a copy of the list taken at construction. Changing a test's own list
// afterwards has no effect until a new fake is installed.
class FakeAdapters : public hvda::platform::IAdapterFacts {
 public:
  explicit FakeAdapters(std::vector<AdapterFact> list) : list_(std::move(list)) {}
  std::vector<AdapterFact> adapters() override { return list_; }

 private:
  std::vector<AdapterFact> list_;
};

// Builds an adapter that is up, with a description derived from its name. Addresses and masks are
// given as dotted text and stored in network byte order.
AdapterFact adapter(uint32_t index, const std::string& name, uint32_t type, std::vector<uint8_t> mac,
                    std::vector<std::pair<const char*, const char*>> addresses, std::vector<const char*> gateways = {}) {
  AdapterFact a;
  a.index = index;
  a.name = name;
  a.description = name + " adapter";
  a.type = type;
  a.mac = std::move(mac);
  a.mtu = 1500;
  a.up = true;
  for (auto& [address, mask] : addresses) a.ipv4.push_back({ip(address), ip(mask)});
  for (const char* g : gateways) a.gateways.push_back(ip(g));
  return a;
}

// Installs the fake for the lifetime of a scope. The destructor passes null, so the fake does not
// leak into later tests, even when a failed ASSERT leaves the test early.
struct FakeGuard {
  explicit FakeGuard(std::vector<AdapterFact> list) {
    hvda::platform::setAdapterFacts(std::make_shared<FakeAdapters>(std::move(list)));
  }
  ~FakeGuard() { hvda::platform::setAdapterFacts(nullptr); }
};

}  // namespace

// Needs the ip command and a host whose network setup stays unchanged between the command and the
// calls.
TEST(Adapters, HostMatchesTheIpCommand) {
  // "4: eth0    inet 192.0.2.2/24 brd ..." for every IPv4 address.
  std::multimap<std::string, std::pair<DWORD, std::string>> expected;  // name -> (index, address/prefix)
  std::istringstream lines(run("ip -o -4 addr show"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string index, name, family, address;
    f >> index >> name >> family >> address;
    // The index field reads "4:", and stoul stops at the colon, giving 4. An interface with
    // several addresses gets several entries under its name.
    expected.emplace(name, std::make_pair(static_cast<DWORD>(std::stoul(index)), address));
  }
  ASSERT_FALSE(expected.empty()) << "the loopback at least has an IPv4 address";

  std::vector<BYTE> buffer = table(GetIpAddrTable, FALSE);
  auto* addresses = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  std::set<std::pair<DWORD, std::string>> got;
  for (DWORD i = 0; i < addresses->dwNumEntries; ++i) {
    const MIB_IPADDRROW& r = addresses->table[i];
    got.emplace(r.dwIndex, ipText(r.dwAddr) + "/" + std::to_string(__builtin_popcount(r.dwMask)));
  }
  std::set<std::pair<DWORD, std::string>> want;
  for (auto& [name, v] : expected) want.insert(v);
  EXPECT_EQ(want, got);

  // MACs and addresses of the adapters other than the loopback, and the default gateway.
  std::map<std::string, std::string> macs;
  std::istringstream links(run("ip -o link show"));
  while (std::getline(links, line)) {
    std::istringstream f(line);
    std::string index, name, word;
    f >> index >> name;
    // The name field ends in a colon and may carry a peer, so "eth0@if5:" becomes "eth0".
    name = name.substr(0, name.find_first_of(":@"));
    while (f >> word) {
      // The MAC is the word after "link/ether". The loopback prints another link type and so gets
      // no entry.
      if (word == "link/ether") f >> macs[name];
    }
  }
  std::string route = run("ip -4 route show default");
  DWORD result = 0;
  std::vector<BYTE> info = adaptersInfo(&result);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), result);
  int ethernet = 0;
  for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(info.data()); a != nullptr; a = a->Next) {
    std::string name = a->AdapterName;
    EXPECT_NE(static_cast<UINT>(MIB_IF_TYPE_LOOPBACK), a->Type) << name;
    // Testing with count first matters: indexing an unknown name would add an entry and upset the
    // size comparison after the loop.
    if (macs.count(name)) {
      EXPECT_EQ(macs[name], macText(a->Address, a->AddressLength)) << name;
      ++ethernet;
    }
    std::set<std::string> listed, wanted;
    for (auto* s = &a->IpAddressList; s != nullptr; s = s->Next) {
      if (std::string(s->IpAddress.String) != "0.0.0.0") {
        listed.insert(std::string(s->IpAddress.String) + "/" + std::to_string(__builtin_popcount(ip(s->IpMask.String))));
      }
    }
    auto range = expected.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) wanted.insert(it->second.second);
    EXPECT_EQ(wanted, listed) << name;
    // The character after the name is part of the match, so that "eth1" is not found inside
    // "eth10".
    if (route.find("dev " + name + " ") != std::string::npos || route.find("dev " + name + "\n") != std::string::npos) {
      std::string via = route.substr(route.find("via ") + 4);
      via = via.substr(0, via.find(' '));
      EXPECT_EQ(via, std::string(a->GatewayList.IpAddress.String)) << name;
    }
  }
  // Catches an interface with a MAC that the adapter list left out, which the loop itself could
  // not notice.
  EXPECT_EQ(macs.size(), static_cast<size_t>(ethernet));

  // The interface table has every interface, the loopback included.
  std::vector<BYTE> ifs = table(GetIfTable, TRUE);
  auto* interfaces = reinterpret_cast<PMIB_IFTABLE>(ifs.data());
  std::set<std::string> names;
  for (DWORD i = 0; i < interfaces->dwNumEntries; ++i) {
    names.insert(hvda::platform::toUtf8(interfaces->table[i].wszName));
  }
  // Checked in one direction only: the table may also hold interfaces without an IPv4 address,
  // which are absent from expected.
  for (auto& [name, v] : expected) EXPECT_TRUE(names.count(name)) << name;
}

TEST(Adapters, FakeTableThroughEveryCall) {
  // One loopback, one adapter with five addresses and two gateways, and one with no address at
  // all. Five addresses force a linked chain beyond the first entry embedded in the record.
  std::vector<AdapterFact> list = {
      adapter(1, "lo", MIB_IF_TYPE_LOOPBACK, {}, {{"127.0.0.1", "255.0.0.0"}}),
      adapter(2, "eth0", MIB_IF_TYPE_ETHERNET, {0x00, 0x0c, 0x29, 0x01, 0x02, 0x03},
              {{"10.0.0.5", "255.255.255.0"},
               {"10.0.1.5", "255.255.255.0"},
               {"10.0.2.5", "255.255.255.0"},
               {"10.0.3.5", "255.255.255.0"},
               {"10.0.4.5", "255.255.255.0"}},
              {"10.0.0.1", "10.0.1.1"}),
      adapter(3, "wlan0", IF_TYPE_IEEE80211, {0xa4, 0x5e, 0x60, 0xaa, 0xbb, 0xcc}, {}),
  };
  list[1].dhcpEnabled = true;
  list[1].dhcpServer = ip("10.0.0.1");
  list[1].leaseObtained = 1700000000;
  list[1].leaseExpires = 1700086400;
  list[2].up = false;
  // The fake copies the list, so the DHCP, lease and status changes have to come before this.
  FakeGuard guard(list);

  DWORD result = 0;
  std::vector<BYTE> info = adaptersInfo(&result);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), result);
  // The loopback is left out of this listing, so the first record is eth0, the second entry of the
  // list.
  auto* eth = reinterpret_cast<PIP_ADAPTER_INFO>(info.data());
  EXPECT_STREQ("eth0", eth->AdapterName);
  EXPECT_STREQ("eth0 adapter", eth->Description);
  EXPECT_EQ(2u, eth->Index);
  EXPECT_EQ("00:0c:29:01:02:03", macText(eth->Address, eth->AddressLength));
  std::vector<std::string> addresses;
  for (auto* s = &eth->IpAddressList; s != nullptr; s = s->Next) addresses.push_back(s->IpAddress.String);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.5", "10.0.1.5", "10.0.2.5", "10.0.3.5", "10.0.4.5"}), addresses);
  EXPECT_STREQ("255.255.255.0", eth->IpAddressList.IpMask.String);
  EXPECT_STREQ("10.0.0.1", eth->GatewayList.IpAddress.String);
  ASSERT_NE(nullptr, eth->GatewayList.Next);
  EXPECT_STREQ("10.0.1.1", eth->GatewayList.Next->IpAddress.String);
  EXPECT_EQ(1u, eth->DhcpEnabled);
  EXPECT_STREQ("10.0.0.1", eth->DhcpServer.IpAddress.String);
  EXPECT_EQ(1700000000, eth->LeaseObtained);
  EXPECT_EQ(1700086400, eth->LeaseExpires);
  auto* wlan = eth->Next;
  ASSERT_NE(nullptr, wlan);
  EXPECT_EQ(static_cast<UINT>(IF_TYPE_IEEE80211), wlan->Type);
  EXPECT_STREQ("0.0.0.0", wlan->IpAddressList.IpAddress.String);  // an adapter without an address
  EXPECT_EQ(nullptr, wlan->IpAddressList.Next);
  EXPECT_EQ(0u, wlan->DhcpEnabled);
  EXPECT_EQ(nullptr, wlan->Next);

  std::vector<BYTE> ifs = table(GetIfTable, TRUE);
  auto* interfaces = reinterpret_cast<PMIB_IFTABLE>(ifs.data());
  ASSERT_EQ(3u, interfaces->dwNumEntries);
  const MIB_IFROW* ifRows = interfaces->table;  // rows past the declared one-element array
  EXPECT_EQ(static_cast<DWORD>(MIB_IF_TYPE_LOOPBACK), interfaces->table[0].dwType);
  EXPECT_STREQ("lo adapter", reinterpret_cast<const char*>(interfaces->table[0].bDescr));
  // The length includes the terminator: "lo adapter" is 10 characters, plus 1.
  EXPECT_EQ(11u, interfaces->table[0].dwDescrLen);
  EXPECT_EQ(static_cast<DWORD>(MIB_IF_OPER_STATUS_OPERATIONAL), ifRows[1].dwOperStatus);
  EXPECT_EQ(static_cast<DWORD>(MIB_IF_OPER_STATUS_DISCONNECTED), ifRows[2].dwOperStatus);
  EXPECT_EQ(6u, ifRows[2].dwPhysAddrLen);

  std::vector<BYTE> sorted = table(GetIpAddrTable, TRUE);
  auto* rows = reinterpret_cast<PMIB_IPADDRTABLE>(sorted.data());
  // One loopback address plus five of eth0; wlan0 has none and adds no row.
  ASSERT_EQ(6u, rows->dwNumEntries);
  const MIB_IPADDRROW* addrRows = rows->table;
  EXPECT_EQ("10.0.0.5", ipText(rows->table[0].dwAddr));
  EXPECT_EQ(static_cast<unsigned short>(MIB_IPADDR_PRIMARY | MIB_IPADDR_DYNAMIC), rows->table[0].wType);
  EXPECT_EQ("127.0.0.1", ipText(addrRows[5].dwAddr));
  std::vector<BYTE> unsorted = table(GetIpAddrTable, FALSE);
  // Without sorting, rows follow the order of the adapter list, where the loopback comes first.
  EXPECT_EQ("127.0.0.1", ipText(reinterpret_cast<PMIB_IPADDRTABLE>(unsorted.data())->table[0].dwAddr));

  // The newer listing: IPv4 only, with gateways; the loopback is listed too.
  list[1].ipv6.push_back({});
  inet_pton(AF_INET6, "fe80::1", list[1].ipv6.back().address);
  list[1].ipv6.back().prefix = 64;
  // The first guard's fake still holds the list without the IPv6 address, so the changed list
  // needs a second one.
  FakeGuard again(list);
  for (ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_UNSPEC)}) {
    std::vector<BYTE> buffer = adapterAddresses(family, GAA_FLAG_INCLUDE_GATEWAYS);
    auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    EXPECT_EQ(static_cast<DWORD>(MIB_IF_TYPE_LOOPBACK), first->IfType);
    auto* e = first->Next;
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("eth0", e->AdapterName);
    EXPECT_EQ(std::wstring(L"eth0"), e->FriendlyName);
    EXPECT_EQ(IfOperStatusUp, e->OperStatus);
    EXPECT_NE(0u, e->Flags & IP_ADAPTER_DHCP_ENABLED);
    int v4 = 0, v6 = 0;
    for (auto* u = e->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family == AF_INET) {
        ++v4;
        EXPECT_EQ(24, u->OnLinkPrefixLength);
      } else {
        ++v6;
      }
    }
    EXPECT_EQ(5, v4);
    // Asking for AF_INET hides the IPv6 address, while AF_UNSPEC shows it next to the five IPv4
    // ones.
    EXPECT_EQ(family == AF_INET ? 0 : 1, v6);
    ASSERT_NE(nullptr, e->FirstGatewayAddress);
    EXPECT_EQ(ip("10.0.0.1"), reinterpret_cast<sockaddr_in*>(e->FirstGatewayAddress->Address.lpSockaddr)->sin_addr.s_addr);
    ASSERT_NE(nullptr, e->Dhcpv4Server.lpSockaddr);
    // wlan0 was marked down but is still listed, after eth0.
    EXPECT_EQ(IfOperStatusDown, e->Next->OperStatus);
  }
}

namespace {

// The end is exclusive: a pointer just past the last byte does not count as inside.
bool within(const void* p, const std::vector<BYTE>& buffer) {
  auto* b = static_cast<const BYTE*>(p);
  return b >= buffer.data() && b < buffer.data() + buffer.size();
}

// One call's size protocol: no buffer and a buffer one byte short both give
// `tooSmall` and the same size; a buffer of exactly that size (on the heap, so
// the sanitizer sees any write past it) is filled.
template <class Fill>
std::vector<BYTE> sizedCall(DWORD tooSmall, Fill fill) {
  ULONG size = 0;
  EXPECT_EQ(tooSmall, fill(nullptr, &size));
  std::vector<BYTE> buffer(size);
  // Needs a size of at least 1, since the subtraction would wrap at zero. The refused call must
  // then raise this value back to the full size.
  ULONG small = size - 1;
  EXPECT_EQ(tooSmall, fill(buffer.data(), &small));
  EXPECT_EQ(size, small);
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), fill(buffer.data(), &size));
  EXPECT_EQ(buffer.size(), size);
  return buffer;
}

}  // namespace

// Many adapters with long names in several encodings (two-byte, cut three-byte
// and four-byte UTF-8, stray bytes), up to six IPv4 and three IPv6 addresses and
// four gateways each: every record, text and address lies inside the caller's
// buffer of exactly the size asked for.
TEST(Adapters, SizeProtocolsOverManyAdaptersWithLongNames) {
  std::vector<AdapterFact> list;
  // The remainders of i by 2, 3, 4, 5 and 7 vary MAC length, name, IPv6, gateway and IPv4 counts
  // independently, so that many combinations occur, zero counts among them.
  for (uint32_t i = 1; i <= 40; ++i) {
    std::string name;
    if (i % 3 == 0) {
      for (int k = 0; k < 150; ++k) name += "\xc3\xa9";
    } else if (i % 3 == 1) {
      name = std::string(300, 'n') + std::to_string(i);
    } else {
      // Each pair is a three-byte sequence lacking its last byte. With the four-byte character and
      // the stray byte, the name is 205 bytes long.
      for (int k = 0; k < 100; ++k) name += "\xe0\xa0";
      name += "\xf0\x9f\x98\x80\xff";
    }
    // Odd adapters get a 12-byte MAC, longer than the 8 bytes the records have room for, so the
    // calls must cut it.
    AdapterFact a = adapter(i, name, i == 1 ? MIB_IF_TYPE_LOOPBACK : MIB_IF_TYPE_ETHERNET,
                            std::vector<uint8_t>(i % 2 ? 12 : 6, static_cast<uint8_t>(i)), {});
    // Doubling the name gives 410 to 604 bytes, far more than the fixed description fields of the
    // older calls can hold.
    a.description = name + name;
    for (uint32_t k = 0; k < i % 7; ++k) a.ipv4.push_back({htonl(0x0a000000u | (i << 8) | k), htonl(0xffffff00u)});
    for (uint32_t k = 0; k < i % 4; ++k) {
      hvda::platform::AdapterAddress6Fact v6{};
      v6.address[0] = 0xfe;
      v6.address[1] = 0x80;
      v6.address[15] = static_cast<uint8_t>(k + 1);
      v6.prefix = 64;
      a.ipv6.push_back(v6);
    }
    // Steps of 16 in the last byte keep gateways distinct: adapter 9 has four, ending in 1, 17, 33
    // and 49.
    for (uint32_t k = 0; k < i % 5; ++k) a.gateways.push_back(htonl(0x0a000001u | (i << 8) | (k << 4)));
    a.dhcpServer = i % 2 ? ip("10.0.0.254") : 0;
    list.push_back(a);
  }
  FakeGuard guard(list);

  std::vector<BYTE> info = sizedCall(ERROR_BUFFER_OVERFLOW, [](BYTE* b, PULONG size) {
    return GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(b), size);
  });
  int adapters = 0;
  for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(info.data()); a != nullptr; a = a->Next, ++adapters) {
    ASSERT_TRUE(within(a, info));
    // A result below the array size proves there is a terminator inside the field, even where the
    // text was cut.
    EXPECT_LT(strnlen(a->AdapterName, sizeof(a->AdapterName)), sizeof(a->AdapterName));
    EXPECT_LT(strnlen(a->Description, sizeof(a->Description)), sizeof(a->Description));
    EXPECT_LE(a->AddressLength, static_cast<UINT>(MAX_ADAPTER_ADDRESS_LENGTH));
    size_t addresses = 0, gateways = 0;
    for (auto* s = &a->IpAddressList; s != nullptr; s = s->Next, ++addresses) ASSERT_TRUE(within(s, info));
    for (auto* s = &a->GatewayList; s != nullptr; s = s->Next, ++gateways) ASSERT_TRUE(within(s, info));
    const AdapterFact& fact = list[static_cast<size_t>(adapters) + 1];  // the loopback is left out
    // The first address and gateway entries are embedded in the record, so an adapter with none
    // still counts one.
    EXPECT_EQ(std::max<size_t>(fact.ipv4.size(), 1), addresses) << a->Index;
    EXPECT_EQ(std::max<size_t>(fact.gateways.size(), 1), gateways) << a->Index;
  }
  EXPECT_EQ(39, adapters);

  std::vector<BYTE> ifs = sizedCall(ERROR_INSUFFICIENT_BUFFER, [](BYTE* b, PULONG size) {
    return GetIfTable(reinterpret_cast<PMIB_IFTABLE>(b), size, TRUE);
  });
  auto* interfaces = reinterpret_cast<PMIB_IFTABLE>(ifs.data());
  ASSERT_EQ(40u, interfaces->dwNumEntries);
  const MIB_IFROW* ifRows = interfaces->table;
  for (DWORD i = 0; i < interfaces->dwNumEntries; ++i) {
    EXPECT_LE(ifRows[i].dwDescrLen, static_cast<DWORD>(MAXLEN_IFDESCR));
    // A name of 300 characters does not fit this array, so the last element must be left for the
    // terminator.
    EXPECT_EQ(0, ifRows[i].wszName[MAX_INTERFACE_NAME_LEN - 1]);
    EXPECT_LE(ifRows[i].dwPhysAddrLen, static_cast<DWORD>(MAXLEN_PHYSADDR));
  }

  size_t ipv4 = 0;
  for (const AdapterFact& a : list) ipv4 += a.ipv4.size();
  for (BOOL order : {FALSE, TRUE}) {
    std::vector<BYTE> rows = sizedCall(ERROR_INSUFFICIENT_BUFFER, [order](BYTE* b, PULONG size) {
      return GetIpAddrTable(reinterpret_cast<PMIB_IPADDRTABLE>(b), size, order);
    });
    // Sorting may reorder rows but must neither drop nor add any.
    EXPECT_EQ(ipv4, reinterpret_cast<PMIB_IPADDRTABLE>(rows.data())->dwNumEntries);
  }

  // Covers unicast addresses alone, both kinds, and gateways without unicast addresses. Each set
  // needs a different buffer size, and each size is checked to the byte.
  const ULONG flagSets[] = {0, GAA_FLAG_INCLUDE_GATEWAYS, GAA_FLAG_SKIP_UNICAST | GAA_FLAG_INCLUDE_GATEWAYS};
  for (ULONG family : {static_cast<ULONG>(AF_UNSPEC), static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
    for (ULONG flags : flagSets) {
      SCOPED_TRACE(std::to_string(family) + "/" + std::to_string(flags));
      std::vector<BYTE> buffer = sizedCall(ERROR_BUFFER_OVERFLOW, [&](BYTE* b, PULONG size) {
        return static_cast<DWORD>(
            GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(b), size));
      });
      int records = 0;
      for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); a != nullptr; a = a->Next, ++records) {
        ASSERT_TRUE(within(a, buffer));
        // Records share the buffer with texts of odd lengths, so the call has to pad before
        // placing the next structure.
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % alignof(IP_ADAPTER_ADDRESSES));
        // The loopback is included in this listing, so record and list positions match without an
        // offset.
        const AdapterFact& fact = list[static_cast<size_t>(records)];
        ASSERT_TRUE(within(a->AdapterName, buffer));
        // Names are stored outside the record here, so the full name is expected, invalid bytes
        // included, where GetAdaptersInfo has only a fixed array.
        EXPECT_EQ(fact.name, a->AdapterName);
        for (const WCHAR* text : {a->Description, a->FriendlyName, a->DnsSuffix}) {
          ASSERT_TRUE(within(text, buffer));
          // Checks the position of the terminator, which must itself lie inside the buffer.
          EXPECT_TRUE(within(text + wcslen(text), buffer));
        }
        // The description contains broken UTF-8 for every third adapter, so the expected text
        // comes from the same conversion helper rather than from a literal.
        EXPECT_EQ(hvda::platform::fromUtf8(fact.description), a->Description);
        size_t unicasts = 0, gateways = 0;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next, ++unicasts) {
          ASSERT_TRUE(within(u, buffer));
          EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(u) % alignof(IP_ADAPTER_UNICAST_ADDRESS));
          ASSERT_TRUE(within(u->Address.lpSockaddr, buffer));
          // Tests the last byte of the socket address, since a valid start alone would not show
          // that the whole structure fits.
          EXPECT_TRUE(within(reinterpret_cast<BYTE*>(u->Address.lpSockaddr) + u->Address.iSockaddrLength - 1, buffer));
        }
        for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next, ++gateways) {
          ASSERT_TRUE(within(g, buffer));
          ASSERT_TRUE(within(g->Address.lpSockaddr, buffer));
        }
        // Adapter 9 has two IPv4 addresses and one IPv6 address: 3 entries for AF_UNSPEC, 2 for
        // AF_INET and 1 for AF_INET6.
        size_t v4 = family == AF_INET6 ? 0 : fact.ipv4.size(), v6 = family == AF_INET ? 0 : fact.ipv6.size();
        EXPECT_EQ((flags & GAA_FLAG_SKIP_UNICAST) != 0 ? 0 : v4 + v6, unicasts);
        // The gateways in the facts are IPv4, so a query for AF_INET6 lists none even with the
        // flag set.
        EXPECT_EQ((flags & GAA_FLAG_INCLUDE_GATEWAYS) != 0 && family != AF_INET6 ? fact.gateways.size() : 0, gateways);
      }
      EXPECT_EQ(40, records);
    }
  }
}

// With no adapters, both listing calls report ERROR_NO_DATA straight from the size query instead
// of asking for a buffer. The address table behaves differently: it succeeds with zero rows.
TEST(Adapters, NoAdaptersAndBadArguments) {
  FakeGuard guard({});
  ULONG size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetAdaptersInfo(nullptr, &size));
  EXPECT_EQ(static_cast<ULONG>(ERROR_NO_DATA), GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetAdaptersInfo(nullptr, nullptr));
  // 99 is none of the families the listing accepts, and that is reported ahead of the empty
  // adapter list.
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), GetAdaptersAddresses(99, 0, nullptr, nullptr, &size));
  std::vector<BYTE> empty = table(GetIpAddrTable, FALSE);
  EXPECT_EQ(0u, reinterpret_cast<PMIB_IPADDRTABLE>(empty.data())->dwNumEntries);
}

// No fake is installed here: the adapters come from facts.json under the machine root, which has
// to be written before the first call. The checks follow the text forms of MAC, address, mask,
// gateway and DHCP server through parsing and back to text.
TEST(Adapters, FactsJsonListsTheAdapters) {
  hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json", R"({"adapters": [
      {"index": 7, "name": "ens3", "type": 6, "mac": "52:54:00:12:34:56",
       "ipv4": [{"address": "172.16.0.9", "mask": "255.255.0.0"}], "gateways": ["172.16.0.1"],
       "dhcp": {"enabled": true, "server": "172.16.0.2", "leaseObtained": 100, "leaseExpires": 200}}]})");
  DWORD result = 0;
  std::vector<BYTE> info = adaptersInfo(&result);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), result);
  auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(info.data());
  EXPECT_STREQ("ens3", a->AdapterName);
  EXPECT_EQ("52:54:00:12:34:56", macText(a->Address, a->AddressLength));
  EXPECT_STREQ("172.16.0.9", a->IpAddressList.IpAddress.String);
  EXPECT_STREQ("255.255.0.0", a->IpAddressList.IpMask.String);
  EXPECT_STREQ("172.16.0.1", a->GatewayList.IpAddress.String);
  EXPECT_STREQ("172.16.0.2", a->DhcpServer.IpAddress.String);
  EXPECT_EQ(200, a->LeaseExpires);
  // The file names one adapter, so a further record would mean that host adapters were mixed in.
  EXPECT_EQ(nullptr, a->Next);
}
