/*
 * Turns inotify events on a folder, optionally with the folders below it, into a waitable handle
 * that signals when a change named by a Windows filter occurs. The two find-first entry points
 * convert the path and share createNotification, which opens the descriptors, registers the
 * watches, starts a thread and puts the object in the handle table, in that order. The thread
 * blocks in poll, filters what it reads and sets the signal state under syncMutex(), the lock that
 * re-arming takes too. Closing the last handle writes to the stop descriptor and joins the thread
 * before both descriptors are closed.
 */
#include "platform/changenotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace {

using hvda::platform::syncMutex;

// Reads are not changes here: Windows keeps last-access times lazily (and by
// default not at all), so a reader of the folder must not fire a watch. A
// last-access change shows only when a time is set explicitly (IN_ATTRIB).
uint32_t inotifyMask(DWORD filter) {
  uint32_t mask = 0;
  // inotify cannot ask for files or folders alone, so both name filters request the same events
  // and matches() separates them by IN_ISDIR.
  if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME))
    mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & FILE_NOTIFY_CHANGE_CREATION) mask |= IN_CREATE | IN_MOVED_TO;
  if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_ACCESS))
    mask |= IN_ATTRIB;
  if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  return mask;
}

// Whether one inotify event is a change the filter names.
bool matches(DWORD filter, uint32_t mask) {
  const bool dir = (mask & IN_ISDIR) != 0;
  const uint32_t naming = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if ((mask & naming) && (filter & (dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME))) return true;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) && (filter & FILE_NOTIFY_CHANGE_CREATION)) return true;
  if ((mask & IN_ATTRIB) && (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY |
                                        FILE_NOTIFY_CHANGE_LAST_ACCESS)))
    return true;
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) && (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)))
    return true;
  return false;
}

class ChangeNotification : public hvda::platform::Waitable {
 public:
  ChangeNotification(int inotifyFd, int stopFd, DWORD filter, bool subtree)
      : inotify_(inotifyFd), stop_(stopFd), filter_(filter), subtree_(subtree) {}
  ~ChangeNotification() override { shutdown(); }

  bool isSignalled(hvda::platform::SteadyTime) override { return signalled_; }
  void onLastHandleClosed() override { shutdown(); }

  // Adds the watch of one folder (and, for a subtree, of every folder below).
  int watch(const std::string& folder) {
    // A subtree needs IN_CREATE whatever the filter says, to find new folders; matches() drops
    // those events again if they were not asked for. The watch goes on before the listing below,
    // so a folder created in between is listed, reported or both, and a second watch on it returns
    // the same descriptor.
    const int wd = ::inotify_add_watch(inotify_, folder.c_str(), inotifyMask(filter_) | (subtree_ ? IN_CREATE : 0) |
                                                                     IN_ONLYDIR | IN_EXCL_UNLINK);
    if (wd < 0) return errno;
    folders_[wd] = folder;
    if (subtree_) {
      if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
          const std::string name = entry->d_name;
          // Skipping the two dot entries keeps the recursion finite. Symbolic links are not
          // DT_DIR, so links to folders are not followed and cannot form a loop.
          if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
          watch(folder + "/" + name);
        }
        ::closedir(dir);
      }
    }
    return 0;
  }

  void start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ChangeNotify");  // not the creator's name
      run();
    });
  }

  // Re-arms: signalled again at once when changes came since the last signal.
  void rearm() {
    std::lock_guard<std::mutex> lock(syncMutex());
    // Several changes while signalled collapse into one pending flag: this call then signals once,
    // and the next one clears the signal unless more has come.
    signalled_ = pending_;
    pending_ = false;
    if (signalled_) notifyWaiters();
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t got = ::read(inotify_, buffer, sizeof(buffer));
      if (got <= 0) {
        // The descriptor is non-blocking, so an empty queue gives EAGAIN and leads back to poll,
        // where the stop request can be seen.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      bool changed = false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events vary in size: len covers the name and its null padding, so a 16-byte header with
        // a len of 16 advances by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (subtree_ && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
          auto folder = folders_.find(event->wd);
          if (folder != folders_.end()) watch(folder->second + "/" + event->name);
        }
        // The kernel sends this when a watch has ended, for example because its folder was
        // deleted.
        if (event->mask & IN_IGNORED) folders_.erase(event->wd);
        // An overflow means changes were dropped: any of them may be one the filter names.
        if ((event->mask & IN_Q_OVERFLOW) || matches(filter_, event->mask)) changed = true;
      }
      if (changed) {
        std::lock_guard<std::mutex> lock(syncMutex());
        if (signalled_)
          pending_ = true;
        else
          signalled_ = true;
        notifyWaiters();
      }
    }
  }

  void shutdown() {
    // Both the last handle close and the destructor come here; the second finds stop_ at -1 and
    // returns. The caller must not hold syncMutex(), as run() may be waiting for it while this
    // joins the thread.
    std::lock_guard<std::mutex> guard(shutdownLock_);
    if (stop_ < 0) return;
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof(one)) < 0) {
      // The descriptor is ours and never full; nothing else can go wrong here.
    }
    // The thread never started if watch() failed. Joining before the close keeps it from polling a
    // descriptor number that has been reused.
    if (thread_.joinable()) thread_.join();
    ::close(inotify_);
    ::close(stop_);
    inotify_ = stop_ = -1;
  }

  int inotify_;
  int stop_;
  const DWORD filter_;
  const bool subtree_;
  std::map<int, std::string> folders_;  // used by the creating thread, then by the bridge only
  std::thread thread_;
  std::mutex shutdownLock_;
  bool signalled_ = false;  // under syncMutex()
  bool pending_ = false;    // under syncMutex()
};

HANDLE createNotification(const std::string& folder, BOOL watchSubtree, DWORD filter) {
  if (inotifyMask(filter) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : hvda::platform::errnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    ::close(inotifyFd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<ChangeNotification>(inotifyFd, stopFd, filter, watchSubtree != FALSE);
  if (const int error = object->watch(folder)) {
    // Here ENOSPC means the limit on inotify watches was reached, not a full disk.
    SetLastError(error == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : hvda::platform::errnoToWin32(error));
    return INVALID_HANDLE_VALUE;  // the object closes both descriptors
  }
  object->start();
  return hvda::platform::insertHandle(object);
}

}  // namespace

extern "C" HANDLE FindFirstChangeNotificationW(LPCWSTR path, BOOL watchSubtree, DWORD filter) {
  if (path == nullptr || *path == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return createNotification(hvda::platform::hostPath(std::wstring_view(path)), watchSubtree, filter);
}

extern "C" HANDLE FindFirstChangeNotificationA(LPCSTR path, BOOL watchSubtree, DWORD filter) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return createNotification(hvda::platform::hostPath(std::string_view(path)), watchSubtree, filter);
}

extern "C" BOOL FindNextChangeNotification(HANDLE handle) {
  auto object = hvda::platform::lookupHandleAs<ChangeNotification>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->rearm();
  return TRUE;
}

extern "C" BOOL FindCloseChangeNotification(HANDLE handle) {
  // The type check stops this function from closing a handle of another kind, such as a file.
  if (!hvda::platform::lookupHandleAs<ChangeNotification>(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(handle);
}
