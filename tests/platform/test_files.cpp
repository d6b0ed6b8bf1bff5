#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

using hvda::platform::fromUtf8;
using hvda::platform::toUtf8;

namespace {

std::wstring W(const std::string& s) { return fromUtf8(s); }

// The logger's way of holding its file.
HANDLE openLikeLogger(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                     FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string readAll(HANDLE h) {
  std::string out;
  char buffer[7];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &got, nullptr) && got != 0) out.append(buffer, got);
  return out;
}

}  // namespace

// ---- share modes -------------------------------------------------------------------

// Opens args[0] with args[1] = "writer" or "reader"; exits with the Win32 error (0: opened).
HVDA_TEST_CHILD(open_shared) {
  std::wstring path = W(args.at(0));
  HANDLE h = args.at(1) == "writer"
                 ? CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr)
                 : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  CloseHandle(h);
  return 0;
}

TEST(FileShare, LoggerFileRefusesSecondWriterInAnotherProcess) {
  std::string dir = hvda::test::makeTempDir();
  std::string path = dir + "/hvda.log";
  HANDLE log = openLikeLogger(W(path));
  ASSERT_NE(log, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(log, "line\r\n", 6, &written, nullptr));

  EXPECT_EQ(hvda::test::runChild("open_shared", {path, "writer"}), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(hvda::test::runChild("open_shared", {path, "reader"}), 0);
  // The refused writer (OPEN_ALWAYS) neither truncated nor replaced the file.
  EXPECT_EQ(hvda::test::readFile(path), "line\r\n");
  // Moving or deleting it is refused too: the logger did not share deletion.
  EXPECT_FALSE(DeleteFileW(W(path).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileW(W(path).c_str(), W(dir + "/other.log").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  CloseHandle(log);
  EXPECT_EQ(hvda::test::runChild("open_shared", {path, "writer"}), 0);
}

TEST(FileShare, RulesBetweenTwoOpenersInOneProcess) {
  std::string path = hvda::test::makeTempDir() + "/f";
  hvda::test::writeFile(path, "x");
  struct Case {
    DWORD access1, share1, access2, share2;
    bool secondOpens;
  };
  const DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
              SD = FILE_SHARE_DELETE;
  const Case cases[] = {
      {R, SR, R, SR, true},                // readers sharing reads
      {R, SR, R | Wr, SR | SW, false},     // the first did not share writing
      {R, SR | SW, R | Wr, SR, true},      // the second denies only writes, which the first lacks
      {R, SR | SW, Wr, SR | SW, true},     // writer allowed, and shares the first's read
      {R | Wr, SR | SW, R, SR, false},     // the second denies writing that the first holds
      {R, 0, R, SR | SW | SD, false},      // exclusive first
      {DELETE, SR | SW | SD, R, SR | SD, true},  // delete access is neither read nor write
      {DELETE, SR | SW | SD, R, SR, false},       // but the second must share it
      {R, SR | SW, DELETE, SR | SW, false},// delete not shared by the first
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(index++);
    HANDLE a = CreateFileW(W(path).c_str(), c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = CreateFileW(W(path).c_str(), c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c.secondOpens) {
      EXPECT_NE(b, INVALID_HANDLE_VALUE);
    } else {
      EXPECT_EQ(b, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    CloseHandle(a);
  }
}

// ---- creation dispositions ------------------------------------------------------------

TEST(CreateFile, DispositionsAndTheirLastErrors) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD lastError;
    std::string contentAfter;  // "-" when no file
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  std::string dir = hvda::test::makeTempDir();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(index);
    std::string path = dir + "/case" + std::to_string(index++);
    if (c.exists) hvda::test::writeFile(path, "old");
    SetLastError(12345);
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    struct stat st {};
    if (c.contentAfter == "-") {
      EXPECT_NE(::stat(path.c_str(), &st), 0);
    } else {
      EXPECT_EQ(hvda::test::readFile(path), c.contentAfter);
    }
  }
}

TEST(CreateFile, ErrorsForMissingFoldersFoldersAndReadOnlyFiles) {
  std::string dir = hvda::test::makeTempDir();
  HANDLE h = CreateFileW(W(dir + "/missing/file").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  h = CreateFileW(W(dir + "/missing/file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  h = CreateFileW(W(dir).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  h = CreateFileW(W(dir).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                  nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  std::string ro = dir + "/ro";
  hvda::test::writeFile(ro, "keep");
  ASSERT_TRUE(SetFileAttributesW(W(ro).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(W(ro).c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  h = CreateFileW(W(ro).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(W(ro).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A read-only file can still be opened for reading, by share-mode locks too.
  h = CreateFileW(W(ro).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(readAll(h), "keep");
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(W(ro).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(W(ro).c_str()));
}

TEST(CreateFile, DeleteOnCloseRemovesTheFile) {
  std::string path = hvda::test::makeTempDir() + "/scratch";
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_NE(GetFileAttributesW(W(path).c_str()), INVALID_FILE_ATTRIBUTES);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(W(path).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- reading, writing, positions -------------------------------------------------------------

TEST(FileIo, AppendAtEndSizeTruncateAndAccessChecks) {
  std::string path = hvda::test::makeTempDir() + "/io";
  HANDLE h = openLikeLogger(W(path));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  ASSERT_TRUE(WriteFile(h, "J", 1, &n, nullptr));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 5u);
  ASSERT_TRUE(WriteFile(h, " world", 6, &n, nullptr));
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_CURRENT), 5u);
  EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
  LARGE_INTEGER zero{};
  LARGE_INTEGER pos{};
  EXPECT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_BEGIN));
  EXPECT_EQ(readAll(h), "Jello");
  // At the end of the file a read succeeds with no bytes.
  char c;
  EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // A 64-bit move with a high part.
  LONG moveHigh = 1;
  EXPECT_EQ(SetFilePointer(h, 2, &moveHigh, FILE_BEGIN), 2u);
  EXPECT_EQ(moveHigh, 1);
  CloseHandle(h);
  EXPECT_EQ(hvda::test::readFile(path), "Jello");

  HANDLE ro = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(ro);
  EXPECT_FALSE(CloseHandle(ro));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(ro, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileIo, WriteThroughOpensWithDsync) {
  std::string path = hvda::test::makeTempDir() + "/sync";
  HANDLE h = openLikeLogger(W(path));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The one descriptor this process opened last is the file's.
  bool found = false;
  for (int fd = 3; fd < 1024 && !found; ++fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof(target) - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (path != target) continue;
    found = true;
    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_DSYNC);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
  CloseHandle(h);
}

// 64-bit moves from a pointer at 3 in a 10-byte file: one that would go below 0
// or past the largest offset fails as a negative seek and leaves the pointer.
TEST(FileIo, SixtyFourBitMovesThatCannotLandLeaveThePointer) {
  std::string path = hvda::test::makeTempDir() + "/seek";
  HANDLE h = openLikeLogger(W(path));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  struct Case {
    LONGLONG distance;
    DWORD method;
    LONGLONG landed;  // -1: refused
  } cases[] = {
      {-3, FILE_CURRENT, 0},
      {-4, FILE_CURRENT, -1},
      {-10, FILE_END, 0},
      {-11, FILE_END, -1},
      {INT64_MIN, FILE_BEGIN, -1},
      {INT64_MIN, FILE_END, -1},
      {INT64_MAX, FILE_CURRENT, -1},
      {INT64_MAX, FILE_END, -1},
      {INT64_MAX - 2, FILE_END, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distance << " from " << c.method);
    LARGE_INTEGER at{};
    at.QuadPart = 3;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    LARGE_INTEGER move{};
    move.QuadPart = c.distance;
    LARGE_INTEGER pos{};
    pos.QuadPart = 77;
    BOOL ok = SetFilePointerEx(h, move, &pos, c.method);
    LARGE_INTEGER zero{}, now{};
    ASSERT_TRUE(SetFilePointerEx(h, zero, &now, FILE_CURRENT));
    if (c.landed < 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
      EXPECT_EQ(pos.QuadPart, 77);
      EXPECT_EQ(now.QuadPart, 3);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(pos.QuadPart, c.landed);
      EXPECT_EQ(now.QuadPart, c.landed);
    }

    // The same move through the 32-bit call with its high part.
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    LONG high = static_cast<LONG>(static_cast<uint64_t>(c.distance) >> 32);
    DWORD low = SetFilePointer(h, static_cast<LONG>(static_cast<uint32_t>(c.distance)), &high, c.method);
    ASSERT_TRUE(SetFilePointerEx(h, zero, &now, FILE_CURRENT));
    if (c.landed < 0) {
      EXPECT_EQ(low, INVALID_SET_FILE_POINTER);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
      EXPECT_EQ(now.QuadPart, 3);
    } else {
      EXPECT_EQ(low, static_cast<DWORD>(c.landed));
      EXPECT_EQ(high, 0);
    }
  }
  CloseHandle(h);
}

// ---- names -------------------------------------------------------------------------------------

TEST(FileNames, MoveDeleteAndCopySemantics) {
  std::string dir = hvda::test::makeTempDir();
  std::wstring a = W(dir + "\\a.log"), b = W(dir + "/a.log.1"), missing = W(dir + "/none");
  hvda::test::writeFile(dir + "/a.log", "A");
  hvda::test::writeFile(dir + "/a.log.1", "B");

  EXPECT_FALSE(MoveFileW(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(hvda::test::readFile(dir + "/a.log.1"), "A");
  EXPECT_FALSE(MoveFileW(missing.c_str(), a.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(MoveFileW(b.c_str(), a.c_str()));

  EXPECT_FALSE(CopyFileW(a.c_str(), a.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_TRUE(CopyFileW(a.c_str(), b.c_str(), TRUE));
  EXPECT_EQ(hvda::test::readFile(dir + "/a.log.1"), "A");
  hvda::test::writeFile(dir + "/a.log", "AA");
  EXPECT_TRUE(CopyFileW(a.c_str(), b.c_str(), FALSE));
  EXPECT_EQ(hvda::test::readFile(dir + "/a.log.1"), "AA");

  EXPECT_TRUE(DeleteFileW(b.c_str()));
  EXPECT_FALSE(DeleteFileW(b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(W(dir + "/nofolder/x").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(W(dir).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A file open with FILE_SHARE_DELETE may go.
  HANDLE h = CreateFileW(a.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileW(a.c_str()));
  CloseHandle(h);
}

TEST(FileNames, FoldersAndAttributes) {
  std::string dir = hvda::test::makeTempDir();
  std::wstring logs = W(dir + "\\bin\\..\\Logs");
  EXPECT_TRUE(CreateDirectoryW(logs.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(logs.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(W(dir + "/x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(W(dir + "/Logs").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  hvda::test::writeFile(dir + "/Logs/f", "12345");
  EXPECT_EQ(GetFileAttributesW(W(dir + "/Logs/f").c_str()), FILE_ATTRIBUTE_ARCHIVE);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(W(dir + "/Logs/f").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(GetFileAttributesW(W(dir + "/Logs/g").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(W(dir + "/nope/g").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_FALSE(RemoveDirectoryW(W(dir + "/Logs").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryW(W(dir + "/Logs/f").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // A link to a folder is removed as the link; what it points at stays.
  ASSERT_EQ(symlink((dir + "/Logs").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(W(dir + "/link").c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(RemoveDirectoryW(W(dir + "/link").c_str()));
  EXPECT_EQ(hvda::test::readFile(dir + "/Logs/f"), "12345");
  EXPECT_TRUE(DeleteFileW(W(dir + "/Logs/f").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(W(dir + "/Logs").c_str()));
}

TEST(ErrnoMapping, CommonValues) {
  struct Case {
    int err;
    DWORD win;
  };
  const Case cases[] = {{0, ERROR_SUCCESS},         {ENOENT, ERROR_FILE_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
                        {EEXIST, ERROR_ALREADY_EXISTS}, {ENOSPC, ERROR_DISK_FULL},  {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
                        {ENOTDIR, ERROR_PATH_NOT_FOUND}, {EBADF, ERROR_INVALID_HANDLE}, {EXDEV, ERROR_NOT_SAME_DEVICE},
                        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}, {EROFS, ERROR_WRITE_PROTECT}};
  for (const auto& c : cases) EXPECT_EQ(hvda::platform::errnoToWin32(c.err), c.win) << c.err;
}
