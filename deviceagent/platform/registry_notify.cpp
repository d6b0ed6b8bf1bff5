#include "platform/registry_notify.h"
#include "platform/security.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/sync.h"

namespace hvda::platform::registry {
namespace {

// A caller of a synchronous notification waits on this.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
};

struct Watch {
  const void* owner = nullptr;
  int64_t key = 0;
  bool subtree = false;
  DWORD filter = 0;
  uint64_t armedSeq = 0;
  HANDLE event = nullptr;
  std::shared_ptr<Waiter> waiter;
};

void fire(const Watch& w) {
  if (w.event != nullptr) SetEvent(w.event);
  if (w.waiter) {
    std::lock_guard<std::mutex> lock(w.waiter->mutex);
    w.waiter->fired = true;
    w.waiter->cv.notify_all();
  }
}

bool changed(const Watch& w) {
  KeySeqs s;
  LONG err = keySeqs(w.key, &s);
  if (err == ERROR_KEY_DELETED) return true;  // the key itself went away
  if (err != ERROR_SUCCESS) return false;
  uint64_t last = 0;
  if (w.filter & REG_NOTIFY_CHANGE_NAME) last = std::max(last, w.subtree ? s.treeNames : s.names);
  if (w.filter & REG_NOTIFY_CHANGE_LAST_SET) last = std::max(last, w.subtree ? s.treeSets : s.sets);
  return last > w.armedSeq;
}

// The process's one bridge: created at the first arming, never destroyed (a
// detached thread may still be inside it at exit).
class Bridge {
 public:
  static Bridge& instance() {
    static Bridge* bridge = new Bridge();
    return *bridge;
  }

  // Earlier watches whose change is already committed fire first, so that none
  // of them sets an event late, after the caller has armed again. The new
  // watch's sequence is read under the same lock as every check, so a change
  // counts for it exactly when it commits after the arming.
  LONG arm(Watch w) {
    if (!started_) return ERROR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> lock(mutex_);
    checkLocked();
    LONG err = currentSeq(&w.armedSeq);
    if (err != ERROR_SUCCESS) return err;
    watches_.push_back(std::move(w));
    active_ = true;
    dirty_ = true;
    return ERROR_SUCCESS;
  }

  // A change of this process fires its watches before the changing call
  // returns, as on Windows; only other processes' changes wait for the bridge.
  void localWrite() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    checkLocked();
  }

  void cancel(const void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->owner == owner) {
        fire(*it);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    active_ = !watches_.empty();
  }


 private:
  Bridge() {
    std::string path = databasePath();
    size_t slash = path.find_last_of('/');
    folder_ = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    fileName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd_ < 0) return;
    if (inotify_add_watch(inotifyFd_, folder_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
      return;
    }
    std::thread([this] {
      // Its own name, not the one of whichever thread armed first.
      pthread_setname_np(pthread_self(), "RegNotify");
      resetInheritedFileRights();
      run();
    }).detach();
    started_ = true;
  }

  // Drains the inotify queue; true when a file of the database changed.
  bool drainInotify() {
    alignas(struct inotify_event) char buffer[8192];
    bool relevant = false;
    for (;;) {
      ssize_t n = read(inotifyFd_, buffer, sizeof(buffer));
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buffer + off);
        if (e->len > 0 && std::string(e->name).rfind(fileName_, 0) == 0) relevant = true;
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return relevant;
  }

  void run() {
    for (;;) {
      struct pollfd fds[1] = {{inotifyFd_, POLLIN, 0}};
      if (poll(fds, 1, -1) < 0) continue;
      if ((fds[0].revents & POLLIN) && drainInotify()) {
        std::lock_guard<std::mutex> lock(mutex_);
        checkLocked();
      }
    }
  }

  void checkLocked() {
    if (watches_.empty()) return;
    uint64_t seq = 0;
    if (currentSeq(&seq) != ERROR_SUCCESS) return;
    if (seq == lastSeq_ && !dirty_) return;
    lastSeq_ = seq;
    dirty_ = false;
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (changed(*it)) {
        fire(*it);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    active_ = !watches_.empty();
  }

  std::string folder_;
  std::string fileName_;
  int inotifyFd_ = -1;
  bool started_ = false;
  std::mutex mutex_;
  std::list<Watch> watches_;
  std::atomic<bool> active_{false};
  bool dirty_ = false;
  uint64_t lastSeq_ = 0;
};

std::atomic<bool> g_bridgeMade{false};

}  // namespace

LONG armWatch(const void* owner, int64_t key, bool subtree, DWORD filter, HANDLE event) {
  LONG err = keyExists(key);
  if (err != ERROR_SUCCESS) return err;
  Watch w;
  w.owner = owner;
  w.key = key;
  w.subtree = subtree;
  w.filter = filter;
  w.event = event;
  std::shared_ptr<Waiter> waiter;
  if (event == nullptr) {
    waiter = std::make_shared<Waiter>();
    w.waiter = waiter;
  }
  g_bridgeMade = true;
  err = Bridge::instance().arm(std::move(w));
  if (err != ERROR_SUCCESS || !waiter) return err;
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->fired; });
  return ERROR_SUCCESS;
}

void cancelWatches(const void* owner) {
  if (owner != nullptr && g_bridgeMade) Bridge::instance().cancel(owner);
}

void noteLocalWrite() {
  if (g_bridgeMade) Bridge::instance().localWrite();
}

}  // namespace hvda::platform::registry
