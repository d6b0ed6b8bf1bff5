// A run killed at any message leaves a readable machine state with the product
// recorded whole or not at all; every cut of a package is an error, not a crash.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "installer/installer_test.h"
#include "platform/paths.h"
#include "support/test_signing.h"

namespace hvda::test {
namespace {

const wchar_t kProduct[] = L"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}";

std::atomic<int> g_messagesLeft{0};

int WINAPI killAtMessage(LPVOID, UINT, MSIHANDLE) {
  if (--g_messagesLeft == 0) raise(SIGKILL);
  return IDOK;
}

// The child: installs (or removes) and is killed at its n-th message; with
// n 0 it counts the messages of a whole run and exits with their number.
const bool g_registered = registerChild("msi-kill", [](const std::vector<std::string>& args) {
  const int n = std::stoi(args.at(1));
  static std::atomic<int> counted{0};
  g_messagesLeft = n;
  if (n == 0) {
    MsiSetExternalUIRecord([](LPVOID, UINT, MSIHANDLE) -> int { ++counted; return IDOK; }, 0xFFFFFFFFu, nullptr,
                           nullptr);
  } else {
    MsiSetExternalUIRecord(killAtMessage, 0xFFFFFFFFu, nullptr, nullptr);
  }
  const std::wstring package(args.at(0).begin(), args.at(0).end());
  const UINT result = args.at(2) == "remove" ? MsiConfigureProductExW(kProduct, 0, INSTALLSTATE_ABSENT, L"")
                                             : MsiInstallProductW(package.c_str(), L"REBOOT=R");
  if (result != ERROR_SUCCESS) return 200;
  return n == 0 ? counted.load() : 0;
});

// What the machine state says of the product: absent, or whole (its cached
// package opens and every file it lists is in place).
void expectWholeOrAbsent(const std::vector<std::string>& files, bool* present) {
  PMSIHandle product;
  const UINT result = MsiOpenProductW(kProduct, &product);
  ASSERT_TRUE(result == ERROR_SUCCESS || result == ERROR_UNKNOWN_PRODUCT) << result;
  *present = result == ERROR_SUCCESS;
  if (!*present) return;
  WCHAR version[32];
  DWORD size = 32;
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiGetProductInfoW(kProduct, L"VersionString", version, &size));
  for (const std::string& file : files) EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

TEST(MsiRobustness, KilledRunsLeaveTheProductWholeOrAbsent) {
  const std::string folder = makeTempDir("kill");
  MsiFixture fixture;
  fixture.productCode = "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}";
  fixture.installFolder = "Halvorn\\Killed";
  fixture.files = {{"A", "a.txt", "a\n", ""}, {"B", "b.txt", "b\n", "x"}, {"C", "c.txt", "c\n", "x/y"}};
  ASSERT_TRUE(buildMsi(fixture, folder + "/kill.msi"));
  const std::string base = machineRoot() + "/Program Files/Halvorn/Killed/";
  const std::vector<std::string> files = {base + "a.txt", base + "x/b.txt", base + "x/y/c.txt"};
  const int installMessages = runChild("msi-kill", {folder + "/kill.msi", "0", "install"});
  ASSERT_GT(installMessages, 10);
  ASSERT_LT(installMessages, 200);
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiConfigureProductExW(kProduct, 0, INSTALLSTATE_ABSENT, L""));
  int seenPresent = 0, seenAbsent = 0;
  for (int n = 1; n <= installMessages; ++n) {
    SCOPED_TRACE("install killed at message " + std::to_string(n));
    EXPECT_EQ(128 + SIGKILL, runChild("msi-kill", {folder + "/kill.msi", std::to_string(n), "install"}));
    bool present = false;
    expectWholeOrAbsent(files, &present);
    (present ? seenPresent : seenAbsent)++;
    if (present) {
      // Killed while removing: still whole or gone.
      EXPECT_EQ(128 + SIGKILL, runChild("msi-kill", {folder + "/kill.msi", "3", "remove"}));
      expectWholeOrAbsent(files, &present);
    }
    // The lock died with the process: the next run goes.
    if (present) {
      ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiConfigureProductExW(kProduct, 0, INSTALLSTATE_ABSENT, L""));
    }
  }
  EXPECT_GT(seenAbsent, 0);
  EXPECT_GT(seenPresent, 0);  // killed after the record was written
  // The next run clears what the killed ones left: staging folders and cached
  // packages no record names.
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(widen(folder + "/kill.msi").c_str(), L"REBOOT=R"));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiConfigureProductExW(kProduct, 0, INSTALLSTATE_ABSENT, L""));
  for (const auto& entry : std::filesystem::directory_iterator(hvda::platform::installerFolder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "state.db" || name.rfind("state.db-", 0) == 0 || name == "run.lock") << name;
  }
}

// Every 512-byte prefix of a package and of a patch: an error, never a crash
// or a success.
TEST(MsiRobustness, EveryCutIsAnError) {
  const std::string folder = makeTempDir("cuts");
  MsiFixture fixture;
  fixture.productCode = "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F902}";
  fixture.installFolder = "Halvorn\\Cuts";
  ASSERT_TRUE(buildMsi(fixture, folder + "/whole.msi"));
  MspFixture patch;
  patch.targets = {fixture.productCode};
  patch.metadata = {{"Halvorn", "EP_PATCH_VER", "1"}};
  patch.files = {{"MainFile", "main.txt", "patched\n", ""}};
  ASSERT_TRUE(buildMsp(patch, folder + "/whole.msp"));
  ASSERT_TRUE(AuthenticodeSigners::get().sign(folder + "/whole.msi", folder + "/signed.msi"));
  for (const char* name : {"signed.msi", "whole.msp"}) {
    const std::string bytes = readFile(folder + "/" + name);
    ASSERT_GT(bytes.size(), 1024u);
    const bool isPatch = std::string(name).find(".msp") != std::string::npos;
    for (size_t cut = 0; cut < bytes.size(); cut += 512) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      const std::string file = folder + "/cut" + (isPatch ? ".msp" : ".msi");
      writeFile(file, bytes.substr(0, cut));
      const std::wstring wide = widen(file);
      PMSIHandle database;
      if (MsiOpenDatabaseW(wide.c_str(), isPatch ? MSIDBOPEN_PATCHFILE : MSIDBOPEN_READONLY, &database) ==
          ERROR_SUCCESS) {
        // What opens must still answer queries without harm.
        PMSIHandle view, record, summary;
        if (MsiDatabaseOpenViewW(database, isPatch ? L"SELECT `Value` FROM `MsiPatchMetadata`"
                                                   : L"SELECT `Value` FROM `Property`",
                                 &view) == ERROR_SUCCESS &&
            MsiViewExecute(view, 0) == ERROR_SUCCESS) {
          while (MsiViewFetch(view, &record) == ERROR_SUCCESS) MsiCloseHandle(record);
        }
        MsiGetSummaryInformationW(database, nullptr, 0, &summary);
      }
      EXPECT_NE(0, verifyTrust(wide));
      const UINT result = isPatch ? MsiApplyPatchW(wide.c_str(), nullptr, INSTALLTYPE_DEFAULT, L"")
                                  : MsiInstallProductW(wide.c_str(), L"REBOOT=R");
      EXPECT_NE(static_cast<UINT>(ERROR_SUCCESS), result);
    }
  }
  EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(L"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F902}"));
}

// A package whose damaged column table brings libmsi itself down (msiinfo dies
// on it) is refused, and this process lives on.
TEST(MsiRobustness, APackageThatBringsTheReaderDownIsRefused) {
  const std::string file = std::string(HVDA_INSTALLER_DATA) + "/damaged-columns.msi";
  const int msiinfo = runCommand("msiinfo export " + shellQuote(file) + " Property >/dev/null 2>&1");
  EXPECT_TRUE(msiinfo >= 128 || msiinfo < 0) << msiinfo;
  const std::wstring wide = widen(file);
  PMSIHandle database, session;
  EXPECT_EQ(static_cast<UINT>(ERROR_OPEN_FAILED), MsiOpenDatabaseW(wide.c_str(), MSIDBOPEN_READONLY, &database));
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_PACKAGE_INVALID), MsiOpenPackageW(wide.c_str(), &session));
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_PACKAGE_INVALID), MsiInstallProductW(wide.c_str(), L"REBOOT=R"));
  EXPECT_NE(0, verifyTrust(wide));
}

}  // namespace
}  // namespace hvda::test
