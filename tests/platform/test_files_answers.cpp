// The file calls answer as Windows answers them: each row names the call, what
// it meets, and the result, error code and out-parameters Windows gives.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using hvda::platform::fromUtf8;

std::wstring wide(const std::string& path) { return fromUtf8(path); }

DWORD sizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return 0xFFFFFFFF;
  return data.nFileSizeLow;
}

LONGLONG pointerOf(HANDLE h) {
  LARGE_INTEGER zero{}, at{};
  SetFilePointerEx(h, zero, &at, FILE_CURRENT);
  return at.QuadPart;
}

}  // namespace

// CREATE_ALWAYS with GENERIC_READ alone creates a missing file and truncates an
// existing one; ERROR_ALREADY_EXISTS tells the two apart.
TEST(FileAnswers, CreateAlwaysForReadingCreatesOrTruncates) {
  const std::string dir = hvda::test::makeTempDir("create");
  hvda::test::writeFile(dir + "/existing", "old contents");
  struct Row {
    const char* what;
    std::string path;
    DWORD error;
  } rows[] = {
      {"missing file", dir + "/missing", ERROR_SUCCESS},
      {"existing file", dir + "/existing", ERROR_ALREADY_EXISTS},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetLastError(0xDEAD);
    HANDLE h = CreateFileW(wide(r.path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(r.error, GetLastError());
    EXPECT_EQ(0u, sizeOf(r.path));
    char byte = 'x';
    DWORD n = 1;
    EXPECT_FALSE(WriteFile(h, &byte, 1, &n, nullptr));  // still opened for reading only
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(h);
  }
}

// A folder opens with FILE_FLAG_BACKUP_SEMANTICS for writing as for reading.
TEST(FileAnswers, FolderOpensForWritingWithBackupSemantics) {
  const std::string dir = hvda::test::makeTempDir("folder");
  struct Row {
    const char* what;
    DWORD access;
  } rows[] = {{"GENERIC_READ", GENERIC_READ}, {"GENERIC_WRITE", GENERIC_WRITE},
              {"both", GENERIC_READ | GENERIC_WRITE}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    HANDLE h = CreateFileW(wide(dir).c_str(), r.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
    FILETIME written{};
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    EXPECT_NE(0u, written.dwHighDateTime);
    CloseHandle(h);
  }
  // Without the flag a folder is refused, as before.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(wide(dir).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

// An OVERLAPPED offset on a handle opened without FILE_FLAG_OVERLAPPED reads or
// writes there and leaves the file pointer after the bytes it moved.
TEST(FileAnswers, OverlappedOffsetMovesTheFilePointerOfASynchronousHandle) {
  const std::string path = hvda::test::makeTempDir("offset") + "/f";
  hvda::test::writeFile(path, "0123456789");
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  struct Row {
    const char* what;
    bool write;
    DWORD offset;
    DWORD count;
    DWORD moved;
    LONGLONG pointer;
    std::string contents;  // the file afterwards
    std::string read;      // what a read gave
  } rows[] = {
      {"read 3 at 4", false, 4, 3, 3, 7, "0123456789", "456"},
      {"read past the end", false, 8, 5, 2, 10, "0123456789", "89"},
      {"write 2 at 1", true, 1, 2, 2, 3, "0ab3456789", ""},
      {"write 2 at 12", true, 12, 2, 2, 14, std::string("0ab3456789\0\0ab", 14), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    LARGE_INTEGER start{};
    ASSERT_TRUE(SetFilePointerEx(h, start, nullptr, FILE_BEGIN));
    OVERLAPPED ov{};
    ov.u.s.Offset = r.offset;
    char buffer[8] = {};
    DWORD moved = 0;
    ASSERT_TRUE(r.write ? WriteFile(h, "ab", r.count, &moved, &ov) : ReadFile(h, buffer, r.count, &moved, &ov));
    EXPECT_EQ(r.moved, moved);
    EXPECT_EQ(r.pointer, pointerOf(h));
    if (!r.write) {
      EXPECT_EQ(r.read, std::string(buffer, moved));
    }
    EXPECT_EQ(r.contents, hvda::test::readFile(path));
  }
  CloseHandle(h);
}

// Names that are no file: DeleteFileW(NULL) and a bare "\\?\" or "\??\" prefix.
TEST(FileAnswers, NamesThatAreNoFile) {
  SetLastError(0);
  EXPECT_FALSE(DeleteFileW(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  for (const wchar_t* name : {L"\\\\?\\", L"\\??\\"}) {
    SCOPED_TRACE(hvda::platform::toUtf8(name));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    data.dwFileAttributes = 0x1234;
    SetLastError(0);
    EXPECT_FALSE(GetFileAttributesExW(name, GetFileExInfoStandard, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
    EXPECT_EQ(0x1234u, data.dwFileAttributes);
  }
}
