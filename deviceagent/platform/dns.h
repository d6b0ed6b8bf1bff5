// The DNS configuration of the computer (iphlpapi's GetNetworkParams, dnsapi's
// DnsQueryConfig), from the DNS facts (/etc/resolv.conf: its "nameserver",
// "domain" and "search" lines) and the computer facts (the host name and its
// DNS domain).
//
// The computer's domain name (FIXED_INFO.DomainName, the primary domain name of
// DnsQueryConfig) is the computer facts' DNS domain; without one, the resolver's
// "domain", else its first "search" entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/iphlp.h"

namespace hvda::platform {

struct DnsFact {
  std::vector<uint32_t> servers;    // IPv4 name servers in order (network byte order)
  std::string domain;               // the resolver's "domain" line; empty when none
  std::vector<std::string> search;  // the resolver's "search" list
};

class IDnsFacts {
 public:
  virtual ~IDnsFacts() = default;
  // Nothing when the resolver's configuration exists but cannot be read.
  virtual std::optional<DnsFact> dns() = 0;
};

std::shared_ptr<IDnsFacts> hostDnsFacts();
std::shared_ptr<IDnsFacts> dnsFacts();
void setDnsFacts(std::shared_ptr<IDnsFacts> facts);

// The computer's domain name as described above (UTF-8); empty when it has none.
std::string computerDomainName();

}  // namespace hvda::platform

// ---- GetNetworkParams ---------------------------------------------------------------
#define MAX_HOSTNAME_LEN 128
#define MAX_DOMAIN_NAME_LEN 128
#define MAX_SCOPE_ID_LEN 256

#define BROADCAST_NODETYPE 1
#define PEER_TO_PEER_NODETYPE 2
#define MIXED_NODETYPE 4
#define HYBRID_NODETYPE 8

typedef struct {
  char HostName[MAX_HOSTNAME_LEN + 4];
  char DomainName[MAX_DOMAIN_NAME_LEN + 4];
  PIP_ADDR_STRING CurrentDnsServer;  // reserved: null
  IP_ADDR_STRING DnsServerList;      // "" when there is no server
  UINT NodeType;
  char ScopeId[MAX_SCOPE_ID_LEN + 4];
  UINT EnableRouting;
  UINT EnableProxy;
  UINT EnableDns;
} FIXED_INFO, *PFIXED_INFO;

// The size protocol of Windows: a null or small buffer gives ERROR_BUFFER_OVERFLOW
// with the size needed; no size pointer ERROR_INVALID_PARAMETER; a resolver
// configuration that cannot be read ERROR_NO_DATA.
extern "C" DWORD GetNetworkParams(PFIXED_INFO info, PULONG size);

// ---- DnsQueryConfig -------------------------------------------------------------------
typedef LONG DNS_STATUS;

typedef enum {
  DnsConfigPrimaryDomainName_W = 0,
  DnsConfigPrimaryDomainName_A = 1,
  DnsConfigPrimaryDomainName_UTF8 = 2,
  DnsConfigAdapterDomainName_W = 3,
  DnsConfigAdapterDomainName_A = 4,
  DnsConfigAdapterDomainName_UTF8 = 5,
  DnsConfigDnsServerList = 6,
} DNS_CONFIG_TYPE;

#define DNS_CONFIG_FLAG_ALLOC 0x00000001

// The primary domain name (wide, ANSI or UTF-8) only; other kinds give
// ERROR_INVALID_PARAMETER. With DNS_CONFIG_FLAG_ALLOC `buffer` receives a block
// released with LocalFree; otherwise the text is copied into `buffer` of *size
// bytes, ERROR_MORE_DATA (with the size needed) when it is null or too small.
// A computer without a domain name: ERROR_NOT_FOUND.
extern "C" DNS_STATUS DnsQueryConfig(DNS_CONFIG_TYPE config, DWORD flag, LPCWSTR adapterName, PVOID reserved,
                                     PVOID buffer, PDWORD size);
