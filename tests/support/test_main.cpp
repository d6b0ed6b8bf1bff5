// The main of every test binary: a machine root of its own in a temporary folder,
// with the program folder inside it, set before anything reads the settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_env.h"

int main(int argc, char** argv) {
  // A child started by a test shares its parent's machine root.
  const char* child = getenv("HVDA_TEST_CHILD");
  if (child != nullptr && *child != '\0') {
    return hvda::test::runChildIfRequested(argc, argv);
  }

  std::string base = "/tmp";
  if (const char* tmp = getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') base = tmp;
  std::string pattern = base + "/hvda-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  std::string root = buffer.data();
  std::string program = root + "/program";
  std::filesystem::create_directories(program);
  setenv("HVDA_ROOT", root.c_str(), 1);
  setenv("HVDA_PROGRAM_DIR", program.c_str(), 1);

  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();

  const char* keep = getenv("HVDA_KEEP_ROOT");
  if (keep == nullptr || *keep == '\0') {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  } else {
    std::fprintf(stderr, "machine root kept: %s\n", root.c_str());
  }
  return result;
}
