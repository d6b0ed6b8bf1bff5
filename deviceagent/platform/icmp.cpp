#include "platform/icmp.h"

#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "platform/facts.h"

namespace hvda::platform {
namespace {

ULONG statusOfErrno(int error) {
  switch (error) {
    case ENETUNREACH:
      return IP_DEST_NET_UNREACHABLE;
    case EHOSTUNREACH:
      return IP_DEST_HOST_UNREACHABLE;
    case ECONNREFUSED:
      return IP_DEST_PORT_UNREACHABLE;
    default:
      return IP_GENERAL_FAILURE;
  }
}

class HostIcmpFacts : public IIcmpFacts {
 public:
  std::optional<IcmpEchoFact> echo(uint32_t destination, const std::vector<uint8_t>& data,
                                   DWORD timeoutMs) override {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return std::nullopt;
    int on = 1;
    setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on));  // unreachable answers as errors
    IcmpEchoFact fact;
    // The kernel sets the identifier (the socket's port) and the checksum.
    const uint16_t sequence = static_cast<uint16_t>(++sequence_);
    std::vector<uint8_t> packet(sizeof(icmphdr) + data.size());
    icmphdr header{};
    header.type = ICMP_ECHO;
    header.un.echo.sequence = htons(sequence);
    std::memcpy(packet.data(), &header, sizeof(header));
    if (!data.empty()) std::memcpy(packet.data() + sizeof(header), data.data(), data.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    auto start = std::chrono::steady_clock::now();
    if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
      fact.status = statusOfErrno(errno);
      close(fd);
      return fact;
    }
    auto deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // A reply already queued is taken even when the time is up.
      int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready <= 0) break;
      uint8_t buffer[65536];
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) {
        int error = errno;
        char discard[512];
        recv(fd, discard, sizeof(discard), MSG_ERRQUEUE | MSG_DONTWAIT);
        if (error == EAGAIN || error == EINTR) continue;
        fact.status = statusOfErrno(error);
        fact.from = destination;
        break;
      }
      if (static_cast<size_t>(n) < sizeof(icmphdr)) continue;
      icmphdr reply{};
      std::memcpy(&reply, buffer, sizeof(reply));
      if (reply.type != ICMP_ECHOREPLY || ntohs(reply.un.echo.sequence) != sequence) continue;
      fact.status = IP_SUCCESS;
      fact.from = from.sin_addr.s_addr;
      fact.roundTripMs = static_cast<ULONG>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      fact.data.assign(buffer + sizeof(icmphdr), buffer + n);
      break;
    }
    close(fd);
    return fact;
  }

 private:
  std::atomic<uint32_t> sequence_{0};
};

// facts.json "icmp": {"answering": ["a.b.c.d", ...]}: those addresses answer at
// once; every other one times out.
class ConfiguredIcmpFacts : public IIcmpFacts {
 public:
  std::optional<IcmpEchoFact> echo(uint32_t destination, const std::vector<uint8_t>& data,
                                   DWORD timeoutMs) override {
    auto tree = factsOverride("icmp");
    if (!tree) return hostIcmpFacts()->echo(destination, data, timeoutMs);
    IcmpEchoFact fact;
    if (auto list = tree->get_child_optional("answering")) {
      for (const auto& [k, x] : *list) {
        (void)k;
        in_addr a{};
        if (inet_pton(AF_INET, x.get_value<std::string>().c_str(), &a) == 1 && a.s_addr == destination) {
          fact.status = IP_SUCCESS;
          fact.from = destination;
          fact.data = data;
        }
      }
    }
    return fact;
  }
};

// The handles IcmpCreateFile gave out; never destroyed (a thread may close one at exit).
struct IcmpHandles {
  std::mutex mutex;
  std::set<void*> live;
};
IcmpHandles& handles() {
  static auto* h = new IcmpHandles;
  return *h;
}

bool isLive(HANDLE handle) {
  std::lock_guard<std::mutex> lock(handles().mutex);
  return handles().live.count(handle) != 0;
}

}  // namespace

std::shared_ptr<IIcmpFacts> hostIcmpFacts() { return hostFacts<HostIcmpFacts>(); }

std::shared_ptr<IIcmpFacts> icmpFacts() { return FactsSlot<IIcmpFacts, ConfiguredIcmpFacts>::inForce(); }

void setIcmpFacts(std::shared_ptr<IIcmpFacts> facts) { FactsSlot<IIcmpFacts, ConfiguredIcmpFacts>::install(std::move(facts)); }

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" HANDLE IcmpCreateFile(void) {
  auto* marker = new (std::nothrow) char;
  if (marker == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(handles().mutex);
  handles().live.insert(marker);
  return static_cast<HANDLE>(marker);
}

extern "C" BOOL IcmpCloseHandle(HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(handles().mutex);
    if (handles().live.erase(handle) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete static_cast<char*>(handle);
  return TRUE;
}

extern "C" DWORD IcmpSendEcho(HANDLE handle, IPAddr destination, LPVOID requestData, WORD requestSize,
                              PIP_OPTION_INFORMATION /*options*/, LPVOID replyBuffer, DWORD replySize,
                              DWORD timeoutMs) {
  if (!isLive(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (replyBuffer == nullptr || (requestData == nullptr && requestSize != 0) || destination == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (replySize < sizeof(ICMP_ECHO_REPLY) + requestSize + 8) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::vector<uint8_t> data(static_cast<const uint8_t*>(requestData),
                            static_cast<const uint8_t*>(requestData) + requestSize);
  auto fact = icmpFacts()->echo(destination, data, timeoutMs);
  if (!fact) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  auto* reply = static_cast<PICMP_ECHO_REPLY>(replyBuffer);
  std::memset(reply, 0, sizeof(ICMP_ECHO_REPLY));
  reply->Address = fact->from;
  reply->Status = fact->status;
  reply->RoundTripTime = fact->roundTripMs;
  reply->Data = reinterpret_cast<BYTE*>(replyBuffer) + sizeof(ICMP_ECHO_REPLY);
  size_t room = replySize - sizeof(ICMP_ECHO_REPLY);
  size_t n = std::min(fact->data.size(), room);
  if (n > 0) std::memcpy(reply->Data, fact->data.data(), n);
  reply->DataSize = static_cast<USHORT>(n);
  if (fact->status == IP_REQ_TIMED_OUT) {
    SetLastError(IP_REQ_TIMED_OUT);
    return 0;
  }
  return 1;
}
