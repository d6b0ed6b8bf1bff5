// The network facts behind location awareness: DNS configuration, ARP, ICMP
// echo and the directory binding, each from the host, a fake and facts.json.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using namespace hvda::platform;

// The result is in network byte order, as the address fields and calls here expect. Text that is
// not an IPv4 address gives 0.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

void writeFacts(const std::string& json) { hvda::test::writeFile(hvda::test::machineRoot() + "/facts.json", json); }
// The result of unlink is ignored, since most tests never write the file.
void removeFacts() { unlink((hvda::test::machineRoot() + "/facts.json").c_str()); }

// Two kinds of nothing: an optional without a value stands for a configuration that cannot be
// read, a default DnsFact for one that was read and is empty. Tests change the fact between calls.
struct FakeDns : IDnsFacts {
  std::optional<DnsFact> fact = DnsFact{};
  std::optional<DnsFact> dns() override { return fact; }
};
struct FakeComputer : IComputerFacts {
  ComputerFact fact;
  ComputerFact computer() override { return fact; }
};
struct FakeAdapters : IAdapterFacts {
  std::vector<AdapterFact> list;
  std::vector<AdapterFact> adapters() override { return list; }
};
// Counts the requests to the network but never adds to the table, so an address without an answer
// stays that way.
struct FakeArp : IArpFacts {
  std::vector<ArpEntryFact> table;
  int resolves = 0;
  std::vector<ArpEntryFact> neighbours() override { return table; }
  void resolve(uint32_t, DWORD) override { ++resolves; }
};

// The first node lies inside FIXED_INFO itself, so the result has at least one element: with no
// servers it is a single empty string.
std::vector<std::string> servers(const FIXED_INFO* info) {
  std::vector<std::string> out;
  for (const IP_ADDR_STRING* s = &info->DnsServerList; s != nullptr; s = s->Next) out.push_back(s->IpAddress.String);
  return out;
}

// Asks for the size first, then fetches, and on the way checks that one byte less is refused. If
// the first call gives anything but ERROR_BUFFER_OVERFLOW the buffer comes back empty, so check
// the result before casting it.
std::vector<BYTE> networkParams(DWORD* result) {
  ULONG size = 0;
  *result = GetNetworkParams(nullptr, &size);
  if (*result != ERROR_BUFFER_OVERFLOW) return {};
  std::vector<BYTE> buffer(size);
  // A separate variable, because the failing call may write to its size argument and the real
  // fetch still needs the full one.
  ULONG small = size - 1;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetNetworkParams(reinterpret_cast<PFIXED_INFO>(buffer.data()), &small));
  *result = GetNetworkParams(reinterpret_cast<PFIXED_INFO>(buffer.data()), &size);
  return buffer;
}

class NetworkFactsTest : public ::testing::Test {
 protected:
  // A fixed computer keeps the host's own name and domain out of the results.
  void SetUp() override {
    computer = std::make_shared<FakeComputer>();
    computer->fact.hostName = "ws01";
    computer->fact.dnsDomain = "corp.example.com";
    setComputerFacts(computer);
  }
  // The sources are shared by the whole process, so each one is put back, even those a given test
  // never replaced. This also runs after a failed ASSERT.
  void TearDown() override {
    removeFacts();
    setComputerFacts(nullptr);
    setDnsFacts(nullptr);
    setAdapterFacts(nullptr);
    setArpFacts(nullptr);
    setIcmpFacts(nullptr);
    setDirectoryFacts(nullptr);
  }
  std::shared_ptr<FakeComputer> computer;
};

TEST_F(NetworkFactsTest, NetworkParamsOfTheHostMatchResolvConf) {
  std::vector<std::string> expected;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    in_addr a{};
    // Only IPv4 servers are expected: an IPv6 nameserver line fails inet_pton and is skipped, as
    // are comments and other keywords.
    if (words >> keyword >> value && keyword == "nameserver" && inet_pton(AF_INET, value.c_str(), &a) == 1) {
      expected.push_back(value);
    }
  }
  DWORD result = 0;
  auto buffer = networkParams(&result);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), result);
  auto* info = reinterpret_cast<FIXED_INFO*>(buffer.data());
  // With no IPv4 server the list still has its embedded first node, which servers() returns as one
  // empty string.
  if (expected.empty()) expected.push_back("");
  EXPECT_EQ(expected, servers(info));
  EXPECT_STREQ("ws01", info->HostName);
  EXPECT_STREQ("corp.example.com", info->DomainName);
}

TEST_F(NetworkFactsTest, NetworkParamsFromAFakeAndFromFactsJson) {
  auto dns = std::make_shared<FakeDns>();
  // The comparison below covers the order too, which must stay that of the configuration.
  dns->fact->servers = {ip("10.0.0.1"), ip("10.0.0.2"), ip("192.168.1.53")};
  dns->fact->domain = "resolver.example";
  dns->fact->search = {"first.example", "second.example"};
  setDnsFacts(dns);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetNetworkParams(nullptr, nullptr));
  DWORD result = 0;
  auto buffer = networkParams(&result);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), result);
  auto* info = reinterpret_cast<FIXED_INFO*>(buffer.data());
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2", "192.168.1.53"}), servers(info));
  EXPECT_STREQ("corp.example.com", info->DomainName);  // the computer's own domain first

  // Without one: the resolver's domain, then its first search entry.
  computer->fact.dnsDomain.clear();
  // Each call replaces the buffer, so pointers into the previous one, such as info, must not be
  // used from here on.
  buffer = networkParams(&result);
  EXPECT_STREQ("resolver.example", reinterpret_cast<FIXED_INFO*>(buffer.data())->DomainName);
  dns->fact->domain.clear();
  buffer = networkParams(&result);
  EXPECT_STREQ("first.example", reinterpret_cast<FIXED_INFO*>(buffer.data())->DomainName);

  // No servers: one empty entry; an unreadable configuration: ERROR_NO_DATA.
  dns->fact = DnsFact{};
  buffer = networkParams(&result);
  EXPECT_EQ(std::vector<std::string>{""}, servers(reinterpret_cast<FIXED_INFO*>(buffer.data())));
  EXPECT_STREQ("", reinterpret_cast<FIXED_INFO*>(buffer.data())->DomainName);
  dns->fact.reset();
  // Ample room, so that the result is about the missing configuration and not about the size.
  ULONG size = 4096;
  std::vector<BYTE> big(size);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetNetworkParams(reinterpret_cast<PFIXED_INFO>(big.data()), &size));

  setDnsFacts(nullptr);
  // The fake has to be dropped before the file counts. The bad address is left out without failing
  // the rest, and since neither the computer nor the file names a domain, the first search entry
  // is used.
  writeFacts(R"({"dns": {"servers": ["10.9.0.1", "not an address", "10.9.0.2"], "search": ["lab.example"]}})");
  buffer = networkParams(&result);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), result);
  EXPECT_EQ((std::vector<std::string>{"10.9.0.1", "10.9.0.2"}), servers(reinterpret_cast<FIXED_INFO*>(buffer.data())));
  EXPECT_STREQ("lab.example", reinterpret_cast<FIXED_INFO*>(buffer.data())->DomainName);
}

TEST_F(NetworkFactsTest, PrimaryDomainName) {
  char ansi[256] = {};
  DWORD size = sizeof(ansi);
  ASSERT_EQ(ERROR_SUCCESS, DnsQueryConfig(DnsConfigPrimaryDomainName_A, 0, nullptr, nullptr, ansi, &size));
  EXPECT_STREQ("corp.example.com", ansi);
  // Sixteen characters and the terminator.
  EXPECT_EQ(17u, size);

  size = 5;
  EXPECT_EQ(ERROR_MORE_DATA, DnsQueryConfig(DnsConfigPrimaryDomainName_A, 0, nullptr, nullptr, ansi, &size));
  // The failed call reports the full size needed, terminator included.
  EXPECT_EQ(17u, size);

  wchar_t wide[64] = {};
  // The size is in bytes for the wide form too, so both the capacity passed in and the 17
  // characters reported are multiplied by the character size.
  size = sizeof(wide);
  ASSERT_EQ(ERROR_SUCCESS, DnsQueryConfig(DnsConfigPrimaryDomainName_W, 0, nullptr, nullptr, wide, &size));
  EXPECT_EQ(std::wstring(L"corp.example.com"), wide);
  EXPECT_EQ(17u * sizeof(WCHAR), size);

  // With DNS_CONFIG_FLAG_ALLOC the buffer argument is the address of a pointer. The call allocates
  // the string, and the caller releases it with LocalFree.
  char* allocated = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, DnsQueryConfig(DnsConfigPrimaryDomainName_UTF8, DNS_CONFIG_FLAG_ALLOC, nullptr, nullptr,
                                          &allocated, &size));
  EXPECT_STREQ("corp.example.com", allocated);
  LocalFree(allocated);

  EXPECT_EQ(ERROR_INVALID_PARAMETER, DnsQueryConfig(DnsConfigDnsServerList, 0, nullptr, nullptr, ansi, &size));
  computer->fact.dnsDomain.clear();
  auto dns = std::make_shared<FakeDns>();
  // An empty fake is needed as well as the cleared domain, or the host's resolver configuration
  // could supply a name.
  setDnsFacts(dns);
  size = sizeof(ansi);
  EXPECT_EQ(ERROR_NOT_FOUND, DnsQueryConfig(DnsConfigPrimaryDomainName_A, 0, nullptr, nullptr, ansi, &size));
}

TEST_F(NetworkFactsTest, SendArpOverATable) {
  auto adapters = std::make_shared<FakeAdapters>();
  AdapterFact eth;
  eth.index = 2;
  eth.name = "eth0";
  eth.type = MIB_IF_TYPE_ETHERNET;
  eth.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  eth.ipv4 = {{ip("10.1.5.7"), ip("255.255.0.0")}};
  adapters->list = {eth};
  setAdapterFacts(adapters);
  auto arp = std::make_shared<FakeArp>();
  ArpEntryFact gateway{ip("10.1.0.1"), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}, true, "eth0"};
  // Known to the table but incomplete, so it must not count as an answer: the network is asked
  // once, and the call then fails.
  ArpEntryFact pending{ip("10.1.0.9"), {}, false, "eth0"};
  arp->table = {gateway, pending};
  setArpFacts(arp);

  // A row holds one call and its outcome. A length of 8 shows that a larger buffer is accepted and
  // 6 reported back; lengths 0 and 4 fail with different errors. Only a destination on the link
  // without a complete entry causes a request.
  struct Case {
    const char* name;
    const char* destination;
    const char* source;
    ULONG length;
    bool nullMac;
    DWORD result;
    std::vector<BYTE> mac;
    int resolves;  // how many times the network was asked
  } cases[] = {
      {"in the table", "10.1.0.1", "0.0.0.0", 6, false, NO_ERROR, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}, 0},
      {"from our own address", "10.1.0.1", "10.1.5.7", 8, false, NO_ERROR, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}, 0},
      {"our own address", "10.1.5.7", "0.0.0.0", 6, false, NO_ERROR, {0x02, 0, 0, 0, 0, 0x02}, 0},
      {"the loopback", "127.0.0.1", "0.0.0.0", 6, false, NO_ERROR, {0, 0, 0, 0, 0, 0}, 0},
      {"on the link, no answer", "10.1.0.9", "0.0.0.0", 6, false, ERROR_BAD_NET_NAME, {}, 1},
      {"off the link", "10.2.0.1", "0.0.0.0", 6, false, ERROR_BAD_NET_NAME, {}, 0},
      {"a source not ours", "10.1.0.1", "10.1.5.8", 6, false, ERROR_NOT_FOUND, {}, 0},
      {"no buffer", "10.1.0.1", "0.0.0.0", 6, true, ERROR_INVALID_PARAMETER, {}, 0},
      {"a length of 0", "10.1.0.1", "0.0.0.0", 0, false, ERROR_INVALID_USER_BUFFER, {}, 0},
      {"a length below 6", "10.1.0.1", "0.0.0.0", 4, false, ERROR_BUFFER_OVERFLOW, {}, 0},
      {"no destination", "0.0.0.0", "0.0.0.0", 6, false, ERROR_INVALID_PARAMETER, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arp->resolves = 0;
    // Filled with 0xFF so that the all-zero address expected for the loopback cannot be mistaken
    // for an untouched buffer.
    BYTE mac[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A copy, because SendARP writes the resulting length back and the table is const.
    ULONG length = c.length;
    EXPECT_EQ(c.result, SendARP(ip(c.destination), ip(c.source), c.nullMac ? nullptr : mac, &length));
    if (c.result == NO_ERROR) {
      EXPECT_EQ(6u, length);
      EXPECT_EQ(c.mac, std::vector<BYTE>(mac, mac + 6));
    }
    EXPECT_EQ(c.resolves, arp->resolves);
  }
  ULONG length = 6;
  BYTE mac[6];
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), SendARP(ip("10.1.0.1"), 0, mac, nullptr));

  setArpFacts(nullptr);
  writeFacts(R"({"arp": [{"address": "10.1.0.3", "mac": "00:0a:0b:0c:0d:0e", "device": "eth0"}]})");
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), SendARP(ip("10.1.0.3"), 0, mac, &length));
  EXPECT_EQ((std::vector<BYTE>{0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}), std::vector<BYTE>(mac, mac + 6));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_NET_NAME), SendARP(ip("10.1.0.4"), 0, mac, &length));
}

TEST_F(NetworkFactsTest, SendArpOnTheHost) {
  // Every complete entry of the kernel's table, and our own adapters' addresses.
  for (const auto& e : hostArpFacts()->neighbours()) {
    // An incomplete entry has no hardware address to compare.
    if (!e.complete) continue;
    BYTE mac[6] = {};
    ULONG length = 6;
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), SendARP(e.address, 0, mac, &length));
    EXPECT_EQ(e.mac, std::vector<BYTE>(mac, mac + 6));
  }
  int checked = 0;
  for (const auto& a : hostAdapterFacts()->adapters()) {
    for (const auto& x : a.ipv4) {
      BYTE mac[6] = {0xFF};
      ULONG length = 6;
      ASSERT_EQ(static_cast<DWORD>(NO_ERROR), SendARP(x.address, 0, mac, &length)) << a.name;
      std::vector<BYTE> expected = a.mac;
      // Adapters without a hardware address are expected to give six zero bytes, so a shorter
      // address is padded to that length.
      expected.resize(6);
      EXPECT_EQ(expected, std::vector<BYTE>(mac, mac + 6)) << a.name;
      ++checked;
    }
  }
  // Guards against passing without having checked anything, should the host report no adapter
  // address.
  EXPECT_GT(checked, 0);
}

// Whether this process may open an unprivileged ICMP socket.
bool pingAllowed() {
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  // An empty range to begin with: if the file cannot be opened the values stay 1 and 0, no group
  // fits, and the answer is false.
  long low = 1, high = 0;
  in >> low >> high;
  gid_t gid = getegid();
  return static_cast<long>(gid) >= low && static_cast<long>(gid) <= high;
}

// The echo checks against the loopback; empty when all hold, else what failed.
std::string loopbackEchoProblems() {
  // Failures are collected as text instead of being reported through gtest, because the checks
  // also run in a child process that hands them on through stderr.
  std::ostringstream problems;
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return "IcmpCreateFile failed";
  char data[] = "location";
  // The reply record must come first, with room behind it, since the echoed data is placed right
  // after the record in the caller's buffer.
  struct {
    ICMP_ECHO_REPLY reply;
    char room[64];
  } answer = {};
  // Eight bytes are sent, the letters of "location" without the terminator.
  if (IcmpSendEcho(icmp, ip("127.0.0.1"), data, 8, nullptr, &answer, sizeof(answer), 1000) != 1u) {
    problems << "echo with data: no reply, error " << GetLastError() << "; ";
  } else {
    if (answer.reply.Status != static_cast<ULONG>(IP_SUCCESS)) problems << "status " << answer.reply.Status << "; ";
    if (answer.reply.Address != ip("127.0.0.1")) problems << "reply address; ";
    if (answer.reply.DataSize != 8 || memcmp(answer.reply.Data, "location", 8) != 0) problems << "reply data; ";
    if (answer.reply.Data != static_cast<void*>(reinterpret_cast<BYTE*>(&answer) + sizeof(ICMP_ECHO_REPLY)))
      problems << "reply data not right after the record; ";
  }
  // No data, 5 ms, as the beacon check asks.
  if (IcmpSendEcho(icmp, ip("127.0.0.1"), data, 0, nullptr, &answer, sizeof(ICMP_ECHO_REPLY) + 8, 5) != 1u ||
      answer.reply.Status != static_cast<ULONG>(IP_SUCCESS)) {
    problems << "echo without data in 5 ms failed; ";
  }
  if (!IcmpCloseHandle(icmp)) problems << "IcmpCloseHandle failed; ";
  return problems.str();
}

// The stream buffers the text, so a value the kernel refuses shows up only when it is written out.
// Hence the flush before the state is read.
bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Runs the echo checks in a network namespace of its own, where this process
// may allow itself unprivileged echoes and bring its loopback up. Exit code 77:
// the system gives no such namespace.
HVDA_TEST_CHILD(loopback_echo_in_namespace) {
  // Both ids are read before unshare: inside a new user namespace they would read as the overflow
  // id until the maps are written.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // A privileged process can make the network namespace directly. Others need a user namespace
  // along with it, in which they hold the capabilities for the steps below.
  if (::unshare(CLONE_NEWNET) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
    // The order matters: the kernel lets an unprivileged process write gid_map only after
    // setgroups is denied. Each map covers a single id, mapped to itself; for id 1000 the text is
    // "1000 1000 1".
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return 77;
    }
  }
  // This setting belongs to the network namespace, so the host's own stays as it was. The range
  // holds just the process's group.
  if (!writeProcFile("/proc/sys/net/ipv4/ping_group_range", std::to_string(gid) + " " + std::to_string(gid))) return 77;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 77;
  struct ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The loopback of a new namespace starts down. The flags are read first so that only IFF_UP is
  // added; the comma expression sets it and lets the chain go on to the second ioctl.
  const bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 && ((request.ifr_flags |= IFF_UP), true) &&
                  ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  ::close(sock);
  if (!up) return 77;
  const std::string problems = loopbackEchoProblems();
  // Exit code 1 means that the echoes ran and failed, in contrast to 77, which the caller turns
  // into a skip.
  if (!problems.empty()) {
    std::fprintf(stderr, "%s\n", problems.c_str());
    return 1;
  }
  return 0;
}

TEST_F(NetworkFactsTest, IcmpEchoToTheLoopback) {
  if (pingAllowed()) {
    EXPECT_EQ("", loopbackEchoProblems());
    return;
  }
  // The host allows no unprivileged echo: check in a namespace where it can be allowed.
  const int rc = hvda::test::runChild("loopback_echo_in_namespace");
  if (rc == 77) GTEST_SKIP() << "no unprivileged echo here, and no network namespace to allow one in";
  EXPECT_EQ(0, rc);
}

TEST_F(NetworkFactsTest, IcmpEchoErrors) {
  HANDLE icmp = IcmpCreateFile();
  ASSERT_NE(INVALID_HANDLE_VALUE, icmp);
  struct {
    ICMP_ECHO_REPLY reply;
    char room[16];
  } answer = {};
  char data[8] = {};
  // Cleared so that an error left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  // The reply buffer holds the record and 16 bytes, yet that is too small for a 16-byte echo: the
  // call wants some space beyond record and data.
  EXPECT_EQ(0u, IcmpSendEcho(icmp, ip("127.0.0.1"), data, 16, nullptr, &answer, sizeof(answer), 5));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // Null data is an error only because the length is not 0.
  EXPECT_EQ(0u, IcmpSendEcho(icmp, ip("127.0.0.1"), nullptr, 4, nullptr, &answer, sizeof(answer), 5));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  if (!pingAllowed()) {
    // A clear failure where the system allows no unprivileged echo.
    EXPECT_EQ(0u, IcmpSendEcho(icmp, ip("127.0.0.1"), data, 0, nullptr, &answer, sizeof(answer), 5));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  }

  // facts.json: the listed address answers, another times out.
  writeFacts(R"({"icmp": {"answering": ["10.9.9.9"]}})");
  // The answer comes from the file, so this holds even where the system allows no echo.
  ASSERT_EQ(1u, IcmpSendEcho(icmp, ip("10.9.9.9"), data, 0, nullptr, &answer, sizeof(answer), 5));
  EXPECT_EQ(static_cast<ULONG>(IP_SUCCESS), answer.reply.Status);
  EXPECT_EQ(0u, IcmpSendEcho(icmp, ip("10.9.9.8"), data, 0, nullptr, &answer, sizeof(answer), 5));
  EXPECT_EQ(static_cast<DWORD>(IP_REQ_TIMED_OUT), GetLastError());
  // A timeout is reported twice, as the last error and in the reply's status, although the call
  // returns 0 replies.
  EXPECT_EQ(static_cast<ULONG>(IP_REQ_TIMED_OUT), answer.reply.Status);

  EXPECT_TRUE(IcmpCloseHandle(icmp));
  EXPECT_FALSE(IcmpCloseHandle(icmp));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // The address is still listed as answering, so the closed handle alone makes this fail.
  EXPECT_EQ(0u, IcmpSendEcho(icmp, ip("10.9.9.9"), data, 0, nullptr, &answer, sizeof(answer), 5));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(NetworkFactsTest, DirectoryBinding) {
  // With its default fact no server is reachable, which gives the first bind below its failure.
  struct FakeDirectory : IDirectoryFacts {
    DirectoryFact fact;
    DirectoryFact directory() override { return fact; }
  };
  auto directory = std::make_shared<FakeDirectory>();
  setDirectoryFacts(directory);
  const HRESULT down = HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN);
  IADs* object = nullptr;
  EXPECT_EQ(down, ADsGetObject(L"LDAP://corp.example.com/DC=corp,DC=example,DC=com", IID_IADs,
                               reinterpret_cast<void**>(&object)));
  // A failed bind must leave the pointer null.
  EXPECT_EQ(nullptr, object);

  // Written in another case than the path, to show that server names are compared without regard
  // to case.
  directory->fact.reachable = {"CORP.example.com"};
  ASSERT_EQ(S_OK, ADsGetObject(L"LDAP://corp.example.com/DC=corp,DC=example,DC=com", IID_IADs,
                               reinterpret_cast<void**>(&object)));
  BSTR text = nullptr;
  ASSERT_EQ(S_OK, object->get_ADsPath(&text));
  EXPECT_EQ(std::wstring(L"LDAP://corp.example.com/DC=corp,DC=example,DC=com"), text);
  // The string belongs to the caller, who frees it before the variable is used again.
  SysFreeString(text);
  ASSERT_EQ(S_OK, object->get_Name(&text));
  // The name is the first component of the distinguished name, not the whole path.
  EXPECT_EQ(std::wstring(L"DC=corp"), text);
  SysFreeString(text);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(S_OK, object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  unknown->Release();
  // A count of 0 shows that the bind gave a single reference and that the one added by
  // QueryInterface has been returned.
  EXPECT_EQ(0u, object->Release());

  // Serverless: the computer's domain.
  ASSERT_EQ(S_OK, ADsGetObject(L"ldap://DC=corp,DC=example,DC=com", IID_IADs, reinterpret_cast<void**>(&object)));
  // The lower-case scheme was accepted as well.
  object->Release();
  EXPECT_EQ(down, ADsGetObject(L"LDAP://other.example.com/DC=other", IID_IADs, reinterpret_cast<void**>(&object)));
  // A path of another provider is a malformed path here, not an unreachable server; so is a null
  // path on the next line.
  EXPECT_EQ(E_ADS_BAD_PATHNAME, ADsGetObject(L"WinNT://corp", IID_IADs, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(E_ADS_BAD_PATHNAME, ADsGetObject(nullptr, IID_IADs, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(E_POINTER, ADsGetObject(L"LDAP://corp.example.com", IID_IADs, nullptr));
  // The server is reachable, so the refusal concerns the interface asked for.
  EXPECT_EQ(E_NOINTERFACE, ADsGetObject(L"LDAP://corp.example.com", IID_IClassFactory, reinterpret_cast<void**>(&object)));

  // The host answers no bind; facts.json lists the servers that do.
  setDirectoryFacts(nullptr);
  EXPECT_EQ(down, ADsGetObject(L"LDAP://corp.example.com", IID_IADs, reinterpret_cast<void**>(&object)));
  writeFacts(R"({"directory": {"reachable": ["corp.example.com"]}})");
  // The same path that failed just before now binds, so the file is what made the difference.
  ASSERT_EQ(S_OK, ADsGetObject(L"LDAP://corp.example.com", IID_IADs, reinterpret_cast<void**>(&object)));
  object->Release();
}

}  // namespace
