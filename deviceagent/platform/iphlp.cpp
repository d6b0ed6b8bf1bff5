#include "platform/iphlp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/facts.h"
#include "platform/security.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

long long number(const std::string& text, long long fallback) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used);
    return used > 0 ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> parseMac(const std::string& text) {
  std::vector<uint8_t> mac;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return {};
    }
    mac.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
  }
  return mac;
}

uint32_t parseIpv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

// Windows' interface type of a Linux hardware type.
uint32_t interfaceType(const std::string& name, int arpType) {
  std::string sys = "/sys/class/net/" + name;
  if (exists(sys + "/wireless") || exists(sys + "/phy80211")) return IF_TYPE_IEEE80211;
  switch (arpType) {
    case 1:  // ARPHRD_ETHER
      return MIB_IF_TYPE_ETHERNET;
    case 772:  // ARPHRD_LOOPBACK
      return MIB_IF_TYPE_LOOPBACK;
    case 512:  // ARPHRD_PPP
      return MIB_IF_TYPE_PPP;
    case 768:    // ARPHRD_TUNNEL
    case 769:    // ARPHRD_TUNNEL6
    case 776:    // ARPHRD_SIT
    case 65534:  // ARPHRD_NONE (tun)
      return IF_TYPE_TUNNEL;
    default:
      return MIB_IF_TYPE_OTHER;
  }
}

// IPv4 default gateways by interface name.
std::map<std::string, std::vector<uint32_t>> defaultGateways() {
  std::map<std::string, std::vector<uint32_t>> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name, destination, gateway, flags;
    if (!(f >> name >> destination >> gateway >> flags)) continue;
    // The kernel prints the addresses as the raw words of network order.
    unsigned long dest = std::strtoul(destination.c_str(), nullptr, 16);
    unsigned long gw = std::strtoul(gateway.c_str(), nullptr, 16);
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest == 0 && (fl & 0x2) != 0 && gw != 0) out[name].push_back(static_cast<uint32_t>(gw));  // RTF_GATEWAY
  }
  return out;
}

// A lease of systemd-networkd or NetworkManager's internal client ("KEY=value").
bool readKeyValueLease(const std::string& path, AdapterFact* a) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  int64_t lifetime = 0;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "SERVER_ADDRESS") a->dhcpServer = parseIpv4(value);
    if (key == "LIFETIME") lifetime = number(value, 0);
  }
  struct stat st {};
  stat(path.c_str(), &st);
  a->dhcpEnabled = true;
  a->leaseObtained = st.st_mtime;
  a->leaseExpires = lifetime > 0 ? a->leaseObtained + lifetime : 0;
  return true;
}

// dhclient's lease file: the last lease of the interface.
bool readDhclientLease(const std::string& path, const std::string& name, AdapterFact* a) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, block;
  std::string found;
  while (std::getline(in, line)) {
    block += line + "\n";
    if (line.find('}') != std::string::npos) {
      if (block.find("interface \"" + name + "\"") != std::string::npos) found = block;
      block.clear();
    }
  }
  if (found.empty()) return false;
  auto value = [&](const std::string& key) {
    auto at = found.find(key);
    if (at == std::string::npos) return std::string();
    auto end = found.find(';', at);
    return found.substr(at + key.size(), end - at - key.size());
  };
  auto when = [&](const std::string& key) -> int64_t {
    std::string v = value(key);  // "4 2026/11/01 12:00:00" in UTC
    struct tm t {};
    if (v.size() < 3 || strptime(v.c_str() + 2, "%Y/%m/%d %H:%M:%S", &t) == nullptr) return 0;
    return static_cast<int64_t>(timegm(&t));
  };
  a->dhcpEnabled = true;
  a->dhcpServer = parseIpv4(value("option dhcp-server-identifier "));
  a->leaseExpires = when("expire ");
  int64_t renew = when("renew ");
  struct stat st {};
  stat(path.c_str(), &st);
  a->leaseObtained = renew > 0 && renew < st.st_mtime ? renew : st.st_mtime;
  return true;
}

void readDhcp(AdapterFact* a) {
  if (readKeyValueLease("/run/systemd/netif/leases/" + std::to_string(a->index), a)) return;
  if (DIR* d = opendir("/var/lib/NetworkManager")) {
    std::string lease;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      std::string suffix = "-" + a->name + ".lease";
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        lease = "/var/lib/NetworkManager/" + n;
      }
    }
    closedir(d);
    if (!lease.empty() && readKeyValueLease(lease, a)) return;
  }
  for (const std::string& path : {"/var/lib/dhcp/dhclient." + a->name + ".leases", std::string("/var/lib/dhcp/dhclient.leases")}) {
    if (readDhclientLease(path, a->name, a)) return;
  }
}

class HostAdapterFacts : public IAdapterFacts {
 public:
  std::vector<AdapterFact> adapters() override {
    ScopedProcessFileRights rights;  // the machine's facts, read as the agent
    std::map<std::string, AdapterFact> byName;
    if (DIR* d = opendir("/sys/class/net")) {
      while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string sys = "/sys/class/net/" + name;
        AdapterFact a;
        a.name = name;
        a.description = name;
        a.index = static_cast<uint32_t>(number(firstLine(sys + "/ifindex"), 0));
        if (a.index == 0) continue;
        a.type = interfaceType(name, static_cast<int>(number(firstLine(sys + "/type"), 0)));
        a.mac = parseMac(firstLine(sys + "/address"));
        if (std::all_of(a.mac.begin(), a.mac.end(), [](uint8_t b) { return b == 0; })) a.mac.clear();
        a.mtu = static_cast<uint32_t>(number(firstLine(sys + "/mtu"), 0));
        long long speed = number(firstLine(sys + "/speed"), 0);  // Mb/s; -1 or unreadable when unknown
        a.speed = speed > 0 ? static_cast<uint64_t>(speed) * 1000000ull : 0;
        byName[name] = a;
      }
      closedir(d);
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        auto it = byName.find(i->ifa_name != nullptr ? i->ifa_name : "");
        if (it == byName.end()) continue;
        AdapterFact& a = it->second;
        a.up = a.up || ((i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0);
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          AdapterAddressFact x;
          x.address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
          x.mask = i->ifa_netmask != nullptr ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
          a.ipv4.push_back(x);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          AdapterAddress6Fact x;
          std::memcpy(x.address, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
          if (i->ifa_netmask != nullptr) {
            const auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
            for (int k = 0; k < 16; ++k) x.prefix = static_cast<uint8_t>(x.prefix + __builtin_popcount(m[k]));
          }
          a.ipv6.push_back(x);
        }
      }
      freeifaddrs(list);
    }
    auto gateways = defaultGateways();
    std::vector<AdapterFact> out;
    for (auto& [name, a] : byName) {
      a.gateways = gateways[name];
      if (a.type != MIB_IF_TYPE_LOOPBACK) readDhcp(&a);
      out.push_back(a);
    }
    std::sort(out.begin(), out.end(), [](const AdapterFact& x, const AdapterFact& y) { return x.index < y.index; });
    return out;
  }
};

// facts.json "adapters": the whole list.
class ConfiguredAdapterFacts : public IAdapterFacts {
 public:
  std::vector<AdapterFact> adapters() override {
    auto tree = factsOverride("adapters");
    if (!tree) return hostAdapterFacts()->adapters();
    std::vector<AdapterFact> out;
    for (const auto& [key, item] : *tree) {
      (void)key;
      AdapterFact a;
      a.index = item.get<uint32_t>("index", 0);
      a.name = item.get<std::string>("name", "eth" + std::to_string(out.size()));
      a.description = item.get<std::string>("description", a.name);
      a.type = item.get<uint32_t>("type", MIB_IF_TYPE_ETHERNET);
      a.mac = parseMac(item.get<std::string>("mac", ""));
      a.mtu = item.get<uint32_t>("mtu", 1500);
      a.speed = item.get<uint64_t>("speed", 0);
      a.up = item.get<bool>("up", true);
      if (auto list = item.get_child_optional("ipv4")) {
        for (const auto& [k, x] : *list) {
          (void)k;
          a.ipv4.push_back({parseIpv4(x.get<std::string>("address", "")), parseIpv4(x.get<std::string>("mask", ""))});
        }
      }
      if (auto list = item.get_child_optional("ipv6")) {
        for (const auto& [k, x] : *list) {
          (void)k;
          AdapterAddress6Fact v6;
          inet_pton(AF_INET6, x.get<std::string>("address", "").c_str(), v6.address);
          v6.prefix = x.get<uint8_t>("prefix", 64);
          a.ipv6.push_back(v6);
        }
      }
      if (auto list = item.get_child_optional("gateways")) {
        for (const auto& [k, x] : *list) {
          (void)k;
          a.gateways.push_back(parseIpv4(x.get_value<std::string>()));
        }
      }
      if (auto dhcp = item.get_child_optional("dhcp")) {
        a.dhcpEnabled = dhcp->get<bool>("enabled", true);
        a.dhcpServer = parseIpv4(dhcp->get<std::string>("server", ""));
        a.leaseObtained = dhcp->get<int64_t>("leaseObtained", 0);
        a.leaseExpires = dhcp->get<int64_t>("leaseExpires", 0);
      }
      if (a.index != 0) out.push_back(a);
    }
    std::sort(out.begin(), out.end(), [](const AdapterFact& x, const AdapterFact& y) { return x.index < y.index; });
    return out;
  }
};

void ipText(uint32_t address, char out[16]) {
  in_addr a{};
  a.s_addr = address;
  std::memset(out, 0, 16);
  inet_ntop(AF_INET, &a, out, 16);
}

void fillAddrString(IP_ADDR_STRING* s, uint32_t address, uint32_t mask) {
  s->Next = nullptr;
  ipText(address, s->IpAddress.String);
  ipText(mask, s->IpMask.String);
  s->Context = 0;
}

void copyName(char* out, size_t capacity, const std::string& text) {
  std::string ansi = toAnsi(fromUtf8(text));
  size_t n = std::min(ansi.size(), capacity - 1);
  std::memcpy(out, ansi.data(), n);
  out[n] = '\0';
}

// Lays out records and texts in one caller buffer: a running offset, aligned.
class Layout {
 public:
  size_t take(size_t bytes) {
    size_t at = (used_ + 7) & ~size_t{7};
    used_ = at + bytes;
    return at;
  }
  size_t used() const { return used_; }

 private:
  size_t used_ = 0;
};

}  // namespace

std::shared_ptr<IAdapterFacts> hostAdapterFacts() { return hostFacts<HostAdapterFacts>(); }

std::shared_ptr<IAdapterFacts> adapterFacts() { return FactsSlot<IAdapterFacts, ConfiguredAdapterFacts>::inForce(); }

void setAdapterFacts(std::shared_ptr<IAdapterFacts> facts) { FactsSlot<IAdapterFacts, ConfiguredAdapterFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<AdapterFact> list;
  for (auto& a : adapterFacts()->adapters()) {
    if (a.type != MIB_IF_TYPE_LOOPBACK) list.push_back(a);
  }
  if (list.empty()) return ERROR_NO_DATA;
  // One record per adapter, then the extra address and gateway entries.
  size_t extra = 0;
  for (const auto& a : list) {
    extra += a.ipv4.size() > 1 ? a.ipv4.size() - 1 : 0;
    extra += a.gateways.size() > 1 ? a.gateways.size() - 1 : 0;
  }
  ULONG need = static_cast<ULONG>(list.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING));
  if (info == nullptr || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, need);
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(reinterpret_cast<BYTE*>(info) + list.size() * sizeof(IP_ADAPTER_INFO));
  for (size_t i = 0; i < list.size(); ++i) {
    const AdapterFact& a = list[i];
    IP_ADAPTER_INFO& r = info[i];
    r.Next = i + 1 < list.size() ? &info[i + 1] : nullptr;
    r.ComboIndex = a.index;
    copyName(r.AdapterName, sizeof(r.AdapterName), a.name);
    copyName(r.Description, sizeof(r.Description), a.description);
    r.AddressLength = static_cast<UINT>(std::min<size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH));
    if (!a.mac.empty()) std::memcpy(r.Address, a.mac.data(), r.AddressLength);
    r.Index = a.index;
    r.Type = a.type;
    r.DhcpEnabled = a.dhcpEnabled ? 1 : 0;
    auto fillList = [&](IP_ADDR_STRING* head, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
      if (values.empty()) {
        fillAddrString(head, 0, 0);
        return;
      }
      IP_ADDR_STRING* at = head;
      for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0) {
          at->Next = more;
          at = more++;
        }
        fillAddrString(at, values[k].first, values[k].second);
      }
    };
    std::vector<std::pair<uint32_t, uint32_t>> addresses, gateways;
    for (const auto& x : a.ipv4) addresses.emplace_back(x.address, x.mask);
    for (uint32_t g : a.gateways) gateways.emplace_back(g, 0xFFFFFFFFu);
    fillList(&r.IpAddressList, addresses);
    fillList(&r.GatewayList, gateways);
    fillAddrString(&r.DhcpServer, a.dhcpServer, 0xFFFFFFFFu);
    if (a.dhcpServer == 0) ipText(0, r.DhcpServer.IpMask.String);
    fillAddrString(&r.PrimaryWinsServer, 0, 0);
    fillAddrString(&r.SecondaryWinsServer, 0, 0);
    r.CurrentIpAddress = nullptr;
    r.LeaseObtained = static_cast<time_t>(a.leaseObtained);
    r.LeaseExpires = static_cast<time_t>(a.leaseExpires);
  }
  return ERROR_SUCCESS;
}

namespace {
DWORD counter(const std::string& name, const char* statistic) {
  std::string text;
  std::ifstream in("/sys/class/net/" + name + "/statistics/" + statistic);
  if (!(in >> text)) return 0;
  return static_cast<DWORD>(std::strtoull(text.c_str(), nullptr, 10));  // the low 32 bits, as the row holds
}
}  // namespace

extern "C" DWORD GetIfTable(PMIB_IFTABLE table, PULONG size, BOOL /*order: always by index*/) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<AdapterFact> list = adapterFacts()->adapters();
  ULONG need = static_cast<ULONG>(offsetof(MIB_IFTABLE, table) + std::max<size_t>(list.size(), 1) * sizeof(MIB_IFROW));
  if (table == nullptr || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memset(table, 0, need);
  table->dwNumEntries = static_cast<DWORD>(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const AdapterFact& a = list[i];
    MIB_IFROW& r = table->table[i];
    std::wstring name = fromUtf8(a.name);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), MAX_INTERFACE_NAME_LEN - 1), r.wszName);
    r.dwIndex = a.index;
    r.dwType = a.type;
    r.dwMtu = a.mtu;
    r.dwSpeed = a.speed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(a.speed);
    r.dwPhysAddrLen = static_cast<DWORD>(std::min<size_t>(a.mac.size(), MAXLEN_PHYSADDR));
    if (!a.mac.empty()) std::memcpy(r.bPhysAddr, a.mac.data(), r.dwPhysAddrLen);
    r.dwAdminStatus = a.up ? MIB_IF_ADMIN_STATUS_UP : MIB_IF_ADMIN_STATUS_DOWN;
    r.dwOperStatus = a.up ? MIB_IF_OPER_STATUS_OPERATIONAL : MIB_IF_OPER_STATUS_DISCONNECTED;
    r.dwInOctets = counter(a.name, "rx_bytes");
    r.dwInUcastPkts = counter(a.name, "rx_packets");
    r.dwInDiscards = counter(a.name, "rx_dropped");
    r.dwInErrors = counter(a.name, "rx_errors");
    r.dwOutOctets = counter(a.name, "tx_bytes");
    r.dwOutUcastPkts = counter(a.name, "tx_packets");
    r.dwOutDiscards = counter(a.name, "tx_dropped");
    r.dwOutErrors = counter(a.name, "tx_errors");
    std::string description = toAnsi(fromUtf8(a.description));
    size_t n = std::min<size_t>(description.size(), MAXLEN_IFDESCR - 1);
    std::memcpy(r.bDescr, description.data(), n);
    r.dwDescrLen = static_cast<DWORD>(n + 1);  // the terminator counts, as on Windows
  }
  return NO_ERROR;
}

extern "C" DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_IPADDRROW> rows;
  for (const auto& a : adapterFacts()->adapters()) {
    bool primary = true;
    for (const auto& x : a.ipv4) {
      MIB_IPADDRROW r{};
      r.dwAddr = x.address;
      r.dwIndex = a.index;
      r.dwMask = x.mask;
      r.dwBCastAddr = 1;  // the low bit of the broadcast address, as Windows reports it
      r.dwReasmSize = 65535;
      r.wType = static_cast<unsigned short>((primary ? MIB_IPADDR_PRIMARY : 0) |
                                            (a.dhcpEnabled ? MIB_IPADDR_DYNAMIC : 0) |
                                            (a.up ? 0 : MIB_IPADDR_DISCONNECTED));
      primary = false;
      rows.push_back(r);
    }
  }
  if (order) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const MIB_IPADDRROW& x, const MIB_IPADDRROW& y) { return ntohl(x.dwAddr) < ntohl(y.dwAddr); });
  }
  ULONG need = static_cast<ULONG>(offsetof(MIB_IPADDRTABLE, table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_IPADDRROW));
  if (table == nullptr || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memset(table, 0, need);
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  std::copy(rows.begin(), rows.end(), table->table);
  return NO_ERROR;
}

extern "C" ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID /*reserved*/, PIP_ADAPTER_ADDRESSES addresses,
                                      PULONG size) {
  if (size == nullptr || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<AdapterFact> list = adapterFacts()->adapters();
  if (list.empty()) return ERROR_NO_DATA;
  bool want4 = family != AF_INET6, want6 = family != AF_INET;
  bool unicast = (flags & GAA_FLAG_SKIP_UNICAST) == 0;
  bool gatewaysWanted = (flags & GAA_FLAG_INCLUDE_GATEWAYS) != 0;

  // First pass: where each piece goes; second pass: write them.
  struct Place {
    size_t record, name, description, friendly, suffix, dhcp;
    std::vector<size_t> unicasts, unicastAddrs, gateways, gatewayAddrs;
  };
  Layout layout;
  std::vector<Place> places;
  for (const auto& a : list) {
    Place p;
    p.record = layout.take(sizeof(IP_ADAPTER_ADDRESSES));
    p.name = layout.take(a.name.size() + 1);
    p.description = layout.take((a.description.size() + 1) * sizeof(WCHAR));
    p.friendly = layout.take((a.name.size() + 1) * sizeof(WCHAR));
    p.suffix = layout.take(sizeof(WCHAR));
    p.dhcp = layout.take(sizeof(sockaddr_in));
    if (unicast) {
      for (size_t k = 0; want4 && k < a.ipv4.size(); ++k) {
        p.unicasts.push_back(layout.take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
        p.unicastAddrs.push_back(layout.take(sizeof(sockaddr_in)));
      }
      for (size_t k = 0; want6 && k < a.ipv6.size(); ++k) {
        p.unicasts.push_back(layout.take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
        p.unicastAddrs.push_back(layout.take(sizeof(sockaddr_in6)));
      }
    }
    for (size_t k = 0; gatewaysWanted && want4 && k < a.gateways.size(); ++k) {
      p.gateways.push_back(layout.take(sizeof(IP_ADAPTER_GATEWAY_ADDRESS)));
      p.gatewayAddrs.push_back(layout.take(sizeof(sockaddr_in)));
    }
    places.push_back(p);
  }
  ULONG need = static_cast<ULONG>(layout.used());
  if (addresses == nullptr || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  BYTE* base = reinterpret_cast<BYTE*>(addresses);
  std::memset(base, 0, need);
  auto wideText = [&](size_t at, const std::string& text) {
    std::wstring w = fromUtf8(text);
    auto* out = reinterpret_cast<WCHAR*>(base + at);
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = L'\0';
    return out;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const AdapterFact& a = list[i];
    const Place& p = places[i];
    auto* r = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(base + p.record);
    r->Length = sizeof(IP_ADAPTER_ADDRESSES);
    r->IfIndex = a.index;
    r->Next = i + 1 < list.size() ? reinterpret_cast<IP_ADAPTER_ADDRESSES*>(base + places[i + 1].record) : nullptr;
    r->AdapterName = reinterpret_cast<char*>(base + p.name);
    std::memcpy(r->AdapterName, a.name.c_str(), a.name.size() + 1);
    r->Description = wideText(p.description, a.description);
    r->FriendlyName = wideText(p.friendly, a.name);
    r->DnsSuffix = wideText(p.suffix, "");
    r->PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH));
    if (!a.mac.empty()) std::memcpy(r->PhysicalAddress, a.mac.data(), r->PhysicalAddressLength);
    r->Flags = (a.dhcpEnabled ? IP_ADAPTER_DHCP_ENABLED : 0) | (a.ipv4.empty() ? 0 : IP_ADAPTER_IPV4_ENABLED) |
               (a.ipv6.empty() ? 0 : IP_ADAPTER_IPV6_ENABLED);
    r->Mtu = a.mtu;
    r->IfType = a.type;
    r->OperStatus = a.up ? IfOperStatusUp : IfOperStatusDown;
    r->Ipv6IfIndex = a.ipv6.empty() ? 0 : a.index;
    r->TransmitLinkSpeed = r->ReceiveLinkSpeed = a.speed;
    r->Ipv4Metric = r->Ipv6Metric = a.type == MIB_IF_TYPE_LOOPBACK ? 75 : 25;
    r->Luid = (static_cast<ULONG64>(a.type) << 48) | a.index;
    if (a.dhcpServer != 0) {
      auto* s = reinterpret_cast<sockaddr_in*>(base + p.dhcp);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = a.dhcpServer;
      r->Dhcpv4Server = {reinterpret_cast<sockaddr*>(s), static_cast<INT>(sizeof(sockaddr_in))};
    }
    IP_ADAPTER_UNICAST_ADDRESS* previous = nullptr;
    size_t k = 0;
    auto addUnicast = [&](sockaddr* address, INT length, UINT8 prefix, bool dhcp) {
      auto* u = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(base + p.unicasts[k]);
      u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      u->Address = {address, length};
      u->PrefixOrigin = dhcp ? IpPrefixOriginDhcp : IpPrefixOriginManual;
      u->SuffixOrigin = dhcp ? IpSuffixOriginDhcp : IpSuffixOriginManual;
      u->DadState = IpDadStatePreferred;
      u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
      u->OnLinkPrefixLength = prefix;
      if (previous == nullptr) {
        r->FirstUnicastAddress = u;
      } else {
        previous->Next = u;
      }
      previous = u;
      ++k;
    };
    if (unicast) {
      for (size_t j = 0; want4 && j < a.ipv4.size(); ++j) {
        auto* s = reinterpret_cast<sockaddr_in*>(base + p.unicastAddrs[k]);
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = a.ipv4[j].address;
        addUnicast(reinterpret_cast<sockaddr*>(s), sizeof(sockaddr_in),
                   static_cast<UINT8>(__builtin_popcount(a.ipv4[j].mask)), a.dhcpEnabled);
      }
      for (size_t j = 0; want6 && j < a.ipv6.size(); ++j) {
        auto* s = reinterpret_cast<sockaddr_in6*>(base + p.unicastAddrs[k]);
        s->sin6_family = AF_INET6;
        std::memcpy(&s->sin6_addr, a.ipv6[j].address, 16);
        if (a.ipv6[j].address[0] == 0xfe && (a.ipv6[j].address[1] & 0xc0) == 0x80) s->sin6_scope_id = a.index;
        addUnicast(reinterpret_cast<sockaddr*>(s), sizeof(sockaddr_in6), a.ipv6[j].prefix, false);
      }
    }
    IP_ADAPTER_GATEWAY_ADDRESS* previousGateway = nullptr;
    for (size_t j = 0; j < p.gateways.size(); ++j) {
      auto* g = reinterpret_cast<IP_ADAPTER_GATEWAY_ADDRESS*>(base + p.gateways[j]);
      auto* s = reinterpret_cast<sockaddr_in*>(base + p.gatewayAddrs[j]);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = a.gateways[j];
      g->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
      g->Address = {reinterpret_cast<sockaddr*>(s), static_cast<INT>(sizeof(sockaddr_in))};
      if (previousGateway == nullptr) {
        r->FirstGatewayAddress = g;
      } else {
        previousGateway->Next = g;
      }
      previousGateway = g;
    }
  }
  return ERROR_SUCCESS;
}

// ---- ARP ------------------------------------------------------------------------------
namespace hvda::platform {
namespace {

class HostArpFacts : public IArpFacts {
 public:
  std::vector<ArpEntryFact> neighbours() override {
    std::vector<ArpEntryFact> out;
    std::ifstream in("/proc/net/arp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string address, hwType, flags, mac, mask, device;
      if (!(f >> address >> hwType >> flags >> mac >> mask >> device)) continue;
      ArpEntryFact e;
      e.address = parseIpv4(address);
      e.mac = parseMac(mac);
      e.complete = (std::strtoul(flags.c_str(), nullptr, 16) & 0x2) != 0;  // ATF_COM
      e.device = device;
      if (e.address != 0) out.push_back(e);
    }
    return out;
  }

  // A datagram to the discard port makes the kernel ask for the neighbour; its
  // answer (or its failure) arrives as a neighbour-table change on netlink.
  void resolve(uint32_t address, DWORD timeoutMs) override {
    int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_NEIGH;
    if (bind(nl, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(nl);
      return;
    }
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp >= 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      to.sin_addr.s_addr = address;
      sendto(udp, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      close(udp);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (const auto& e : neighbours()) {
        if (e.address == address && e.complete) {
          close(nl);
          return;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{nl, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      alignas(nlmsghdr) char buffer[8192];
      ssize_t n = recv(nl, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      bool failed = false;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != RTM_NEWNEIGH) continue;
        auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
        if (nd->ndm_family != AF_INET || (nd->ndm_state & NUD_FAILED) == 0) continue;
        int length = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4 && std::memcmp(RTA_DATA(a), &address, 4) == 0) {
            failed = true;
          }
        }
      }
      if (failed) break;
    }
    close(nl);
  }
};

// facts.json "arp": the whole table; every entry counts as answered.
class ConfiguredArpFacts : public IArpFacts {
 public:
  std::vector<ArpEntryFact> neighbours() override {
    auto tree = factsOverride("arp");
    if (!tree) return hostArpFacts()->neighbours();
    std::vector<ArpEntryFact> out;
    for (const auto& [key, item] : *tree) {
      (void)key;
      ArpEntryFact e;
      e.address = parseIpv4(item.get<std::string>("address", ""));
      e.mac = parseMac(item.get<std::string>("mac", ""));
      e.complete = true;
      e.device = item.get<std::string>("device", "");
      if (e.address != 0) out.push_back(e);
    }
    return out;
  }
  void resolve(uint32_t address, DWORD timeoutMs) override {
    if (!factsOverride("arp")) hostArpFacts()->resolve(address, timeoutMs);
  }
};

constexpr DWORD kArpWaitMs = 1000;

}  // namespace

std::shared_ptr<IArpFacts> hostArpFacts() { return hostFacts<HostArpFacts>(); }

std::shared_ptr<IArpFacts> arpFacts() { return FactsSlot<IArpFacts, ConfiguredArpFacts>::inForce(); }

void setArpFacts(std::shared_ptr<IArpFacts> facts) { FactsSlot<IArpFacts, ConfiguredArpFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

extern "C" DWORD SendARP(IPAddr destination, IPAddr source, PVOID mac, PULONG length) {
  if (mac == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  if (*length == 0) return ERROR_INVALID_USER_BUFFER;
  if (*length < 6) return ERROR_BUFFER_OVERFLOW;
  if (destination == 0 || destination == 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  std::vector<AdapterFact> adapters = adapterFacts()->adapters();
  auto answer = [&](const std::vector<uint8_t>& address) {
    BYTE out[6] = {};
    if (!address.empty()) std::memcpy(out, address.data(), std::min<size_t>(address.size(), 6));
    std::memcpy(mac, out, 6);
    *length = 6;
    return static_cast<DWORD>(NO_ERROR);
  };
  auto isLoopback = [](uint32_t a) { return (ntohl(a) >> 24) == 127; };
  if (source != 0) {
    bool ours = isLoopback(source);
    for (const auto& a : adapters) {
      for (const auto& x : a.ipv4) ours = ours || x.address == source;
    }
    if (!ours) return ERROR_NOT_FOUND;
  }
  if (isLoopback(destination)) return answer({});
  for (const auto& a : adapters) {
    for (const auto& x : a.ipv4) {
      if (x.address == destination) return answer(a.mac);
    }
  }
  auto lookup = [&]() -> std::optional<std::vector<uint8_t>> {
    for (const auto& e : arpFacts()->neighbours()) {
      if (e.address == destination && e.complete && !e.mac.empty()) return e.mac;
    }
    return std::nullopt;
  };
  if (auto found = lookup()) return answer(*found);
  // Only a neighbour on one of our links can answer an ARP request.
  bool onLink = false;
  for (const auto& a : adapters) {
    if (a.type == MIB_IF_TYPE_LOOPBACK) continue;
    for (const auto& x : a.ipv4) onLink = onLink || (x.mask != 0 && (x.address & x.mask) == (destination & x.mask));
  }
  if (!onLink) return ERROR_BAD_NET_NAME;
  arpFacts()->resolve(destination, kArpWaitMs);
  if (auto found = lookup()) return answer(*found);
  return ERROR_BAD_NET_NAME;
}
