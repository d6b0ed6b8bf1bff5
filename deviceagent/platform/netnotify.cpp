// Route and interface change notifications over rtnetlink, and the kernel's
// route lookup for the best interface.
#include "platform/netnotify.h"

#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync.h"
#include "platform/thread_end.h"

namespace {

// A netlink socket subscribed to `groups` and an eventfd that stops its reader.
struct Watch {
  // Both stay -1 until opened, and the destructor closes whatever was opened, so a failed open()
  // needs no cleanup by its caller.
  int socket = -1;
  int stop = -1;

  ~Watch() {
    if (socket >= 0) ::close(socket);
    if (stop >= 0) ::close(stop);
  }

  // Errors as Win32 codes; 0 on success.
  DWORD open(uint32_t groups) {
    // Non-blocking, because waitForMessages() reads until nothing is left and does its waiting in
    // poll().
    socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (socket < 0) return ERROR_NOT_ENOUGH_MEMORY;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    // From here on the kernel queues messages on the socket, so changes that come before the
    // reader's first poll() are kept.
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return hvda::platform::errnoToWin32(errno);
    }
    stop = ::eventfd(0, EFD_CLOEXEC);
    return stop < 0 ? ERROR_NOT_ENOUGH_MEMORY : 0;
  }

  void requestStop() const {
    // The counter is never read back, so a stop stays in force: every later poll() finds the
    // descriptor readable. Further calls only add to it.
    const uint64_t one = 1;
    if (::write(stop, &one, sizeof(one)) < 0) {
      // Our own eventfd never fills up.
    }
  }

  // Blocks until messages or the stop arrive; false when stopped (or the
  // socket failed). `handle` sees each message read.
  template <class Handle>
  bool waitForMessages(Handle&& handle) {
    // The buffer is read in place as nlmsghdr records, which need this alignment.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Tested before the socket, so a stop wins over messages that are already queued.
      if (fds[1].revents != 0) return false;
      // An error that comes with POLLIN does not end the wait, since the recv below reads what is
      // there and meets the error itself.
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) return false;
      bool any = false;
      for (;;) {
        const ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          // ENOBUFS: the kernel dropped messages; something changed all the same.
          if (errno == ENOBUFS) any = handle(nullptr) || any;
          break;
        }
        if (got == 0) break;
        int left = static_cast<int>(got);
        for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
          // The call stands first so that it runs for each message. With the operands swapped, ||
          // would skip the rest of the batch after the first match.
          any = handle(m) || any;
        }
      }
      // A batch in which nothing matched does not end the wait; the loop goes back to poll().
      if (any) return true;
    }
  }
};

// Linux allows 15 characters plus the terminator, and refuses a longer name instead of shortening
// it.
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- route changes ----------------------------------------------------------------

// One pending route-change registration: it signals its event once and ends.
class RouteChangeWait {
 public:
  explicit RouteChangeWait(HANDLE event) : event_(event) {}
  ~RouteChangeWait() { stopAndJoin(); }

  DWORD start() {
    if (const DWORD error = watch_.open(RTMGRP_IPV4_ROUTE)) return error;
    try {
      thread_ = std::thread([this] {
        nameThread("RouteChange");
        // A stop or a socket failure makes the wait return false, and the event then stays
        // unsignalled.
        if (watch_.waitForMessages(isRouteMessage)) SetEvent(event_);
      });
    } catch (const std::system_error&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
  }

  void stopAndJoin() {
    // The request has to come first: the thread may sit in poll() without a timeout, and waiting
    // for it would then not end.
    watch_.requestStop();
    hvda::platform::endStoppedThread(thread_);
  }

  // Blocks the caller until the next change: NO_ERROR, or the socket's error.
  static DWORD waitHere() {
    // Nobody else can reach this local Watch to stop it, so only a route change or a socket
    // failure ends the call.
    Watch watch;
    if (const DWORD error = watch.open(RTMGRP_IPV4_ROUTE)) return error;
    return watch.waitForMessages(isRouteMessage) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
  }

 private:
  static bool isRouteMessage(const nlmsghdr* m) {
    // Null stands for messages the kernel dropped. A route change may have been among them, so it
    // counts as one.
    return m == nullptr || m->nlmsg_type == RTM_NEWROUTE || m->nlmsg_type == RTM_DELROUTE;
  }

  // Used later from the thread, so the event must stay open until the registration has fired or
  // been cancelled.
  HANDLE event_;
  Watch watch_;
  std::thread thread_;
};

std::mutex& routeWaitsLock() {
  // Allocated once and never deleted, like the map below, so neither is destroyed at process exit
  // while a late caller may still use it.
  static auto* lock = new std::mutex;
  return *lock;
}

// Keyed by the caller's OVERLAPPED, as Windows names the registration.
std::map<LPOVERLAPPED, std::unique_ptr<RouteChangeWait>>& routeWaits() {
  static auto* waits = new std::map<LPOVERLAPPED, std::unique_ptr<RouteChangeWait>>;
  return *waits;
}

// ---- interface changes ------------------------------------------------------------

class InterfaceChangeNotification : public hvda::platform::KernelObject,
                                    public std::enable_shared_from_this<InterfaceChangeNotification> {
 public:
  // The object must belong to a shared_ptr before start() is called, because start() uses
  // shared_from_this().
  InterfaceChangeNotification(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context,
                              bool initial)
      : family_(family), callback_(callback), context_(context), initial_(initial) {}
  ~InterfaceChangeNotification() override { stop(); }

  DWORD start() {
    // Links are watched for every family, addresses only for the one asked for. AF_INET gives the
    // link and IPv4 groups; AF_UNSPEC passes both tests below and gives all three.
    uint32_t groups = RTMGRP_LINK;
    if (family_ != AF_INET6) groups |= RTMGRP_IPV4_IFADDR;
    if (family_ != AF_INET) groups |= RTMGRP_IPV6_IFADDR;
    if (const DWORD error = watch_.open(groups)) return error;
    try {
      // The thread holds the object, so a cancel from inside a callback cannot
      // free it under the running thread.
      thread_ = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
  }

  void stop() {
    // Cancelling, closing the last handle and the destructor all lead here, so stop() can run more
    // than once; the lock lets one caller at a time work on thread_.
    std::lock_guard<std::mutex> guard(stopLock_);
    watch_.requestStop();
    hvda::platform::endStoppedThread(thread_);
  }

  void onLastHandleClosed() override { stop(); }

 private:
  void run() {
    nameThread("IpIfChange");
    // The socket is already subscribed, so a change during this first callback waits in its queue
    // and is delivered afterwards.
    if (initial_) callback_(context_, nullptr, MibInitialNotification);
    // The body is empty because deliver() makes the callbacks from inside the wait. The wait
    // returns true after each batch that held a message of ours, and false ends the thread.
    while (watch_.waitForMessages([this](const nlmsghdr* m) { return deliver(m); })) {
    }
  }

  // Calls the callback for one message; whether it was one of ours.
  bool deliver(const nlmsghdr* m) {
    MIB_IPINTERFACE_ROW row{};
    MIB_NOTIFICATION_TYPE type = MibParameterNotification;
    if (m == nullptr) {  // dropped messages: report a change of the family asked for
      // AF_UNSPEC is reported as AF_INET. The interface index stays 0, since no message says which
      // interface changed.
      row.Family = family_ == AF_INET6 ? AF_INET6 : AF_INET;
      callback_(context_, &row, MibParameterNotification);
      return true;
    }
    if (m->nlmsg_type == RTM_NEWLINK || m->nlmsg_type == RTM_DELLINK) {
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
      row.InterfaceIndex = static_cast<DWORD>(info->ifi_index);
      // The index also serves as the LUID, so both fields of the row carry the same number.
      row.InterfaceLuid = row.InterfaceIndex;
      row.Connected = (info->ifi_flags & IFF_RUNNING) != 0;
      // The kernel sends RTM_NEWLINK for new and for changed links alike, so both are reported as
      // a parameter change and MibAddInstance is not used.
      type = m->nlmsg_type == RTM_DELLINK ? MibDeleteInstance : MibParameterNotification;
      // A link carries both families: one row per family asked for.
      for (ADDRESS_FAMILY f : {static_cast<ADDRESS_FAMILY>(AF_INET), static_cast<ADDRESS_FAMILY>(AF_INET6)}) {
        // With AF_UNSPEC one link message leads to two callbacks, IPv4 first and then IPv6.
        if (family_ != AF_UNSPEC && family_ != f) continue;
        row.Family = f;
        callback_(context_, &row, type);
      }
      return true;
    }
    if (m->nlmsg_type == RTM_NEWADDR || m->nlmsg_type == RTM_DELADDR) {
      const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
      if (family_ != AF_UNSPEC && info->ifa_family != family_) return false;
      row.Family = info->ifa_family;
      row.InterfaceIndex = info->ifa_index;
      row.InterfaceLuid = info->ifa_index;
      row.Connected = TRUE;
      // Losing an address leaves the interface in place, so RTM_DELADDR is a parameter change too
      // and not a deletion.
      callback_(context_, &row, MibParameterNotification);
      return true;
    }
    return false;
  }

  const ADDRESS_FAMILY family_;
  const PIPINTERFACE_CHANGE_CALLBACK callback_;
  const PVOID context_;
  const bool initial_;
  Watch watch_;
  std::thread thread_;
  std::mutex stopLock_;
};

// ---- the best interface -------------------------------------------------------------

DWORD bestInterface(int family, const void* address, size_t length, DWORD& index) {
  // Used here only to close the socket on each return. This socket blocks and joins no group, and
  // it is never given a stop descriptor.
  Watch watch;
  watch.socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (watch.socket < 0) return ERROR_NOT_ENOUGH_MEMORY;
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  // This first length gives the place of the attribute, and the attribute's size is added
  // afterwards. For IPv4, 16 + 12 = 28 bytes plus an attribute of 4 + 4 makes 36; for IPv6, 28 +
  // 20 makes 48.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  // The prefix length is in bits, 32 for an IPv4 and 128 for an IPv6 address, so the lookup is for
  // one exact host.
  request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(attribute), address, length);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(watch.socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return hvda::platform::errnoToWin32(errno);
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  while ((got = ::recv(watch.socket, buffer, sizeof(buffer), 0)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return ERROR_NETWORK_UNREACHABLE;
  int left = static_cast<int>(got);
  for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
    // The kernel refuses a lookup, for instance when no route matches, with an error message.
    // Whatever the errno in it, the caller gets this one code.
    if (m->nlmsg_type == NLMSG_ERROR) return ERROR_NETWORK_UNREACHABLE;
    if (m->nlmsg_type != RTM_NEWROUTE) continue;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(m));
    // A lookup can also find a route whose purpose is to reject traffic. It must not be taken for
    // a way out, even if it names an interface.
    if (route->rtm_type == RTN_UNREACHABLE || route->rtm_type == RTN_BLACKHOLE || route->rtm_type == RTN_PROHIBIT) {
      return ERROR_NETWORK_UNREACHABLE;
    }
    int size = static_cast<int>(RTM_PAYLOAD(m));
    for (auto* a = RTM_RTA(route); RTA_OK(a, size); a = RTA_NEXT(a, size)) {
      if (a->rta_type == RTA_OIF) {
        // The only place that writes index, so it keeps its value on every failure.
        std::memcpy(&index, RTA_DATA(a), sizeof(index));
        return NO_ERROR;
      }
    }
  }
  return ERROR_NETWORK_UNREACHABLE;
}

}  // namespace

extern "C" DWORD NotifyRouteChange(PHANDLE handle, LPOVERLAPPED overlapped) {
  if (overlapped == nullptr) {
    if (handle != nullptr) return ERROR_INVALID_PARAMETER;
    return RouteChangeWait::waitHere();
  }
  if (overlapped->hEvent == nullptr) return ERROR_INVALID_PARAMETER;
  if (handle != nullptr) *handle = nullptr;
  auto wait = std::make_unique<RouteChangeWait>(overlapped->hEvent);
  // Started before the map is touched, so if this fails, an earlier registration of the same
  // OVERLAPPED stays in place.
  if (const DWORD error = wait->start()) return error;
  std::unique_ptr<RouteChangeWait> replaced;
  {
    std::lock_guard<std::mutex> guard(routeWaitsLock());
    // For a new key operator[] adds an empty slot, so replaced ends up null and resetting it does
    // nothing.
    auto& slot = routeWaits()[overlapped];
    replaced = std::move(slot);
    slot = std::move(wait);
  }
  // The old registration's thread is joined outside the lock.
  replaced.reset();
  return ERROR_IO_PENDING;
}

extern "C" BOOL CancelIPChangeNotify(LPOVERLAPPED notifyOverlapped) {
  std::unique_ptr<RouteChangeWait> wait;
  {
    std::lock_guard<std::mutex> guard(routeWaitsLock());
    auto found = routeWaits().find(notifyOverlapped);
    if (found != routeWaits().end()) {
      // Taken out under the lock but destroyed after it, so ending the thread does not hold up
      // other registrations.
      wait = std::move(found->second);
      routeWaits().erase(found);
    }
  }
  if (!wait) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  wait.reset();
  return TRUE;
}

extern "C" DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback,
                                         PVOID callerContext, BOOLEAN initialNotification,
                                         HANDLE* notificationHandle) {
  if (callback == nullptr || notificationHandle == nullptr ||
      (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) {
    return ERROR_INVALID_PARAMETER;
  }
  auto object = std::make_shared<InterfaceChangeNotification>(family, callback, callerContext, initialNotification != 0);
  if (const DWORD error = object->start()) return error;
  *notificationHandle = hvda::platform::insertHandle(object);
  return NO_ERROR;
}

extern "C" DWORD CancelMibChangeNotify2(HANDLE notificationHandle) {
  // This reference keeps the object alive while it is stopped and its handle removed.
  auto object = hvda::platform::lookupHandleAs<InterfaceChangeNotification>(notificationHandle);
  if (!object) return ERROR_INVALID_HANDLE;
  object->stop();
  hvda::platform::removeHandle(notificationHandle);
  return NO_ERROR;
}

extern "C" DWORD GetBestInterface(IPAddr destination, PDWORD bestIfIndex) {
  if (bestIfIndex == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD index = 0;
  const DWORD result = bestInterface(AF_INET, &destination, sizeof(destination), index);
  // The caller's variable is written on success only.
  if (result == NO_ERROR) *bestIfIndex = index;
  return result;
}

extern "C" DWORD GetBestInterfaceEx(struct sockaddr* destination, PDWORD bestIfIndex) {
  if (destination == nullptr || bestIfIndex == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD index = 0;
  // Remains the result for any address family other than the two below.
  DWORD result = ERROR_INVALID_PARAMETER;
  if (destination->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(destination);
    result = bestInterface(AF_INET, &v4->sin_addr, sizeof(v4->sin_addr), index);
  } else if (destination->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(destination);
    result = bestInterface(AF_INET6, &v6->sin6_addr, sizeof(v6->sin6_addr), index);
  }
  if (result == NO_ERROR) *bestIfIndex = index;
  return result;
}
