// The feature library's wrapper over the library's stand-in, and the agent's
// feature data collection against the download-center stand-in.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/da.h"
#include "agent/feature/feature_api_wrapper.h"
#include "agent/agent_test_support.h"
#include "agent/feature/features_dc.h"
#include "common/stelvane_log.h"
#include "fakes/subsystems/fake_download_center.h"
#include "platform/maker/wendrake.h"
#include "platform/modules.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace wendrake = hvda::platform::wendrake;
using hvda::fakes::DownloadCenterFile;

struct CDATestAccess {
  static bool check(CDA& a, FeaturesDCEntry& e) { return a.CheckUrlInfo(e); }
  static bool apply(CDA& a, FeaturesDCEntry& e, bool clean) { return a.handleDcUrl(e, clean, folder()); }
  static bool cycle(CDA& a, int& lastEnabled) { return a.FeaturesDCCycle(lastEnabled); }
  static std::map<std::wstring, std::wstring>& applied(CDA& a) { return a.m_featureScopes; }
  static DWORD interval(CDA& a) { return a.m_featuresDCInterval; }
  static void start(CDA& a) { a.startFeaturesDCThread(); }
  static void stop(CDA& a) { a.stopFeaturesDCThread(); }
  static HANDLE thread(CDA& a) { return a.m_featuresDCThread; }
  static void initFeatures(CDA& a) { a.initFeatures(); }
  static bool hasWrapper(CDA& a) { return a.m_faw != nullptr; }
  static std::wstring folder() { return hvda::platform::fromUtf8(hvda::test::makeTempDir("dc")); }
};

namespace {

using agenttest::clearLog;
using agenttest::logHas;

class FeatureTest : public ::testing::Test {
 protected:
  void SetUp() override { resetAll(); }
  void TearDown() override { resetAll(); }
  static void resetAll() {
    agenttest::mirrorLog();
    clearLog();
    wendrake::reset();
    hvda::platform::setStandInAbsent(L"Wendrake.dll", false);
    for (const char* name : {"bisSetProvider", "bisGetAPIVersion", "bisGetInstance", "bisIsFeatureEnabledW_v2",
                             "bisRegisterFeatureW_v2", "bisGetFeatureParameterLengthW_v2", "bisSetQuarnetPolicy_v2"})
      hvda::platform::setExportAbsent(L"Wendrake.dll", name, false);
    hvda::fakes::resetDownloadCenter();
    setTdErrorLogRedirectsStderr(false);
  }
};

// What the library's log callback was given.
struct LoggerCall {
  int severity;
  std::string module, function, text;
};
std::vector<LoggerCall> g_loggerCalls;

void testLogger(int severity, const char* module, const char*, const char* function, int, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  g_loggerCalls.push_back({severity, module, function, buffer});
}

std::string featurePolicy(const std::string& features) { return "<Features>" + features + "</Features>"; }

// ---- the wrapper ----

using WrapperTest = FeatureTest;

TEST_F(WrapperTest, OnlyTheMajorVersionMustMatch) {
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {{"2.0.0.0", true}, {"2.5.1.0", true}, {"2.", true},     {"3.0.0.0", false},
               {"2", false},      {"", false},        {"20.0", false}, {"1.9.9.9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    wendrake::setApiVersion(c.version);
    if (c.accepted) {
      EXPECT_NO_THROW(Wendrake::FeatureApiWrapper());
    } else {
      try {
        Wendrake::FeatureApiWrapper wrapper;
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Non-supported Wendrake.dll version");
      }
    }
    EXPECT_EQ(wendrake::liveInstances(), 0) << "every instance is released";
  }
}

TEST_F(WrapperTest, RefusalsNameTheirReason) {
  const struct {
    const char* absentExport;  // or null: the whole library absent
    const char* text;
  } cases[] = {{nullptr, "Failed to load Wendrake.dll"},
               {"bisGetAPIVersion", "GetAPIVersion not found"},
               {"bisGetInstance", "bisGetInstance/bisReleaseInstance not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    resetAll();
    if (c.absentExport == nullptr) {
      hvda::platform::setStandInAbsent(L"Wendrake.dll", true);
    } else {
      hvda::platform::setExportAbsent(L"Wendrake.dll", c.absentExport, true);
    }
    try {
      Wendrake::FeatureApiWrapper wrapper;
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(GetWendrakeWrapperSafe(), nullptr);
    EXPECT_TRUE(logHas(std::string("Failed to load wendrake.dll ") + c.text));
  }
}

TEST_F(WrapperTest, ReportsItsVersionsAndMissingEntriesThroughTheLogger) {
  g_loggerCalls.clear();
  {
    Wendrake::FeatureApiWrapper wrapper;
    wrapper.SetLogger(testLogger);
  }
  ASSERT_EQ(g_loggerCalls.size(), 1u);
  EXPECT_EQ(g_loggerCalls[0].severity, 10000);
  EXPECT_EQ(g_loggerCalls[0].text, "Dll API version: 2.0.0.0, Adapter API version: 2.0.0.0");
  EXPECT_EQ(g_loggerCalls[0].module, "FeatureApiWrapper");
  EXPECT_EQ(g_loggerCalls[0].function, "Wendrake::FeatureApiWrapper::SetLogger");

  g_loggerCalls.clear();
  hvda::platform::setExportAbsent(L"Wendrake.dll", "bisSetProvider", true);
  wendrake::setApiVersion("2.5.1.0");
  Wendrake::FeatureApiWrapper wrapper;
  std::string text;
  EXPECT_EQ(wrapper.getDiagnostic(text), -3);
  wrapper.SetLogger(testLogger);
  ASSERT_EQ(g_loggerCalls.size(), 1u);
  EXPECT_EQ(g_loggerCalls[0].severity, 40000);
  EXPECT_EQ(g_loggerCalls[0].text,
            "Dll API version: 2.5.1.0, Adapter API version: 2.0.0.0, Failed to GetProcAddress of bisSetProvider");
  EXPECT_EQ(wendrake::liveInstances(), 1);
}

TEST_F(WrapperTest, SwitchesParametersPoliciesAndEvents) {
  Wendrake::FeatureApiWrapper wrapper;
  EXPECT_EQ(wrapper.isFeatureEnabled(L"AsyncIPC"), 0) << "unknown features are off";
  ASSERT_EQ(wrapper.setAllFeaturesPolicy(
                featurePolicy("<Feature Name=\"AsyncIPC\" Enabled=\"true\"><Parameter Name=\"TimeoutMs\">5000</Parameter>"
                              "</Feature><Feature Name=\"FeaturesDCThread\" Enabled=\"false\">"
                              "<Parameter Name=\"Global\">glob.xml</Parameter></Feature>")
                    .c_str()),
            0);
  EXPECT_EQ(wrapper.updateFeatureParameters(L"AsyncIPC"), 0);
  EXPECT_NE(wrapper.isFeatureEnabled(L"AsyncIPC"), 0);
  std::wstring value = L"untouched";
  EXPECT_EQ(wrapper.getFeatureParameter(L"DA", L"AsyncIPC", L"TimeoutMs", value), 0);
  EXPECT_EQ(value, L"5000");
  value = L"untouched";
  EXPECT_EQ(wrapper.getFeatureParameter(L"DA", L"AsyncIPC", L"Failcount", value), -1);
  EXPECT_EQ(value, L"untouched");
  std::string narrow;
  EXPECT_EQ(wrapper.getDCThreadParameter("Global", narrow), 0);
  EXPECT_EQ(narrow, "glob.xml");
  EXPECT_EQ(wrapper.getDCThreadParameter("Group", narrow), -1);

  // The Quarnet policy outranks the component policy; "append" adds to it.
  ASSERT_EQ(wrapper.setQuarnetPolicy(featurePolicy("<Feature Name=\"AsyncIPC\" Enabled=\"false\"/>").c_str(), "clean"), 0);
  EXPECT_EQ(wrapper.isFeatureEnabled(L"AsyncIPC"), 0);
  ASSERT_EQ(wrapper.setQuarnetPolicy(
                featurePolicy("<Feature Name=\"AsyncIPC\"><Parameter Name=\"Failcount\">7</Parameter></Feature>").c_str(),
                "append"),
            0);
  EXPECT_EQ(wrapper.isFeatureEnabled(L"AsyncIPC"), 0);
  EXPECT_EQ(wrapper.getFeatureParameter(L"DA", L"AsyncIPC", L"Failcount", value), 0);
  EXPECT_EQ(value, L"7");
  EXPECT_NE(wrapper.setDefaultPolicy("<Features><Feature"), 0) << "a policy that is not XML is refused";

  // The cloud settings as configuration entries of the transport.
  wendrake::setFeature(L"DA", L"CloudServer", true, {{L"NoDn", L"1"}});
  ConfigProvider& provider = wrapper.configProvider();
  EXPECT_EQ(provider.query(L"DA", L"CloudServer"), 0);
  EXPECT_NE(provider.exists(L"DA", L"CloudServer"), 0);
  EXPECT_EQ(provider.exists(L"DA", L"Nothing"), 0);
  EXPECT_EQ(provider.getString(L"DA", L"CloudServer", L"NoDn", value), 0);
  EXPECT_EQ(value, L"1");
  EXPECT_EQ(provider.getString(L"DA", L"CloudServer", L"Halvorn_token", value), -1);

  static std::vector<std::wstring> events;
  events.clear();
  EXPECT_EQ(wrapper.setLogEvent(&events,
                                [](void* context, const wchar_t* component, const wchar_t* feature, int level,
                                   const wchar_t* name, const wchar_t* text) {
                                  static_cast<std::vector<std::wstring>*>(context)->push_back(
                                      std::wstring(component) + L"|" + feature + L"|" + std::to_wstring(level) +
                                      L"|" + name + L"|" + text);
                                }),
            0);
  EXPECT_EQ(wrapper.addFeatureEvent(L"FeaturesDCThread", L"State", L"DC feature Enabled"), 0);
  EXPECT_EQ(events, std::vector<std::wstring>{L"DA|FeaturesDCThread|3|State|DC feature Enabled"});
}

TEST_F(WrapperTest, MissingOptionalEntriesAreNeverCalled) {
  for (const char* name :
       {"bisIsFeatureEnabledW_v2", "bisRegisterFeatureW_v2", "bisGetFeatureParameterLengthW_v2", "bisSetQuarnetPolicy_v2"})
    hvda::platform::setExportAbsent(L"Wendrake.dll", name, true);
  wendrake::setFeature(L"DA", L"AsyncIPC", true, {{L"TimeoutMs", L"1"}});
  Wendrake::FeatureApiWrapper wrapper;
  EXPECT_EQ(wrapper.isFeatureEnabled(L"AsyncIPC"), 0);
  EXPECT_EQ(wrapper.registerFeature(L"AsyncIPC", L"x"), -1);
  std::wstring value = L"untouched";
  EXPECT_EQ(wrapper.getFeatureParameter(L"DA", L"AsyncIPC", L"TimeoutMs", value), -1);
  EXPECT_EQ(value, L"untouched");
  EXPECT_EQ(wrapper.setQuarnetPolicy("<Features/>", "clean"), -1);
  EXPECT_TRUE(wendrake::quarnetCalls().empty());
}

TEST_F(WrapperTest, CommonFolderPath) {
  bool read = false;
  const std::wstring path = Wendrake::FeatureApiWrapper::libraryPath(&read);
  EXPECT_TRUE(read);
  const std::wstring tail = L"\\Halvorn\\Guardline\\Endpoint Common\\bin\\Wendrake.dll";
  ASSERT_GT(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  EXPECT_EQ(Wendrake::FeatureApiWrapper::libraryFolder() + L"\\Wendrake.dll", path);
}

TEST_F(WrapperTest, FeatureLogCallbackFormats) {
  featureLogCallback(30000, "Wendrake", "f.c", "someFunction", 1, "value %d of %s", 5, "five");
  EXPECT_TRUE(logHas("    WendrakeAPI: value 5 of five"));
  featureLogCallback(40000, "Wendrake", "f.c", "someFunction", 1, nullptr);
  EXPECT_TRUE(logHas("    WendrakeAPI: Failed to format log line"));
}

// ---- feature data collection ----

TEST(DottedVersion, ParsesAndComparesAsNumbers) {
  const struct {
    const char* text;
    bool parses;
    unsigned long parts[4];
  } cases[] = {{"1.2.10.0", true, {1, 2, 10, 0}}, {"1.2.9.9", true, {1, 2, 9, 9}}, {"7", true, {7, 0, 0, 0}},
               {"1-2_3x4", true, {1, 2, 3, 4}},   {"1.2.3.4.5", true, {1, 2, 3, 4}}, {"", false, {}},
               {"abc", false, {}},                {".1", false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long parts[4];
    ASSERT_EQ(parseDottedVersion(c.text, parts), c.parses);
    if (c.parses) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(parts[i], c.parts[i]);
    }
  }
  unsigned long a[4], b[4];
  parseDottedVersion("1.2.10.0", a);
  parseDottedVersion("1.2.9.9", b);
  EXPECT_EQ(compareDottedVersions(a, b), 1);
  EXPECT_EQ(compareDottedVersions(b, a), -1);
  EXPECT_EQ(compareDottedVersions(a, a), 0);
}

class DataCollectionTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    ASSERT_TRUE(createDaFolders());
    agent = std::make_unique<CDA>();
    CDATestAccess::initFeatures(*agent);
  }
  void TearDown() override {
    agent.reset();
    FeatureTest::TearDown();
  }
  // The three references of the feature, enabled, with an optional "Timeout".
  void configure(const std::map<std::wstring, std::wstring>& parameters, bool enabled = true) {
    wendrake::setFeature(L"DA", L"FeaturesDCThread", enabled, parameters);
  }
  static std::string policyOf(const std::string& name) {
    return featurePolicy("<Feature Name=\"" + name + "\" Enabled=\"true\"/>");
  }
  static void serve(const std::string& name, const std::string& version) {
    hvda::fakes::putDownloadCenterFile(DownloadCenterFile{name, version, policyOf(name)});
  }
  // The three references at version 1.0, taken in a first pass.
  void applyAllThreeOnce(int& lastEnabled) {
    configure({{L"Individual", L"ind.xml"}, {L"Group", L"grp.xml"}, {L"Global", L"glb.xml"}});
    for (const char* name : {"ind.xml", "grp.xml", "glb.xml"}) serve(name, "1.0");
    ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  }
  std::vector<std::string> applied() {
    std::vector<std::string> calls;
    for (const auto& call : wendrake::quarnetCalls()) calls.push_back(call.mode + ":" + call.policy);
    return calls;
  }
  std::unique_ptr<CDA> agent;
};

TEST_F(DataCollectionTest, VersionDecisions) {
  const struct {
    const char* applied;  // "" none
    const char* offered;  // "" no version attribute
    bool update;
  } cases[] = {{"", "1.0", true},           {"", "", true},           {"1.2.9.9", "1.2.10.0", true},
               {"1.2.10.0", "1.2.9.9", false}, {"1.2.10.0", "1.2.10.0", false}, {"1.0", "", false},
               {"junk", "1.0", true},        {"junk", "junk", false},  {"1.0", "junk", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.applied) + " -> " + c.offered);
    serve("ind.xml", c.offered);
    CDATestAccess::applied(*agent)[L"Individual"] = hvda::platform::fromUtf8(c.applied);
    FeaturesDCEntry entry{"ind.xml", L"Individual", {}, {}, false, false};
    EXPECT_EQ(CDATestAccess::check(*agent, entry), c.update);
    EXPECT_TRUE(entry.found);
  }
  FeaturesDCEntry missing{"gone.xml", L"Group", {}, {}, false, false};
  EXPECT_FALSE(CDATestAccess::check(*agent, missing));
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(CDATestAccess::apply(*agent, missing, true)) << "a file not at the download center is skipped";
  EXPECT_TRUE(hvda::fakes::downloadCenterBodyQueries().empty());
}

TEST_F(DataCollectionTest, ANewerGlobalReappliesAllThreeInOrder) {
  int lastEnabled = -1;
  applyAllThreeOnce(lastEnabled);
  EXPECT_EQ(applied(), (std::vector<std::string>{"clean:" + policyOf("ind.xml"), "append:" + policyOf("grp.xml"),
                                                 "append:" + policyOf("glb.xml")}));
  EXPECT_EQ(CDATestAccess::applied(*agent)[L"Global"], L"1.0");

  wendrake::reset();
  configure({{L"Individual", L"ind.xml"}, {L"Group", L"grp.xml"}, {L"Global", L"glb.xml"}});
  ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  EXPECT_TRUE(applied().empty()) << "nothing newer, nothing applied";

  serve("glb.xml", "1.0.1");
  ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  EXPECT_EQ(applied(), (std::vector<std::string>{"clean:" + policyOf("ind.xml"), "append:" + policyOf("grp.xml"),
                                                 "append:" + policyOf("glb.xml")}));
  // The downloads went to the agent's temporary patch folder.
  for (const std::wstring& folder : hvda::fakes::downloadCenterFolders())
    EXPECT_NE(folder.find(L"PatchStorageTemp"), std::wstring::npos);
}

TEST_F(DataCollectionTest, ANewerIndividualDoesNotDropTheOthers) {
  int lastEnabled = -1;
  applyAllThreeOnce(lastEnabled);
  wendrake::reset();
  configure({{L"Individual", L"ind.xml"}, {L"Group", L"grp.xml"}, {L"Global", L"glb.xml"}});
  serve("ind.xml", "2.0");
  ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  // The clean application of the first would wipe the others: they come again.
  EXPECT_EQ(applied(), (std::vector<std::string>{"clean:" + policyOf("ind.xml"), "append:" + policyOf("grp.xml"),
                                                 "append:" + policyOf("glb.xml")}));
  Wendrake::FeatureApiWrapper wrapper;
  for (const wchar_t* feature : {L"ind.xml", L"grp.xml", L"glb.xml"}) EXPECT_NE(wrapper.isFeatureEnabled(feature), 0);
}

TEST_F(DataCollectionTest, FailuresLeaveTheVersionForTheNextCycle) {
  configure({{L"Global", L"glb.xml"}});
  serve("glb.xml", "3.0");
  wendrake::failQuarnetPolicy(-7);
  int lastEnabled = -1;
  ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  EXPECT_TRUE(logHas("handleDcUrl: SetQuarnetPolicy(clean) failed -7 for "));
  EXPECT_EQ(CDATestAccess::applied(*agent)[L"Global"], L"");

  wendrake::failQuarnetPolicy(0);
  hvda::fakes::setDownloadCenterBodyFails(true);
  ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  EXPECT_TRUE(logHas("handleDcUrl: getFileBody(Name {glb.xml}"));
  EXPECT_EQ(CDATestAccess::applied(*agent)[L"Global"], L"");

  hvda::fakes::setDownloadCenterBodyFails(false);
  ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  EXPECT_EQ(CDATestAccess::applied(*agent)[L"Global"], L"3.0");
}

TEST_F(DataCollectionTest, TimeoutOnlyTakesPositiveNumbers) {
  EXPECT_EQ(CDATestAccess::interval(*agent), 600000u);
  const struct {
    const wchar_t* timeout;
    DWORD interval;
  } steps[] = {{L"5", 300000}, {L"0", 300000}, {L"-3", 300000}, {L"abc", 300000}, {L"0x2", 120000},
               {L"", 120000},  {L"7 minutes", 420000}};
  int lastEnabled = -1;
  for (const auto& s : steps) {
    SCOPED_TRACE(hvda::platform::toUtf8(s.timeout));
    configure({{L"Timeout", s.timeout}});
    ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
    EXPECT_EQ(CDATestAccess::interval(*agent), s.interval);
  }
  EXPECT_TRUE(hvda::fakes::downloadCenterInfoQueries().empty()) << "no references, nothing asked";
}

TEST_F(DataCollectionTest, StateEventsOnStartAndOnChange) {
  int lastEnabled = -1;
  for (bool enabled : {true, true, false, false, true}) {
    configure({}, enabled);
    ASSERT_TRUE(CDATestAccess::cycle(*agent, lastEnabled));
  }
  std::vector<std::wstring> texts;
  for (const auto& e : hvda::fakes::featureEvents()) {
    EXPECT_EQ(e.component, L"DA");
    EXPECT_EQ(e.feature, L"FeaturesDCThread");
    EXPECT_EQ(e.name, L"State");
    EXPECT_EQ(e.level, 3);
    texts.push_back(e.text);
  }
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"DC thread started, feature Enabled", L"DC feature Disabled",
                                              L"DC feature Enabled"}));
}

TEST_F(DataCollectionTest, ThreadStartsOnceAndStopsOnItsEvent) {
  CDATestAccess::initFeatures(*agent);
  configure({{L"Global", L"glb.xml"}});
  serve("glb.xml", "1.0");
  CDATestAccess::start(*agent);
  HANDLE first = CDATestAccess::thread(*agent);
  ASSERT_NE(first, nullptr);
  CDATestAccess::start(*agent);
  EXPECT_EQ(CDATestAccess::thread(*agent), first) << "no second thread while one is recorded";
  ASSERT_TRUE(hvda::test::eventually([] { return logHas("FeaturesDCThread: Start sleep"); }));
  EXPECT_EQ(applied(), std::vector<std::string>{"clean:" + policyOf("glb.xml")});
  const ULONGLONG before = GetTickCount64();
  CDATestAccess::stop(*agent);
  EXPECT_LT(GetTickCount64() - before, 5000u);
  EXPECT_EQ(CDATestAccess::thread(*agent), nullptr);
  EXPECT_TRUE(logHas("FeaturesDCThread: Received stop event"));
  EXPECT_TRUE(logHas("FeaturesDCThread: detected exit"));
}

TEST_F(DataCollectionTest, WithoutTheLibraryTheThreadEndsAtOnce) {
  agent.reset();
  hvda::platform::setStandInAbsent(L"Wendrake.dll", true);
  agent = std::make_unique<CDA>();
  EXPECT_FALSE(CDATestAccess::hasWrapper(*agent));
  CDATestAccess::start(*agent);
  ASSERT_NE(CDATestAccess::thread(*agent), nullptr);
  EXPECT_EQ(WaitForSingleObject(CDATestAccess::thread(*agent), 5000), WAIT_OBJECT_0);
  CDATestAccess::stop(*agent);
  EXPECT_EQ(CDATestAccess::thread(*agent), nullptr);
}

TEST_F(DataCollectionTest, FeatureInitialisationRegistersSwitchesAndDefaults) {
  hvda::test::writeFile(hvda::test::programDir() + "/FeaturesDefault.xml",
                        featurePolicy("<Feature Name=\"Upgradeability\" Enabled=\"true\"/>"));
  // A library without one entry point: the start-up reports it as an error.
  agent.reset();
  hvda::platform::setExportAbsent(L"Wendrake.dll", "bisSetProvider", true);
  agent = std::make_unique<CDA>();
  CDATestAccess::initFeatures(*agent);
  EXPECT_EQ(wendrake::registeredFeatures(),
            (std::vector<std::wstring>{L"DA/AsyncIPC=DA Async IPC calls to KLD", L"DA/CloudServer=POC for CloudServer",
                                       L"DA/FeaturesDCThread=Quarnet features updater",
                                       L"DA/ProxyResolvingLogicFix=Fix for Proxy name resolving algorithm",
                                       L"DA/Upgradeability=Upgrades without restart",
                                       L"DA/sendFeatureTelemetry=Send features telemetry to the cloud"}));
  Wendrake::FeatureApiWrapper wrapper;
  EXPECT_NE(wrapper.isFeatureEnabled(L"Upgradeability"), 0);
  EXPECT_TRUE(logHas("WendrakeAPI: Dll API version: 2.0.0.0, Adapter API version: 2.0.0.0, Failed to GetProcAddress "
                     "of bisSetProvider (Wendrake::FeatureApiWrapper::SetLogger)"));
  std::remove((hvda::test::programDir() + "/FeaturesDefault.xml").c_str());
}

}  // namespace
