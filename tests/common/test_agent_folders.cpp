#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "blob_test_util.h"
#include "common/agent_folders.h"
#include "common/stelvane_log.h"
#include "support/test_env.h"

namespace {

std::string rootPath(const std::string& name) { return hvda::test::machineRoot() + "/" + name; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The service's first step: the umask 077 and folders that nobody but the agent
// can change; a folder others could change is named in the log and refused.
TEST(AgentFolders, StartUpCheck) {
  blobtest::enableLog();
  log("AgentFolders", LOG_ERROR, L"log opened");  // the log's own folder is made and accepted first
  ::umask(022);
  ASSERT_TRUE(checkAgentFolders());
  mode_t mask = ::umask(022);
  EXPECT_EQ(077u, mask);
  EXPECT_EQ(0700u, modeOf(rootPath("temp")));

  struct Case {
    const char* folder;
    mode_t mode;
    uid_t owner;
    const char* problem;
  } cases[] = {
      {"trust", 0777, 0, "/trust is writable by group or others"},
      {"run", 0700, hvda::test::kUserId, "/run is owned by uid 65534"},
      {"ProgramData", 0770, 0, "/ProgramData is writable by group or others"},
      {"Logs", 0777, 0, "/Logs is writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.owner != 0 && !hvda::test::canActAsUser()) continue;
    const std::string path = rootPath(c.folder);
    ::mkdir(path.c_str(), 0700);
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
    ASSERT_EQ(0, ::chown(path.c_str(), c.owner, c.owner));
    EXPECT_FALSE(checkAgentFolders());
    EXPECT_TRUE(blobtest::logged(std::string("Folder refused: ") + hvda::test::machineRoot() + c.problem,
                                 "checkAgentFolders"))
        << blobtest::logText();
    ASSERT_EQ(0, ::chown(path.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0700));
  }
  EXPECT_TRUE(checkAgentFolders());
}

}  // namespace
