#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "comm/messages/request_messages.h"
#include "common/blob.h"
#include "common/guid.h"
#include "common/xml_node.h"
#include "messages_test_util.h"

using msgtest::serialize;

namespace {

const std::string kNs = "http://www.halvorn.com/ravo/client/protocol/v1/";
const char kGuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const char kSystemAttributes[] =
    " osName=\"Windows 10.0 Professional Edition\" osVersion=\"10.0-19045-SP0.0-SMP\"";
const char kOsElement[] =
    "<os name=\"Windows 10.0 Professional Edition\" version=\"10.0-19045-SP0.0-SMP\" lang=\"English (United States)\" "
    "platform=\"x64\" osType=\"Workstation\"/>";

CBlob blobOf(const std::string& bytes) {
  CBlob blob;
  blob.assign(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  return blob;
}

struct SyncInputs {
  SyncUserRecord user;
  std::vector<CPSWString> macs;
  bool joined = false;
  std::vector<CPSWString> providers, supported, known;
  std::wstring netbiosName = L"PC1";
  std::wstring netbiosDomain = L"WORKGROUP";
  std::wstring host = L"pc1";
  std::wstring domain = L"corp.example";
  std::wstring gateway = L"";
};

std::unique_ptr<CDAMessageSynchronization> makeSync(const SyncInputs& in) {
  return std::make_unique<CDAMessageSynchronization>(
      CGUID(kGuid), 1234567890123LL, in.user, in.macs.empty() ? nullptr : in.macs.data(),
      static_cast<int>(in.macs.size()), in.gateway.c_str(), in.netbiosName.c_str(), in.netbiosDomain.c_str(),
      in.joined, in.host.c_str(), in.domain.c_str(), static_cast<int>(in.providers.size()),
      in.providers.empty() ? nullptr : in.providers.data(), in.supported.empty() ? nullptr : in.supported.data(),
      in.known.empty() ? nullptr : in.known.data(), 3);
}

std::string syncIdentity(const std::string& network, const std::string& user) {
  return std::string(kOsElement) + network + "<hardware machineType=\"Laptop\"/><device EPGUID=\"" + kGuid + "\"/>" +
         user + "<gateway id=\"\"/>";
}

std::string syncBody(const std::string& identity, const std::string& providers, const std::string& supported,
                     const std::string& enforced) {
  return "<EDE_SYNC_REQ xlmns=\"" + kNs + "\" version=\"2\" reason=\"3\" patVersion=\"1234567890123\"><identity>" +
         identity + "</identity><providers>" + providers + "</providers><supportedPolicies>" + supported +
         "</supportedPolicies><enforcedPolicies>" + enforced + "</enforcedPolicies></EDE_SYNC_REQ>";
}

const char kWorkgroupNetwork[] =
    "<network workgroup=\"WORKGROUP\"><nbList><netbios name=\"PC1\"/></nbList><ipList><ip mac=\"00-11-22-33-44-55\" "
    "hostname=\"pc1\" domain=\"corp.example\"/></ipList></network>";

struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<CDAMessage>()> make;
  int type;
  const wchar_t* typeString;
  std::string expected;
};

class RequestBodies : public msgtest::FixedSystem {};

TEST_F(RequestBodies, EveryRequestIsWrittenExactlyAsItsBody) {
  SyncInputs sync;
  sync.macs = {L"00-11-22-33-44-55"};
  const GoldenCase cases[] = {
      {"register",
       [] { return std::make_unique<CDAMessageRegisterEndpoint>(L"S-1-5-21-1-2-3", L"pc1.corp.example", L"C:\\vds", true); },
       1, L"REGISTER_ENDPOINT",
       "<RegisterRequest xlmns=\"" + kNs + "\" version=\"2\" FQDN=\"pc1.corp.example\" SID=\"S-1-5-21-1-2-3\" isJoined=\"1\"" +
           kSystemAttributes + " vdsLocation=\"C:\\vds\" machineType=\"Laptop\" osType=\"Workstation\"></RegisterRequest>"},
      {"update register",
       [] {
         return std::make_unique<CDAMessageUpdateRegister>(L"S-1-5-21-1-2-3", L"pc1.corp.example", L"", false,
                                                           L"11111111-2222-3333-4444-555555555555", 2);
       },
       5, L"UPDATE_REGISTER",
       "<UpdateRegister xlmns=\"" + kNs + "\" version=\"2\" FQDN=\"pc1.corp.example\" SID=\"S-1-5-21-1-2-3\" isJoined=\"0\"" +
           kSystemAttributes +
           " vdsLocation=\"\" machineType=\"Laptop\" osType=\"Workstation\" "
           "oldEPGUID=\"11111111-2222-3333-4444-555555555555\" reasonForUpdate=\"2\"></UpdateRegister>"},
      {"new key", [] { return std::make_unique<CDAMessageNewQMDocKey>(CGUID("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}")); },
       2, L"NEW_QMDOC_KEY",
       "<NewKeyRequest xlmns=\"" + kNs + "\" version=\"2\" EPGUID=\"" + kGuid + "\"></NewKeyRequest>"},
      {"client payload", [] { return std::make_unique<CDAMessageClientPayload>(L"DA", blobOf("hello"), L"GET_ACTIONS"); },
       3, L"GET_ACTIONS",
       "<EDE_CLIENT_PAYLOAD_REQ xlmns=\"" + kNs +
           "\" version=\"2\" clientCounter=\"0\"><payloads><payload senderId=\"DA\" msgType=\"GET_ACTIONS\">"
           "<data>aGVsbG8=</data></payload></payloads></EDE_CLIENT_PAYLOAD_REQ>"},
      {"empty client payload", [] { return std::make_unique<CDAMessageClientPayload>(L"DA", CBlob(), L"LOG_UPLOAD"); },
       3, L"LOG_UPLOAD",
       "<EDE_CLIENT_PAYLOAD_REQ xlmns=\"" + kNs +
           "\" version=\"2\" clientCounter=\"0\"><payloads><payload senderId=\"DA\" msgType=\"LOG_UPLOAD\">"
           "<data></data></payload></payloads></EDE_CLIENT_PAYLOAD_REQ>"},
      {"get actions",
       [] { return std::make_unique<CDAMessageGetActions>(kGuid, L"5.2.1", 4294967295u, -5LL); }, 6, L"GET_ACTIONS",
       std::string("<getActionsRequest><header product=\"PushOperations\" version=\"2\"></header><EPGUID>") + kGuid +
           "</EPGUID><clientRelease>5.2.1</clientRelease><installMask>4294967295</installMask>"
           "<lastPushTimestamp>-5</lastPushTimestamp></getActionsRequest>"},
      {"set action status",
       [] { return std::make_unique<CDAMessageSetActionsStatus>(kGuid, L"act-1", L"DONE", L"finished", L"all good", 100); },
       8, L"SET_ACTION_STATUS",
       std::string("<SetActionStatus><header product=\"PushOperations\" version=\"1\"></header><EPGUID>") + kGuid +
           "</EPGUID><actionId>act-1</actionId><status>DONE</status><statusDescription>finished</statusDescription>"
           "<progress>100</progress><output><![CDATA[all good]]></output></SetActionStatus>"},
      {"check log schema", [] { return std::make_unique<CDAMessageGetSchemaVersion>(4000000000u); }, 10,
       L"CHECK_LOG_SCHEMA", "<logSchemaVersion value=\"4000000000\"></logSchemaVersion>"},
      {"upload log schema", [] { return std::make_unique<CDAMessageSetSchemaVersion>(7, blobOf("<schema a=\"1\"/>")); },
       11, L"UPLOAD_LOG_SCHEMA",
       "<uploadSchema><schemaVersion>7</schemaVersion><xmlFile><![CDATA[<schema a=\"1\"/>]]></xmlFile></uploadSchema>"},
      {"set uninstall key", [] { return std::make_unique<CDAMessageSetUninstallationKey>(kGuid, "a2V5ZGF0YQ==", 9); }, 12,
       L"SET_UNINSTALL_KEY",
       "<SetUninstallKey xlmns=\"" + kNs + "\" version=\"2\"><KeyGuid>" + kGuid +
           "</KeyGuid><KeyData>a2V5ZGF0YQ==</KeyData></SetUninstallKey>"},
      {"synchronisation", [sync] { return makeSync(sync); }, 4, L"SYNC_REQUEST",
       syncBody(syncIdentity(kWorkgroupNetwork, "<user id=\"ntlocal\"/>"), "", "", "")},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CDAMessage> message = c.make();
    EXPECT_EQ(c.type, message->getType());
    ASSERT_NE(nullptr, message->getTypeString());
    EXPECT_STREQ(c.typeString, message->getTypeString());
    EXPECT_EQ(c.expected, serialize(*message));
    // Written again, the text is the same.
    EXPECT_EQ(c.expected, serialize(*message));
    EXPECT_EQ(0, msgtest::xmllint(c.expected));
  }
}

TEST_F(RequestBodies, SynchronisationFollowsJoinStateUserAndAddresses) {
  SyncInputs joined;
  joined.joined = true;
  joined.netbiosDomain = L"CORP";
  joined.user.hasUser = true;
  joined.user.id = L"S-1-5-21-9-8-7-1001";
  joined.user.displayName = L"Ann Example";
  joined.user.userPrincipal = L"ann@corp.example";
  joined.macs = {L"00-11-22-33-44-55", L"66-77-88-99-AA-BB"};
  EXPECT_EQ(syncBody(syncIdentity("<network><nbList><netbios name=\"PC1\" domain=\"CORP\"/></nbList><ipList>"
                                  "<ip mac=\"00-11-22-33-44-55\" hostname=\"pc1\" domain=\"corp.example\"/>"
                                  "<ip mac=\"66-77-88-99-AA-BB\" hostname=\"pc1\" domain=\"corp.example\"/>"
                                  "</ipList></network>",
                                  "<user id=\"S-1-5-21-9-8-7-1001\" flags=\"0\" userName=\"\" password=\"\" "
                                  "displayName=\"Ann Example\" session=\"\" userPrincipal=\"ann@corp.example\"/>"),
                     "", "", ""),
            serialize(*makeSync(joined)));

  SyncInputs noMac;  // no address at all still lists one, empty
  EXPECT_EQ(syncBody(syncIdentity("<network workgroup=\"WORKGROUP\"><nbList><netbios name=\"PC1\"/></nbList><ipList>"
                                  "<ip mac=\"\" hostname=\"pc1\" domain=\"corp.example\"/></ipList></network>",
                                  "<user id=\"ntlocal\"/>"),
                     "", "", ""),
            serialize(*makeSync(noMac)));
}

TEST_F(RequestBodies, SynchronisationCarriesEachModulesTransformedPolicies) {
  const char kPolicy[] = "aaaaaaaa-0000-1111-2222-333333333333";
  const char kUser[] = "bbbbbbbb-0000-1111-2222-333333333333";
  SyncInputs in;
  in.macs = {L"00-11-22-33-44-55"};
  in.providers = {L"<provider name=\"one\"></provider>", L"<provider name=\"two\"></provider>"};
  in.supported = {L"<files><file type=\"50\"/><file type=\"7\"/></files>", L"<files></files>"};
  std::wstring known = L"<files><file id=\"aaaaaaaa-0000-1111-2222-333333333333\" type=\"50\" pac=\"3\" "
                       L"modDate=\"1000\"><users><user id=\"bbbbbbbb-0000-1111-2222-333333333333\"/></users></file>"
                       L"<file id=\"aaaaaaaa-0000-1111-2222-333333333333\" type=\"7\" pac=\"1\" modDate=\"2\"/></files>";
  in.known = {known.c_str(), L"<files></files>"};
  std::string enforced = std::string("<fileVersion id=\"") + kPolicy +
                         "\" type=\"50\" modDate=\"1000\" pac=\"3\"><users><user id=\"" + kUser +
                         "\"></user></users></fileVersion><fileVersion id=\"" + kPolicy +
                         "\" type=\"7\" modDate=\"2\" pac=\"1\"></fileVersion>";
  std::string text = serialize(*makeSync(in));
  EXPECT_EQ(syncBody(syncIdentity(kWorkgroupNetwork, "<user id=\"ntlocal\"/>"),
                     "<provider name=\"one\"></provider><provider name=\"two\"></provider>",
                     "<fileType type=\"50\"></fileType><fileType type=\"7\"></fileType>", enforced),
            text);
  EXPECT_EQ(0, msgtest::xmllint(text));

  // A known-policy document that is no XML fails the whole body.
  in.known = {L"<files><file", L"<files></files>"};
  EXPECT_EQ("<null>", serialize(*makeSync(in)));
}

// Values from outside must stay values: each request stays well-formed and
// xmllint reads every value back unchanged.
TEST_F(RequestBodies, OutsideValuesCannotChangeTheStructure) {
  const std::wstring hostile = L"a\"b<c>&d' /><x y=\"";
  const std::string hostileUtf8 = "a\"b<c>&d' /><x y=\"";
  msgtest::fixedSystemValues().osName = hostile;
  struct Probe {
    const char* name;
    std::function<std::unique_ptr<CDAMessage>()> make;
    std::vector<std::pair<std::string, std::string>> xpaths;  // expression, expected value
  };
  SyncInputs sync;
  sync.macs = {hostile.c_str()};
  sync.user.hasUser = true;
  sync.user.id = hostile.c_str();
  sync.user.displayName = hostile.c_str();
  sync.host = hostile;
  sync.netbiosDomain = hostile;
  sync.gateway = hostile;
  const std::string output = "line ]]> then <b>&amp;</b> ]]]]>";
  const std::wstring outputWide(output.begin(), output.end());
  const Probe probes[] = {
      {"register", [&] { return std::make_unique<CDAMessageRegisterEndpoint>(hostile.c_str(), hostile.c_str(), hostile.c_str(), false); },
       {{"string(/RegisterRequest/@SID)", hostileUtf8}, {"string(/RegisterRequest/@FQDN)", hostileUtf8},
        {"string(/RegisterRequest/@osName)", hostileUtf8}, {"count(/RegisterRequest/@*)", "10"}}},
      {"update register",
       [&] { return std::make_unique<CDAMessageUpdateRegister>(L"s", L"f", L"v", true, hostile.c_str(), 1); },
       {{"string(/UpdateRegister/@oldEPGUID)", hostileUtf8}, {"count(/UpdateRegister/@*)", "12"}}},
      {"client payload", [&] { return std::make_unique<CDAMessageClientPayload>(hostile.c_str(), blobOf("x"), hostile.c_str()); },
       {{"string(//payload/@senderId)", hostileUtf8}, {"string(//payload/@msgType)", hostileUtf8}}},
      {"get actions", [&] { return std::make_unique<CDAMessageGetActions>("<g>&", hostile.c_str(), 1, 2); },
       {{"string(//EPGUID)", "<g>&"}, {"string(//clientRelease)", hostileUtf8}, {"count(/getActionsRequest/*)", "5"}}},
      {"set action status",
       [&] {
         return std::make_unique<CDAMessageSetActionsStatus>("g", hostile.c_str(), hostile.c_str(), hostile.c_str(),
                                                             outputWide.c_str(), 5);
       },
       {{"string(//actionId)", hostileUtf8}, {"string(//statusDescription)", hostileUtf8},
        {"string(//output)", output}, {"count(/SetActionStatus/*)", "7"}}},
      {"upload log schema", [&] { return std::make_unique<CDAMessageSetSchemaVersion>(1, blobOf(output)); },
       {{"string(//xmlFile)", output}, {"count(/uploadSchema/*)", "2"}}},
      {"set uninstall key", [&] { return std::make_unique<CDAMessageSetUninstallationKey>("<k>", "&d\"", 0); },
       {{"string(//KeyGuid)", "<k>"}, {"string(//KeyData)", "&d\""}}},
      {"synchronisation", [&] { return makeSync(sync); },
       {{"string(//ip/@mac)", hostileUtf8}, {"string(//ip/@hostname)", hostileUtf8},
        {"string(//network/@workgroup)", hostileUtf8}, {"string(//user/@id)", hostileUtf8},
        {"string(//user/@displayName)", hostileUtf8}, {"string(//gateway/@id)", hostileUtf8},
        {"string(//os/@name)", hostileUtf8}, {"count(//identity/*)", "6"}}},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.name);
    std::string text = serialize(*probe.make());
    std::string messages;
    ASSERT_EQ(0, msgtest::xmllint(text, &messages)) << messages << "\n" << text;
    std::string path = hvda::test::makeTempDir("doc") + "/doc.xml";
    hvda::test::writeFile(path, text);
    for (const auto& [xpath, expected] : probe.xpaths) {
      std::string value;
      ASSERT_EQ(0, hvda::test::runCommand("xmllint --xpath '" + xpath + "' '" + path + "' 2>&1", &value)) << xpath;
      if (!value.empty() && value.back() == '\n') value.pop_back();
      EXPECT_EQ(expected, value) << xpath;
    }
  }
  msgtest::fixedSystemValues().osName = L"Windows 10.0 Professional Edition";
}

TEST(RequestCdata, EveryEndMarkerIsSplitAcrossSections) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "<![CDATA[]]>"},
      {"plain", "<![CDATA[plain]]>"},
      {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
      {"a]]>b]]>c", "<![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>c]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      {"]]", "<![CDATA[]]]]>"},
  };
  for (const auto& [text, section] : cases) EXPECT_EQ(section, makeCdataSection(text)) << text;
}

// A request type without a type string still serialises; only naming it fails.
class TokenRequestStandIn : public CDAMessage {
 public:
  TokenRequestStandIn() { setType(7); }
  int getBodyXML(CXMLNode* node) override { return node->addElement("token", "") != nullptr ? 0 : 70001; }
};

class FailingBody : public CDAMessage {
 public:
  FailingBody() { setType(1); }
  int getBodyXML(CXMLNode*) override { return 70001; }
};

TEST(RequestBase, TypeStringsAndBodyFailures) {
  TokenRequestStandIn token;
  EXPECT_EQ(nullptr, token.getTypeString());
  EXPECT_TRUE(msgtest::logged("---ERROR--- Unknown message type", "CDAMessage::getTypeString"));
  EXPECT_EQ("<token></token>", serialize(token));

  FailingBody failing;
  EXPECT_EQ(nullptr, failing.getSerialized());
  EXPECT_TRUE(msgtest::logged("---ERROR--- Failed to get XML structure for message", "CSndMessage::getSerialized"));
}

}  // namespace
