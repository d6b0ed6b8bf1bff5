// Route and interface change notifications and the best interface, against
// the kernel's own routing in a network namespace of the test's, and their
// argument and cancel rules.
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

using hvda::test::runCommand;

// Returns the result of the command and drops its output. The redirection is appended to the text,
// so pass a single command: in a list it would cover only the last one.
int sh(const std::string& command) { return runCommand(command + " >/dev/null 2>&1"); }

// Each thread of the process has a directory under /proc/self/task; the leading-dot test skips "."
// and "..". If the directory cannot be opened the count is 0.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A wait of 0 ms only polls. On an auto-reset event a successful wait also consumes the signal, so
// a second call needs a new one.
bool signalledWithin(HANDLE event, DWORD ms) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }

// What an interface-change callback saw, for the test to wait on.
struct Seen {
  // Guards both vectors, which the callback fills while the test's thread reads them.
  std::mutex lock;
  std::vector<ADDRESS_FAMILY> families;
  std::vector<MIB_NOTIFICATION_TYPE> types;
  // Auto-reset: several notifications before one wait collapse into a single signal. The event
  // therefore tells that something arrived, not how much or which.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Registrations carry a pointer to this object as their context, so they have to be cancelled
  // before it goes.
  ~Seen() { CloseHandle(event); }
};

// Copies what it needs out of the row instead of keeping the pointer; a null row is stored as
// family 0. The event is set after the data is stored and the lock released, so a woken waiter
// finds the entry.
VOID record(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  auto* seen = static_cast<Seen*>(context);
  {
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->families.push_back(row != nullptr ? row->Family : 0);
    seen->types.push_back(type);
  }
  SetEvent(seen->event);
}

bool sawFamily(Seen& seen, ADDRESS_FAMILY family) {
  std::lock_guard<std::mutex> guard(seen.lock);
  for (auto f : seen.families)
    if (f == family) return true;
  return false;
}

// Also resets the event, or a signal from an earlier change would satisfy the next wait.
void clear(Seen& seen) {
  std::lock_guard<std::mutex> guard(seen.lock);
  seen.families.clear();
  seen.types.clear();
  ResetEvent(seen.event);
}

// Runs inside the first namespace: v0 is up, v1 (its peer) lives next door.
int routesChild(const std::vector<std::string>&) {
  // Counted before the first registration, as the baseline for the check at the end that no thread
  // is left.
  const int threadsBefore = threadCount();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  HANDLE ignored = nullptr;

  // An address brings its routes: the registration sees it, once.
  HVDA_CHILD_CHECK(NotifyRouteChange(&ignored, &overlapped) == ERROR_IO_PENDING);
  // Registering must not signal by itself.
  HVDA_CHILD_CHECK(!signalledWithin(event, 0));
  HVDA_CHILD_CHECK(sh("ip addr add 10.39.0.1/24 dev v0") == 0);
  HVDA_CHILD_CHECK(signalledWithin(event, 5000));
  // One-shot: nothing more until registered again.
  HVDA_CHILD_CHECK(sh("ip route add 10.39.7.0/24 via 10.39.0.2") == 0);
  // Absence can only be shown for a limited time, so 200 ms of silence counts as no signal.
  HVDA_CHILD_CHECK(!signalledWithin(event, 200));

  HVDA_CHILD_CHECK(NotifyRouteChange(&ignored, &overlapped) == ERROR_IO_PENDING);
  HVDA_CHILD_CHECK(sh("ip route del 10.39.7.0/24") == 0);
  HVDA_CHILD_CHECK(signalledWithin(event, 5000));

  // A cancelled registration never signals.
  HVDA_CHILD_CHECK(NotifyRouteChange(&ignored, &overlapped) == ERROR_IO_PENDING);
  HVDA_CHILD_CHECK(CancelIPChangeNotify(&overlapped) == TRUE);
  HVDA_CHILD_CHECK(sh("ip route add 10.39.8.0/24 via 10.39.0.2") == 0);
  HVDA_CHILD_CHECK(!signalledWithin(event, 200));
  HVDA_CHILD_CHECK(CancelIPChangeNotify(&overlapped) == FALSE && GetLastError() == ERROR_NOT_FOUND);

  // The best interface is the kernel's route: v0 for the peer and the routed
  // net, none for an address no route leads to.
  const DWORD v0 = if_nametoindex("v0");
  DWORD index = 0;
  HVDA_CHILD_CHECK(GetBestInterface(inet_addr("10.39.0.2"), &index) == NO_ERROR && index == v0);
  // Cleared before each successful lookup so that the previous answer cannot pass for a new one.
  index = 0;
  HVDA_CHILD_CHECK(GetBestInterface(inet_addr("10.39.8.20"), &index) == NO_ERROR && index == v0);
  HVDA_CHILD_CHECK(GetBestInterface(inet_addr("192.0.2.1"), &index) == ERROR_NETWORK_UNREACHABLE);
  // With nodad the address skips duplicate address detection and is usable at once.
  HVDA_CHILD_CHECK(sh("ip -6 addr add fd39::1/64 dev v0 nodad") == 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd39::2", &six.sin6_addr);
  index = 0;
  HVDA_CHILD_CHECK(GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&six), &index) == NO_ERROR && index == v0);

  // Interface changes: every address of the family asked for, and the link's own.
  Seen all, v4only;
  HANDLE allHandle = nullptr, v4Handle = nullptr;
  // TRUE asks for an initial notification, which arrives without any change. The IPv4 registration
  // passes FALSE and must stay silent until an IPv4 or link change.
  HVDA_CHILD_CHECK(NotifyIpInterfaceChange(AF_UNSPEC, record, &all, TRUE, &allHandle) == NO_ERROR);
  HVDA_CHILD_CHECK(NotifyIpInterfaceChange(AF_INET, record, &v4only, FALSE, &v4Handle) == NO_ERROR);
  HVDA_CHILD_CHECK(signalledWithin(all.event, 5000));  // the initial notification
  {
    std::lock_guard<std::mutex> guard(all.lock);
    HVDA_CHILD_CHECK(all.types.size() == 1 && all.types[0] == MibInitialNotification);
  }
  clear(all);
  HVDA_CHILD_CHECK(sh("ip -6 addr add fd39::10/64 dev v0 nodad") == 0);
  HVDA_CHILD_CHECK(signalledWithin(all.event, 5000));
  // The signal may come from another notification than the IPv6 one, so the recorded families are
  // polled until it shows up.
  HVDA_CHILD_CHECK(hvda::test::eventually([&] { return sawFamily(all, AF_INET6); }, 5000));
  HVDA_CHILD_CHECK(!signalledWithin(v4only.event, 200));  // an IPv6 address is not an IPv4 registration's
  HVDA_CHILD_CHECK(sh("ip addr add 10.39.0.11/24 dev v0") == 0);
  HVDA_CHILD_CHECK(signalledWithin(v4only.event, 5000) && sawFamily(v4only, AF_INET));
  HVDA_CHILD_CHECK(hvda::test::eventually([&] { return sawFamily(all, AF_INET); }, 5000));
  clear(v4only);
  HVDA_CHILD_CHECK(sh("ip link set v0 down") == 0);
  // A link change belongs to no single family, so the IPv4 registration must hear of it too.
  HVDA_CHILD_CHECK(signalledWithin(v4only.event, 5000));

  HVDA_CHILD_CHECK(CancelMibChangeNotify2(allHandle) == NO_ERROR);
  HVDA_CHILD_CHECK(CancelMibChangeNotify2(v4Handle) == NO_ERROR);
  HVDA_CHILD_CHECK(CancelMibChangeNotify2(v4Handle) == ERROR_INVALID_HANDLE);
  // Cleared after the cancel, so that anything recorded up to then is gone and the link coming up
  // can only be seen by a registration still alive.
  clear(all);
  HVDA_CHILD_CHECK(sh("ip link set v0 up") == 0);
  HVDA_CHILD_CHECK(!signalledWithin(all.event, 200));

  // Every bridging thread has ended.
  CloseHandle(event);
  HVDA_CHILD_CHECK(hvda::test::eventually([&] { return threadCount() == threadsBefore; }, 5000));
  return 0;
}
// The constant exists for its initializer, which registers the child before main runs. The name
// must match the one given to runChild below.
const bool g_routesChild = hvda::test::registerChild("netnotify-routes", routesChild);

}  // namespace

TEST(NetNotify, RouteAndInterfaceChangesInANamespaceOfTheTest) {
  std::string whyNot;
  auto ns = hvda::test::TestNetns::create(whyNot);
  if (!ns) GTEST_SKIP() << "no network namespace: " << whyNot;
  // The peer gets the address that the child's routes use as their gateway.
  ASSERT_EQ(0, ns->inPeer("ip addr add 10.39.0.2/24 dev v1"));
  EXPECT_EQ(0, ns->runChild("netnotify-routes"));
}

TEST(NetNotify, ArgumentsAndCancels) {
  HANDLE handle = nullptr;
  OVERLAPPED noEvent{};
  // This OVERLAPPED has no event, so there would be nothing to signal.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyRouteChange(&handle, &noEvent));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyRouteChange(&handle, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
            NotifyIpInterfaceChange(AF_INET, nullptr, nullptr, FALSE, &handle));
  // The callback is valid here, so the refusal is due to the family: AF_PACKET is a real one, but
  // not one of the IP families.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
            NotifyIpInterfaceChange(AF_PACKET, record, nullptr, FALSE, &handle));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), CancelMibChangeNotify2(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetBestInterface(0, nullptr));

  // Registering again with the same OVERLAPPED replaces the registration: one
  // cancel ends it, and no thread is left behind.
  const int threadsBefore = threadCount();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), NotifyRouteChange(&handle, &overlapped));
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), NotifyRouteChange(&handle, &overlapped));
  // The second registration must have taken the place of the first: one cancel succeeds and the
  // next finds nothing.
  EXPECT_TRUE(CancelIPChangeNotify(&overlapped));
  EXPECT_FALSE(CancelIPChangeNotify(&overlapped));
  CloseHandle(event);
  EXPECT_TRUE(hvda::test::eventually([&] { return threadCount() == threadsBefore; }, 5000));
}

namespace {

// Shared between the test's thread and the callback's. The handle is atomic because one stores it
// while the other polls for it, and the done event is manual-reset, so it stays signalled.
struct SelfCancel {
  std::atomic<HANDLE> handle{nullptr};
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> calls{0};
};

// The initial notification can arrive before the test has stored the handle, so the first call
// waits for it. This works only if registering does not itself wait for the callback to return,
// and the cancel must not wait for the callback it is called from. Later calls are only counted.
VOID cancelFromInside(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  auto* self = static_cast<SelfCancel*>(context);
  if (self->calls++ == 0) {
    while (self->handle.load() == nullptr) Sleep(1);  // stored right after the call returns
    CancelMibChangeNotify2(self->handle.load());
    SetEvent(self->done);
  }
}

}  // namespace

TEST(NetNotify, ACallbackMayCancelItsOwnRegistration) {
  const int threadsBefore = threadCount();
  SelfCancel self;
  HANDLE handle = nullptr;
  // Asking for the initial notification runs the callback without any network change, so this
  // needs no namespace.
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyIpInterfaceChange(AF_UNSPEC, cancelFromInside, &self, TRUE, &handle));
  // Releases the callback, which loops until the handle is no longer null.
  self.handle = handle;
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(self.done, 5000));
  // The thread has to be gone before the count is final and before self, which the callback uses,
  // goes out of scope.
  EXPECT_TRUE(hvda::test::eventually([&] { return threadCount() == threadsBefore; }, 5000));
  EXPECT_EQ(1, self.calls.load());
  CloseHandle(self.done);
}
