// ICMP echo (iphlpapi's IcmpCreateFile, IcmpSendEcho, IcmpCloseHandle), from the
// ICMP facts: on the host one unprivileged ICMP datagram socket per echo, which
// the system allows to the groups in net.ipv4.ping_group_range; where it does
// not, IcmpSendEcho fails with ERROR_ACCESS_DENIED.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/base.h"
#include "platform/iphlp.h"

#define IP_SUCCESS 0
#define IP_STATUS_BASE 11000
#define IP_BUF_TOO_SMALL 11001
#define IP_DEST_NET_UNREACHABLE 11002
#define IP_DEST_HOST_UNREACHABLE 11003
#define IP_DEST_PROT_UNREACHABLE 11004
#define IP_DEST_PORT_UNREACHABLE 11005
#define IP_REQ_TIMED_OUT 11010
#define IP_BAD_DESTINATION 11018
#define IP_GENERAL_FAILURE 11050

typedef struct ip_option_information {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  PUCHAR OptionsData;
} IP_OPTION_INFORMATION, *PIP_OPTION_INFORMATION;

typedef struct icmp_echo_reply {
  IPAddr Address;
  ULONG Status;
  ULONG RoundTripTime;  // milliseconds
  USHORT DataSize;
  USHORT Reserved;
  PVOID Data;  // into the caller's reply buffer, after the record
  IP_OPTION_INFORMATION Options;
} ICMP_ECHO_REPLY, *PICMP_ECHO_REPLY;

namespace hvda::platform {

struct IcmpEchoFact {
  ULONG status = IP_REQ_TIMED_OUT;  // IP_SUCCESS for an echo reply
  uint32_t from = 0;                // who answered (network byte order)
  ULONG roundTripMs = 0;
  std::vector<uint8_t> data;  // the data echoed back
};

class IIcmpFacts {
 public:
  virtual ~IIcmpFacts() = default;
  // One echo request and its answer within `timeoutMs`; nothing when no echo can
  // be sent from this process.
  virtual std::optional<IcmpEchoFact> echo(uint32_t destination, const std::vector<uint8_t>& data,
                                           DWORD timeoutMs) = 0;
};

std::shared_ptr<IIcmpFacts> hostIcmpFacts();
std::shared_ptr<IIcmpFacts> icmpFacts();
void setIcmpFacts(std::shared_ptr<IIcmpFacts> facts);

}  // namespace hvda::platform

// INVALID_HANDLE_VALUE only when memory runs out.
extern "C" HANDLE IcmpCreateFile(void);
// FALSE with ERROR_INVALID_HANDLE for a handle IcmpCreateFile did not give.
extern "C" BOOL IcmpCloseHandle(HANDLE handle);
// One echo; the number of replies stored (1), each an ICMP_ECHO_REPLY followed by
// its data. 0 with the last error: IP_REQ_TIMED_OUT (no answer in time; the
// record's status says so too), ERROR_INSUFFICIENT_BUFFER (the buffer holds less
// than the record, the data and 8 bytes), ERROR_INVALID_PARAMETER,
// ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED (no echo can be sent here).
// Other answers (unreachable) are stored with their status.
extern "C" DWORD IcmpSendEcho(HANDLE handle, IPAddr destination, LPVOID requestData, WORD requestSize,
                              PIP_OPTION_INFORMATION options, LPVOID replyBuffer, DWORD replySize,
                              DWORD timeoutMs);
