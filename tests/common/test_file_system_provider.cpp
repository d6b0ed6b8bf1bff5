#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <optional>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file_system_provider.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace {

struct Message {
  std::string scope;
  int level;
  std::wstring text;
};
std::vector<Message> g_messages;

void captureLog(const char* scope, int level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  g_messages.push_back({scope != nullptr ? scope : "", level, hvda::platform::vformatWide(format, args)});
  va_end(args);
}

std::wstring wide(const std::string& path) { return hvda::platform::fromUtf8(path); }

class FileSystemProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    folder = hvda::test::makeTempDir("fsp");
  }
  hvda::FileSystemProvider provider{captureLog};
  std::string folder;
};

}  // namespace

// Holds a file open (any sharing) until the release file appears.
HVDA_TEST_CHILD(fsp_holder) {
  HANDLE file = CreateFileW(wide(args.at(0)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  hvda::test::writeFile(args.at(1), "held");
  for (int i = 0; i < 2000 && !std::filesystem::exists(args.at(2)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CloseHandle(file);
  return 0;
}

TEST_F(FileSystemProviderTest, ReadsWholeFilesExclusively) {
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  hvda::test::writeFile(folder + "/big.bin", big);
  hvda::test::writeFile(folder + "/empty.bin", "");

  std::vector<uint8_t> bytes = provider.read_file_exclusive(wide(folder + "/big.bin"));
  EXPECT_EQ(big, std::string(bytes.begin(), bytes.end()));
  // An empty file is no failure.
  EXPECT_TRUE(provider.read_file_exclusive(wide(folder + "\\empty.bin")).empty());
  EXPECT_TRUE(g_messages.empty());

  std::wstring missing = wide(folder + "/missing.bin");
  EXPECT_TRUE(provider.read_file_exclusive(missing).empty());
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ("hvda::FileSystemProvider::read_file_exclusive", g_messages[0].scope);
  EXPECT_EQ(4, g_messages[0].level);
  EXPECT_EQ(L"Failed to open file " + missing + L": 0x2", g_messages[0].text);
}

TEST_F(FileSystemProviderTest, AFileHeldOpenByAnotherProcessCannotBeRead) {
  std::string path = folder + "/held.bin";
  hvda::test::writeFile(path, "content");
  pid_t child = hvda::test::startChild("fsp_holder", {path, folder + "/ready", folder + "/release"});
  for (int i = 0; i < 2000 && !std::filesystem::exists(folder + "/ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(folder + "/ready"));

  EXPECT_TRUE(provider.read_file_exclusive(wide(path)).empty());
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ(L"Failed to open file " + wide(path) + L": 0x20", g_messages[0].text);  // sharing violation

  hvda::test::writeFile(folder + "/release", "");
  EXPECT_EQ(0, hvda::test::waitChild(child));
  std::vector<uint8_t> bytes = provider.read_file_exclusive(wide(path));
  EXPECT_EQ("content", std::string(bytes.begin(), bytes.end()));
}

TEST_F(FileSystemProviderTest, ListsEntriesWithoutDescending) {
  hvda::test::writeFile(folder + "/a.txt", "a");
  hvda::test::writeFile(folder + "/b.log", "b");
  std::filesystem::create_directories(folder + "/sub/deeper");
  hvda::test::writeFile(folder + "/sub/inner.txt", "i");

  std::vector<std::wstring> entries = provider.list_directory(wide(folder));
  std::sort(entries.begin(), entries.end());
  std::wstring base = wide(folder);
  EXPECT_EQ((std::vector<std::wstring>{base + L"\\a.txt", base + L"\\b.log", base + L"\\sub"}), entries);
  EXPECT_TRUE(provider.list_directory(wide(folder + "/sub/deeper")).empty());

  // Missing folders and files give nothing and say nothing.
  EXPECT_TRUE(provider.list_directory(wide(folder + "/missing")).empty());
  EXPECT_TRUE(provider.list_directory(wide(folder + "/a.txt")).empty());
  EXPECT_TRUE(g_messages.empty());
}

TEST_F(FileSystemProviderTest, RemovesFilesAndReportsWhatCannotBe) {
  hvda::test::writeFile(folder + "/gone.txt", "x");
  EXPECT_TRUE(provider.remove_file(wide(folder + "/gone.txt")));
  EXPECT_FALSE(std::filesystem::exists(folder + "/gone.txt"));
  EXPECT_TRUE(g_messages.empty());

  // Nothing to delete: the failure carries the code 0 and its text.
  std::wstring missing = wide(folder + "/gone.txt");
  EXPECT_FALSE(provider.remove_file(missing));
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ("hvda::FileSystemProvider::remove_file", g_messages[0].scope);
  EXPECT_EQ(L"Failed to delete the file " + missing + L" - 0 (The operation completed successfully.)",
            g_messages[0].text);

  // A folder is not a file.
  std::filesystem::create_directories(folder + "/dir");
  EXPECT_FALSE(provider.remove_file(wide(folder + "/dir")));
  ASSERT_EQ(2u, g_messages.size());
  EXPECT_EQ(0u, g_messages[1].text.find(L"Failed to delete the file " + wide(folder + "/dir") + L" - 5 ("));
  EXPECT_TRUE(std::filesystem::exists(folder + "/dir"));
}

TEST_F(FileSystemProviderTest, ExistenceOfFilesAndFolders) {
  hvda::test::writeFile(folder + "/f.txt", "f");
  struct {
    std::string path;
    bool file;
    bool directory;
  } cases[] = {{folder + "/f.txt", true, false},
               {folder, true, true},
               {folder + "\\f.txt", true, false},
               {folder + "/missing", false, false},
               {folder + "/f.txt/below", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.file, provider.file_exists(wide(c.path)));
    EXPECT_EQ(c.directory, provider.directory_exists(wide(c.path)));
  }
  EXPECT_TRUE(g_messages.empty());
}

namespace {

// Sees every existence check the copy makes.
class CountingProvider : public hvda::FileSystemProvider {
 public:
  bool file_exists(const std::wstring& path) override {
    asked.push_back(path);
    return answer ? *answer : FileSystemProvider::file_exists(path);
  }
  std::vector<std::wstring> asked;
  std::optional<bool> answer;
};

}  // namespace

TEST_F(FileSystemProviderTest, CopiesIntoAFolderWithoutOverwriting) {
  std::filesystem::create_directories(folder + "/src");
  std::filesystem::create_directories(folder + "/dst");
  hvda::test::writeFile(folder + "/src/report.xml", "new");
  std::wstring target = wide(folder + "/dst") + L"\\report.xml";

  std::wstring path = wide(folder + "/src/report.xml");
  EXPECT_TRUE(provider.copy_file_to_folder(path, wide(folder + "/dst")));
  EXPECT_EQ(target, path);
  EXPECT_EQ("new", hvda::test::readFile(folder + "/dst/report.xml"));

  // A target of that name stays as it is, and the path still moves to it.
  hvda::test::writeFile(folder + "/src/report.xml", "newer");
  path = wide(folder) + L"\\src\\report.xml";
  EXPECT_TRUE(provider.copy_file_to_folder(path, wide(folder + "/dst")));
  EXPECT_EQ(target, path);
  EXPECT_EQ("new", hvda::test::readFile(folder + "/dst/report.xml"));

  // A failed copy leaves the path alone.
  path = wide(folder + "/src/missing.xml");
  EXPECT_FALSE(provider.copy_file_to_folder(path, wide(folder + "/dst")));
  EXPECT_EQ(wide(folder + "/src/missing.xml"), path);
  path = wide(folder + "/src/report.xml");
  EXPECT_FALSE(provider.copy_file_to_folder(path, wide(folder + "/nowhere")));
  EXPECT_EQ(wide(folder + "/src/report.xml"), path);
  EXPECT_TRUE(g_messages.empty());

  // The existence check is the provider's own, so an override decides.
  CountingProvider counting;
  counting.answer = true;
  path = wide(folder + "/src/report.xml");
  EXPECT_TRUE(counting.copy_file_to_folder(path, wide(folder + "/elsewhere")));
  EXPECT_EQ(wide(folder + "/elsewhere") + L"\\report.xml", path);
  EXPECT_EQ(std::vector<std::wstring>{path}, counting.asked);
  EXPECT_FALSE(std::filesystem::exists(folder + "/elsewhere"));
}

TEST_F(FileSystemProviderTest, WithoutALogFunctionFailuresGoToStandardOutput) {
  hvda::FileSystemProvider quiet;
  std::wstring missing = wide(folder + "/missing.bin");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(quiet.read_file_exclusive(missing).empty());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("Failed to open file " + folder + "/missing.bin: 0x2\n", out);
}

// Reports the provider's answer for the Windows folder of this machine root.
HVDA_TEST_CHILD(fsp_windows_dir) {
  hvda::FileSystemProvider provider(captureLog);
  std::wstring folder = provider.get_windows_directory();
  std::string text = hvda::platform::toUtf8(folder);
  for (const auto& m : g_messages) text += "|" + m.scope + "|" + hvda::platform::toUtf8(m.text);
  hvda::test::writeFile(args.at(0), text);
  return 0;
}

TEST_F(FileSystemProviderTest, WindowsFolderEndsInOneSeparator) {
  std::wstring windows = provider.get_windows_directory();
  EXPECT_EQ(wide(hvda::test::machineRoot() + "/Windows\\"), windows);
  EXPECT_TRUE(g_messages.empty());

  // Roots that make the folder's text 258, 259 and 260 characters long.
  const std::string suffix = "/Windows";
  struct {
    size_t length;
    std::string expectedTail;
  } cases[] = {{258, "/Windows\\"}, {259, "/Windows"}, {260, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Padded in components of at most 100 characters; the root need not exist.
    std::string root = hvda::test::machineRoot();
    while (root.size() + suffix.size() < c.length) {
      root += "/" + std::string(std::min<size_t>(100, c.length - suffix.size() - root.size() - 1), 'r');
    }
    ASSERT_EQ(c.length, root.size() + suffix.size());
    std::string saved = getenv("HVDA_ROOT");
    setenv("HVDA_ROOT", root.c_str(), 1);
    pid_t child = hvda::test::startChild("fsp_windows_dir", {folder + "/answer"});
    setenv("HVDA_ROOT", saved.c_str(), 1);
    ASSERT_EQ(0, hvda::test::waitChild(child));
    std::string answer = hvda::test::readFile(folder + "/answer");
    if (c.expectedTail.empty()) {
      EXPECT_EQ(0u, answer.find("|hvda::FileSystemProvider::get_windows_directory|Failed to read windows dir 0x"))
          << answer;
    } else {
      EXPECT_EQ(root + c.expectedTail, answer);
    }
  }
}
