/*
 * Checks the path side of the platform layer: how Windows-style paths become host paths, what
 * calls report when a buffer is too short, how wildcards match, and how temporary names and
 * standard folders come about. Expected values are mostly built from the machine root or a new
 * temporary folder in host form, then widened with W() to compare with what the wide calls return.
 * Failures are checked through the return value first and GetLastError() straight after, before
 * another call can replace the code. The current folder and TMPDIR belong to the whole process, so
 * the order of steps inside a test matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

using hvda::platform::fromUtf8;

namespace {

std::wstring W(const std::string& s) { return fromUtf8(s); }

std::string root() { return hvda::platform::machineRoot(); }

// Runs a call of the "length, or size needed" protocol with buffers of every
// interesting size and checks it against the full text.
template <class Call>
void checkSizeProtocol(const std::wstring& expected, Call call) {
  // The length without the terminator. The text must not be empty, or full - 1 below would wrap
  // around.
  const DWORD full = static_cast<DWORD>(expected.size());
  // For a text of 10 characters the sizes are 0, 1, 9, 10, 11 and 30: the first four must report
  // 11, the last two must return 10.
  for (DWORD size : {0u, 1u, full - 1, full, full + 1, full + 20}) {
    SCOPED_TRACE(size);
    // The one extra element keeps the vector from being empty at size 0, and the fill character
    // shows whether a refused call wrote anything.
    std::vector<WCHAR> buffer(size + 1, L'#');
    DWORD n = call(size == 0 ? nullptr : buffer.data(), size);
    // A size equal to the length is still too small, because the terminator needs a place as well.
    if (size > full) {
      EXPECT_EQ(n, full);
      EXPECT_EQ(std::wstring(buffer.data()), expected);
    } else {
      EXPECT_EQ(n, full + 1);  // the size needed, terminator included
      if (size != 0) {
        EXPECT_EQ(buffer[0], L'#');  // and the buffer untouched
      }
    }
  }
}

}  // namespace

TEST(HostPath, SeparatorsDotsAndDriveLetters) {
  struct Case {
    std::wstring in;
    std::string out;
  };
  // Both slashes separate, and ".." is resolved on the text. At a root it has nothing left to
  // remove: in C:\..\..\etc both are dropped and drive_c/etc remains. A relative path has no such
  // floor, so a leading ".." stays. Drive letters come out in lower case, as D: does in drive_d.
  const Case cases[] = {
      {L"/opt/hvda/bin\\..\\Logs", "/opt/hvda/Logs"},
      {L"\\opt\\hvda\\Logs\\hvda.log", "/opt/hvda/Logs/hvda.log"},
      {L"/a//b/./c/", "/a/b/c"},
      {L"/../x", "/x"},
      {L"rel\\dir\\..\\f.txt", "rel/f.txt"},
      {L"..\\up", "../up"},
      {L"c:\\windows\\temp", root() + "/drive_c/windows/temp"},
      {L"D:/pkgs/a.msi", root() + "/drive_d/pkgs/a.msi"},
      {L"C:\\..\\..\\etc", root() + "/drive_c/etc"},
      {L"c:", root() + "/drive_c"},
      // UNC paths stay in the machine root's unc/ folder, never the host's own root.
      {L"\\\\server\\share\\pkgs\\a.msi", root() + "/unc/server/share/pkgs/a.msi"},
      {L"//server/share/etc/shadow", root() + "/unc/server/share/etc/shadow"},
      {L"\\\\server\\share\\..\\..\\..\\etc\\shadow", root() + "/unc/etc/shadow"},
      {L"\\\\server", root() + "/unc/server"},
      {L"\\\\?\\UNC\\server\\share\\x", root() + "/unc/server/share/x"},
      {L"\\\\?\\C:\\x", root() + "/drive_c/x"},
      {L"\\\\.\\pipe\\name", root() + "/unc/pipe/name"},
      {L"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hvda::platform::hostPath(std::wstring_view(c.in)), c.out);
}

TEST(SizeProtocols, CurrentFolderTempFolderFullPathAndFolders) {
  std::string dir = hvda::test::makeTempDir();
  ASSERT_TRUE(SetCurrentDirectoryW(W(dir).c_str()));
  // The lambdas even out the argument order, since some of these calls take the size first and
  // others the buffer.
  checkSizeProtocol(W(dir), [](LPWSTR b, DWORD n) { return GetCurrentDirectoryW(n, b); });
  // The answer comes from the text and the current folder set above: "x" and ".." cancel out, and
  // neither sub nor f.txt has to exist.
  checkSizeProtocol(W(dir + "/sub/f.txt"),
                    [](LPWSTR b, DWORD n) { return GetFullPathNameW(L"sub\\x\\..\\f.txt", n, b, nullptr); });
  checkSizeProtocol(W(root() + "/Windows/System32"), [](LPWSTR b, DWORD n) { return GetSystemDirectoryW(b, n); });
  // The agent's own temporary folder, whatever TMPDIR says.
  ASSERT_EQ(setenv("TMPDIR", dir.c_str(), 1), 0);
  // Unlike the system folder, this path ends in a slash, which counts towards the length.
  checkSizeProtocol(W(root() + "/temp/"), [](LPWSTR b, DWORD n) { return GetTempPathW(n, b); });
  unsetenv("TMPDIR");
  WCHAR buffer[MAX_PATH];
  std::string longPath = dir + "/long";
  // The file has to exist first, because a long name is given for existing paths only, as the
  // "none" case below shows.
  hvda::test::writeFile(longPath, "");
  checkSizeProtocol(W(longPath), [&](LPWSTR b, DWORD n) { return GetLongPathNameW(W(longPath).c_str(), b, n); });
  EXPECT_EQ(GetLongPathNameW(W(dir + "/none").c_str(), buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  LPWSTR filePart = nullptr;
  // filePart points into buffer at the name after the last separator, so it is good only while
  // buffer keeps this result.
  ASSERT_GT(GetFullPathNameW(L"a\\b.txt", MAX_PATH, buffer, &filePart), 0u);
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(std::wstring(filePart), L"b.txt");
  EXPECT_FALSE(SetCurrentDirectoryW(W(dir + "/none").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SizeProtocols, ModuleFileNameTruncatesAsWindowsDoes) {
  std::wstring program = W(hvda::platform::programPath());
  ASSERT_FALSE(program.empty());
  // Searching backwards from position 0 tests for a prefix. The added slash keeps a sibling folder
  // whose name merely starts the same from matching.
  EXPECT_EQ(program.rfind(W(hvda::test::programDir()) + L"/", 0), 0u);
  const DWORD full = static_cast<DWORD>(program.size());
  // This call does not report the size needed. With size 5 it stores four characters and a
  // terminator and returns 5, so a caller learns of the cut from a result equal to the size and
  // from the last error.
  for (DWORD size : {1u, 5u, full, full + 1, static_cast<DWORD>(MAX_PATH)}) {
    SCOPED_TRACE(size);
    std::vector<WCHAR> buffer(size, L'#');
    // Cleared on each pass, because the success branch expects 0 and an earlier short buffer
    // leaves its error behind.
    SetLastError(0);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (size > full) {
      EXPECT_EQ(n, full);
      EXPECT_EQ(std::wstring(buffer.data()), program);
      EXPECT_EQ(GetLastError(), 0u);
    } else {
      EXPECT_EQ(n, size);
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(std::wstring(buffer.data()), program.substr(0, size - 1));
    }
  }
  char narrow[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, MAX_PATH), full);
  EXPECT_EQ(W(narrow), program);
  WCHAR buffer[8];
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(FindFiles, WildcardsWithoutRegardToCase) {
  std::string dir = hvda::test::makeTempDir();
  for (const char* name : {"a.txt", "B.TXT", "ab.log", "abc", "patch_1.msp", "patch_22.msp"}) {
    hvda::test::writeFile(dir + "/" + name, "x");
  }
  mkdir((dir + "/sub").c_str(), 0777);
  // Returns the matches in the order found, folders marked with a slash. A failed search becomes a
  // single "error N" entry, so both outcomes compare as plain lists.
  auto list = [&](const std::string& pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(W(pattern).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
      names.push_back("error " + std::to_string(GetLastError()));
      return names;
    }
    // FindFirstFileW has already filled data with the first match, so the body runs before the
    // next one is fetched.
    do {
      names.push_back(hvda::platform::toUtf8(data.cFileName) +
                      (data.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY ? "/" : ""));
    } while (FindNextFileW(h, &data));
    // Tells a normal end from a failure halfway, and is read before FindClose.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  };
  using V = std::vector<std::string>;
  // The order is part of the check: sorted without regard to case, with ab.log before abc because
  // a dot sorts before "c". The nine entries are two dot folders, six files and sub.
  EXPECT_EQ(list(dir + "\\*"), (V{"./", "../", "a.txt", "ab.log", "abc", "B.TXT", "patch_1.msp", "patch_22.msp", "sub/"}));
  // The pattern *.* also takes names without a dot, such as abc and sub, hence all nine.
  EXPECT_EQ(list(dir + "/*.*").size(), 9u);
  EXPECT_EQ(list(dir + "/*.txt"), (V{"a.txt", "B.TXT"}));
  EXPECT_EQ(list(dir + "/a?"), (V{"error 2"}));
  EXPECT_EQ(list(dir + "/a??"), (V{"abc"}));
  EXPECT_EQ(list(dir + "/patch_?.msp"), (V{"patch_1.msp"}));
  EXPECT_EQ(list(dir + "/PATCH_*.MSP"), (V{"patch_1.msp", "patch_22.msp"}));
  EXPECT_EQ(list(dir + "/abc"), (V{"abc"}));
  EXPECT_EQ(list(dir + "/*b*"), (V{"ab.log", "abc", "B.TXT", "sub/"}));
  EXPECT_EQ(list(dir + "/missing/*"), (V{"error 3"}));
  WIN32_FIND_DATAW data;
  EXPECT_FALSE(FindNextFileW(reinterpret_cast<HANDLE>(0x7777), &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(TempFiles, NamesAndCreation) {
  std::string dir = hvda::test::makeTempDir();
  WCHAR name[MAX_PATH];
  // Only three characters of the prefix are used, and a number other than 0 is written in hex and
  // returned as given.
  EXPECT_EQ(GetTempFileNameW(W(dir).c_str(), L"ep_x", 0x1A2B, name), 0x1A2Bu);
  EXPECT_EQ(std::wstring(name), W(dir + "/ep_1A2B.tmp"));
  struct stat st {};
  EXPECT_NE(stat((dir + "/ep_1A2B.tmp").c_str(), &st), 0);  // a given number makes only the name

  std::set<std::wstring> made;
  for (int i = 0; i < 20; ++i) {
    // Number 0 asks for a free name and creates the file, which keeps the next call from giving
    // the same name. The trailing slash of the folder must not be doubled.
    UINT n = GetTempFileNameW(W(dir + "/").c_str(), L"ep_", 0, name);
    ASSERT_NE(n, 0u);
    EXPECT_TRUE(made.insert(name).second);
    EXPECT_EQ(std::wstring(name).rfind(W(dir + "/ep_"), 0), 0u);
    EXPECT_EQ(GetFileAttributesW(name), FILE_ATTRIBUTE_ARCHIVE);
  }
  char narrow[MAX_PATH];
  EXPECT_NE(GetTempFileNameA((dir).c_str(), "ep_", 0, narrow), 0u);
  EXPECT_TRUE(PathFileExistsA(narrow));
  EXPECT_EQ(GetTempFileNameW(W(dir + "/none").c_str(), L"ep_", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST(KnownFolders, BelowTheMachineRoot) {
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), W(root() + "/ProgramData"));
  // The folder must already exist when the call returns, since the next step creates a child in
  // it.
  EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_DIRECTORY);
  // The agent makes its data folder one level at a time.
  EXPECT_TRUE(CreateDirectoryW((std::wstring(path) + L"\\Halvorn").c_str(), nullptr));
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7777, nullptr, 0, path), E_INVALIDARG);

  PWSTR known = nullptr;
  // The call allocates the string and the caller owns it, so it goes back through CoTaskMemFree.
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &known), S_OK);
  EXPECT_EQ(std::wstring(known), W(root() + "/Program Files (x86)"));
  CoTaskMemFree(known);

  std::wstring deep = W(root() + "/ProgramData/Halvorn/Guardline/PatchStorage");
  // Makes the missing levels Guardline and PatchStorage in one call. The repeat reports that the
  // folder exists instead of succeeding again.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"relative\\dir", nullptr), ERROR_BAD_PATHNAME);
  EXPECT_EQ(GetFileAttributesW(deep.c_str()), FILE_ATTRIBUTE_DIRECTORY);
  // A drive letter leads below the machine root too.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"c:\\windows\\temp", nullptr), ERROR_SUCCESS);
  // Asked by host path, to show where the drive letter path really ended up.
  EXPECT_EQ(GetFileAttributesW(W(root() + "/drive_c/windows/temp").c_str()), FILE_ATTRIBUTE_DIRECTORY);
}
