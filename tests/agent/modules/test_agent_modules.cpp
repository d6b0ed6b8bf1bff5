// Feature modules installed, refused and removed by the agent: action files of
// local software management against what lands on disk, in the registry and in
// the module records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <vector>
#include <memory>
#include <string>

#include "agent/core/da.h"
#include "agent/core/da_modules.h"
#include "common/agent_keys.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "support/test_env.h"
#include "support/test_signing.h"

namespace fs = std::filesystem;
using hvda::test::readFileIfAny;
using hvda::test::writeFile;

namespace {

constexpr const char* kClsidA = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kClsidB = "6b29fc40-ca47-1067-b31d-00dd010662da";
constexpr const char* kMvA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kMvB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::string dataFolder() { return hvda::platform::hostPath(std::wstring_view(getMSILogFolderPath())); }
std::string swMgmtFolder() { return dataFolder() + "/SW_mgmt"; }
std::string actionFile() { return swMgmtFolder() + "/SW_mgmt_action.xml"; }

std::string action(const std::string& verb, const std::string& name, const std::string& mv, const std::string& file,
                   const std::string& clsid) {
  return "<SW_MGMT_ACTION><ACTION>" + verb + "</ACTION><SW_DESCR><NAME>" + name +
         "</NAME><VERSION>1.0</VERSION><MV>" + mv + "</MV><DSM_FILE_NAME>" + file + "</DSM_FILE_NAME><DSM_COM_CLSID>" +
         clsid + "</DSM_COM_CLSID></SW_DESCR></SW_MGMT_ACTION>";
}

// The class key a module's registration writes, with its server's path; empty when absent.
std::string registeredServer(const std::string& clsid) {
  const std::wstring key = L"CLSID\\{" + hvda::platform::fromUtf8(clsid) + L"}\\InProcServer32";
  WCHAR value[512] = {};
  LONG size = sizeof(value);
  if (RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), value, &size) != ERROR_SUCCESS) return std::string();
  return hvda::platform::toUtf8(value);
}

DWORD moduleLoads() {
  DWORD loads = 0;
  readLocalMachineDword(L"SOFTWARE\\Halvorn\\Test\\FakeModule", L"Loads", loads);
  return loads;
}

// Copies a module library into the SW_mgmt folder, signed by `signer` ("" unsigned).
void placeModule(const std::string& library, const std::string& name, const std::string& signer) {
  fs::copy_file(library, swMgmtFolder() + "/" + name, fs::copy_options::overwrite_existing);
  fs::remove(swMgmtFolder() + "/" + name + ".p7s");
  if (!signer.empty()) {
    ASSERT_TRUE(hvda::test::TestSigners::get().sign(swMgmtFolder() + "/" + name, signer));
  }
}

class LocalSoftware : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::test::TestSigners::get();
    fs::remove_all(dataFolder() + "/Modules");
    fs::remove_all(swMgmtFolder());
    fs::create_directories(swMgmtFolder());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID");
    agent = std::make_unique<CDA>();
  }
  void TearDown() override { agent.reset(); }

  std::string installedDll(const std::string& name, const std::string& clsid) {
    return dataFolder() + "/Modules/" + name + "/" + clsid + ".dll";
  }
  CDSM* record(const char* mv) { return agent->getDAConfig()->findDSM(CGUID(mv)); }

  std::unique_ptr<CDA> agent;
};

struct ActionCase {
  const char* what;
  std::string actions;
  // Files placed in SW_mgmt: library, name, signer.
  std::vector<std::array<std::string, 3>> files;
  int result;
  // Expected afterwards: module A installed (record, files, class key), and
  // whether the action file was handled.
  bool installedA;
  bool handled;
  bool loaded;  // whether any library code ran
};

TEST_F(LocalSoftware, ActionFilesInstallOrRefuse) {
  const std::string lib = FAKEMODULE_PATH;
  const ActionCase cases[] = {
      {"valid install", action("Install", "modA", kMvA, "a.dll", kClsidA), {{lib, "a.dll", "maker"}}, 0, true, true,
       true},
      {"no registration exports", action("Install", "modA", kMvA, "a.dll", kClsidA),
       {{FAKEMODULE_NOREG_PATH, "a.dll", "maker"}}, 0, false, true, true},
      {"failing registration", action("Install", "modA", kMvA, "a.dll", kClsidA),
       {{FAKEMODULE_FAILREG_PATH, "a.dll", "maker"}}, 70001, false, false, true},
      {"unsigned library", action("Install", "modA", kMvA, "a.dll", kClsidA), {{lib, "a.dll", ""}}, 70001, false,
       false, false},
      {"library of another vendor", action("Install", "modA", kMvA, "a.dll", kClsidA), {{lib, "a.dll", "other"}},
       70001, false, false, false},
      {"name climbs out of Modules", action("Install", "../modA", kMvA, "a.dll", kClsidA), {{lib, "a.dll", "maker"}},
       70001, false, false, false},
      {"name with a separator", action("Install", "x/modA", kMvA, "a.dll", kClsidA), {{lib, "a.dll", "maker"}},
       70001, false, false, false},
      {"name with a backslash", action("Install", "..\\modA", kMvA, "a.dll", kClsidA), {{lib, "a.dll", "maker"}},
       70001, false, false, false},
      {"name is ..", action("Install", "..", kMvA, "a.dll", kClsidA), {{lib, "a.dll", "maker"}}, 70001, false, false,
       false},
      {"file name climbs out of SW_mgmt", action("Install", "modA", kMvA, "../a.dll", kClsidA),
       {{lib, "a.dll", "maker"}}, 70001, false, false, false},
      {"CLSID that is a path", action("Install", "modA", kMvA, "a.dll", "../../../x"), {{lib, "a.dll", "maker"}},
       70001, false, false, false},
      {"missing module file", action("Install", "modA", kMvA, "absent.dll", kClsidA), {}, 70001, false, false, false},
      {"lower-case action", action("install", "modA", kMvA, "a.dll", kClsidA), {{lib, "a.dll", "maker"}}, 70001,
       false, false, false},
      {"missing CLSID", "<SW_MGMT_ACTION><ACTION>Install</ACTION><SW_DESCR><NAME>modA</NAME><VERSION>1</VERSION>"
                        "<MV>11111111-2222-3333-4444-555555555555</MV><DSM_FILE_NAME>a.dll</DSM_FILE_NAME></SW_DESCR>"
                        "</SW_MGMT_ACTION>",
       {{lib, "a.dll", "maker"}}, 70001, false, false, false},
      {"other element", "<SOMETHING/>", {}, 70001, false, false, false},
      {"no action at all", "", {}, 0, false, true, false},
      {"uninstall of an unknown module", action("Uninstall", "modB", kMvB, "a.dll", kClsidB),
       {{lib, "a.dll", "maker"}}, 0, false, true, false},
      {"second element fails, first stays done",
       action("Install", "modA", kMvA, "a.dll", kClsidA) + action("Install", "../b", kMvB, "a.dll", kClsidB),
       {{lib, "a.dll", "maker"}}, 70001, true, false, true},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const auto& f : c.files) placeModule(f[0], f[1], f[2]);
    writeFile(actionFile(), c.actions);
    const DWORD loadsBefore = moduleLoads();

    EXPECT_EQ(c.result, agent->doLocalSWMgmt());

    EXPECT_EQ(c.handled, fs::exists(actionFile() + "_HANDLED"));
    EXPECT_EQ(!c.handled, fs::exists(actionFile()));
    EXPECT_EQ(c.loaded, moduleLoads() != loadsBefore);
    CDSM* a = record(kMvA);
    const std::string dll = installedDll("modA", kClsidA);
    if (c.installedA) {
      ASSERT_NE(nullptr, a);
      EXPECT_EQ(L"modA", a->getName());
      EXPECT_EQ('h', a->getStateLetter());
      EXPECT_TRUE(fs::exists(dll));
      EXPECT_TRUE(fs::exists(dll + ".p7s"));
      EXPECT_EQ(dll, registeredServer(kClsidA));
    } else if (std::string(c.what) == "no registration exports") {
      ASSERT_NE(nullptr, a);
      EXPECT_TRUE(fs::exists(dll));
      EXPECT_EQ("", registeredServer(kClsidA));
    } else {
      EXPECT_EQ(nullptr, a);
      EXPECT_FALSE(fs::exists(dataFolder() + "/Modules/modA"));
      EXPECT_EQ("", registeredServer(kClsidA));
    }
    // Nothing ever lands outside the module's own folder.
    EXPECT_FALSE(fs::exists(dataFolder() + "/modA"));
    EXPECT_FALSE(fs::exists(dataFolder() + "/Modules/x"));
    EXPECT_FALSE(fs::exists(dataFolder() + "/Modules/" + std::string(kClsidA) + ".dll"));
    EXPECT_EQ(nullptr, record(kMvB));
  }
}

TEST_F(LocalSoftware, InstallThenUninstallRemovesFilesClassAndRecord) {
  placeModule(FAKEMODULE_PATH, "a.dll", "maker");
  writeFile(actionFile(), action("Install", "modA", kMvA, "a.dll", kClsidA));
  ASSERT_EQ(0, agent->doLocalSWMgmt());
  const std::string dll = installedDll("modA", kClsidA);
  ASSERT_EQ(dll, registeredServer(kClsidA));

  // The same module again: nothing is written a second time.
  writeFile(actionFile(), action("Install", "modA", kMvA, "a.dll", kClsidA));
  const DWORD loads = moduleLoads();
  EXPECT_EQ(0, agent->doLocalSWMgmt());
  EXPECT_EQ(loads, moduleLoads());
  EXPECT_EQ(1, agent->getDAConfig()->getDSMCount());

  writeFile(actionFile(), action("Uninstall", "modA", kMvA, "a.dll", kClsidA));
  ASSERT_EQ(0, agent->doLocalSWMgmt());
  ASSERT_NE(nullptr, record(kMvA));
  EXPECT_EQ('j', record(kMvA)->getStateLetter());
  EXPECT_TRUE(fs::exists(dll));

  // The host reports the module down: the outstanding step removes it.
  agent->execOutstandingDSMMgmt();
  EXPECT_EQ(nullptr, record(kMvA));
  EXPECT_FALSE(fs::exists(dataFolder() + "/Modules/modA"));
  EXPECT_EQ("", registeredServer(kClsidA));
  EXPECT_TRUE(fs::exists(dataFolder() + "/Modules"));
}

TEST_F(LocalSoftware, ModulesFolderOthersCanChangeIsRefused) {
  fs::create_directories(dataFolder() + "/Modules");
  ::chmod((dataFolder() + "/Modules").c_str(), 0777);
  placeModule(FAKEMODULE_PATH, "a.dll", "maker");
  writeFile(actionFile(), action("Install", "modA", kMvA, "a.dll", kClsidA));
  const DWORD loads = moduleLoads();
  EXPECT_EQ(70001, agent->doLocalSWMgmt());
  EXPECT_EQ(loads, moduleLoads());
  EXPECT_FALSE(fs::exists(installedDll("modA", kClsidA)));
  EXPECT_EQ(nullptr, record(kMvA));

  // Made by the agent, each level is its owner's alone.
  fs::remove_all(dataFolder() + "/Modules");
  writeFile(actionFile(), action("Install", "modA", kMvA, "a.dll", kClsidA));
  ASSERT_EQ(0, agent->doLocalSWMgmt());
  for (const std::string& folder : {dataFolder() + "/Modules", dataFolder() + "/Modules/modA"}) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777) << folder;
  }
}

TEST_F(LocalSoftware, RemovalOfARecordWithAPathNameTouchesNoFiles) {
  // A record discovered in the registry under a name that is a path: its
  // removal drops the record and deletes nothing outside "Modules".
  fs::create_directories(dataFolder() + "/Modules");
  writeFile(dataFolder() + "/keep.txt", "x");
  CDSM* bad = agent->getDAConfig()->addDSM(CGUID(kMvB), CGUID(kClsidB), L"..", 'j', true, L"");
  ASSERT_NE(nullptr, bad);
  EXPECT_EQ(0, agent->removeModule(CGUID(kMvB)));
  EXPECT_EQ(nullptr, record(kMvB));
  EXPECT_EQ("x", readFileIfAny(dataFolder() + "/keep.txt"));
  EXPECT_TRUE(fs::exists(dataFolder() + "/Modules"));
}

TEST(ModuleNames, PlainFileNames) {
  for (const wchar_t* good : {L"modA", L"a.dll", L"Module 1", L"..a", L"a..b"}) EXPECT_TRUE(isPlainFileName(good));
  for (const wchar_t* bad : {L"", L".", L"..", L"../a", L"a/b", L"a\\b", L"\\", L"/etc", L"a\nb"})
    EXPECT_FALSE(isPlainFileName(bad));
}

}  // namespace

#include "agent/core/da_proxy.h"
#include "fakes/subsystems/fake_subsystems.h"

namespace {

using hvda::fakes::ModuleScript;

struct GroupCase {
  const char* what;
  std::vector<std::pair<std::wstring, ModuleScript>> modules;
  int result;
  bool compliant, changed;
};

ModuleScript compliance(HRESULT hr, DWORD bits) {
  ModuleScript s;
  s.complianceResult = hr;
  s.compliance = bits;
  return s;
}

class ModuleGroup : public ::testing::Test {
 protected:
  void add(const std::vector<std::pair<std::wstring, ModuleScript>>& modules) {
    hvda::fakes::moduleScripts().clear();
    agent = std::make_unique<CDA>();
    int n = 0;
    for (const auto& [name, script] : modules) {
      hvda::fakes::moduleScripts()[name] = script;
      const std::string guid = "00000000-0000-0000-0000-00000000000" + std::to_string(++n);
      ASSERT_NE(nullptr, agent->getDAConfig()->addDSM(CGUID(guid.c_str()), CGUID(kClsidA), name, 'h', false, L""));
    }
  }
  void TearDown() override { hvda::fakes::moduleScripts().clear(); }
  std::unique_ptr<CDA> agent;
};

TEST_F(ModuleGroup, ComplianceIsTheFirstAnswer) {
  const GroupCase cases[] = {
      {"no module", {}, 0, true, false},
      {"nobody implements it", {{L"m1", compliance(E_NOTIMPL, 0)}, {L"m2", compliance(E_NOTIMPL, 0)}}, 0, true, false},
      {"first of two answers", {{L"m1", compliance(S_OK, 2)}, {L"m2", compliance(S_OK, 1)}}, 0, false, true},
      {"a failure, then one answers", {{L"m1", compliance(E_FAIL, 0)}, {L"m2", compliance(S_OK, 3)}}, 0, true, true},
      {"a failure and no answer", {{L"m1", compliance(E_FAIL, 0)}, {L"m2", compliance(E_NOTIMPL, 0)}}, 70001, true,
       false},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    add(c.modules);
    bool changed = true, compliant = false;
    EXPECT_EQ(c.result, agent->calcCompliance(changed, compliant));
    EXPECT_EQ(c.compliant, compliant);
    EXPECT_EQ(c.changed, changed);
  }
}

TEST_F(ModuleGroup, RestrictionAndNotificationsGoToTheFirstThatAccepts) {
  ModuleScript failing, accepting, absent;
  failing.restrictResult = E_FAIL;
  failing.clearResult = E_NOTIMPL;
  accepting.clearResult = S_OK;
  absent.hasObject = false;
  add({{L"absent", absent}, {L"failing", failing}, {L"accepting", accepting}});
  EXPECT_TRUE(agent->setRestricted());
  EXPECT_EQ(3u, agent->getRestrictedStatus());
  EXPECT_EQ(3u, agent->getDAProxy()->getRestrictedStatus());
  EXPECT_TRUE(agent->setUnrestricted());
  EXPECT_EQ(2u, agent->getDAProxy()->getRestrictedStatus());
  EXPECT_EQ(0, agent->clearNotifications());

  add({{L"failing", failing}});
  EXPECT_FALSE(agent->setRestricted());
  EXPECT_EQ(1u, agent->getDAProxy()->getRestrictedStatus());
  EXPECT_EQ(70001, agent->clearNotifications());

  // A payload for a module the agent does not know.
  EXPECT_EQ(70001, agent->deliverPayloadToDSM(L"unknown", CBlob(), L"server"));
  EXPECT_EQ(0, agent->deliverPayloadToDSM(L"failing", CBlob(), L"server"));
}

}  // namespace
