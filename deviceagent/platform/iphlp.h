// Network adapters and addresses (iphlpapi), from the adapter facts: the
// interfaces of /sys/class/net with their addresses (getifaddrs), their IPv4
// default gateways (/proc/net/route) and, where a DHCP client keeps a lease file
// (systemd-networkd, NetworkManager, dhclient), the DHCP server and lease times.
// Without a lease file an adapter counts as statically configured.
//
// SendARP answers from the ARP facts (the kernel's neighbour table,
// /proc/net/arp); a local address answers with its own adapter's address.
//
// Adapter names are the interface names ("eth0"): there are no adapter GUIDs
// here. All calls use the size protocol of Windows: a null or small buffer gives
// ERROR_BUFFER_OVERFLOW (GetAdaptersInfo, GetAdaptersAddresses) or
// ERROR_INSUFFICIENT_BUFFER (GetIfTable, GetIpAddrTable) with the size needed.
#pragma once

#include <arpa/inet.h>  // inet_addr, which winsock declares on Windows
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base.h"

typedef uint64_t ULONG64;
typedef uint8_t UINT8;

#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MAX_INTERFACE_NAME_LEN 256
#define MAXLEN_PHYSADDR 8
#define MAXLEN_IFDESCR 256
#define ANY_SIZE 1

#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define MIB_IF_TYPE_TOKENRING 9
#define MIB_IF_TYPE_FDDI 15
#define MIB_IF_TYPE_PPP 23
#define MIB_IF_TYPE_LOOPBACK 24
#define MIB_IF_TYPE_SLIP 28
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_TUNNEL 131

// ---- GetAdaptersInfo ----------------------------------------------------------------
typedef struct {
  char String[4 * 4];
} IP_ADDRESS_STRING, *PIP_ADDRESS_STRING, IP_MASK_STRING, *PIP_MASK_STRING;

typedef struct _IP_ADDR_STRING {
  struct _IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
} IP_ADDR_STRING, *PIP_ADDR_STRING;

typedef struct _IP_ADAPTER_INFO {
  struct _IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
} IP_ADAPTER_INFO, *PIP_ADAPTER_INFO;

// Every adapter but the loopback, in index order; an adapter without an IPv4
// address lists "0.0.0.0". ERROR_NO_DATA when there is none.
extern "C" DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size);

// ---- GetIfTable -----------------------------------------------------------------------
#define MIB_IF_ADMIN_STATUS_UP 1
#define MIB_IF_ADMIN_STATUS_DOWN 2
#define MIB_IF_OPER_STATUS_NON_OPERATIONAL 0
#define MIB_IF_OPER_STATUS_UNREACHABLE 1
#define MIB_IF_OPER_STATUS_DISCONNECTED 2
#define MIB_IF_OPER_STATUS_CONNECTING 3
#define MIB_IF_OPER_STATUS_CONNECTED 4
#define MIB_IF_OPER_STATUS_OPERATIONAL 5

typedef struct _MIB_IFROW {
  WCHAR wszName[MAX_INTERFACE_NAME_LEN];
  DWORD dwIndex;
  DWORD dwType;
  DWORD dwMtu;
  DWORD dwSpeed;
  DWORD dwPhysAddrLen;
  BYTE bPhysAddr[MAXLEN_PHYSADDR];
  DWORD dwAdminStatus;
  DWORD dwOperStatus;
  DWORD dwLastChange;
  DWORD dwInOctets;
  DWORD dwInUcastPkts;
  DWORD dwInNUcastPkts;
  DWORD dwInDiscards;
  DWORD dwInErrors;
  DWORD dwInUnknownProtos;
  DWORD dwOutOctets;
  DWORD dwOutUcastPkts;
  DWORD dwOutNUcastPkts;
  DWORD dwOutDiscards;
  DWORD dwOutErrors;
  DWORD dwOutQLen;
  DWORD dwDescrLen;
  BYTE bDescr[MAXLEN_IFDESCR];
} MIB_IFROW, *PMIB_IFROW;

typedef struct _MIB_IFTABLE {
  DWORD dwNumEntries;
  MIB_IFROW table[ANY_SIZE];
} MIB_IFTABLE, *PMIB_IFTABLE;

// Every interface, the loopback included, in index order.
extern "C" DWORD GetIfTable(PMIB_IFTABLE table, PULONG size, BOOL order);

// ---- GetIpAddrTable -------------------------------------------------------------------
#define MIB_IPADDR_PRIMARY 0x0001
#define MIB_IPADDR_DYNAMIC 0x0004
#define MIB_IPADDR_DISCONNECTED 0x0008

typedef struct _MIB_IPADDRROW {
  DWORD dwAddr;
  DWORD dwIndex;
  DWORD dwMask;
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  unsigned short unused1;
  unsigned short wType;
} MIB_IPADDRROW, *PMIB_IPADDRROW;

typedef struct _MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[ANY_SIZE];
} MIB_IPADDRTABLE, *PMIB_IPADDRTABLE;

// Every IPv4 address, the loopback's included: by interface index, or by
// address (ascending, in network order) when `order` is true.
extern "C" DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order);

// ---- GetAdaptersAddresses -------------------------------------------------------------
#define GAA_FLAG_SKIP_UNICAST 0x0001
#define GAA_FLAG_SKIP_ANYCAST 0x0002
#define GAA_FLAG_SKIP_MULTICAST 0x0004
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008
#define GAA_FLAG_INCLUDE_PREFIX 0x0010
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020
#define GAA_FLAG_INCLUDE_GATEWAYS 0x0080
#define GAA_FLAG_INCLUDE_ALL_INTERFACES 0x0100

#define IP_ADAPTER_DHCP_ENABLED 0x0004
#define IP_ADAPTER_IPV4_ENABLED 0x0080
#define IP_ADAPTER_IPV6_ENABLED 0x0100

typedef enum {
  IfOperStatusUp = 1,
  IfOperStatusDown,
  IfOperStatusTesting,
  IfOperStatusUnknown,
  IfOperStatusDormant,
  IfOperStatusNotPresent,
  IfOperStatusLowerLayerDown
} IF_OPER_STATUS;

typedef enum { IpPrefixOriginOther = 0, IpPrefixOriginManual, IpPrefixOriginWellKnown, IpPrefixOriginDhcp,
               IpPrefixOriginRouterAdvertisement } IP_PREFIX_ORIGIN;
typedef enum { IpSuffixOriginOther = 0, IpSuffixOriginManual, IpSuffixOriginWellKnown, IpSuffixOriginDhcp,
               IpSuffixOriginLinkLayerAddress, IpSuffixOriginRandom } IP_SUFFIX_ORIGIN;
typedef enum { IpDadStateInvalid = 0, IpDadStateTentative, IpDadStateDuplicate, IpDadStateDeprecated,
               IpDadStatePreferred } IP_DAD_STATE;

// Addresses are this platform's socket addresses (sockaddr_in, sockaddr_in6).
typedef struct _SOCKET_ADDRESS {
  struct sockaddr* lpSockaddr;
  INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS;

typedef struct _IP_ADAPTER_UNICAST_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  struct _IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  IP_PREFIX_ORIGIN PrefixOrigin;
  IP_SUFFIX_ORIGIN SuffixOrigin;
  IP_DAD_STATE DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  UINT8 OnLinkPrefixLength;
} IP_ADAPTER_UNICAST_ADDRESS, *PIP_ADAPTER_UNICAST_ADDRESS;

typedef struct _IP_ADAPTER_GATEWAY_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Reserved;
    };
  };
  struct _IP_ADAPTER_GATEWAY_ADDRESS* Next;
  SOCKET_ADDRESS Address;
} IP_ADAPTER_GATEWAY_ADDRESS, *PIP_ADAPTER_GATEWAY_ADDRESS;

// The lists the agent does not read (anycast, multicast, DNS servers, prefixes,
// WINS servers) are always empty.
typedef struct _IP_ADAPTER_ADDRESSES {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD IfIndex;
    };
  };
  struct _IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  WCHAR* DnsSuffix;
  WCHAR* Description;
  WCHAR* FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  DWORD IfType;
  IF_OPER_STATUS OperStatus;
  DWORD Ipv6IfIndex;
  ULONG ZoneIndices[16];
  void* FirstPrefix;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  void* FirstWinsServerAddress;
  PIP_ADAPTER_GATEWAY_ADDRESS FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  ULONG64 Luid;
  SOCKET_ADDRESS Dhcpv4Server;
} IP_ADAPTER_ADDRESSES, *PIP_ADAPTER_ADDRESSES;

// `family` is AF_UNSPEC, AF_INET or AF_INET6. Every interface, the loopback
// included, in index order; ERROR_NO_DATA when there is none.
extern "C" ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                                      PULONG size);

// ---- SendARP --------------------------------------------------------------------------
typedef ULONG IPAddr;  // an IPv4 address in network byte order

#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

namespace hvda::platform {

// One entry of the kernel's neighbour table.
struct ArpEntryFact {
  uint32_t address = 0;  // network byte order
  std::vector<uint8_t> mac;
  bool complete = false;  // the neighbour answered (an entry still being resolved is not)
  std::string device;
};

class IArpFacts {
 public:
  virtual ~IArpFacts() = default;
  virtual std::vector<ArpEntryFact> neighbours() = 0;
  // Asks the network for `address` and waits up to `timeoutMs` for the table to
  // learn it; the host's facts only (a table of facts learns nothing).
  virtual void resolve(uint32_t /*address*/, DWORD /*timeoutMs*/) {}
};

std::shared_ptr<IArpFacts> hostArpFacts();
std::shared_ptr<IArpFacts> arpFacts();
void setArpFacts(std::shared_ptr<IArpFacts> facts);

}  // namespace hvda::platform

// The hardware address of `destination` (a 6-byte Ethernet address; *length
// becomes 6). `source` is 0 or an address of this computer. Results:
// ERROR_INVALID_PARAMETER (no buffer or length, no destination),
// ERROR_INVALID_USER_BUFFER (a length of 0), ERROR_BUFFER_OVERFLOW (a length
// below 6), ERROR_NOT_FOUND (a source that is not ours), ERROR_BAD_NET_NAME (no
// reply). An address of this computer answers with its adapter's address (six
// zero bytes for the loopback). An on-link address not yet in the table is
// asked for, with a wait of up to one second.
extern "C" DWORD SendARP(IPAddr destination, IPAddr source, PVOID mac, PULONG length);
