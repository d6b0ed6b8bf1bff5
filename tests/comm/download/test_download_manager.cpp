// The download manager against nginx: how inputs are classified, the private
// folders and files, concurrent downloads with one dropped and resumed, and the
// rule of the 101st temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comm/download/download_manager.h"
#include "comm/http/transport_fixture.h"

namespace hvda::test {
namespace {

using nsDM::CDownloadManger;

const char* const kLocations = R"(
    location /fast/ { alias @ROOT@/; }
    location /slow/ { alias @ROOT@/; limit_rate_after 32k; limit_rate 32k; }
    location /steady/ { alias @ROOT@/; limit_rate 512k; }
    location = /gone { return 404; }
)";

std::string patterned(size_t size, int seed) {
  std::string content;
  for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + (i * 7 + i / 1024 + seed) % 26));
  return content;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class DownloadManager : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    root = makeTempDir("www");
    package = patterned(512 * 1024, 0);
    writeFile(root + "/package.bin", package);
    writeFile(root + "/small.txt", "small");
    std::string locations = kLocations;
    for (size_t at = locations.find("@ROOT@"); at != std::string::npos; at = locations.find("@ROOT@"))
      locations.replace(at, 6, root);
    nginx = std::make_unique<Nginx>(root, locations);
    base = makeTempDir("dm");
    primary = base + "/primary";
    secondary = base + "/secondary";
  }

  std::wstring url(const std::string& path) {
    return wide("http://127.0.0.1:" + std::to_string(nginx->httpPort()) + path);
  }
  static std::string narrow(const std::wstring& text) {
    std::string out(text.begin(), text.end());
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }

  std::string root, package, base, primary, secondary;
  std::unique_ptr<Nginx> nginx;
};

TEST_F(DownloadManager, InputsAreClassifiedAndDownloaded) {
  CDownloadManger manager(wide(primary), wide(secondary));
  struct Case {
    const char* what;
    std::wstring path;
    bool withHost;
    int result;
  };
  const int port = nginx->httpPort();
  const Case cases[] = {
      {"empty", L"", true, 7},
      {"only blanks", L"  \t", true, 7},
      {"no slash", L"package.bin", true, 9},
      {"a slash but no scheme", L"127.0.0.1/fast/package.bin", true, 10},
      {"unknown scheme", L"gopherx://127.0.0.1/x", true, 10},
      {"https refused", L"https://127.0.0.1/fast/package.bin", true, 11},
      {"ftp refused", L"ftp://127.0.0.1/fast/package.bin", true, 11},
      {"relative without a server", L"/package.bin", false, 6},
      {"relative", L"/package.bin", true, 2},
      {"full URL with blanks around it", L"  " + url("/fast/package.bin") + L"\n", false, 3},
      {"full URL with a query", url("/fast/small.txt?v=2"), false, 3},
      {"a failed download", url("/gone"), false, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    if (c.withHost) {
      request.host = L"127.0.0.1";
      request.port = port;
    }
    request.pathPrefix = L"/fast";
    request.path = c.path;
    EXPECT_EQ(c.result, manager.DownloadFileToNewTempFileHelp(request));
    if (c.result == 2 || c.result == 3) {
      EXPECT_TRUE(request.useCache);
      EXPECT_EQ(c.result == 2 ? "/fast/package.bin" : narrow(c.path).find("small") != std::string::npos
                                                          ? "/fast/small.txt?v=2"
                                                          : "/fast/package.bin",
                narrow(request.path));
      const std::string file = narrow(request.respFile);
      EXPECT_EQ(primary + "/", file.substr(0, primary.size() + 1));
      EXPECT_EQ("ep_", std::filesystem::path(file).filename().string().substr(0, 3));
      EXPECT_EQ(0600u, modeOf(file));
      EXPECT_EQ(c.path.find(L"small") != std::wstring::npos ? "small" : package, readFile(file));
    }
  }
  // A temporary file for every input that passed its classification.
  EXPECT_EQ(5u, manager.queuedFiles());
  EXPECT_FALSE(CDownloadManger::isErrorCode(0));
  EXPECT_FALSE(CDownloadManger::isErrorCode(2));
  EXPECT_FALSE(CDownloadManger::isErrorCode(3));
  EXPECT_TRUE(CDownloadManger::isErrorCode(14));
  EXPECT_TRUE(CDownloadManger::isHttpUrl(url("/x")));
  EXPECT_FALSE(CDownloadManger::isHttpUrl(L"https://127.0.0.1/x"));
  CDownloadManger::PrintError(14);
  CDownloadManger::PrintError(99);
  EXPECT_NE(std::string::npos, logText().find("Failed downloading"));
  EXPECT_NE(std::string::npos, logText().find("Error has no translation for current error code!"));
}

TEST_F(DownloadManager, DownloadsIntoTheCallersFileOnlyFromFullUrls) {
  CDownloadManger manager(wide(primary), wide(secondary));
  const std::string target = base + "/named.bin";
  const struct {
    const char* what;
    std::wstring path, file;
    int result;
  } cases[] = {
      {"no output file", url("/fast/package.bin"), L"", 15},
      {"relative", L"/fast/package.bin", wide(target), 8},
      {"https", L"https://127.0.0.1/package.bin", wide(target), 11},
      {"full URL", url("/fast/package.bin"), wide(target), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    request.host = L"127.0.0.1";
    request.path = c.path;
    request.respFile = c.file;
    EXPECT_EQ(c.result, manager.DownloadFileFromUrl(request));
  }
  EXPECT_EQ(package, readFile(target));
  EXPECT_EQ(0u, manager.queuedFiles());
}

// Folders are made 0700; one that others could change is not used; the old
// "ep_" files (a planted link among them) go at start, without following links.
TEST_F(DownloadManager, FoldersArePrivateAndOldTemporaryFilesGo) {
  const std::string outside = base + "/outside.txt";
  writeFile(outside, "keep me");
  ASSERT_EQ(0, mkdir(secondary.c_str(), 0700));
  writeFile(secondary + "/ep_1A2B.tmp", "old");
  writeFile(secondary + "/other.txt", "not ours");
  ASSERT_EQ(0, symlink(outside.c_str(), (secondary + "/ep_link.tmp").c_str()));
  {
    CDownloadManger manager(wide(primary), wide(secondary));
    EXPECT_EQ(0700u, modeOf(primary));
    EXPECT_EQ(wide(primary + "/"), manager.primaryFolder().substr(0, primary.size()) + L"/");
    EXPECT_EQ(std::vector<std::string>{"other.txt"}, filesIn(secondary));
    EXPECT_EQ("keep me", readFile(outside));
  }

  const std::string shared = base + "/shared";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 0777));
  CDownloadManger refused(wide(shared), L"");
  EXPECT_EQ(L"", refused.primaryFolder());
  HttpRequest request;
  request.path = url("/fast/small.txt");
  EXPECT_EQ(5, refused.DownloadFileToNewTempFileHelp(request));
  EXPECT_TRUE(filesIn(shared).empty());

}

// Four downloads at once; one is dropped mid-file by the server (its file is
// cut short under it), keeps its part in the queue, and resumes to the whole file.
TEST_F(DownloadManager, ConcurrentDownloadsWithOneDroppedAndResumed) {
  CDownloadManger manager(wide(primary), wide(secondary));
  const std::string dropped = patterned(512 * 1024, 5);
  writeFile(root + "/dropped.bin", dropped);
  struct Job {
    std::wstring path;
    HttpRequest request;
    int result = -1;
  };
  std::vector<Job> jobs(4);
  jobs[0].path = url("/slow/dropped.bin");
  for (size_t i = 1; i < jobs.size(); ++i) jobs[i].path = url("/steady/package.bin");
  std::vector<std::thread> threads;
  for (Job& job : jobs) {
    job.request.path = job.path;
    threads.emplace_back([&manager, &job] { job.result = manager.DownloadFileToNewTempFileHelp(job.request); });
  }
  // nginx ends a transfer whose file shrinks under it. The file is cut once its
  // part has arrived (its first byte tells it from the others), so the drop
  // falls mid-file however long the start takes; the rest takes 15 s to come.
  const char first = dropped[0];
  ASSERT_NE(package[0], first);
  ASSERT_TRUE(eventually([&] {
    for (const std::string& name : filesIn(primary)) {
      const std::string content = readFile(primary + "/" + name);
      if (!content.empty() && content[0] == first) return true;
    }
    return false;
  }, 60000)) << "the dropped download never began";
  ASSERT_EQ(0, truncate((root + "/dropped.bin").c_str(), 0));
  for (auto& thread : threads) thread.join();

  for (size_t i = 1; i < jobs.size(); ++i) {
    EXPECT_EQ(3, jobs[i].result);
    EXPECT_TRUE(readFile(narrow(jobs[i].request.respFile)) == package);
  }
  EXPECT_EQ(14, jobs[0].result);
  const std::string part = narrow(jobs[0].request.respFile);
  const std::string partial = readFile(part);
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), dropped.size());
  EXPECT_TRUE(dropped.compare(0, partial.size(), partial) == 0);
  EXPECT_EQ(4u, manager.queuedFiles());

  writeFile(root + "/dropped.bin", dropped);
  HttpRequest resume;
  resume.path = url("/fast/dropped.bin");
  resume.respFile = jobs[0].request.respFile;
  resume.resumeDownload = true;
  ASSERT_EQ(3, manager.DownloadFileFromUrl(resume));
  EXPECT_EQ(206, resume.httpResponseCode);
  EXPECT_TRUE(readFile(part) == dropped);
}

// At 100 files the oldest file whose download has ended goes before the next
// is made; a file still being written stays.
TEST_F(DownloadManager, TheHundredAndFirstFileSparesADownloadStillRunning) {
  CDownloadManger manager(wide(primary), wide(secondary));
  const std::string slowOne = patterned(192 * 1024, 3);
  writeFile(root + "/running.bin", slowOne);
  HttpRequest running;
  running.path = url("/slow/running.bin");
  std::atomic<int> runningResult{-1};
  std::thread slow([&] { runningResult = manager.DownloadFileToNewTempFileHelp(running); });
  while (manager.queuedFiles() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<std::string> made;
  for (int i = 1; i < 100; ++i) {
    HttpRequest request;
    request.path = url("/fast/small.txt");
    ASSERT_EQ(3, manager.DownloadFileToNewTempFileHelp(request));
    made.push_back(narrow(request.respFile));
  }
  EXPECT_EQ(100u, manager.queuedFiles());
  // About five seconds at the slow location's rate: still under way here.
  EXPECT_EQ(-1, runningResult.load());
  HttpRequest hundredAndFirst;
  hundredAndFirst.path = url("/fast/small.txt");
  ASSERT_EQ(3, manager.DownloadFileToNewTempFileHelp(hundredAndFirst));
  EXPECT_EQ(100u, manager.queuedFiles());
  EXPECT_FALSE(std::filesystem::exists(made[0]));  // the oldest that had ended
  EXPECT_TRUE(std::filesystem::exists(made[1]));

  slow.join();
  ASSERT_EQ(3, runningResult);
  const std::string runningFile = narrow(running.respFile);
  EXPECT_TRUE(readFile(runningFile) == slowOne);
  // Now ended, it is the oldest and goes next.
  HttpRequest next;
  next.path = url("/fast/small.txt");
  ASSERT_EQ(3, manager.DownloadFileToNewTempFileHelp(next));
  EXPECT_FALSE(std::filesystem::exists(runningFile));
  EXPECT_TRUE(std::filesystem::exists(made[1]));
}

// The process's one manager uses the agent's temporary folder and "Temp" beside
// the program's folder.
TEST_F(DownloadManager, TheSingletonUsesTheAgentsFolders) {
  CDownloadManger* manager = nsDM::CSingelton::GetInstance();
  ASSERT_NE(nullptr, manager);
  EXPECT_EQ(manager, nsDM::CSingelton::GetInstance());
  wchar_t temp[MAX_PATH + 1] = {};
  ASSERT_NE(0u, GetTempPathW(MAX_PATH + 1, temp));
  EXPECT_EQ(std::wstring(temp), manager->primaryFolder());
  wchar_t module[4096] = {};
  ASSERT_NE(0u, GetModuleFileNameW(nullptr, module, 4096));
  const std::string program = narrow(module);
  const std::string parent = std::filesystem::path(program).parent_path().parent_path().string();
  EXPECT_EQ(parent + "/Temp/", narrow(manager->secondaryFolder()));
  EXPECT_EQ(0700u, modeOf(parent + "/Temp"));
}

}  // namespace
}  // namespace hvda::test
