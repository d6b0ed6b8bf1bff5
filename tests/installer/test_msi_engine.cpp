// Runs of wixl packages and hvda_mkpatch patches through the install engine.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "installer/installer_test.h"
#include "platform/paths.h"

namespace hvda::test {
namespace {

std::string programFiles() { return machineRoot() + "/Program Files"; }
std::string installed(const std::string& relative) { return programFiles() + "/Halvorn/Guardline/" + relative; }

// What the UI handler saw, and what it is told to do.
struct Observer {
  std::mutex mutex;
  std::vector<std::pair<UINT, std::wstring>> messages;
  std::wstring cancelAtAction;  // answer IDCANCEL to this action's start
  std::function<void(UINT, const std::wstring&)> hook;

  bool saw(UINT type, const std::wstring& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [t, text] : messages) {
      if (t == type && text.find(part) != std::wstring::npos) return true;
    }
    return false;
  }
};

int WINAPI recordHandler(LPVOID context, UINT type, MSIHANDLE record) {
  auto* observer = static_cast<Observer*>(context);
  std::wstring text;
  readTwice([&](LPWSTR b, DWORD* s) { return MsiFormatRecordW(0, record, b, s); }, &text);
  std::wstring action;
  if ((type & 0xFF000000u) == INSTALLMESSAGE_ACTIONSTART) {
    readTwice([&](LPWSTR b, DWORD* s) { return MsiRecordGetStringW(record, 1, b, s); }, &action);
  }
  {
    std::lock_guard<std::mutex> lock(observer->mutex);
    observer->messages.emplace_back(type & 0xFF000000u, text);
  }
  if (observer->hook) observer->hook(type & 0xFF000000u, action);
  if (!action.empty() && action == observer->cancelAtAction) return IDCANCEL;
  return IDOK;
}

constexpr DWORD kFilter = INSTALLLOGMODE_FATALEXIT | INSTALLLOGMODE_ERROR | INSTALLLOGMODE_WARNING |
                          INSTALLLOGMODE_ACTIONSTART | INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_PROGRESS |
                          INSTALLLOGMODE_INFO;

class MsiEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::string(makeTempDir("engine"));
    std::string error;
    MsiFixture base;
    base.packageCode = "{5D0E7C3B-2A19-4F8E-9D7C-6B5A4F3E2D1C}";
    base.files = {{"MainFile", "main.txt", "main v1\n", ""}, {"SubFile", "sub.dll", std::string(3000, 's'), "bin"}};
    base.properties = {{"MsiHiddenProperties", "SECRETPROP"}, {"SECRETPROP", "package-secret-1"}};
    ASSERT_TRUE(buildMsi(base, path("base.msi"), &error)) << error;
    const struct {
      const char* file;
      const char* code;
      std::vector<std::string> actions;
      std::vector<std::pair<std::string, std::string>> properties;
    } variants[] = {
        {"schedule.msi", "{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}", {"ScheduleReboot"}, {}},
        {"force.msi", "{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E9}", {"ForceReboot"}, {}},
        {"result.msi", "{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EA}", {}, {{"HVDA_TEST_RESULT", "26795"}}},
        {"other.msi", "{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EB}", {}, {}},
    };
    for (const auto& v : variants) {
      MsiFixture fixture;
      fixture.productCode = v.code;
      fixture.actionsAfterFinalize = v.actions;
      fixture.properties = v.properties;
      fixture.installFolder = std::string("Halvorn\\") + v.file;
      ASSERT_TRUE(buildMsi(fixture, path(v.file), &error)) << error;
    }
    // A package whose cabinet is damaged: the stream replaced by a broken one.
    ASSERT_TRUE(std::filesystem::copy_file(path("other.msi"), path("damaged.msi")));
    writeFile(path("broken.cab"), "MSCF" + std::string(200, '\x7f'));
    ASSERT_EQ(0, runCommand("msibuild " + shellQuote(path("damaged.msi")) + " -a product.cab " +
                            shellQuote(path("broken.cab"))));
    MspFixture patch;
    patch.targets = {"{11111111-2222-3333-4444-555555555555}", base.productCode};
    patch.metadata = {{"Halvorn", "EP_PATCH_VER", "3"}, {"", "DisplayName", "Guardline patch 3"}};
    patch.files = {{"MainFile", "main.txt", "main patched\n", ""}};
    ASSERT_TRUE(buildMsp(patch, path("patch.msp"), &error)) << error;
  }
  static void TearDownTestSuite() { delete folder_; }

  void SetUp() override {
    observer_ = std::make_unique<Observer>();
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    MsiSetExternalUIRecord(recordHandler, kFilter, observer_.get(), nullptr);
    MsiEnableLogW(0, nullptr, 0);
  }
  void TearDown() override {
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    // Each test leaves no product behind.
    WCHAR code[39];
    while (MsiEnumProductsW(0, code) == ERROR_SUCCESS) {
      const UINT result = MsiConfigureProductExW(code, 0, INSTALLSTATE_ABSENT, L"REBOOT=R");
      ASSERT_TRUE(result == ERROR_SUCCESS || result == ERROR_SUCCESS_REBOOT_REQUIRED) << result;
    }
    std::filesystem::remove(machineRoot() + "/facts.json");
  }

  static std::string path(const std::string& name) { return *folder_ + "/" + name; }
  static std::wstring wpath(const std::string& name) { return widen(path(name)); }

  static std::string* folder_;
  std::unique_ptr<Observer> observer_;
};
std::string* MsiEngine::folder_ = nullptr;

const wchar_t kBase[] = L"{6A1D0C57-3E4B-4F0A-9B1C-1D2E3F405162}";

std::wstring productInfo(const wchar_t* code, const wchar_t* property) {
  std::wstring value;
  readTwice([&](LPWSTR b, DWORD* s) { return MsiGetProductInfoW(code, property, b, s); }, &value);
  return value;
}

TEST_F(MsiEngine, InstallReconfigureAndUninstall) {
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(wpath("base.msi").c_str(), L"REBOOT=R"));
  EXPECT_EQ("main v1\n", readFileIfAny(installed("main.txt")));
  EXPECT_EQ(std::string(3000, 's'), readFileIfAny(installed("bin/sub.dll")));
  EXPECT_TRUE(observer_->saw(INSTALLMESSAGE_ACTIONSTART, L": InstallFiles. Copying new files"));
  EXPECT_TRUE(observer_->saw(INSTALLMESSAGE_ACTIONDATA, L"File: sub.dll"));
  EXPECT_EQ(INSTALLSTATE_DEFAULT, MsiQueryProductStateW(kBase));
  EXPECT_EQ(L"1.0.0", productInfo(kBase, L"VersionString"));
  EXPECT_EQ(L"{5D0E7C3B-2A19-4F8E-9D7C-6B5A4F3E2D1C}", productInfo(kBase, L"PackageCode"));
  // The cached package is the product's, readable whatever happens to the source.
  const std::wstring cached = productInfo(kBase, L"LocalPackage");
  std::filesystem::remove(path("base-copy.msi"));
  {
    PMSIHandle product;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiOpenProductW(kBase, &product));
    std::wstring version;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              readTwice([&](LPWSTR b, DWORD* s) { return MsiGetPropertyW(product, L"ProductVersion", b, s); }, &version));
    EXPECT_EQ(L"1.0.0", version);
  }

  // Reconfiguring puts back a missing file and leaves a changed one.
  std::filesystem::remove(installed("bin/sub.dll"));
  writeFile(installed("main.txt"), "changed\n");
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiConfigureProductExW(kBase, 0, INSTALLSTATE_LOCAL, L"REBOOT=R"));
  EXPECT_EQ(std::string(3000, 's'), readFileIfAny(installed("bin/sub.dll")));
  EXPECT_EQ("changed\n", readFileIfAny(installed("main.txt")));
  // A reinstall of a feature no package has copies nothing; "a" rewrites every file.
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiInstallProductW(wpath("base.msi").c_str(), L"REINSTALL=DUMMY REINSTALLMODE=oums REBOOT=R"));
  EXPECT_EQ("changed\n", readFileIfAny(installed("main.txt")));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiConfigureProductExW(kBase, 0, INSTALLSTATE_LOCAL, L"REINSTALL=ALL REINSTALLMODE=amus"));
  EXPECT_EQ("main v1\n", readFileIfAny(installed("main.txt")));
  EXPECT_EQ(cached, productInfo(kBase, L"LocalPackage"));

  // Uninstalled by REMOVE=ALL: files, folders, cached package and record go.
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(wpath("base.msi").c_str(), L"REMOVE=ALL REBOOT=R"));
  EXPECT_FALSE(std::filesystem::exists(installed("main.txt")));
  EXPECT_FALSE(std::filesystem::exists(programFiles() + "/Halvorn"));
  EXPECT_FALSE(std::filesystem::exists(hvda::platform::hostPath(cached)));
  EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(kBase));
  PMSIHandle product;
  EXPECT_EQ(static_cast<UINT>(ERROR_UNKNOWN_PRODUCT), MsiOpenProductW(kBase, &product));
}

// A folder given on the command line with blanks stays one value.
TEST_F(MsiEngine, CommandLineFolderWithBlanks) {
  const std::wstring line = L"INSTALLDIR=" + hvda::platform::quoteMsiValue(L"C:\\Program Files\\Other \"Place\"") +
                            L" REBOOT=R";
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(wpath("base.msi").c_str(), line.c_str()));
  EXPECT_EQ("main v1\n", readFileIfAny(machineRoot() + "/drive_c/Program Files/Other \"Place\"/main.txt"));
  EXPECT_FALSE(std::filesystem::exists(installed("main.txt")));
  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_COMMAND_LINE),
            MsiInstallProductW(wpath("base.msi").c_str(), L"INSTALLDIR=\"C:\\open"));
}

TEST_F(MsiEngine, TableOfRuns) {
  const std::string blocked = programFiles() + "/Halvorn/other.msi";
  const struct {
    const char* name;
    std::function<UINT()> run;
    UINT result;
    UINT messageType;
    std::wstring message;
    bool recorded;  // the product stays installed
    const wchar_t* code;
  } cases[] = {
      {"success", [] { return MsiInstallProductW(wpath("other.msi").c_str(), L"REBOOT=R"); }, ERROR_SUCCESS,
       INSTALLMESSAGE_ACTIONSTART, L"InstallFinalize", true, L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EB}"},
      {"cancelled",
       [this] {
         observer_->cancelAtAction = L"InstallFinalize";
         return MsiInstallProductW(wpath("other.msi").c_str(), L"REBOOT=R");
       },
       ERROR_INSTALL_USEREXIT, INSTALLMESSAGE_ACTIONDATA, L"File: main.txt", false,
       L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EB}"},
      {"damaged cabinet", [] { return MsiInstallProductW(wpath("damaged.msi").c_str(), L"REBOOT=R"); },
       ERROR_INSTALL_FAILURE, INSTALLMESSAGE_ERROR, L"Error 1335. The cabinet file 'product.cab'", false,
       L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EB}"},
      {"unwritable target",
       [&] {
         std::filesystem::create_directories(programFiles() + "/Halvorn");
         writeFile(blocked, "a file where the folder goes");
         return MsiInstallProductW(wpath("other.msi").c_str(), L"REBOOT=R");
       },
       ERROR_INSTALL_FAILURE, INSTALLMESSAGE_ERROR, L"Error 1310. Error writing to file", false,
       L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EB}"},
      {"unknown product",
       [] { return MsiConfigureProductExW(L"{00000000-1111-2222-3333-444444444444}", 0, INSTALLSTATE_LOCAL, L""); },
       ERROR_UNKNOWN_PRODUCT, INSTALLMESSAGE_INFO, L"Status: 1605", false, L"{00000000-1111-2222-3333-444444444444}"},
      {"forced restart", [] { return MsiInstallProductW(wpath("force.msi").c_str(), L""); },
       ERROR_SUCCESS_REBOOT_INITIATED, INSTALLMESSAGE_ACTIONSTART, L"ForceReboot", true,
       L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E9}"},
      {"suppressed restart", [] { return MsiInstallProductW(wpath("schedule.msi").c_str(), L"REBOOT=R"); },
       ERROR_SUCCESS_REBOOT_REQUIRED, INSTALLMESSAGE_ACTIONSTART, L"ScheduleReboot", true,
       L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}"},
      {"scheduled restart", [] { return MsiInstallProductW(wpath("schedule.msi").c_str(), L""); },
       ERROR_SUCCESS_REBOOT_INITIATED, INSTALLMESSAGE_ACTIONSTART, L"ScheduleReboot", true,
       L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}"},
      {"package result without facts", [] { return MsiInstallProductW(wpath("result.msi").c_str(), L"REBOOT=R"); },
       ERROR_SUCCESS, INSTALLMESSAGE_INFO, L"Status: 0", true, L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EA}"},
      {"package result the facts allow",
       [] {
         writeFile(machineRoot() + "/facts.json", R"({"installer": {"packageResults": true}})");
         return MsiInstallProductW(wpath("result.msi").c_str(), L"REBOOT=R");
       },
       26795, INSTALLMESSAGE_INFO, L"Status: 26795", false, L"{7F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EA}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(c.result, c.run());
    EXPECT_TRUE(observer_->saw(c.messageType, c.message));
    EXPECT_EQ(c.recorded ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(c.code));
    if (!c.recorded) {
      // Nothing of a failed run stays.
      EXPECT_FALSE(std::filesystem::exists(programFiles() + "/Halvorn/other.msi/main.txt"));
    }
    TearDown();
    std::filesystem::remove(blocked);
  }
  // The restarts asked for stay pending until the machine restarts.
  EXPECT_TRUE(hvda::platform::installerRebootPending());
}

// A run while another holds the installer ends at once with 1618.
TEST_F(MsiEngine, SecondRunWhileOneRuns) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false;
  observer_->hook = [&](UINT type, const std::wstring& action) {
    if (type != INSTALLMESSAGE_ACTIONSTART || action != L"InstallFiles") return;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  UINT first = 0;
  std::thread runner([&] { first = MsiInstallProductW(wpath("base.msi").c_str(), L"REBOOT=R"); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_ALREADY_RUNNING),
            MsiInstallProductW(wpath("other.msi").c_str(), L"REBOOT=R"));
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_ALREADY_RUNNING), MsiConfigureProductExW(kBase, 0, INSTALLSTATE_ABSENT, L""));
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_ALREADY_RUNNING), MsiApplyPatchW(wpath("patch.msp").c_str(), nullptr,
                                                                             INSTALLTYPE_DEFAULT, L""));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  runner.join();
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), first);
  observer_->hook = nullptr;
  // Released: the next run goes.
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(wpath("other.msi").c_str(), L"REBOOT=R"));
}

TEST_F(MsiEngine, PatchAppliesToItsInstalledTarget) {
  EXPECT_EQ(static_cast<UINT>(ERROR_PATCH_TARGET_NOT_FOUND),
            MsiApplyPatchW(wpath("patch.msp").c_str(), nullptr, INSTALLTYPE_DEFAULT, L""));
  EXPECT_EQ(static_cast<UINT>(ERROR_PATCH_PACKAGE_INVALID),
            MsiApplyPatchW(wpath("base.msi").c_str(), nullptr, INSTALLTYPE_DEFAULT, L""));
  EXPECT_EQ(static_cast<UINT>(ERROR_PATCH_PACKAGE_OPEN_FAILED),
            MsiApplyPatchW(wpath("missing.msp").c_str(), nullptr, INSTALLTYPE_DEFAULT, L""));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(wpath("base.msi").c_str(), L"REBOOT=R"));
  WCHAR patchCode[39], product[39];
  MSIINSTALLCONTEXT context = MSIINSTALLCONTEXT_NONE;
  EXPECT_EQ(static_cast<UINT>(ERROR_NO_MORE_ITEMS),
            MsiEnumPatchesExW(kBase, nullptr, MSIINSTALLCONTEXT_MACHINE, MSIPATCHSTATE_APPLIED, 0, patchCode, product,
                              &context, nullptr, nullptr));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiApplyPatchW(wpath("patch.msp").c_str(), nullptr, INSTALLTYPE_DEFAULT, L"REBOOT=R"));
  EXPECT_EQ("main patched\n", readFileIfAny(installed("main.txt")));
  EXPECT_EQ(std::string(3000, 's'), readFileIfAny(installed("bin/sub.dll")));
  EXPECT_TRUE(observer_->saw(INSTALLMESSAGE_ACTIONSTART, L"PatchFiles"));

  // Listed as the agent lists them, and read back through its cached file.
  std::vector<std::wstring> codes;
  for (DWORD i = 0;; ++i) {
    const UINT result = MsiEnumPatchesExW(kBase, nullptr, MSIINSTALLCONTEXT_MACHINE, MSIPATCHSTATE_APPLIED, i,
                                          patchCode, product, &context, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), result);
    codes.push_back(patchCode);
    EXPECT_EQ(std::wstring(kBase), product);
    EXPECT_EQ(MSIINSTALLCONTEXT_MACHINE, context);
  }
  ASSERT_EQ(std::vector<std::wstring>{L"{0B7E2F4A-9C3D-4E5F-8A6B-7C8D9E0F1A2B}"}, codes);
  WCHAR local[260];
  DWORD size = 260;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiGetPatchInfoExW(codes[0].c_str(), kBase, nullptr, MSIINSTALLCONTEXT_MACHINE, L"LocalPackage", local, &size));
  PMSIHandle database;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiOpenDatabaseW(local, MSIDBOPEN_PATCHFILE, &database));
  size = 260;
  WCHAR name[260];
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiGetPatchInfoExW(codes[0].c_str(), kBase, nullptr, MSIINSTALLCONTEXT_MACHINE, L"DisplayName", name, &size));
  EXPECT_STREQ(L"Guardline patch 3", name);
  size = 260;
  EXPECT_EQ(static_cast<UINT>(ERROR_UNKNOWN_PATCH),
            MsiGetPatchInfoExW(L"{00000000-0000-0000-0000-000000000001}", kBase, nullptr, MSIINSTALLCONTEXT_MACHINE,
                               L"LocalPackage", local, &size));
  EXPECT_EQ(static_cast<UINT>(ERROR_UNKNOWN_PRODUCT),
            MsiEnumPatchesExW(L"{00000000-0000-0000-0000-000000000001}", nullptr, MSIINSTALLCONTEXT_MACHINE,
                              MSIPATCHSTATE_APPLIED, 0, patchCode, product, &context, nullptr, nullptr));
  // Applied once: a second application changes nothing.
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiApplyPatchW(wpath("patch.msp").c_str(), nullptr, INSTALLTYPE_DEFAULT, L""));
  // A reinstall of every file keeps the patch's file.
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiConfigureProductExW(kBase, 0, INSTALLSTATE_LOCAL, L"REINSTALL=ALL REINSTALLMODE=amus"));
  EXPECT_EQ("main patched\n", readFileIfAny(installed("main.txt")));
  // The patch goes with its product.
  const std::string cachedPatch = hvda::platform::hostPath(std::wstring_view(local));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiConfigureProductExW(kBase, 0, INSTALLSTATE_ABSENT, L""));
  EXPECT_FALSE(std::filesystem::exists(cachedPatch));
}

// The log holds no secret value: the uninstall and legacy passwords and what
// the package hides, even with blanks and quotes in them.
TEST_F(MsiEngine, LogNeverHoldsSecrets) {
  const std::string log = makeTempDir("msilog") + "/install.txt";
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiEnableLogW(INSTALLLOGMODE_VERBOSE, widen(log).c_str(),
                                                            INSTALLLOGATTRIBUTES_APPEND));
  const std::wstring line = L" UNINST_PASSWORD=" + hvda::platform::quoteMsiValue(L"pw with \"quotes\" 42") +
                            L"  EW_LEG_PASS=legacy-secret-7  REBOOT=R PARENTHVDA=1 NOTE=" +
                            hvda::platform::quoteMsiValue(L"kept \"as\" one");
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiInstallProductW(wpath("base.msi").c_str(), line.c_str()));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiConfigureProductExW(kBase, 0, INSTALLSTATE_ABSENT, line.c_str()));
  const std::string text = readFileIfAny(log);
  ASSERT_NE(std::string::npos, text.find("Command Line: UNINST_PASSWORD=********** EW_LEG_PASS=********** REBOOT=R"))
      << text;
  EXPECT_NE(std::string::npos, text.find("Property(S): NOTE = kept \"as\" one"));
  EXPECT_NE(std::string::npos, text.find("Property(S): SECRETPROP = **********"));
  for (const char* secret : {"pw with", "quotes", "legacy-secret-7", "package-secret-1"}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
  // Appended: both runs are there.
  EXPECT_NE(text.find("Installation completed."), text.rfind("Removal completed."));
  MsiEnableLogW(0, nullptr, 0);
  // The fallback log at a drive's root works on a machine whose drive folder is new.
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiEnableLogW(INSTALLLOGMODE_VERBOSE, L"c:\\GRD_msi_log.txt", 1));
  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_PARAMETER),
            MsiEnableLogW(INSTALLLOGMODE_VERBOSE, L"c:\\no\\such\\folder\\log.txt", 1));
  MsiEnableLogW(0, nullptr, 0);
  for (const auto& [type, message] : observer_->messages) {
    EXPECT_EQ(std::wstring::npos, message.find(L"legacy-secret-7"));
  }
}

}  // namespace
}  // namespace hvda::test
