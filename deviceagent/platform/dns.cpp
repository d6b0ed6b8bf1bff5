#include "platform/dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/facts.h"
#include "platform/heap.h"
#include "platform/security.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

uint32_t parseIpv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

class HostDnsFacts : public IDnsFacts {
 public:
  std::optional<DnsFact> dns() override {
    ScopedProcessFileRights rights;  // the machine's configuration, read as the agent
    DnsFact fact;
    std::ifstream in("/etc/resolv.conf");
    if (!in) {
      // No file at all is a resolver without servers; one we may not read is unknown.
      if (errno == ENOENT) return fact;
      return std::nullopt;
    }
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find_first_of("#;"));
      std::istringstream words(line);
      std::string keyword, value;
      if (!(words >> keyword)) continue;
      if (keyword == "nameserver" && words >> value) {
        // IPv6 servers have no place in the IPv4 records.
        if (uint32_t a = parseIpv4(value)) fact.servers.push_back(a);
      } else if (keyword == "domain" && words >> value) {
        fact.domain = value;
      } else if (keyword == "search") {
        fact.search.clear();
        while (words >> value) fact.search.push_back(value);
      }
    }
    return fact;
  }
};

// facts.json "dns": the whole record.
class ConfiguredDnsFacts : public IDnsFacts {
 public:
  std::optional<DnsFact> dns() override {
    auto tree = factsOverride("dns");
    if (!tree) return hostDnsFacts()->dns();
    DnsFact fact;
    if (auto list = tree->get_child_optional("servers")) {
      for (const auto& [k, x] : *list) {
        (void)k;
        if (uint32_t a = parseIpv4(x.get_value<std::string>())) fact.servers.push_back(a);
      }
    }
    fact.domain = tree->get<std::string>("domain", "");
    if (auto list = tree->get_child_optional("search")) {
      for (const auto& [k, x] : *list) {
        (void)k;
        fact.search.push_back(x.get_value<std::string>());
      }
    }
    return fact;
  }
};

void copyText(char* out, size_t capacity, const std::string& utf8) {
  std::string ansi = toAnsi(fromUtf8(utf8));
  size_t n = std::min(ansi.size(), capacity - 1);
  std::memcpy(out, ansi.data(), n);
  out[n] = '\0';
}

void addressText(uint32_t address, char out[16]) {
  in_addr a{};
  a.s_addr = address;
  std::memset(out, 0, 16);
  inet_ntop(AF_INET, &a, out, 16);
}

}  // namespace

std::shared_ptr<IDnsFacts> hostDnsFacts() { return hostFacts<HostDnsFacts>(); }

std::shared_ptr<IDnsFacts> dnsFacts() { return FactsSlot<IDnsFacts, ConfiguredDnsFacts>::inForce(); }

void setDnsFacts(std::shared_ptr<IDnsFacts> facts) { FactsSlot<IDnsFacts, ConfiguredDnsFacts>::install(std::move(facts)); }

std::string computerDomainName() {
  std::string domain = computerFacts()->computer().dnsDomain;
  if (!domain.empty()) return domain;
  auto dns = dnsFacts()->dns();
  if (!dns) return {};
  if (!dns->domain.empty()) return dns->domain;
  return dns->search.empty() ? std::string() : dns->search.front();
}

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" DWORD GetNetworkParams(PFIXED_INFO info, PULONG size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  auto dns = dnsFacts()->dns();
  if (!dns) return ERROR_NO_DATA;
  size_t extra = dns->servers.size() > 1 ? dns->servers.size() - 1 : 0;
  ULONG need = static_cast<ULONG>(sizeof(FIXED_INFO) + extra * sizeof(IP_ADDR_STRING));
  if (info == nullptr || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, need);
  copyText(info->HostName, sizeof(info->HostName), computerFacts()->computer().hostName);
  copyText(info->DomainName, sizeof(info->DomainName), computerDomainName());
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(reinterpret_cast<BYTE*>(info) + sizeof(FIXED_INFO));
  IP_ADDR_STRING* at = &info->DnsServerList;
  for (size_t i = 0; i < dns->servers.size(); ++i) {
    if (i > 0) {
      at->Next = more;
      at = more++;
    }
    addressText(dns->servers[i], at->IpAddress.String);
    addressText(0xFFFFFFFFu, at->IpMask.String);
  }
  info->CurrentDnsServer = nullptr;
  info->NodeType = HYBRID_NODETYPE;
  return ERROR_SUCCESS;
}

extern "C" DNS_STATUS DnsQueryConfig(DNS_CONFIG_TYPE config, DWORD flag, LPCWSTR /*adapterName*/,
                                     PVOID /*reserved*/, PVOID buffer, PDWORD size) {
  if (config != DnsConfigPrimaryDomainName_W && config != DnsConfigPrimaryDomainName_A &&
      config != DnsConfigPrimaryDomainName_UTF8) {
    return ERROR_INVALID_PARAMETER;
  }
  if (size == nullptr && (flag & DNS_CONFIG_FLAG_ALLOC) == 0) return ERROR_INVALID_PARAMETER;
  std::string domain = computerDomainName();
  if (domain.empty()) return ERROR_NOT_FOUND;
  std::string bytes;
  if (config == DnsConfigPrimaryDomainName_W) {
    std::wstring wide = fromUtf8(domain);
    bytes.resize((wide.size() + 1) * sizeof(WCHAR));
    for (size_t i = 0; i < wide.size(); ++i) {
      WCHAR c = static_cast<WCHAR>(wide[i]);
      std::memcpy(&bytes[i * sizeof(WCHAR)], &c, sizeof(WCHAR));
    }
  } else {
    bytes = config == DnsConfigPrimaryDomainName_A ? toAnsi(fromUtf8(domain)) : domain;
    bytes.push_back('\0');
  }
  DWORD need = static_cast<DWORD>(bytes.size());
  if ((flag & DNS_CONFIG_FLAG_ALLOC) != 0) {
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    void* block = LocalAlloc(0, need);
    if (block == nullptr) return ERROR_OUTOFMEMORY;
    std::memcpy(block, bytes.data(), need);
    *static_cast<void**>(buffer) = block;
    if (size != nullptr) *size = need;
    return ERROR_SUCCESS;
  }
  if (buffer == nullptr || *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}
