// The logged-on user's unique name, the Keldra communication state, the
// running and updating torvel masks with their grace periods, and the
// start-up check for an upgrade a crash interrupted.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "agent_test_access.h"
#include "common/agent_keys.h"
#include "common/guid.h"
#include "common/stelvane_log.h"
#include "fakes/subsystems/fake_dsm_host.h"
#include "fakes/subsystems/fake_subsystems.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace {

void setValue(const wchar_t* path, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  if (data != nullptr) {
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

void setDword(const wchar_t* path, const wchar_t* name, const DWORD* value) {
  setValue(path, name, REG_DWORD, value, sizeof(DWORD));
}

void setText(const wchar_t* path, const wchar_t* name, const std::wstring& text) {
  setValue(path, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

DWORD readDword(const wchar_t* name) {
  DWORD value = 0xdead;
  CDA::readDARegister(name, value);
  return value;
}

class UserState : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_test::keepLog();
    fake_dsm_host::reset();
    hvda::fakes::moduleScripts().clear();
    fake_tray::setRunning(true);
    fake_deployment::setInstallation(false, false);
    agent = std::make_unique<CDA>();
  }
  void TearDown() override {
    agent.reset();
    fake_dsm_host::reset();
  }
  CDSM& addModule(const wchar_t* name) {
    CGUID guid, clsid;
    guid.set(("6f1c2a34-1111-2222-3333-44445555000" + std::to_string(agent->getDAConfig()->getDSMCount())).c_str());
    return *agent->getDAConfig()->addDSM(guid, clsid, name, 'a', false, L"/opt/module.so");
  }
  std::unique_ptr<CDA> agent;
};

}  // namespace

TEST_F(UserState, UniqueNameIsTheUserAndSidOrTheLocalSystem) {
  const std::wstring alice = L"alice", sid = L"S-1-5-21-1-2-3-1000";
  const bool in = true, out = false;
  EXPECT_EQ(L"alice_S-1-5-21-1-2-3-1000", agent->getLoggedInUserUniqueName(&alice, &sid, &in));
  const size_t from = agent_test::logSize();
  EXPECT_EQ(L"ntlocal", agent->getLoggedInUserUniqueName(&alice, &sid, &out));
  EXPECT_NE(std::string::npos, agent_test::logSince(from).find("Logged in user not detected. Defaulting to user: ntlocal"));
  // No interactive session: the local system.
  struct NoSessions : hvda::platform::ISessionFacts {
    std::vector<hvda::platform::SessionFact> sessions() override { return {}; }
    std::string activeConsoleKey() override { return {}; }
  };
  hvda::platform::setSessionFacts(std::make_shared<NoSessions>());
  EXPECT_EQ(L"ntlocal", agent->getLoggedInUserUniqueName());
  hvda::platform::setSessionFacts(nullptr);
}

TEST_F(UserState, ExternalUserIdComesFromTheFirstModuleThatAnswersAndEveryModuleIsAsked) {
  CDSM& a = addModule(L"A");
  CDSM& b = addModule(L"B");
  CDSM& c = addModule(L"C");
  struct Case {
    const char* name;
    int results[3];
    const wchar_t* answers[3];
    int expected;
    const wchar_t* id;
  } cases[] = {
      {"none answers", {0, 0, 0}, {L"", L"", L""}, 0, L""},
      {"the second answers", {0, 0, 0}, {L"", L"ext-b", L""}, 0, L"ext-b"},
      {"two answer: the first is kept", {0, 0, 0}, {L"ext-a", L"", L"ext-c"}, 70001, L"ext-a"},
      {"Keldra down on one, another answers", {70025, 0, 0}, {L"", L"ext-b", L""}, 70025, L"ext-b"},
      {"the last failure is the result", {70025, 0, 70007}, {L"", L"", L""}, 70007, L""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    CDSM* modules[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
      fake_dsm_host::Script& s = fake_dsm_host::script(*modules[i]);
      s.syncResult = row.results[i];
      s.syncAnswer = row.answers[i];
      s.syncCalls = 0;
    }
    std::wstring id = L"stale";
    EXPECT_EQ(row.expected, agent->getExtUserId(id));
    EXPECT_EQ(std::wstring(row.id), id);
    for (CDSM* m : modules) EXPECT_EQ(1, fake_dsm_host::script(*m).syncCalls);
  }
}

TEST_F(UserState, NotRunningMaskOverPairsUiKeldraAndLies) {
  struct Case {
    const char* name;
    DWORD installed, running;
    bool uiAvailable, kldDown, installing;
    ULONGLONG resumedMsAgo;  // 0: never
    DWORD expected;
  } cases[] = {
      {"all running", 0x301, 0x301, true, false, false, 0, 0},
      {"one torvel down", 0x13, 0x03, true, false, false, 0, 0x10},
      {"legacy VPN down while the other VPN runs", 0x301, 0x101, true, false, false, 0, 0},
      {"the other VPN down while legacy runs", 0x301, 0x201, true, false, false, 0, 0},
      {"both VPNs down", 0x301, 0x001, true, false, false, 0, 0x300},
      {"client UI unavailable", 0x3, 0x3, false, false, false, 0, 0x8000},
      {"Keldra down", 0x3, 0x3, true, true, false, 0, 0x4000},
      {"Keldra down during an installation: lied about", 0x3, 0x3, true, true, true, 0, 0},
      {"Keldra down 89 s after a resume: lied about", 0x3, 0x3, true, true, false, 89000, 0},
      {"Keldra down 91 s after a resume", 0x3, 0x3, true, true, false, 91000, 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDAStateTestAccess::setClientUiAvailable(*agent, c.uiAvailable);
    agent->setKldCommunicationDown(c.kldDown);
    fake_deployment::setInstallation(c.installing, false);
    CDAStateTestAccess::setLastResume(*agent, c.resumedMsAgo == 0 ? 0 : GetTickCount64() - c.resumedMsAgo);
    EXPECT_EQ(c.expected, agent->getNotRunningTorvelsMask(c.installed, c.running));
  }
}

TEST_F(UserState, RunningMaskFromKeldraWithTheStartUpGrace) {
  CDSM& kld = addModule(L"kld_dsm");
  fake_dsm_host::Script& s = fake_dsm_host::script(kld);
  agent->getDAConfig()->setInstalledTorvelsMask(0x13);
  // Within the start-up grace a torvel that is down is not reported.
  s.mask = 0x02;
  DWORD running = 0x77;
  EXPECT_FALSE(agent->updateRunningTorvelsMask(0x13, running));
  EXPECT_EQ(0x77u, running);
  // Every torvel running ends the question at once; bit 0 is always set.
  s.mask = 0x12;
  EXPECT_TRUE(agent->updateRunningTorvelsMask(0x13, running));
  EXPECT_EQ(0x13u, running);
  // After the grace: the real mask, and a failed question stores 1.
  CDAStateTestAccess::finishStartupGrace(*agent);
  s.mask = 0x02;
  EXPECT_TRUE(agent->updateRunningTorvelsMask(0x13, running));
  EXPECT_EQ(0x03u, running);
  s.maskResult = E_FAIL;
  EXPECT_TRUE(agent->updateRunningTorvelsMask(0x13, running));
  EXPECT_EQ(1u, running);
  // No question during an announced shutdown.
  hvda::platform::reportEvent(L"System", 1074);
  ASSERT_TRUE(hvda::test::eventually([&] { return CDAStateTestAccess::shutdownInProgress(*agent); }));
  running = 0x77;
  EXPECT_FALSE(agent->updateRunningTorvelsMask(0x13, running));
  EXPECT_EQ(0x77u, running);
  hvda::platform::reportEvent(L"System", 1073);
  ASSERT_TRUE(hvda::test::eventually([&] { return !CDAStateTestAccess::shutdownInProgress(*agent); }));
}

TEST_F(UserState, ClientUiDownIsReportedOnlyAfterItsGrace) {
  CDSM& kld = addModule(L"KLD_DSM");
  fake_dsm_host::script(kld).mask = 0x3;
  agent->getDAConfig()->setInstalledTorvelsMask(0x3);
  CDAStateTestAccess::finishStartupGrace(*agent);
  CDAStateTestAccess::setClientUiDownGrace(*agent, 300);
  EXPECT_TRUE(agent->UpdateRunningTorvelsStatus());  // the mask 1 at construction becomes 3
  EXPECT_EQ(1, fake_dsm_host::script(kld).graceCalls);
  EXPECT_EQ(0x3u, fake_dsm_host::script(kld).graceRunning);
  // The tray stops: the first check starts the grace and keeps the UI available.
  fake_tray::setRunning(false);
  EXPECT_FALSE(agent->UpdateRunningTorvelsStatus());
  EXPECT_EQ(0u, agent->getNotRunningTorvelsMask(0x3, 0x3));
  EXPECT_FALSE(agent->UpdateRunningTorvelsStatus());
  // Past the grace the UI is unavailable and 0x8000 joins the not-running mask.
  CDAStateTestAccess::setClientUiDownGrace(*agent, 0);
  EXPECT_TRUE(agent->UpdateRunningTorvelsStatus());
  EXPECT_EQ(0x8000u, agent->getNotRunningTorvelsMask(0x3, 0x3));
  // Back: available again at the next check.
  fake_tray::setRunning(true);
  EXPECT_TRUE(agent->UpdateRunningTorvelsStatus());
  EXPECT_EQ(0u, agent->getNotRunningTorvelsMask(0x3, 0x3));
}

TEST_F(UserState, KeldraCommunicationComesBackOnlyWhenItAnswers) {
  CDSM& kld = addModule(L"KLD_DSM");
  addModule(L"other");
  agent->setKldCommunicationDown(true);
  EXPECT_TRUE(hvda::fakes::moduleScripts()[L"other"].kldDown);  // every module host keeps its copy
  fake_dsm_host::script(kld).maskResult = E_FAIL;
  agent->resumeKldCommunication();
  EXPECT_EQ(2, agent->validateKLD_DSM(L"KLD_DSM"));
  EXPECT_TRUE(hvda::fakes::moduleScripts()[L"KLD_DSM"].kldDown);
  fake_dsm_host::script(kld).maskResult = S_OK;
  fake_deployment::setInstallation(true, false);
  EXPECT_EQ(2, agent->validateKLD_DSM(L"kld_dsm"));  // an installation runs
  fake_deployment::setInstallation(false, false);
  EXPECT_EQ(1, agent->validateKLD_DSM(L"kld_dsm"));
  EXPECT_EQ(0, agent->validateKLD_DSM(L"other"));
  agent->resumeKldCommunication();
  EXPECT_FALSE(hvda::fakes::moduleScripts()[L"KLD_DSM"].kldDown);
  EXPECT_FALSE(hvda::fakes::moduleScripts()[L"other"].kldDown);
}

TEST_F(UserState, UpdatingMaskIsValidForTenMinutes) {
  const wchar_t* key = L"SOFTWARE\\Halvorn\\Guardline\\Orvex\\Updater";
  const long long now = static_cast<long long>(std::time(nullptr));
  struct Case {
    const char* name;
    std::wstring text;  // empty: the value is absent
    bool valid;
    DWORD mask;
  } cases[] = {
      {"600 seconds old", L"16:" + std::to_wstring(now - 600), true, 16},
      {"just written", L"16:" + std::to_wstring(now), true, 16},
      {"601 seconds old", L"16:" + std::to_wstring(now - 601), false, 0},
      {"in the future", L"16:" + std::to_wstring(now + 120), false, 0},
      {"no colon", L"16", false, 0},
      {"no mask", L":" + std::to_wstring(now), false, 0},
      {"no time stamp", L"16:", false, 0},
      {"not a number", L"x16:" + std::to_wstring(now), false, 0},
      {"absent", L"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      setValue(key, L"UpdatingTorvels", REG_SZ, nullptr, 0);
    } else {
      setText(key, L"UpdatingTorvels", c.text);
    }
    DWORD mask = 0x99;
    EXPECT_EQ(c.valid, agent->updateUpdatingTorvelsMask(mask));
    EXPECT_EQ(c.valid ? c.mask : 0x99u, mask);
  }
  // The stored mask follows: changed when a valid one differs or none is left.
  setText(key, L"UpdatingTorvels", L"16:" + std::to_wstring(now));
  EXPECT_TRUE(agent->UpdateUpdatingTorvelsStatus());
  EXPECT_FALSE(agent->UpdateUpdatingTorvelsStatus());
  setText(key, L"UpdatingTorvels", L"16:" + std::to_wstring(now - 3600));
  EXPECT_TRUE(agent->UpdateUpdatingTorvelsStatus());
  EXPECT_FALSE(agent->UpdateUpdatingTorvelsStatus());
}

TEST_F(UserState, AnInterruptedUpgradeRestartsTheComputerOnlyAfterACrash) {
  const std::string facts = hvda::test::machineRoot() + "/facts.json";
  const wchar_t* status = L"SOFTWARE\\Halvorn\\Guardline\\Device Agent\\Deployment Status";
  const DWORD one = 1, zero = 0, fifteen = 15, three = 3;
  struct Case {
    const char* name;
    int uptimeSeconds;
    const DWORD* runMarker;  // the previous run's marker; null: absent
    const DWORD* rebootRequired;
    const DWORD* installState;
    bool restartLater;
    DWORD flagAfter;  // 0xdead: absent
    const char* line;
  } cases[] = {
      {"4:59 after boot: the flag is cleared", 299, &one, &one, &fifteen, false, 0, nullptr},
      {"a crash during the upgrade", 600, &one, &one, &fifteen, true, 1, "Startup: reboot one minute later"},
      {"a plain service restart", 600, &zero, &one, &fifteen, false, 1, "Startup: reboot is not required"},
      {"the first run of this version", 600, nullptr, &one, &fifteen, false, 1, "Startup: reboot is not required"},
      {"a crash, no reboot required", 600, &one, &zero, &fifteen, false, 0, "Startup: reboot is not required"},
      {"a crash, flag unreadable", 600, &one, nullptr, &fifteen, false, 0xdead, "Startup: reboot is not required"},
      {"a crash, another install state", 600, &one, &one, &three, false, 1, "Startup: It seems there was a crash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvda::test::writeFile(facts, "{\"uptime\": {\"seconds\": " + std::to_string(c.uptimeSeconds) + "}}");
    setDword(kAgentRegistryKey, L"RunInProgress", c.runMarker);
    setDword(kAgentRegistryKey, L"IsRebootRequired", c.rebootRequired);
    setDword(status, L"InstallStateCode", c.installState);
    const size_t from = agent_test::logSize();
    checkIfCrashDuringUpgrade();
    const std::string log = agent_test::logSince(from);
    EXPECT_EQ(c.restartLater, log.find("Startup: reboot one minute later") != std::string::npos) << log;
    if (c.line != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    }
    EXPECT_EQ(c.flagAfter, readDword(L"IsRebootRequired"));
    // This run is now in progress, until its orderly stop.
    EXPECT_EQ(1u, readDword(L"RunInProgress"));
    markOrderlyStop();
    EXPECT_EQ(0u, readDword(L"RunInProgress"));
  }
  EXPECT_EQ(0, fake_deployment::restarts());  // the minute has not passed
  std::remove(facts.c_str());
}
