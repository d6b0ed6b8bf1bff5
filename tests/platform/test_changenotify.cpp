// Folder change notifications over inotify: which changes signal a watch, how
// long it stays signalled, and its use in the common waits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "platform/sync.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace {

const DWORD kSignalMs = 5000;  // a change arrives within milliseconds; this is slack
const DWORD kQuietMs = 300;    // long enough for a change that would come to have come

std::wstring wide(const std::string& path) { return hvda::platform::fromUtf8(path); }

struct ChangeCase {
  const char* name;
  DWORD filter;
  BOOL subtree;
  std::function<void(const std::string& folder)> change;
  bool signals;
};

}  // namespace

TEST(ChangeNotification, SignalsOnlyForChangesTheFilterNames) {
  const DWORD kAll = 0x17F;
  const ChangeCase cases[] = {
      {"new file, names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE,
       [](const std::string& f) { hvda::test::writeFile(f + "/new.txt", "x"); }, true},
      {"new file, everything", kAll, FALSE, [](const std::string& f) { hvda::test::writeFile(f + "/new.txt", "x"); },
       true},
      {"rename, names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE,
       [](const std::string& f) { std::filesystem::rename(f + "/old.txt", f + "/renamed.txt"); }, true},
      {"delete, names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE,
       [](const std::string& f) { std::filesystem::remove(f + "/old.txt"); }, true},
      {"write, last write", FILE_NOTIFY_CHANGE_LAST_WRITE, FALSE,
       [](const std::string& f) { hvda::test::writeFile(f + "/old.txt", "changed"); }, true},
      {"chmod, attributes", FILE_NOTIFY_CHANGE_ATTRIBUTES, FALSE,
       [](const std::string& f) { ::chmod((f + "/old.txt").c_str(), 0600); }, true},
      {"new folder, folder names", FILE_NOTIFY_CHANGE_DIR_NAME, FALSE,
       [](const std::string& f) { std::filesystem::create_directory(f + "/newdir"); }, true},
      {"in a subfolder, subtree", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE,
       [](const std::string& f) { hvda::test::writeFile(f + "/sub/new.txt", "x"); }, true},
      // Filtered out:
      {"write, names only", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE,
       [](const std::string& f) { hvda::test::writeFile(f + "/old.txt", "changed"); }, false},
      {"new file, folder names only", FILE_NOTIFY_CHANGE_DIR_NAME, FALSE,
       [](const std::string& f) { hvda::test::writeFile(f + "/new.txt", "x"); }, false},
      {"chmod, last write only", FILE_NOTIFY_CHANGE_LAST_WRITE, FALSE,
       [](const std::string& f) { ::chmod((f + "/old.txt").c_str(), 0600); }, false},
      {"read, everything", kAll, FALSE, [](const std::string& f) { (void)hvda::test::readFile(f + "/old.txt"); },
       false},
      {"in a subfolder, no subtree", kAll & ~FILE_NOTIFY_CHANGE_DIR_NAME, FALSE,
       [](const std::string& f) { hvda::test::writeFile(f + "/sub/new.txt", "x"); }, false},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = hvda::test::makeTempDir("watch");
    hvda::test::writeFile(folder + "/old.txt", "old");
    std::filesystem::create_directory(folder + "/sub");
    HANDLE watch = FindFirstChangeNotificationW(wide(folder).c_str(), c.subtree, c.filter);
    ASSERT_NE(INVALID_HANDLE_VALUE, watch);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(watch, 0));
    c.change(folder);
    EXPECT_EQ(c.signals ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(watch, c.signals ? kSignalMs : kQuietMs));
    EXPECT_TRUE(FindCloseChangeNotification(watch));
  }
}

TEST(ChangeNotification, StaysSignalledUntilRearmed) {
  const std::string folder = hvda::test::makeTempDir("watch");
  HANDLE watch = FindFirstChangeNotificationW(wide(folder).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(INVALID_HANDLE_VALUE, watch);
  hvda::test::writeFile(folder + "/a", "1");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, kSignalMs));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, 0));  // a wait does not consume it
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, 0));

  ASSERT_TRUE(FindNextChangeNotification(watch));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(watch, kQuietMs));
  hvda::test::writeFile(folder + "/b", "2");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, kSignalMs));

  // A change that came while it was signalled signals it again at once when re-armed.
  hvda::test::writeFile(folder + "/c", "3");
  ::usleep(200 * 1000);  // let the bridge see it while still signalled
  ASSERT_TRUE(FindNextChangeNotification(watch));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, 0));
  ASSERT_TRUE(FindNextChangeNotification(watch));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(watch, kQuietMs));

  EXPECT_TRUE(FindCloseChangeNotification(watch));
  EXPECT_FALSE(FindNextChangeNotification(watch));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(FindCloseChangeNotification(watch));
}

TEST(ChangeNotification, WorksInWaitForMultipleObjects) {
  const std::string folder = hvda::test::makeTempDir("watch");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE watch = FindFirstChangeNotificationW(wide(folder).c_str(), FALSE, 0x17F);
  ASSERT_NE(INVALID_HANDLE_VALUE, watch);
  HANDLE other = FindFirstChangeNotificationW(wide(hvda::test::makeTempDir("quiet")).c_str(), FALSE, 0x17F);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  const HANDLE handles[3] = {stop, other, watch};
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, handles, FALSE, 50));
  // The waiter blocks first; the change wakes it.
  DWORD result = WAIT_FAILED;
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD { return WaitForMultipleObjects(3, static_cast<const HANDLE*>(p), FALSE, kSignalMs); },
      const_cast<HANDLE*>(handles), 0, nullptr);
  ASSERT_NE(nullptr, waiter);
  ::usleep(100 * 1000);
  hvda::test::writeFile(folder + "/file", "x");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, kSignalMs * 2));
  ASSERT_TRUE(GetExitCodeThread(waiter, &result));
  EXPECT_EQ(WAIT_OBJECT_0 + 2, result);
  SetEvent(stop);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, handles, FALSE, 0));  // lowest index wins
  CloseHandle(waiter);
  EXPECT_TRUE(CloseHandle(watch));  // closing it as a handle ends the watch too
  EXPECT_TRUE(FindCloseChangeNotification(other));
  CloseHandle(stop);
}

// Past the kernel's queue limit changes are dropped and only an overflow mark
// is queued; a dropped change the filter names must still signal the watch.
// New folders (which a file-name filter does not name) fill the queue while
// the watch's reader is held at its first change by the wait lock.
TEST(ChangeNotification, ChangesLostToAQueueOverflowStillSignal) {
  int queueLimit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
  if (queueLimit <= 0 || queueLimit > 200000) GTEST_SKIP() << "queue limit " << queueLimit;
  const std::string folder = hvda::test::makeTempDir("watch");
  HANDLE watch = FindFirstChangeNotificationW(wide(folder).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(INVALID_HANDLE_VALUE, watch);
  {
    // Only system calls below: the platform's own calls would want the lock.
    std::lock_guard<std::mutex> hold(hvda::platform::syncMutex());
    ::close(::open((folder + "/first").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // The reader's first read holds at most 8 KiB of events; the rest stays queued.
    for (int i = 0; i < queueLimit + 1000; ++i) ::mkdir((folder + "/d" + std::to_string(i)).c_str(), 0700);
    ::close(::open((folder + "/late").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, kSignalMs));  // "first"
  EXPECT_TRUE(FindNextChangeNotification(watch));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, kSignalMs));  // "late", lost in the overflow
  EXPECT_TRUE(FindCloseChangeNotification(watch));
  std::filesystem::remove_all(folder);
}

TEST(ChangeNotification, RefusesWhatCannotBeWatched) {
  const std::string folder = hvda::test::makeTempDir("watch");
  hvda::test::writeFile(folder + "/file", "x");
  struct Case {
    std::wstring path;
    DWORD filter;
    DWORD error;
  } cases[] = {{wide(folder + "/missing"), 0x17F, ERROR_PATH_NOT_FOUND},
               {wide(folder + "/file"), 0x17F, ERROR_DIRECTORY},
               {wide(folder), 0, ERROR_INVALID_PARAMETER},
               {L"", 0x17F, ERROR_PATH_NOT_FOUND}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstChangeNotificationW(c.path.c_str(), FALSE, c.filter));
    EXPECT_EQ(c.error, GetLastError());
  }
  // Another kind of handle is not a change notification.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(FindNextChangeNotification(event));
  EXPECT_FALSE(FindCloseChangeNotification(event));
  EXPECT_TRUE(CloseHandle(event));
  // A folder with a trailing separator, in Windows form, is the folder.
  HANDLE watch = FindFirstChangeNotificationW((wide(folder) + L"\\").c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(INVALID_HANDLE_VALUE, watch);
  EXPECT_TRUE(FindCloseChangeNotification(watch));
}
