// The deployment records reconciled with the installed products (the product
// list in the registry), the deployment policy and the torvel masks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/core/da.h"
#include "deployment/depl_model.h"
#include "fakes/subsystems/fake_subsystems.h"
#include "common/xml_node.h"
#include "platform/maker/sablewick.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace {

constexpr const wchar_t* kProduct = L"{0f9a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b}";
constexpr const wchar_t* kPackage = L"{5a5a5a5a-1111-4222-8333-444455556666}";
constexpr const char* kProductA = "{0f9a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b}";
constexpr const char* kPackageA = "{5a5a5a5a-1111-4222-8333-444455556666}";
constexpr const char* kPackageB = "{7b7b7b7b-1111-4222-8333-444455556666}";

struct Product {
  const wchar_t* version;
  DWORD installed;
  DWORD supported;
  const wchar_t* packageCode = kPackage;
};

void setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}
void setDword(HKEY key, const wchar_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// The machine's product list: none, or the master package of one product.
void installProducts(const std::vector<Product>& products) {
  HKEY machine = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &machine));
  RegDeleteTreeW(machine, L"Halvorn\\Guardline\\Installed Products");
  RegCloseKey(machine);
  HKEY root = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSablewickProductsKey, 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &root, nullptr));
  for (const Product& p : products) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, kProduct, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                                             &key, nullptr));
    setString(key, L"ProductName", L"Guardline");
    setString(key, L"PackageCode", p.packageCode);
    setString(key, L"Version", p.version);
    setDword(key, L"InstalledTorvels", p.installed);
    setDword(key, L"SupportedTorvels", p.supported);
    setDword(key, L"PackageType", 1);
    RegCloseKey(key);
  }
  RegCloseKey(root);
}

std::string record(const char* version, DWORD mask, int state, const char* packageCode = kPackageA,
                   DWORD errorCode = 0xFFFFFFFFu) {
  return std::string("<deployModule name=\"Guardline\" version=\"") + version + "\" state=\"" +
         std::to_string(state) + "\" errorDescr=\"\" errorCode=\"" + std::to_string(errorCode) +
         "\" packageGuid=\"" + packageCode + "\" productCode=\"\" scheduledTime=\"0\" downloadStartTime=\"0\" "
         "installStartTime=\"0\" installEndTime=\"0\" installMask=\"" + std::to_string(mask) +
         "\" requestedInstallMask=\"" + std::to_string(mask) + "\"/>";
}

std::string request(const char* version, DWORD mask, const char* packageCode = kPackageA,
                    const char* productCode = kProductA) {
  return std::string("<depl productName=\"Guardline\" productVersion=\"") + version +
         "\" packagePath=\"p\" packageGuid=\"" + packageCode + "\" productGuid=\"" + productCode +
         "\" supportedPlatform=\"_64Bit\" type=\"master\" installMask=\"" + std::to_string(mask) + "\"/>";
}

struct Expected {
  std::string version;
  DWORD mask;
  int state;
};

struct StateCase {
  const char* what;
  std::vector<Product> installed;
  std::string records;
  std::string policy;  // empty: no deployment policy stored
  bool installationRunning;
  int installingBecomes;
  std::vector<Expected> after;
  DWORD reasonsSet;
  DWORD reasonsClear;
  DWORD policyMaskAfter;  // the first request's mask afterwards (0: not looked at)
};

constexpr DWORD kChanged = 0x10000, kGone = 0x40000, kScheduled = 0x80000, kFailed = 0x100000, kRetry = 0x200000;

TEST(DeploymentState, ReconciledWithProductsAndPolicy) {
  const StateCase cases[] = {
      {"installed outside the agent", {{L"2.0", 3, 7}}, "", "", false, -1, {{"2.0", 3, 5}}, 0, kChanged, 0},
      {"installed module vanished", {}, record("2.0", 3, 5), "", false, -1, {}, kGone, kChanged, 0},
      {"installed and known installed", {{L"2.0", 3, 7}}, record("2.0", 3, 5), "", false, -1, {{"2.0", 3, 5}}, 0,
       kChanged | kGone, 0},
      {"scheduled module found installed", {{L"2.0", 3, 7}}, record("2.0", 3, 1), request("2.0", 3), false, -1,
       {{"2.0", 3, 5}}, kChanged, kScheduled, 0},
      {"installing module finishes", {{L"2.0", 3, 7}}, record("2.0", 3, 3), request("2.0", 3), false, 5,
       {{"2.0", 3, 5}}, kChanged, kFailed, 0},
      {"installing module fails", {{L"2.0", 3, 7}}, record("2.0", 3, 3), request("2.0", 3), false, 4,
       {{"2.0", 3, 4}}, kChanged | kFailed, kScheduled, 0},
      {"installing module still installing", {{L"2.0", 3, 7}}, record("2.0", 3, 3), request("2.0", 3), false, -1,
       {{"2.0", 3, 3}}, 0, kChanged, 0},
      {"scheduled module whose request went", {}, record("3.0", 3, 1), request("2.0", 3, kPackageA, "not-a-guid"),
       false, -1, {}, 0, kScheduled, 0},
      {"failed module whose request stays", {}, record("3.0", 3, 4), request("3.0", 3), false, -1, {{"3.0", 3, 4}},
       0, kScheduled, 0},
      {"new request, nothing installed", {}, "", request("2.0", 3), false, -1, {{"2.0", 3, 1}}, kScheduled, kChanged,
       3},
      {"upgrade request over an older version", {{L"1.0", 3, 7}}, "", request("2.0", 3), false, -1,
       {{"1.0", 3, 5}, {"2.0", 3, 1}}, kScheduled, 0, 3},
      {"request for an older version", {{L"2.0", 3, 7}}, "", request("1.0", 3), false, -1, {{"2.0", 3, 5}}, 0,
       kScheduled, 3},
      {"request for what is installed", {{L"2.0", 3, 7}}, "", request("2.0", 3), false, -1, {{"2.0", 3, 5}}, 0,
       kScheduled, 3},
      {"request for other torvels of the same version", {{L"2.0", 3, 7}}, "", request("2.0", 5), false, -1,
       {{"2.0", 3, 5}, {"2.0", 5, 1}}, kScheduled, 0, 5},
      {"request beyond the supported torvels", {{L"2.0", 3, 3}}, "", request("2.0", 7), false, -1, {{"2.0", 3, 5}},
       0, kScheduled, 3},
      {"request whose product code is no GUID", {}, "", request("2.0", 3, kPackageA, "x"), false, -1, {}, 0,
       kScheduled, 3},
      {"installer running", {{L"2.0", 3, 7}}, record("1.0", 3, 5) + record("3.0", 3, 1), request("4.0", 3), true, -1,
       {{"1.0", 3, 5}, {"3.0", 3, 1}}, 0, kChanged | kGone | kScheduled, 3},
      {"other package code, same version", {{L"2.0", 3, 7, L"{7b7b7b7b-1111-4222-8333-444455556666}"}},
       record("2.0", 3, 5, kPackageA), "", false, -1, {{"2.0", 3, 5}}, kGone, 0, 0},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.what);
    installProducts(c.installed);
    hvda::fakes::g_installationRunning = c.installationRunning;
    hvda::fakes::g_installingBecomes = c.installingBecomes;
    auto agent = std::make_unique<CDA>();
    CDAConfig* config = agent->getDAConfig();
    config->getDeplState().setMarkup(c.records);
    if (!c.policy.empty()) config->setDeplPolicy(c.policy, L"pac", L"policy-1", L"2026");
    if (std::string(c.what) == "request beyond the supported torvels") config->setSupportedTorvelsMask(3);
    const std::string policyBefore = config->getDeplPolicy().getMarkup();

    agent->updateDeplStateFromRegistry();
    agent->updateDeplStateFromDeplPolicy();

    CDeplState state;
    ASSERT_EQ(0, state.init(config->getDeplState().getMarkup()));
    ASSERT_EQ(c.after.size(), state.modules.size());
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(std::wstring(c.after[i].version.begin(), c.after[i].version.end()), state.modules[i].version) << i;
      EXPECT_EQ(c.after[i].mask, state.modules[i].installMask) << i;
      EXPECT_EQ(c.after[i].state, state.modules[i].state) << i;
    }
    EXPECT_EQ(c.reasonsSet, agent->getSyncReason() & c.reasonsSet);
    EXPECT_EQ(0u, agent->getSyncReason() & c.reasonsClear);
    if (c.installationRunning) {
      EXPECT_EQ(policyBefore, config->getDeplPolicy().getMarkup());
    }
    if (c.policyMaskAfter != 0) {
      CDeplPolicy policy;
      ASSERT_EQ(0, policy.init(config->getDeplPolicy().getMarkup()));
      ASSERT_EQ(1u, policy.requests.size());
      EXPECT_EQ(c.policyMaskAfter, policy.requests[0].installMask);
    }
  }
  hvda::fakes::g_installationRunning = false;
  hvda::fakes::g_installingBecomes = -1;
}

TEST(DeploymentState, AbandonedScheduleResetsTheInstallation) {
  installProducts({});
  auto agent = std::make_unique<CDA>();
  CDAConfig* config = agent->getDAConfig();
  config->getDeplState().setMarkup(record("3.0", 3, 1));
  config->setDeplPolicy(request("2.0", 3, kPackageA, "x"), L"pac", L"policy-1", L"2026");
  config->setUpgradeNowButtonEnable(true);
  config->setCurrentInstallationScheduleTime(12345);
  agent->updateDeplStateFromDeplPolicy();
  EXPECT_FALSE(config->getUpgradeNowButtonEnable());
  EXPECT_EQ(0, config->getCurrentInstallationScheduleTime());
}

TEST(DeploymentState, TorvelMasksFollowTheInstalledMaster) {
  struct MaskCase {
    const char* what;
    std::string records;
    bool running;
    DWORD installed, supported, requested;
  };
  const MaskCase cases[] = {
      {"master only", "", false, 5, 7, 0xFFFFFFFFu},
      {"download in progress", record("3.0", 1, 2), false, 5, 0xFFFFFFFFu, 1},
      {"installer running", "", true, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.what);
    installProducts({{L"2.0", 5, 7}});
    hvda::fakes::g_installationRunning = c.running;
    auto agent = std::make_unique<CDA>();
    CDAConfig* config = agent->getDAConfig();
    config->getDeplState().setMarkup(c.records);
    agent->updateDAConfigTorvelsInfo(true);
    EXPECT_EQ(c.installed, config->getInstalledTorvelsMask());
    EXPECT_EQ(c.supported, config->getSupportedTorvelsMask());
    EXPECT_EQ(c.requested, config->getRequestedTorvelsMask());
  }
  hvda::fakes::g_installationRunning = false;
}

TEST(DeploymentState, ErrorDescriptionKeyIsOneSubkey) {
  HKEY key = nullptr;
  const wchar_t* errors = L"SOFTWARE\\Halvorn\\Guardline\\Device Agent\\Deployment Errors";
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(errors) + L"\\Guardline").c_str(), 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
  CDA agent;
  // A name that climbs out of the key deletes nothing.
  EXPECT_EQ(70001, agent.clearErrorDescriptionInReg(L"..\\..\\Device Agent"));
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, errors, 0, KEY_READ, &key));
  RegCloseKey(key);
  EXPECT_EQ(0, agent.clearErrorDescriptionInReg(L"Guardline"));
  EXPECT_EQ(0, agent.clearErrorDescriptionInReg(L"Guardline"));
  EXPECT_NE(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(errors) + L"\\Guardline").c_str(), 0, KEY_READ, &key));
}

}  // namespace

namespace {

CDeplModule module(const wchar_t* version, int state, DWORD errorCode = 0xFFFFFFFFu, DWORD mask = 3) {
  CDeplModule m(L"Guardline", version, L"{5a5a5a5a-1111-4222-8333-444455556666}", L"", mask, 7);
  m.state = state;
  m.errorCode = errorCode;
  m.errorDescription = errorCode == 5 ? L"Access <denied>" : L"";
  return m;
}

std::string describe(CDA& agent, const std::vector<CDeplModule>& modules) {
  CXMLNode node;
  EXPECT_EQ(0, agent.addDeplModules(&node, modules, nullptr));
  const char* text = node.serializeChildren();
  return text != nullptr ? text : "";
}

TEST(ProviderElement, TheDeploymentModuleThatMattersMost) {
  struct Case {
    const char* what;
    std::vector<CDeplModule> modules;
    std::vector<std::string> contains;
  };
  const Case cases[] = {
      {"lowest scheduled version", {module(L"2.0", 1), module(L"1.5", 1), module(L"1.0", 5)},
       {"installed_mask=\"3\" type=\"0\" name=\"Guardline\" packageCode=\"5a5a5a5a-1111-4222-8333-444455556666\" "
        "version=\"1.5\" state=\"scheduled\" stage=\"2:3\"",
        "<prop name=\"install_mask\" value=\"3\"", "<prop name=\"tryCount\" value=\"0\""}},
      {"highest installed version", {module(L"1.0", 5), module(L"1.1", 5)},
       {"version=\"1.1\" state=\"installed\" stage=\"2:2\"", "<prop name=\"toStateTime\""}},
      {"scheduled after a success", {module(L"2.0", 1, 28000)}, {"state=\"scheduled\" stage=\"1:1\""}},
      {"scheduled after a failure", {module(L"2.0", 1, 5)},
       {"state=\"Failed.Retrying\"", "<prop name=\"errorCode\" value=\"5\"",
        "<prop name=\"errorDescription\" value=\"Access &lt;denied&gt;\""}},
      {"a failure comes first", {module(L"1.0", 5), module(L"2.0", 2), module(L"3.0", 4, 1603)},
       {"version=\"3.0\" state=\"installFailed\" stage=\"2:3\"", "<prop name=\"errorCode\" value=\"1603\""}},
      {"download before scheduled", {module(L"2.0", 1), module(L"3.0", 3)},
       {"version=\"3.0\" state=\"installing\" stage=\"1:2\""}},
  };
  CDA agent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = describe(agent, c.modules);
    for (const std::string& part : c.contains) EXPECT_NE(std::string::npos, text.find(part)) << text;
  }
  EXPECT_EQ("", describe(agent, {}));
  // Without an installed module there is no installed mask.
  EXPECT_EQ(std::string::npos, describe(agent, {module(L"2.0", 1)}).find("installed_mask"));
}

TEST(ProviderElement, PropertiesOfTheAgent) {
  installProducts({{L"2.0", 3, 7}});
  CDA agent;
  agent.getDAConfig()->setFirstStartTime(L"2026-01-02 03:04:05");
  agent.getDAConfig()->getDeplState().setMarkup(record("2.0", 3, 5));
  CPSWString text;
  ASSERT_EQ(0, agent.getDAProviderElement(text, false));
  const std::string xml = hvda::platform::toUtf8(text.getStr());
  for (const char* part : {"<provider name=\"deviceAgent\"><properties><property name=\"version\" value=\"2.0\">",
                           "<property name=\"installDate\" value=\"2026-01-02 03:04:05\">",
                           "<property name=\"status\" value=\"error\">", "numOfInteractiveSessions",
                           "<deployModules><deployModule installed_mask=\"3\""})
    EXPECT_NE(std::string::npos, xml.find(part)) << xml;
  EXPECT_EQ(std::string::npos, xml.find("activeCaCertId")) << xml;
}

}  // namespace

#include "agent/core/msi_property.h"
#include "support/msi_fixtures.h"
#include "support/test_env.h"

namespace {

TEST(PackageProperty, TheNameIsABoundParameter) {
  hvda::test::MsiFixture fixture;
  fixture.properties = {{"GRD_VERSION", "2.1.0.7"}, {"ZZ_SECRET", "not for you"}};
  const std::string path = hvda::test::makeTempDir("msi") + "/GRD.msi";
  std::string error;
  ASSERT_TRUE(hvda::test::buildMsi(fixture, path, &error)) << error;
  const std::wstring package = hvda::platform::fromUtf8(path);
  struct Case {
    const wchar_t* name;
    int result;
    const wchar_t* value;
  };
  const Case cases[] = {
      {L"GRD_VERSION", 0, L"2.1.0.7"},
      {L"ProductVersion", 0, L"1.0.0"},
      {L"ABSENT", 70001, L""},
      // Text that would turn a query built by concatenation into "any row".
      {L"x' OR `Property`<>'x", 70001, L""},
      {L"ABSENT' OR `Property`='ZZ_SECRET", 70001, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hvda::platform::toUtf8(c.name));
    std::wstring value;
    EXPECT_EQ(c.result, getPropFromMSI(package.c_str(), c.name, value));
    EXPECT_EQ(std::wstring(c.value), value);
  }
  std::wstring value;
  EXPECT_EQ(70001, getPropFromMSI(L"/nonexistent/GRD.msi", L"GRD_VERSION", value));
}

}  // namespace
