// The configuration document: every element written and read back, the load
// rules per element, the torvel-mask setters, the module records and the
// current connection point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config/da_config.h"
#include "common/xml_node.h"
#include "support/test_env.h"

namespace {

const char* kNetwork =
    "<proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>true</authenticateEndpoints>"
    "</operationMode><opGroups><opGroup name=\"default\"><op type=\"SYNC_REQUEST\" proto=\"HTTPS\" port=\"443\" "
    "authenticationType=\"NONE\" path=\"/s\"></op></opGroup></opGroups><servers>"
    "<server addr=\"10.0.0.1\" dn=\"a\" opGroup=\"default\"><group name=\"g\"></group></server>"
    "<server addr6=\"fe80::2\" dn=\"b\" opGroup=\"default\"><group name=\"g\"></group></server>"
    "<server fqdn=\"c.example\" dn=\"c\" opGroup=\"default\"><group name=\"g\"></group></server>"
    "</servers>";

const char* kRules =
    "<LA><rule operator=\"and\" setting=\"2\"></rule><expressions><e><operand1 value=\"corp.example\"></operand1>"
    "<operand2 type=\"string\" name=\"DNSDomain\"></operand2></e></expressions></LA>";

std::string serialize(CDAConfig& config) {
  CXMLNode node;
  EXPECT_EQ(0, config.getXML(&node));
  const char* text = node.serializeChildren();
  return text != nullptr ? text : "";
}

int load(CDAConfig& config, const std::string& text, bool initialFile = false) {
  CXMLNode node;
  EXPECT_EQ(0, node.parse(text.c_str())) << text;
  bool detected = false;
  return config.init(&node, initialFile, detected);
}

void setServerList(CDAConfig& config, const std::string& network, bool full) {
  CXMLNode node;
  ASSERT_EQ(0, node.parse(network.c_str()));
  CServerList list;
  ASSERT_EQ(0, list.init(&node, full));
  // A list without the server's text carries the identity of no list.
  if (full) {
    config.setServerList(list, L"7", L"11111111-2222-3333-4444-555555555555", L"1700000000");
  } else {
    config.setServerList(list, L"1", L"00000000-0000-0000-0000-000000000000", L"0");
  }
}

// Every element set to something other than its default; `odd` puts
// characters that need escaping wherever a text goes.
void fillEverything(CDAConfig& config, const std::wstring& odd) {
  config.setFirstStartTime(L"2026-12-31 10:00:00 +01:00");
  config.setCaCert("-----BEGIN CERTIFICATE-----\nMIIB<&>\"\n-----END CERTIFICATE-----");
  config.getDeplState().setMarkup("<deployModule name=\"m\"><state>5</state></deployModule>");
  config.setLastDeplInstallMask(6);
  config.setLastDeplInstallVersion(L"9.1" + odd);
  config.setLastDeplInstallPassword(CPSWString((L"pw" + odd).c_str()));
  setServerList(config, kNetwork, true);
  config.setDeplPolicy("<depl name=\"x\"></depl>", L"3", L"dp-id" + odd, L"5");
  config.setClientSettingsIdentity(L"4", L"cs-id", L"6");
  config.setLocationAwareness(kRules, "1", "2", L"8", L"la-id", L"9");
  config.setLocalPoll(90);
  CGUID daid;
  daid.set("aabbccdd-0000-1111-2222-333344445555");
  config.setDAID(daid);
  CGUID guid, clsid;
  guid.set("bbbbbbbb-0000-1111-2222-333344445555");
  clsid.set("cccccccc-0000-1111-2222-333344445555");
  ASSERT_NE(nullptr, config.addDSM(guid, clsid, L"Module" + odd, 'h', false, L"/opt/m" + odd));
  config.setAllowInvalidCertDate(false);
  config.setAllowInvalidSiteName(false);
  config.setAllowNonTrustedCa(false);
  config.setCheckForRevocation(true);
  config.setVdsLocation(L"vds" + odd);
  config.setPatVersion(0x123456789LL);
  config.setInstallDialogShown(true);
  config.setInstallStartDialogShown(true);
  config.setCurrentInstallationForceTime(-5);
  config.setCurrentInstallationScheduleTime(0x7FFFFFFFFFFFLL);
  config.setCurrentInstallationIsUpgrade(1);
  config.setUpgradeNowButtonEnable(true);
  config.setLastFqdn(L"host.example" + odd);
  config.setLastJoinedStatus(true);
  config.setLastComputerSid(L"S-1-5-21-1-2-3");
  config.setLastComputerRegistrationSid(L"S-1-5-21-4-5-6");
  config.setMachineType(3);
  config.setLegacyProductInstalled(2);
  config.setRestartReason(7);
  config.setInstalledTorvelsMask(0x80000001u);
  config.setSupportedTorvelsMask(0xFFFFFFFFu);
  config.setRequestedTorvelsMask(0x12u);
  config.setForceRestart(false);
  config.setForceInstallationTimeout(33);
  config.setRemindUserPeriod(44);
  config.setShowTray(false);
  config.setEnableNpShutdown(true);
  config.setLegacyUninstallPassword("legacy<&>");
  config.setLegacyFdeUninstallPassword("fde\"'");
  config.setSecurityReportInterval(120);
  config.setPushServerUpdateIntervalSec(600);
  config.setPushTimestamp(1767225600123LL);
  config.setTokenAuthenticationEnabled(true);
  config.getUninstallTokens()["tok&1"] = false;
  config.getUninstallTokens()["tok2"] = false;
  config.setActiveCaCertId(L"active");
  config.setStandbyCaCertId(L"standby");
  config.setCaCertAppliedOn(L"2026-01-01");
  config.setInstallationEndedTellimo(true);
  config.setAskRestartTellimo(true);
  config.setSchemaVersionOnServer(17);
  config.setEnablePatchInstallation(false);
  config.setUpdateEnablePostponeRestart(false);
  config.setPatchCheckIntervalMs(5000);
  config.setUpdateLocalServerPath(L"\\\\srv\\updates" + odd);
  config.getUpdateOrderLocations() = {3, 1, 2};
  config.getPatchLocations() = {L"/p/one" + odd, L"/p/two"};
  config.setEnableServerDeployment(true);
  ASSERT_TRUE(config.setHeader("X-Tenant: a&b \"c\" <d>"));
}

// The stored configuration as the loader needs it at least.
std::string minimalDocument(const std::string& drop = "", const std::string& extra = "") {
  struct Element {
    const char* name;
    std::string value;
  };
  const std::vector<Element> elements = {
      {"FIRST_START_TIME", "t"},        {"OFFLINE_MODE", "0"},
      {"CA_CERT", "cert"},              {"MACHINE_TYPE", "desktop"},
      {"LOCPOLL", "60"},                {"HVGRDNetwork", kNetwork},
      {"ALLOW_INVALID_CERT_DATE", "1"}, {"ALLOW_INVALID_SITE_NAME", "1"},
      {"ALLOW_NON_TRUSTED_CA", "1"},    {"CHECK_FOR_REVOCATION", "0"},
      {"PAT_VERSION", "0"},
  };
  std::string text;
  for (const Element& e : elements) {
    if (drop.find(std::string(" ") + e.name + " ") == std::string::npos) {
      text += std::string("<") + e.name + ">" + e.value + "</" + e.name + ">";
    }
  }
  return text + extra;
}

}  // namespace

// Write, read, write: equal, over a table of configurations.
TEST(ConfigDocument, WholeDocumentRoundTrips) {
  struct Case {
    const char* name;
    void (*fill)(CDAConfig&);
  };
  const std::vector<Case> cases = {
      {"defaults with a server list",
       [](CDAConfig& c) {
         setServerList(c, kNetwork, false);
         c.setCaCert("c");
         c.setMachineType(2);  // a type not set would be detected on load
       }},
      {"everything set", [](CDAConfig& c) { fillEverything(c, L""); }},
      {"everything set, texts needing escapes", [](CDAConfig& c) { fillEverything(c, L" <&>\"'"); }},
      {"non-ASCII texts", [](CDAConfig& c) { fillEverything(c, L" \u00e9\u4e2d\U0001F600"); }},
      {"one server, IPv6 only",
       [](CDAConfig& c) {
         setServerList(c,
                       "<operationMode><authenticateEndpoints>false</authenticateEndpoints></operationMode>"
                       "<servers><server addr6=\"2001:db8::1\" dn=\"d\" opGroup=\"x\"><group name=\"g\"></group></server>"
                       "</servers>",
                       false);
         c.setCaCert("c");
         c.setMachineType(2);  // a type not set would be detected on load
       }},
      {"one server, name only",
       [](CDAConfig& c) {
         setServerList(c,
                       "<operationMode><authenticateEndpoints>false</authenticateEndpoints></operationMode>"
                       "<servers><server fqdn=\"n.example\" dn=\"d\" opGroup=\"x\"><group name=\"g\"></group></server>"
                       "</servers>",
                       false);
         c.setCaCert("c");
         c.setMachineType(2);  // a type not set would be detected on load
       }},
      {"offline without certificate",
       [](CDAConfig& c) {
         setServerList(c, kNetwork, true);
         c.setOfflineMode(true);
         c.setMachineType(3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDAConfig first;
    c.fill(first);
    const std::string once = serialize(first);
    CDAConfig second;
    ASSERT_EQ(0, load(second, once));
    EXPECT_EQ(once, serialize(second));
    // A second load into the same object gives the same document again.
    ASSERT_EQ(0, load(second, once));
    EXPECT_EQ(once, serialize(second));
  }
}

TEST(ConfigDocument, LoadedValuesEqualWhatWasSet) {
  const std::wstring odd = L" <&>\"'";
  CDAConfig first;
  fillEverything(first, odd);
  CDAConfig config;
  ASSERT_EQ(0, load(config, serialize(first)));
  EXPECT_EQ(first.getCaCert(), config.getCaCert());
  EXPECT_EQ(L"vds" + odd, config.getVdsLocation());
  EXPECT_STREQ((L"pw" + odd).c_str(), config.getLastDeplInstallPassword().getStr());
  EXPECT_EQ(0x123456789LL, config.getPatVersion());
  EXPECT_EQ(0x80000001u, config.getInstalledTorvelsMask());
  EXPECT_EQ(0xFFFFFFFFu, config.getSupportedTorvelsMask());
  EXPECT_EQ(std::string("\"2\""), "\"" + config.getLocationAwarenessSetting() + "\"");
  EXPECT_EQ("1", config.getLocationAwarenessEnabled());
  EXPECT_EQ(kRules, config.getLocationAwarenessRules());
  EXPECT_EQ(1, config.getDSMCount());
  EXPECT_EQ(L"Module" + odd, config.getDSM(0)->getName());
  EXPECT_EQ(L"/opt/m" + odd, config.getDSM(0)->getPath());
  EXPECT_EQ('h', config.getDSM(0)->getStateLetter());
  EXPECT_EQ((std::vector<int>{3, 1, 2}), config.getUpdateOrderLocations());
  EXPECT_EQ(2u, config.getPatchLocations().size());
  EXPECT_EQ(2u, config.getUninstallTokens().count("tok&1") + config.getUninstallTokens().count("tok2"));
  ASSERT_EQ(1u, config.getExtraHeaders().size());
  EXPECT_EQ(L"X-Tenant: a&b \"c\" <d>", config.getExtraHeaders()[0]);
  EXPECT_EQ("legacy<&>", std::string(config.getLegacyUninstallPassword().c_str()));
  EXPECT_EQ(L"11111111-2222-3333-4444-555555555555", config.getServerListId());
  EXPECT_EQ(3, config.getServerList().getServerCount());
  EXPECT_TRUE(config.hasAllInformation());
}

// xmllint, in a root of its own, reads the values that were put in.
TEST(ConfigDocument, XmllintReadsTheWrittenValues) {
  CDAConfig config;
  fillEverything(config, L" <&>\"'");
  const std::string path = hvda::test::machineRoot() + "/config.xml";
  hvda::test::writeFile(path, "<root>" + serialize(config) + "</root>");
  struct Query {
    const char* xpath;
    const char* value;
  };
  for (const Query& q : {Query{"/root/VDS_LOCATION", "vds <&>\"'"}, Query{"/root/HEADER", "X-Tenant: a&b \"c\" <d>"},
                         Query{"/root/LAST_KNOWN_SUPPORTED_TORVELS_MASK", "-1"},
                         Query{"/root/LAST_KNOWN_TORVELS_MASK", "-2147483647"},
                         Query{"/root/UPDATE_ORDER_LOCATIONS/UPDATE_ORDER_LOCATION[2]", "1"},
                         Query{"/root/uninstallTokens/token[1]/@id", "tok&1"},
                         Query{"/root/LocationAwarenessRules/@enabled", "1"},
                         Query{"/root/LocationAwarenessRules/LA/rule/@setting", "2"},
                         Query{"/root/HVGRDNetwork/fullXmlStored", "1"}}) {
    SCOPED_TRACE(q.xpath);
    std::string out;
    ASSERT_EQ(0, hvda::test::runCommand(std::string("xmllint --xpath 'string(") + q.xpath + ")' '" + path + "'", &out));
    EXPECT_EQ(q.value, out.substr(0, out.find_last_not_of('\n') + 1));
  }
}

TEST(ConfigDocument, LoadRulesPerElement) {
  struct Case {
    const char* name;
    std::string text;
    bool initialFile;
    int result;
  };
  const std::vector<Case> cases = {
      {"minimal stored document", minimalDocument(), false, 0},
      {"no CA_CERT online", minimalDocument(" CA_CERT "), false, 70001},
      {"no CA_CERT, no OFFLINE_MODE", minimalDocument(" CA_CERT OFFLINE_MODE "), false, 70001},
      {"no CA_CERT offline", minimalDocument(" CA_CERT OFFLINE_MODE ", "<OFFLINE_MODE>1</OFFLINE_MODE>"), false, 0},
      {"no LOCPOLL stored", minimalDocument(" LOCPOLL "), false, 70001},
      {"no PAT_VERSION stored", minimalDocument(" PAT_VERSION "), false, 70001},
      {"initial file without LOCPOLL, PAT_VERSION, FIRST_START_TIME",
       minimalDocument(" LOCPOLL PAT_VERSION FIRST_START_TIME "), true, 0},
      {"no HVGRDNetwork", minimalDocument(" HVGRDNetwork "), false, 70001},
      {"bad HVGRDNetwork", minimalDocument(" HVGRDNetwork ", "<HVGRDNetwork><servers></servers></HVGRDNetwork>"), false,
       70001},
      {"no ALLOW_INVALID_CERT_DATE", minimalDocument(" ALLOW_INVALID_CERT_DATE "), false, 70001},
      {"no ALLOW_INVALID_SITE_NAME", minimalDocument(" ALLOW_INVALID_SITE_NAME "), false, 70001},
      {"no ALLOW_NON_TRUSTED_CA", minimalDocument(" ALLOW_NON_TRUSTED_CA "), false, 70001},
      {"no CHECK_FOR_REVOCATION", minimalDocument(" CHECK_FOR_REVOCATION "), false, 70001},
      {"rules the reader rejects",
       minimalDocument("", "<LocationAwarenessRules enabled=\"1\"><LA><rule></rule></LA></LocationAwarenessRules>"), false,
       70001},
      {"DSM record without NAME",
       minimalDocument("", "<DSM_CONFIG><x><GUID>a</GUID><CLSID>b</CLSID><STATE>h</STATE></x></DSM_CONFIG>"), false, 70001},
      {"DSM record that is not a node", minimalDocument("", "<DSM_CONFIG><x>text</x></DSM_CONFIG>"), false, 70001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDAConfig config;
    EXPECT_EQ(c.result, load(config, c.text, c.initialFile));
    if (c.initialFile && c.result == 0) {
      EXPECT_EQ(60, config.getLocalPoll());
      EXPECT_EQ(0, config.getPatVersion());
      EXPECT_TRUE(config.getFirstStartTime().empty());
    }
  }
}

TEST(ConfigDocument, ValueFormsAndDefaultsOnLoad) {
  CDAConfig config;
  ASSERT_EQ(0, load(config, minimalDocument(" MACHINE_TYPE ",
                                            "<MACHINE_TYPE>LaPtOp-17</MACHINE_TYPE>"
                                            "<COMP_RESTART_NEEDED>true</COMP_RESTART_NEEDED>"
                                            "<LAST_JOINED_STATUS>true</LAST_JOINED_STATUS>"
                                            "<LAST_COMPUTER_SID>S-1-5-21-9</LAST_COMPUTER_SID>"
                                            "<CLIENT_SETTINGS_FORCE_RESTART>1</CLIENT_SETTINGS_FORCE_RESTART>"
                                            "<CLIENT_SETTINGS_FORCE_INSTALLATION_TIMEOUT>99</CLIENT_SETTINGS_FORCE_INSTALLATION_TIMEOUT>"
                                            "<CLIENT_SETTINGS_REMIND_USER_PERIOD>98</CLIENT_SETTINGS_REMIND_USER_PERIOD>"
                                            "<INSTALLATION_ENDED_TELLIMO>TRUE</INSTALLATION_ENDED_TELLIMO>"
                                            "<ASK_RESTART_TELLIMO>1</ASK_RESTART_TELLIMO>"
                                            "<OFFLINE_MODE>1</OFFLINE_MODE>"
                                            "<PATCH_CHECK_INTERVAL_MS>0</PATCH_CHECK_INTERVAL_MS>"
                                            "<SERVER_LIST_ID>aaaa</SERVER_LIST_ID>")));
  EXPECT_EQ(3, config.getMachineType());
  EXPECT_FALSE(config.getCompRestartNeeded());  // never taken back
  EXPECT_TRUE(config.getLastJoinedStatus());
  EXPECT_EQ(L"S-1-5-21-9", config.getLastComputerRegistrationSid());
  EXPECT_EQ(12u, config.getForceInstallationTimeout());  // skipped under force-restart
  EXPECT_EQ(5u, config.getRemindUserPeriod());
  EXPECT_FALSE(config.getInstallationEndedTellimo());  // strict flag
  EXPECT_TRUE(config.getAskRestartTellimo());
  EXPECT_FALSE(config.isOfflineMode());  // the first element of a name wins
  EXPECT_EQ(60000u, config.getPatchCheckIntervalMs());  // 0 keeps the value
  // A list stored without its full text gets the identity of no list.
  EXPECT_EQ(L"00000000-0000-0000-0000-000000000000", config.getServerListId());
  EXPECT_EQ(L"1", config.getServerListPac());
  EXPECT_EQ(L"0", config.getServerListModDate());
  // Missing client settings ask for a new download.
  EXPECT_FALSE(config.hasAllInformation());
  EXPECT_EQ(-2, config.getLegacyProductInstalled());
  EXPECT_EQ(300, config.getPushServerUpdateIntervalSec());
  EXPECT_EQ(1u, config.getInstalledTorvelsMask());
  EXPECT_EQ(0xFFFFFFFFu, config.getRequestedTorvelsMask());
}

TEST(ConfigDocument, NotSetMachineTypeIsDetectedAndAsksForASave) {
  CDAConfig config;
  CXMLNode node;
  ASSERT_EQ(0, node.parse(minimalDocument(" MACHINE_TYPE ", "<MACHINE_TYPE>notset</MACHINE_TYPE>").c_str()));
  bool detected = false;
  ASSERT_EQ(0, config.init(&node, false, detected));
  EXPECT_TRUE(detected);
  EXPECT_NE(0, config.getMachineType());
  CXMLNode known;
  ASSERT_EQ(0, known.parse(minimalDocument().c_str()));
  ASSERT_EQ(0, config.init(&known, false, detected));
  EXPECT_FALSE(detected);
  EXPECT_EQ(2, config.getMachineType());
}

TEST(ConfigDocument, ModuleRecordLimit) {
  auto records = [](int count) {
    std::string text = "<DSM_CONFIG>";
    for (int i = 0; i < count; ++i) {
      std::string guid = "dddddddd-0000-1111-2222-33334444555" + std::to_string(i % 10);
      text += "<r" + std::to_string(i) + "><GUID>" + guid + "</GUID><CLSID>" + guid + "</CLSID><STATE>a</STATE><NAME>m" +
              std::to_string(i) + "</NAME></r" + std::to_string(i) + ">";
    }
    return text + "</DSM_CONFIG>";
  };
  CDAConfig config;
  EXPECT_EQ(0, load(config, minimalDocument("", records(10))));
  EXPECT_EQ(10, config.getDSMCount());
  EXPECT_EQ(L"m9", config.getDSM(9)->getName());
  EXPECT_EQ(nullptr, config.getDSM(10));
  CGUID guid;
  guid.set("eeeeeeee-0000-1111-2222-333344445555");
  EXPECT_EQ(nullptr, config.addDSM(guid, guid, L"eleventh", 'a', false, L""));
  EXPECT_EQ(70001, load(config, minimalDocument("", records(11))));

  // Removing moves the later records down.
  CDAConfig small;
  ASSERT_EQ(0, load(small, minimalDocument("", records(3))));
  EXPECT_TRUE(small.removeDSMByName(L"M1"));
  EXPECT_EQ(2, small.getDSMCount());
  EXPECT_EQ(L"m2", small.getDSM(1)->getName());
  EXPECT_FALSE(small.removeDSMByName(L"m1"));
  // A path longer than the record holds is refused, not cut.
  EXPECT_EQ(nullptr, small.addDSM(guid, guid, L"long", 'a', false, std::wstring(260, L'p')));
  EXPECT_NE(nullptr, small.addDSM(guid, guid, L"fits", 'a', false, std::wstring(259, L'p')));
}

// The order of update locations is written and read under one name, in
// stored documents and initial files.
TEST(ConfigDocument, UpdateOrderLocationsUnderOneName) {
  CDAConfig config;
  fillEverything(config, L"");
  const std::string text = serialize(config);
  EXPECT_NE(std::string::npos, text.find("<UPDATE_ORDER_LOCATIONS><UPDATE_ORDER_LOCATION>3</UPDATE_ORDER_LOCATION>"));
  CDAConfig initial;
  ASSERT_EQ(0, load(initial,
                    minimalDocument("", "<UPDATE_ORDER_LOCATIONS><UPDATE_ORDER_LOCATION>4</UPDATE_ORDER_LOCATION>"
                                        "<other>x</other><UPDATE_ORDER_LOCATION>2</UPDATE_ORDER_LOCATION></UPDATE_ORDER_LOCATIONS>"),
                    true));
  EXPECT_EQ((std::vector<int>{4, 2}), initial.getUpdateOrderLocations());

  // A list with an empty entry is not taken, and asks for the settings again.
  CDAConfig bad;
  ASSERT_EQ(0, load(bad, minimalDocument("", "<UPDATE_OTHER_LOCATIONS><PATCH_LOCATION>/a</PATCH_LOCATION>"
                                             "<PATCH_LOCATION></PATCH_LOCATION></UPDATE_OTHER_LOCATIONS>")));
  EXPECT_TRUE(bad.getPatchLocations().empty());
  EXPECT_FALSE(bad.hasAllInformation());
}

TEST(ConfigDocument, HeaderLineWithLineBreakIsRefused) {
  for (const char* header : {"X-A: 1\r\nX-B: 2", "X-A: 1\nHost: evil", "X-A: 1\r"}) {
    SCOPED_TRACE(header);
    CDAConfig config;
    EXPECT_FALSE(config.setHeader(header));
    EXPECT_TRUE(config.getExtraHeaders().empty());
    // The same value arriving in a stored document.
    CXMLNode node;
    ASSERT_EQ(0, node.parse(minimalDocument().c_str()));
    ASSERT_NE(nullptr, node.addElement("HEADER", header));
    bool detected = false;
    ASSERT_EQ(0, config.init(&node, false, detected));
    EXPECT_TRUE(config.getExtraHeaders().empty());
    EXPECT_TRUE(config.getHeader().empty());
  }
  CDAConfig config;
  EXPECT_TRUE(config.setHeader("X-Ok: 1"));
  ASSERT_EQ(1u, config.getExtraHeaders().size());
}

TEST(ConfigDocument, TorvelMaskSettersKeepModuleRecordsInStep) {
  CDAConfig config;
  CGUID a, b;
  a.set("aaaaaaaa-0000-1111-2222-333344445555");
  b.set("bbbbbbbb-0000-1111-2222-333344445555");
  ASSERT_NE(nullptr, config.addDSM(a, a, L"A", 'h', false, L""));
  ASSERT_NE(nullptr, config.addDSM(b, b, L"B", 'h', true, L""));
  // The stored mask already equals the new one; the records still follow it.
  config.setInstalledTorvelsMask(1);
  config.setSupportedTorvelsMask(0xF0F0F0F0u);
  config.setRequestedTorvelsMask(0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(1u, config.getDSM(i)->getInstalledTorvelsMask());
    EXPECT_EQ(0xF0F0F0F0u, config.getDSM(i)->getSupportedTorvelsMask());
    EXPECT_EQ(0u, config.getDSM(i)->getRequestedTorvelsMask());
  }
  EXPECT_EQ(0xF0F0F0F0u, config.getSupportedTorvelsMask());
  // Only records without the not-stored flag are written.
  const std::string text = serialize(config);
  EXPECT_NE(std::string::npos, text.find("<aaaaaaaa-0000-1111-2222-333344445555>"));
  EXPECT_EQ(std::string::npos, text.find("<bbbbbbbb-0000-1111-2222-333344445555>"));
}

// ---------------------------------------------------------------- current connection point

namespace {

class Observer : public CDAConfigObserver {
 public:
  void CurrentHVChanged(CDAConfig*, const wchar_t* host) override { hosts.emplace_back(host != nullptr ? host : L"?"); }
  std::vector<std::wstring> hosts;
};

}  // namespace

TEST(ConfigCurrentServer, FirstCurrentAndNext) {
  Observer observer;
  CDAConfig config(&observer);
  EXPECT_EQ(nullptr, config.getCurrentHV());  // no list
  setServerList(config, kNetwork, false);
  EXPECT_STREQ(L"10.0.0.1", config.getCurrentHV());
  ASSERT_EQ(1u, observer.hosts.size());

  // Around the three connection points and back to the first.
  for (const wchar_t* expected : {L"[fe80::2]", L"c.example", L"10.0.0.1"}) {
    config.setNextHVAsCurrent();
    EXPECT_STREQ(expected, config.getCurrentHV());
    EXPECT_EQ(expected, observer.hosts.back());
  }

  // A current host that is not in the list moves to entry 1.
  CServerList other;
  CXMLNode node;
  ASSERT_EQ(0, node.parse("<operationMode><authenticateEndpoints>true</authenticateEndpoints></operationMode><servers>"
                          "<server addr=\"1.1.1.1\" dn=\"x\" opGroup=\"d\"><group name=\"g\"></group></server>"
                          "<server addr=\"2.2.2.2\" dn=\"x\" opGroup=\"d\"><group name=\"g\"></group></server></servers>"));
  ASSERT_EQ(0, other.init(&node, false));
  config.setServerList(other, L"", L"", L"");
  config.setNextHVAsCurrent();
  EXPECT_STREQ(L"2.2.2.2", config.getCurrentHV());
  config.useFirstHVAsCurrent();
  EXPECT_STREQ(L"1.1.1.1", config.getCurrentHV());

  // Offline, there is no current server.
  config.setOfflineMode(true);
  EXPECT_EQ(nullptr, config.getCurrentHV());
  const size_t told = observer.hosts.size();
  config.useFirstHVAsCurrent();
  EXPECT_EQ(told, observer.hosts.size());

  // No list at all: the current server becomes empty and the observer hears it.
  config.setOfflineMode(false);
  config.setServerList(CServerList(), L"", L"", L"");
  config.setNextHVAsCurrent();
  EXPECT_EQ(L"", observer.hosts.back());
}
