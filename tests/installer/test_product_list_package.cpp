// What the product-list library reads from a package before an installation:
// the torvels it supports and whether it needs a restart, over wixl packages.
#include "installer/installer_test.h"
#include "platform/maker/sablewick.h"

namespace hvda::test {
namespace {

// Builds one package for each case from the listed properties and actions, then compares what the
// library reads from it with the expected mask and restart flag. A second test gives the same two
// calls a missing file and a file that is no package. In both tests the outputs start with known
// values, so it shows whether a call wrote them.
struct PackageCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::string> actionsAfterFinalize;
  int torvelsResult;
  DWORD torvels;
  BOOL reboot;
};

TEST(ProductListPackage, SupportedTorvelsAndRestartComeFromThePackage) {
  const std::string folder = makeTempDir("productlist");
  // The widest mask accepted is 0xFFFFFFFF; 0x100000000 needs 33 bits and no longer fits a DWORD.
  // On an error the expected mask is 0, the value it started with.
  const std::vector<PackageCase> cases = {
      {"hex mask, no restart", {{"MAX_INST_MODE", "0x8000"}}, {}, 0, 0x8000, FALSE},
      {"decimal mask, scheduled restart", {{"MAX_INST_MODE", "12"}}, {"ScheduleReboot"}, 0, 12, TRUE},
      {"forced restart", {{"MAX_INST_MODE", "0xFFFFFFFF"}}, {"ForceReboot"}, 0, 0xFFFFFFFF, TRUE},
      {"no mask", {}, {}, ERROR_INVALID_DATA, 0, FALSE},
      {"mask not a number", {{"MAX_INST_MODE", "0x80zz"}}, {}, ERROR_INVALID_DATA, 0, FALSE},
      {"mask too wide", {{"MAX_INST_MODE", "0x100000000"}}, {}, ERROR_INVALID_DATA, 0, FALSE},
  };
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    MsiFixture fixture;
    fixture.properties = c.properties;
    fixture.actionsAfterFinalize = c.actionsAfterFinalize;
    // The file is named by the position of the case, so the third one becomes 2.msi. This needs c
    // to be a reference into cases, not a copy.
    const std::string package = folder + "/" + std::to_string(&c - cases.data()) + ".msi";
    std::string error;
    ASSERT_TRUE(buildMsi(fixture, package, &error)) << error;
    DWORD torvels = 0;
    EXPECT_EQ(c.torvelsResult, IIMSI_GetSupportedTorvels(widen(package).c_str(), &torvels));
    EXPECT_EQ(c.torvels, torvels);
    // Neither TRUE nor FALSE, so a flag that was never written fails the comparison.
    BOOL reboot = 2;
    // Succeeds for the cases with a bad mask too: the restart question does not depend on the
    // mask.
    EXPECT_EQ(0, IIMSI_IsRebootRequired(widen(package).c_str(), &reboot));
    EXPECT_EQ(c.reboot, reboot);
  }
}

TEST(ProductListPackage, AMissingOrDamagedPackageIsAnError) {
  const std::string folder = makeTempDir("productlist-bad");
  const std::string damaged = folder + "/damaged.msi";
  writeFile(damaged, "not a package");
  for (const std::string& path : {folder + "/missing.msi", damaged}) {
    SCOPED_TRACE(path);
    DWORD torvels = 7;
    BOOL reboot = 2;
    EXPECT_NE(0, IIMSI_GetSupportedTorvels(widen(path).c_str(), &torvels));
    EXPECT_NE(0, IIMSI_IsRebootRequired(widen(path).c_str(), &reboot));
    // A failed call leaves the caller's values as they were.
    EXPECT_EQ(7u, torvels);
    EXPECT_EQ(2, reboot);
  }
}

}  // namespace
}  // namespace hvda::test
