// The layer's files against an ordinary local user: the agent runs as root, the
// user (a child dropped to uid 65534) tries to read, lock or redirect them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/private_files.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace {

using hvda::test::asUser;
using hvda::test::machineRoot;

#define REQUIRE_ROOT()                                                         \
  if (!hvda::test::canActAsUser()) GTEST_SKIP() << "acting as another user needs root"

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// What an open by the user gives: 0 when it opened, else its errno.
int userOpens(const std::string& path, int flags) {
  return asUser([&] {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

void writeValue(const wchar_t* name) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\HvdaTest\\Private", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const wchar_t secret[] = L"stored secret";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(secret), sizeof(secret)));
  RegCloseKey(key);
}

const char* const kDatabaseFiles[] = {"registry.db", "registry.db-wal", "registry.db-shm"};

// The database holds every stored secret and every user's hive: it and its
// -wal and -shm files are 0600, so a user can neither read them nor hold a lock
// on the -shm file that would stall every write of the agent.
TEST(PrivateFiles, RegistryDatabaseIsTheAgentsAlone) {
  REQUIRE_ROOT();
  ::umask(022);  // the modes must not depend on the umask the agent inherits
  writeValue(L"first");
  hvda::test::PassableMachineRoot passable;
  for (const char* name : kDatabaseFiles) {
    std::string path = machineRoot() + "/" + name;
    EXPECT_EQ(0600u, modeOf(path)) << name;
    EXPECT_EQ(EACCES, userOpens(path, O_RDONLY)) << name;
    EXPECT_EQ(EACCES, userOpens(path, O_RDWR)) << name;
  }
  auto started = std::chrono::steady_clock::now();
  writeValue(L"second");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

HVDA_TEST_CHILD(privateRegistryWriter) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\HvdaTest\\Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  DWORD value = 1;
  LONG rc = RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : 2;
}

// Files left readable by an older install are narrowed when the agent's next
// process opens the database.
TEST(PrivateFiles, LaxDatabaseFilesAreNarrowed) {
  REQUIRE_ROOT();
  ASSERT_EQ(0, hvda::test::runChild("privateRegistryWriter"));
  for (const char* name : kDatabaseFiles) ASSERT_EQ(0, ::chmod((machineRoot() + "/" + name).c_str(), 0644));
  ASSERT_EQ(0, hvda::test::runChild("privateRegistryWriter"));
  for (const char* name : kDatabaseFiles) EXPECT_EQ(0600u, modeOf(machineRoot() + "/" + name)) << name;
}

TEST(PrivateFiles, CheckPrivateFolder) {
  REQUIRE_ROOT();
  using hvda::platform::checkPrivateFolder;
  const std::string base = hvda::test::makeTempDir("check");
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string path = base + "/" + name;
    EXPECT_EQ(0, ::mkdir(path.c_str(), 0700));
    EXPECT_EQ(0, ::chmod(path.c_str(), mode));
    EXPECT_EQ(0, ::chown(path.c_str(), owner, owner));
    return path;
  };
  const std::string privateDir = folder("private", 0700);
  const std::string readable = folder("readable", 0755);
  const std::string open = folder("open", 0777);
  const std::string groupWritable = folder("group", 0770);
  const std::string usersOwn = folder("users", 0700, hvda::test::kUserId);
  const std::string sticky = folder("sticky", 01777);
  ASSERT_EQ(0, ::mkdir((usersOwn + "/inner").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((sticky + "/inner").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((open + "/inner").c_str(), 0700));
  ASSERT_EQ(0, ::symlink(privateDir.c_str(), (base + "/rootlink").c_str()));
  ASSERT_EQ(0, ::symlink(open.c_str(), (base + "/linktoopen").c_str()));
  ASSERT_EQ(0, ::symlink(privateDir.c_str(), (base + "/userlink").c_str()));
  ASSERT_EQ(0, ::lchown((base + "/userlink").c_str(), hvda::test::kUserId, hvda::test::kUserGroup));
  hvda::test::writeFile(base + "/file", "x");

  struct Case {
    std::string path;
    bool create;
    DWORD expected;
    const char* problem;  // part of the problem text
  } cases[] = {
      {machineRoot(), false, ERROR_SUCCESS, ""},  // below the sticky /tmp
      {privateDir, false, ERROR_SUCCESS, ""},
      {readable, false, ERROR_SUCCESS, ""},       // others may read, not write
      {open, false, ERROR_ACCESS_DENIED, "writable by group or others"},
      {groupWritable, false, ERROR_ACCESS_DENIED, "writable by group or others"},
      {sticky, false, ERROR_ACCESS_DENIED, "writable by group or others"},
      {sticky + "/inner", false, ERROR_SUCCESS, ""},
      {open + "/inner", false, ERROR_ACCESS_DENIED, "open is writable"},
      {usersOwn, false, ERROR_ACCESS_DENIED, "owned by uid 65534"},
      {usersOwn + "/inner", false, ERROR_ACCESS_DENIED, "owned by uid 65534"},
      {base + "/rootlink", false, ERROR_SUCCESS, ""},
      {base + "/linktoopen/inner", false, ERROR_ACCESS_DENIED, "writable by group or others"},
      {base + "/userlink", false, ERROR_ACCESS_DENIED, "link owned by uid 65534"},
      {base + "/missing", false, ERROR_FILE_NOT_FOUND, "missing"},
      {base + "/file", false, ERROR_DIRECTORY, "not a folder"},
      {"relative/path", true, ERROR_BAD_PATHNAME, "not an absolute path"},
      {open + "/made", true, ERROR_ACCESS_DENIED, "writable by group or others"},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(c.expected, checkPrivateFolder(c.path, c.create, &problem)) << c.path << ": " << problem;
    EXPECT_NE(std::string::npos, problem.find(c.problem)) << c.path << ": " << problem;
  }
  // Missing levels are made, each 0700 whatever the umask.
  ::umask(0);
  EXPECT_EQ(ERROR_SUCCESS, checkPrivateFolder(base + "/new/deeper", true));
  EXPECT_EQ(0700u, modeOf(base + "/new"));
  EXPECT_EQ(0700u, modeOf(base + "/new/deeper"));
}

// A link the user planted at the target is replaced, never followed: root's
// write cannot be turned onto another file.
TEST(PrivateFiles, ReplaceFileNeverFollowsALink) {
  REQUIRE_ROOT();
  hvda::test::PassableMachineRoot passable;
  const std::string victim = hvda::test::makeTempDir("victim") + "/shadow";
  hvda::test::writeFile(victim, "root's own");
  const std::string dir = hvda::test::makeUserDir();
  const std::string target = dir + "/settings.dat";
  ASSERT_EQ(0, asUser([&] { return ::symlink(victim.c_str(), target.c_str()) == 0 ? 0 : errno; }));

  ASSERT_EQ(ERROR_SUCCESS, hvda::platform::replaceFile(target, "new bytes", 9));
  EXPECT_EQ("root's own", hvda::test::readFile(victim));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(target.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("new bytes", hvda::test::readFile(target));
}

TEST(PrivateFiles, ReplaceFileKeepsTheTargetsModeWithoutSetId) {
  const std::string dir = hvda::test::makeTempDir("replace");
  struct Case {
    mode_t before;  // 0 for no file yet
    mode_t after;
  } cases[] = {{0, 0600}, {0644, 0644}, {0600, 0600}, {04755, 0755}, {02750, 0750}};
  ::umask(0);
  int n = 0;
  for (const auto& c : cases) {
    std::string target = dir + "/file" + std::to_string(n++);
    if (c.before != 0) {
      hvda::test::writeFile(target, "old");
      ASSERT_EQ(0, ::chmod(target.c_str(), c.before));
    }
    bool created = false;
    ASSERT_EQ(ERROR_SUCCESS, hvda::platform::replaceFile(target, "new", 3, &created));
    EXPECT_TRUE(created);
    EXPECT_EQ(c.after, modeOf(target)) << std::oct << c.before;
    EXPECT_EQ("new", hvda::test::readFile(target));
  }
  // Nothing is left beside the targets.
  std::string listing;
  hvda::test::runCommand("ls -A " + dir + " | wc -l", &listing);
  EXPECT_EQ(std::to_string(n) + "\n", listing);
  // A folder missing under the target fails before anything is made.
  bool created = true;
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, hvda::platform::replaceFile(dir + "/none/file", "x", 1, &created));
  EXPECT_FALSE(created);
}

TEST(PrivateFiles, UniqueFilesAreNewPrivateAndUnguessable) {
  const std::string dir = hvda::test::makeTempDir("unique");
  ::umask(0);
  std::string first, second;
  int a = hvda::platform::createUniqueFile(dir, "ep_", ".tmp", 0600, &first);
  int b = hvda::platform::createUniqueFile(dir, "ep_", ".tmp", 0600, &second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ::close(a);
  ::close(b);
  EXPECT_NE(first, second);
  EXPECT_EQ(0600u, modeOf(first));
  // "ep_", 16 hex digits, ".tmp".
  EXPECT_EQ(dir.size() + 1 + 3 + 16 + 4, first.size());
}

// ---- temporary files ------------------------------------------------------------------

TEST(PrivateFiles, TempFolderIsTheAgentsOwn) {
  ::umask(0);
  ASSERT_EQ(0, ::setenv("TMPDIR", "/tmp", 1));
  WCHAR buffer[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, buffer), 0u);
  ::unsetenv("TMPDIR");
  const std::string folder = machineRoot() + "/temp";
  EXPECT_EQ(hvda::platform::fromUtf8(folder + "/"), buffer);
  EXPECT_EQ(0700u, modeOf(folder));
  // A temporary folder others could change is refused, not used.
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
  EXPECT_EQ(0u, GetTempPathW(MAX_PATH, buffer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  char narrow[MAX_PATH];
  EXPECT_EQ(0u, GetTempPathA(MAX_PATH, narrow));
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
}

// A user who can write the folder takes every name of four hex digits in
// advance, each a link to a file of root's: root still gets a new file of its
// own, 0600, and nothing is written through the links.
TEST(PrivateFiles, TempFileNamesCannotBeTakenInAdvance) {
  REQUIRE_ROOT();
  hvda::test::PassableMachineRoot passable;
  const std::string victim = hvda::test::makeTempDir("victim") + "/shadow";
  hvda::test::writeFile(victim, "root's own");
  const std::string dir = hvda::test::makeUserDir();
  ASSERT_EQ(0, asUser([&] {
    char name[64];
    for (unsigned n = 1; n <= 0xFFFF; ++n) {
      snprintf(name, sizeof(name), "/ep_%X.tmp", n);
      if (::symlink(victim.c_str(), (dir + name).c_str()) != 0) return 1;
    }
    return 0;
  }));
  ::umask(0);
  WCHAR name[MAX_PATH];
  UINT number = GetTempFileNameW(hvda::platform::fromUtf8(dir).c_str(), L"ep_", 0, name);
  ASSERT_NE(0u, number);
  std::string made = hvda::platform::toUtf8(name);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(made.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  DWORD put = 0;
  WriteFile(file, "agent", 5, &put, nullptr);
  CloseHandle(file);
  EXPECT_EQ("root's own", hvda::test::readFile(victim));
}

// ---- copies ------------------------------------------------------------------------------

// A user's set-user-id file copied by root does not become a set-user-id
// program of root: the copy keeps the permission bits only.
TEST(PrivateFiles, CopiesDropSetIdBits) {
  REQUIRE_ROOT();
  const std::string dir = hvda::test::makeTempDir("copies");
  const std::string source = dir + "/tool";
  hvda::test::writeFile(source, "#!/bin/sh\n");
  ASSERT_EQ(0, ::chown(source.c_str(), hvda::test::kUserId, hvda::test::kUserGroup));
  struct Case {
    mode_t mode;
    mode_t copied;
  } cases[] = {{04755, 0755}, {02755, 0755}, {06711, 0711}, {01644, 0644}, {0640, 0640}};
  auto wide = [](const std::string& p) { return hvda::platform::fromUtf8(p); };
  for (const auto& c : cases) {
    ASSERT_EQ(0, ::chmod(source.c_str(), c.mode));
    const std::string viaCopy = dir + "/copy", viaCopyEx = dir + "/copyex";
    ::unlink(viaCopy.c_str());
    ::unlink(viaCopyEx.c_str());
    ASSERT_TRUE(CopyFileW(wide(source).c_str(), wide(viaCopy).c_str(), TRUE));
    ASSERT_TRUE(CopyFileExW(wide(source).c_str(), wide(viaCopyEx).c_str(), nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(c.copied, modeOf(viaCopy)) << std::oct << c.mode;
    EXPECT_EQ(c.copied, modeOf(viaCopyEx)) << std::oct << c.mode;
  }
  // Across file systems a move copies: /dev/shm is another one than the machine root.
  const std::string shm = "/dev/shm/hvda-move-" + std::to_string(::getpid());
  ASSERT_EQ(0, ::chmod(source.c_str(), 04755));
  ASSERT_TRUE(CopyFileW(wide(source).c_str(), wide(shm).c_str(), FALSE));
  ASSERT_EQ(0, ::chmod(shm.c_str(), 04755));
  const std::string moved = dir + "/moved";
  BOOL ok = MoveFileExW(wide(shm).c_str(), wide(moved).c_str(), MOVEFILE_COPY_ALLOWED);
  ::unlink(shm.c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(0755u, modeOf(moved));
}

// Run by the user, the root-owned copy of the user's set-user-id `id` runs as
// the user, not as root.
TEST(PrivateFiles, UserCannotTurnACopyIntoARootProgram) {
  REQUIRE_ROOT();
  hvda::test::PassableMachineRoot passable;
  const std::string userDir = hvda::test::makeUserDir();
  const std::string tool = userDir + "/id";
  ASSERT_TRUE(CopyFileW(L"/usr/bin/id", hvda::platform::fromUtf8(tool).c_str(), FALSE));
  ASSERT_EQ(0, ::chown(tool.c_str(), hvda::test::kUserId, hvda::test::kUserGroup));
  ASSERT_EQ(0, ::chmod(tool.c_str(), 04755));
  const std::string rootDir = hvda::test::makeTempDir("programs");
  ASSERT_EQ(0, ::chmod(rootDir.c_str(), 0755));
  const std::string copy = rootDir + "/id";
  ASSERT_TRUE(CopyFileW(hvda::platform::fromUtf8(tool).c_str(), hvda::platform::fromUtf8(copy).c_str(), TRUE));
  struct stat st {};
  ASSERT_EQ(0, ::stat(copy.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_mode & (S_ISUID | S_ISGID | S_ISVTX));
  // The user runs it: its effective uid stays the user's.
  int uid = asUser([&] {
    std::string out;
    if (hvda::test::runCommand(copy + " -u", &out) != 0) return 255;
    return std::stoi(out) == 0 ? 0 : 1;
  });
  EXPECT_EQ(1, uid) << "0: the copy ran as root";
}

// The source is opened without following a link and must be a regular file: a
// named pipe is refused at once, not waited on.
TEST(PrivateFiles, CopySourceMustBeARegularFileItself) {
  const std::string dir = hvda::test::makeTempDir("sources");
  hvda::test::writeFile(dir + "/secret", "root's own");
  ASSERT_EQ(0, ::symlink((dir + "/secret").c_str(), (dir + "/link").c_str()));
  ASSERT_EQ(0, ::mkfifo((dir + "/pipe").c_str(), 0600));
  auto wide = [](const std::string& p) { return hvda::platform::fromUtf8(p); };
  for (const char* name : {"/link", "/pipe"}) {
    std::string target = dir + name + std::string(".copy");
    EXPECT_FALSE(CopyFileW(wide(dir + name).c_str(), wide(target).c_str(), TRUE)) << name;
    EXPECT_NE(0u, GetLastError()) << name;
    EXPECT_NE(0, ::access(target.c_str(), F_OK)) << name;
  }
}

// ---- folder trees ---------------------------------------------------------------------

TEST(PrivateFiles, TreeRemovalRemovesLinksAsLinks) {
  const std::string outside = hvda::test::makeTempDir("outside");
  hvda::test::writeFile(outside + "/keep", "kept");
  const std::string tree = hvda::test::makeTempDir("tree");
  ASSERT_EQ(0, ::mkdir((tree + "/sub").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((tree + "/sub/deeper").c_str(), 0700));
  hvda::test::writeFile(tree + "/sub/deeper/file", "x");
  hvda::test::writeFile(tree + "/top", "x");
  ASSERT_EQ(0, ::symlink(outside.c_str(), (tree + "/sub/folderlink").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()));
  ASSERT_TRUE(hvda::platform::removeFolderTree(hvda::platform::fromUtf8(tree).c_str(), 260));
  EXPECT_NE(0, ::access(tree.c_str(), F_OK));
  EXPECT_EQ("kept", hvda::test::readFile(outside + "/keep"));

  // A link given as the folder is removed as the link.
  ASSERT_EQ(0, ::symlink(outside.c_str(), (machineRoot() + "/treelink").c_str()));
  ASSERT_TRUE(hvda::platform::removeFolderTree(hvda::platform::fromUtf8(machineRoot() + "/treelink").c_str(), 260));
  EXPECT_EQ("kept", hvda::test::readFile(outside + "/keep"));
}

}  // namespace
