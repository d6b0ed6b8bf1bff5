#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/stelvane_log.h"
#include "support/test_env.h"

namespace {

const wchar_t kTestKey[] = L"SOFTWARE\\Halvorn\\Guardline\\Device Agent";

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = hvda::test::readFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<unterminated>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

const std::regex kRecord(
    R"(^(\d{4})(\d{2})(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) ([ 0-9a-f]{5,}) (TRACE - |DEBUG - |INFO  - |---WARNING--- |---ERROR--- )(.*) \((.*)\)$)");
const std::regex kStatistics(R"(^CStelvaneLog - total records (\d+), failed (\d+)$)");

void setAgentKeyString(const wchar_t* name, const std::wstring* value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  if (value == nullptr) {
    RegDeleteValueW(key, name);
  } else {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>((value->size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
}

void setAgentKeyDword(const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

// The logger opens its file only when the agent's key opens with full access.
void ensureAgentKey() {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  RegCloseKey(key);
}

std::string folderFor(const std::string& name) {
  ensureAgentKey();
  std::string folder = hvda::test::machineRoot() + "/" + name;
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace

TEST(StelvaneLog, RecordLineFormatByteForByte) {
  ensureAgentKey();
  log("Fmt::Check", LOG_INFO, L"value %d and %s", 42, L"gr\u00fc\u00dfe \u20ac");
  log(nullptr, LOG_ERROR, L"no scope");
  log("Fmt::Check", LOG_WARNING, L"warn %S", "narrow");
  log("Fmt::Check", LOG_DEBUG, L"debug");
  log("Fmt::Check", 7, L"high level");
  log("Fmt::Check", LOG_TRACE, L"dropped at the default threshold");
  log("Fmt::Check", LOG_INFO, L"bad %Q spec");

  std::string path = hvda::test::machineRoot() + "/Logs/hvda.log";
  auto got = lines(path);
  ASSERT_EQ(6u, got.size());
  struct Expect {
    const char* prefix;
    const char* message;
    const char* scope;
  } expected[] = {
      {"INFO  - ", "value 42 and gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "Fmt::Check"},
      {"---ERROR--- ", "no scope", ""},
      {"---WARNING--- ", "warn narrow", "Fmt::Check"},
      {"DEBUG - ", "debug", "Fmt::Check"},
      {"TRACE - ", "high level", "Fmt::Check"},
      {"INFO  - ", "Failed to format log string", "Fmt::Check"},
  };
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::ostringstream tid;
  tid << std::hex << GetCurrentThreadId();
  for (size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, kRecord)) << got[i];
    EXPECT_EQ(std::to_string(now.wYear), m[1].str());
    EXPECT_EQ(expected[i].prefix, m[9].str());
    EXPECT_EQ(expected[i].message, m[10].str());
    EXPECT_EQ(expected[i].scope, m[11].str());
    std::string id = m[8].str();
    EXPECT_EQ(tid.str(), id.substr(id.find_first_not_of(' ')));
    EXPECT_GE(id.size(), 5u);
  }
  // No byte-order mark, and every line ends in CR LF.
  std::string raw = hvda::test::readFile(path);
  EXPECT_NE('\xEF', raw[0]);
  EXPECT_EQ("\r\n", raw.substr(raw.size() - 2));
}

TEST(StelvaneLog, ThresholdFromLogLevelTable) {
  struct Case {
    const char* name;
    const wchar_t* value;  // null: absent
    int threshold;
  } cases[] = {
      {"absent", nullptr, 1}, {"empty", L"", 1},     {"C", L"C", 0},        {"D", L"D", 1},
      {"I", L"I", 2},         {"E", L"E", 4},        {"W", L"W", 1},        {"lowercase", L"c", 1},
      {"long", L"CD", 1},     {"verylong", L"Critical", 1},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring value = c.value != nullptr ? c.value : L"";
    setAgentKeyString(L"LogLevel", c.value != nullptr ? &value : nullptr);
    std::string folder = folderFor("level" + std::to_string(index++));
    CStelvaneLog logger(L"t", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
    EXPECT_EQ(c.threshold, logger.getLogLevel());
    logger.write(L"trace", L"S", LOG_TRACE);
    logger.write(L"error", L"S", LOG_ERROR);
    logger.write(L"beyond", L"S", 9);
    auto got = lines(folder + "/t.log");
    size_t expectedLines = c.threshold == 0 ? 3 : 2;
    EXPECT_EQ(expectedLines, got.size());
  }
  // A value that is not a string at all is read by its first unit only.
  setAgentKeyDword(L"LogLevel", 'I');
  CStelvaneLog logger(L"t", hvda::platform::fromUtf8(folderFor("dword")).c_str(), kTestKey);
  EXPECT_EQ(2, logger.getLogLevel());
  // Binary data longer than 4 bytes does not fit the query: unreadable, whatever it begins with.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_ALL_ACCESS, &key));
  RegSetValueExW(key, L"LogLevel", 0, REG_BINARY, reinterpret_cast<const BYTE*>("C\0\0\0X"), 5);
  RegCloseKey(key);
  CStelvaneLog unreadable(L"t", hvda::platform::fromUtf8(folderFor("binary")).c_str(), kTestKey);
  EXPECT_EQ(1, unreadable.getLogLevel());
}

TEST(StelvaneLog, LimitIsRaisedToTheMinimum) {
  struct Case {
    DWORD stored;
    unsigned limit;
  } cases[] = {{0, 52428800u}, {1000, 52428800u}, {52428800u, 52428800u}, {100000000u, 100000000u}};
  int index = 0;
  for (const auto& c : cases) {
    setAgentKeyDword(L"LogLimit", c.stored);
    CStelvaneLog logger(L"t", hvda::platform::fromUtf8(folderFor("limit" + std::to_string(index++))).c_str(),
                        kTestKey);
    EXPECT_EQ(c.limit, logger.getLogLimit()) << c.stored;
  }
}

TEST(StelvaneLog, SetLogLevelStoresTheLetter) {
  struct Case {
    int level;
    const char* letter;
  } cases[] = {{0, "C"}, {1, "D"}, {2, "I"}, {3, "D"}, {4, "E"}, {7, "D"}};
  for (const auto& c : cases) {
    CStelvaneLog logger(L"t", hvda::platform::fromUtf8(folderFor("store")).c_str(), kTestKey);
    logger.setLogLevel(c.level);
    EXPECT_EQ(c.level, logger.getLogLevel());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &key));
    WCHAR data[8] = {};
    DWORD size = sizeof(data);
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<LPBYTE>(data), &size));
    DWORD limit = 0;
    size = sizeof(limit);
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, L"LogLimit", nullptr, nullptr, reinterpret_cast<LPBYTE>(&limit), &size));
    RegCloseKey(key);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(hvda::platform::fromUtf8(c.letter), std::wstring(data));
    EXPECT_EQ(52428800u, limit);
  }
}

TEST(StelvaneLog, RotationKeepsOneBackupAndWholeRecords) {
  std::string folder = folderFor("rotate");
  CStelvaneLog logger(L"hvda", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
  logger.setLogLimit(4000);
  std::vector<std::string> written;
  // About 100 bytes a record: the file crosses the limit near record 40, then again near 80.
  for (int i = 0; i < 60; ++i) {
    std::wstring message = L"record " + std::to_wstring(i) + L" " + std::wstring(40, L'x');
    logger.write(message.c_str(), L"Rotation::Test", LOG_INFO);
  }
  auto backup = lines(folder + "/hvda.log.1");
  auto current = lines(folder + "/hvda.log");
  ASSERT_FALSE(backup.empty());
  ASSERT_FALSE(current.empty());
  // The record that crossed the limit stays in the old file, followed by the statistics line.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(backup.back(), m, kStatistics)) << backup.back();
  EXPECT_EQ(std::to_string(backup.size() - 1), m[1].str());
  EXPECT_GT(std::filesystem::file_size(folder + "/hvda.log.1"), 4000u);
  int next = 0;
  for (const auto* file : {&backup, &current}) {
    for (const auto& line : *file) {
      if (std::regex_match(line, kStatistics)) continue;
      ASSERT_TRUE(std::regex_match(line, m, kRecord)) << line;
      EXPECT_EQ(0u, m[10].str().rfind("record " + std::to_string(next) + " ", 0)) << line;
      ++next;
    }
  }
  EXPECT_EQ(60, next);
  // More records rotate again: still one backup only.
  for (int i = 0; i < 60; ++i) logger.write(L"again and again and again and again and again", L"R", LOG_INFO);
  int files = 0;
  for (auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(2, files);
}

TEST(StelvaneLog, StatisticsLineAfter10001Records) {
  // Write-through costs a disk flush a record: use memory-backed storage when there is some.
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : hvda::test::machineRoot();
  std::string folder = base + "/hvda-stats-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  ensureAgentKey();
  {
    CStelvaneLog logger(L"s", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
    for (int i = 0; i < 10001; ++i) logger.write(L"m", L"S", LOG_INFO);
    logger.write(L"after", L"S", LOG_INFO);
  }
  auto got = lines(folder + "/s.log");
  std::filesystem::remove_all(folder);
  ASSERT_EQ(10003u, got.size());
  EXPECT_EQ("CStelvaneLog - total records 10001, failed 0", got[10001]);
  EXPECT_TRUE(std::regex_match(got[10002], kRecord));
}

TEST(StelvaneLog, ManyThreadsWriteWholeLines) {
  std::string folder = folderFor("threads");
  CStelvaneLog logger(L"m", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
  const int kThreads = 8, kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kRecords; ++i) {
        std::wstring message = L"thread " + std::to_wstring(t) + L" record " + std::to_wstring(i) +
                               std::wstring(static_cast<size_t>(50 + (i % 7) * 30), L'a' + t);
        logger.write(message.c_str(), L"Threads::Test", LOG_INFO);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines(folder + "/m.log");
  ASSERT_EQ(static_cast<size_t>(kThreads * kRecords), got.size());
  std::vector<int> seen(kThreads, 0);
  for (const auto& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kRecord)) << line;
    int t = m[10].str()[7] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ++seen[static_cast<size_t>(t)];
  }
  for (int count : seen) EXPECT_EQ(kRecords, count);
}

HVDA_TEST_CHILD(second_logger) {
  // A second process (a command-line verb) beside the running one.
  CStelvaneLog logger(L"hvda", hvda::platform::fromUtf8(args.at(0)).c_str(), kTestKey);
  logger.write(L"from the verb", L"Verb::Run", LOG_ERROR);
  return 0;
}

TEST(StelvaneLog, SecondProcessDoesNotDisturbTheLog) {
  std::string folder = folderFor("shared");
  CStelvaneLog logger(L"hvda", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
  logger.write(L"service before", L"Service::Run", LOG_INFO);
  EXPECT_EQ(0, hvda::test::runChild("second_logger", {folder}));
  logger.write(L"service after", L"Service::Run", LOG_INFO);
  auto got = lines(folder + "/hvda.log");
  ASSERT_EQ(2u, got.size());
  EXPECT_NE(std::string::npos, got[0].find("service before"));
  EXPECT_NE(std::string::npos, got[1].find("service after"));
}

TEST(StelvaneLog, NoFileWithoutFullAccessToTheKey) {
  // The key is missing: no settings are read and no file is opened.
  std::string folder = folderFor("nokey");
  CStelvaneLog logger(L"n", hvda::platform::fromUtf8(folder).c_str(), L"SOFTWARE\\Halvorn\\Missing Key");
  EXPECT_EQ(1, logger.getLogLevel());
  EXPECT_EQ(52428800u, logger.getLogLimit());
  logger.write(L"lost", L"S", LOG_ERROR);
  EXPECT_FALSE(std::filesystem::exists(folder + "/n.log"));
}

HVDA_TEST_CHILD(unprivileged_logger) {
  // A process of another user than the registry's owner can open the key
  // neither for reading nor with full access: it logs nothing.
  if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &key) != ERROR_ACCESS_DENIED) return 11;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_ALL_ACCESS, &key) != ERROR_ACCESS_DENIED) return 12;
  CStelvaneLog logger(L"u", hvda::platform::fromUtf8(args.at(0)).c_str(), kTestKey);
  logger.write(L"should be lost", L"S", LOG_ERROR);
  return 0;
}

TEST(StelvaneLog, ProcessWithoutFullAccessLogsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  ensureAgentKey();
  std::string folder = "/tmp/hvda-unpriv-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0777);
  chmod(hvda::test::machineRoot().c_str(), 0755);
  int rc = hvda::test::runChild("unprivileged_logger", {folder});
  bool created = std::filesystem::exists(folder + "/u.log");
  std::filesystem::remove_all(folder);
  EXPECT_EQ(0, rc);
  EXPECT_FALSE(created);
}

namespace {

// Owner of a path, or -1 when it is missing.
long long ownerOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_uid) : -1;
}

}  // namespace

// While a thread acts as another user, the log is still the agent's own file:
// its folder and file are made, written and rotated with the process's rights,
// and the thread goes on acting as that user afterwards.
TEST(StelvaneLog, ImpersonatingThreadUsesTheProcessFileRights) {
  if (geteuid() != 0) GTEST_SKIP() << "impersonating another user needs root";
  ensureAgentKey();
  hvda::platform::TokenIdentity nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.type = TokenPrimary;
  HANDLE token = hvda::platform::createToken(nobody);
  ASSERT_NE(nullptr, token);
  struct Release {
    HANDLE token;
    ~Release() {
      RevertToSelf();
      CloseHandle(token);
    }
  } release{token};
  chmod(hvda::test::machineRoot().c_str(), 0711);
  struct Case {
    const char* name;
    mode_t parentMode;  // of the folder the log folder is made in
  } cases[] = {
      {"closed to the user", 0755},    // the user could not make the folder at all
      {"open to the user", 01777},     // the user could, and would own what it made
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string parent = hvda::test::makeTempDir("impersonated");
    ASSERT_EQ(0, chmod(parent.c_str(), c.parentMode));
    std::string folder = parent + "/Logs";
    if (!ImpersonateLoggedOnUser(token)) {
      DWORD error = GetLastError();
      if (error == ERROR_PRIVILEGE_NOT_HELD) GTEST_SKIP() << "no right to change the file-system user";
      FAIL() << "ImpersonateLoggedOnUser: " << error;
    }
    ASSERT_EQ(65534u, hvda::platform::threadUid());
    {
      CStelvaneLog logger(L"hvda", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
      logger.write(L"record 0 while impersonating", L"Imp::Test", LOG_INFO);
      logger.setLogLimit(1000);
      // About 90 bytes a record: the file crosses the limit once.
      for (int i = 1; i < 16; ++i) {
        std::wstring message = L"record " + std::to_wstring(i) + L" " + std::wstring(30, L'i');
        logger.write(message.c_str(), L"Imp::Test", LOG_INFO);
      }
      EXPECT_EQ(65534u, hvda::platform::threadUid());
      // The thread's own rights are back: it may not write in the log folder, which is the process's.
      int fd = open((folder + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_EQ(-1, fd);
      if (fd >= 0) close(fd);
    }
    ASSERT_TRUE(RevertToSelf());

    const long long self = geteuid();
    EXPECT_EQ(self, ownerOf(folder));
    EXPECT_EQ(self, ownerOf(folder + "/hvda.log"));
    EXPECT_EQ(self, ownerOf(folder + "/hvda.log.1"));
    auto backup = lines(folder + "/hvda.log.1");
    auto current = lines(folder + "/hvda.log");
    ASSERT_FALSE(backup.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_TRUE(std::regex_match(backup.back(), kStatistics)) << backup.back();
    int next = 0;
    for (const auto* file : {&backup, &current}) {
      for (const auto& line : *file) {
        std::smatch m;
        if (std::regex_match(line, kStatistics)) continue;
        ASSERT_TRUE(std::regex_match(line, m, kRecord)) << line;
        EXPECT_EQ(0u, m[10].str().rfind("record " + std::to_string(next) + " ", 0)) << line;
        ++next;
      }
    }
    EXPECT_EQ(16, next);
  }
}

HVDA_TEST_CHILD(module_folder) {
  // Prints nothing: the exit code says whether the folder is the one expected.
  return getModuleFolder() == hvda::platform::fromUtf8(args.at(0)) ? 0 : 1;
}

// The program folder comes whole also when the program's path does not fit the
// first buffer; a folder cut from a cut path would put the log elsewhere.
TEST(StelvaneLog, ModuleFolderOfALongProgramPath) {
  const std::string name = std::filesystem::path(hvda::platform::programPath()).filename().string();
  for (size_t pathLength : {100u, 259u, 260u, 261u, 600u, 5000u}) {
    SCOPED_TRACE(pathLength);
    std::string folder = hvda::test::machineRoot() + "/";
    size_t pad = pathLength - folder.size() - 1 - name.size();
    folder += std::string(pad, 'p');
    ASSERT_EQ(pathLength, folder.size() + 1 + name.size());
    setenv("HVDA_PROGRAM_DIR", folder.c_str(), 1);
    int rc = hvda::test::runChild("module_folder", {folder});
    setenv("HVDA_PROGRAM_DIR", hvda::test::programDir().c_str(), 1);
    EXPECT_EQ(0, rc);
  }
}

// The log is the agent's alone: 0600, so another user can neither read it nor
// take a share lock on it that would hold up the agent's records.
TEST(StelvaneLogPrivacy, UserCannotReadOrLockTheLog) {
  if (!hvda::test::canActAsUser()) GTEST_SKIP() << "acting as another user needs root";
  ::umask(022);
  std::string folder = folderFor("private");
  CStelvaneLog logger(L"hvda", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
  logger.write(L"secret record", L"S", LOG_ERROR);
  const std::string file = folder + "/hvda.log";
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  hvda::test::PassableMachineRoot passable;
  int opened = hvda::test::asUser([&] {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x7FFFFFFFFFFFFF00LL;
    lock.l_len = 16;
    ::fcntl(fd, F_OFD_SETLK, &lock);
    return 0;
  });
  EXPECT_EQ(EACCES, opened);
  logger.write(L"next record", L"S", LOG_ERROR);
  auto got = lines(file);
  ASSERT_EQ(2u, got.size());
  EXPECT_NE(std::string::npos, got[1].find("next record"));
}

// A folder others can change, or a link at the log's name, is refused: the
// records are lost rather than written where someone else points them.
TEST(StelvaneLogPrivacy, UnsafeFolderOrLinkIsRefused) {
  std::string open = folderFor("shared-logs");
  ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
  {
    CStelvaneLog logger(L"hvda", hvda::platform::fromUtf8(open).c_str(), kTestKey);
    logger.write(L"lost", L"S", LOG_ERROR);
  }
  EXPECT_FALSE(std::filesystem::exists(open + "/hvda.log"));

  std::string folder = folderFor("linked-logs");
  std::string elsewhere = folderFor("elsewhere") + "/victim";
  hvda::test::writeFile(elsewhere, "untouched");
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (folder + "/hvda.log").c_str()));
  {
    CStelvaneLog logger(L"hvda", hvda::platform::fromUtf8(folder).c_str(), kTestKey);
    logger.write(L"not through the link", L"S", LOG_ERROR);
  }
  EXPECT_EQ("untouched", hvda::test::readFile(elsewhere));
}
