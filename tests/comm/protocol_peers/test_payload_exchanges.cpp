// The exchanges carried as client payloads, against the test server: the log
// schema's check and upload, push operations fetched after a heartbeat with a
// new push time stamp and their status reports, and the uninstall-token data
// written into the registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "comm/http/http_call_curl.h"
#include "comm/protocol/da_protocol.h"
#include "comm/protocol/payload_services.h"
#include "comm/protocol/protocol_fakes.h"
#include "comm/protocol/sync_fakes.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/agent_keys.h"
#include "common/win_helpers.h"
#include "fakes/pushops/fake_operations_manager.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::TestServer;
using prototest::blobOf;

namespace {

const char kEpGuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// The agent's values for the payload requests over the real token and
// operations-manager paths.
class AgentPayloadServices : public CPayloadServices {
 public:
  using CPayloadServices::CPayloadServices;
  DWORD mask = 5;
  INT64 stamp = 0;
  DWORD getInstalledTorvelsMask() override { return mask; }
  INT64 getPushTimestamp() override { return stamp; }
  HRESULT logFeatureEvent(int, const wchar_t*, const wchar_t*, int, const wchar_t*, const wchar_t*) override {
    return S_OK;
  }
};

class PayloadExchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    static ProxyResolver* const resolver = new ProxyResolver();
    ASSERT_EQ(0, CHTTPCall_curl::Initialize(resolver, nullptr));
    hvda::fakes::resetFakeOperationsManager();
    config.currentHV = L"127.0.0.1";
    config.sendAllAs(0, false, server.httpPort(), L"/hv/");
    for (const wchar_t* type : {L"SET_ACTION_STATUS", L"CHECK_LOG_SCHEMA", L"UPLOAD_LOG_SCHEMA",
                                L"GET_UNINSTALL_AUTH_INFO"}) {
      config.msgConfigs[type] = config.msgConfigs[L"GET_ACTIONS"];
    }
    config.daid.set(kEpGuid);
    config.dsmResults[L"KLD_DSM"] = 0;
    protocol.setSyncServices(&sync);
    protocol.setPayloadServices(&services);
    protocol.setTokenStore(&tokens);
  }

  void answers(const std::string& json) { hvda::test::writeFile(server.stateDir() + "/payloads.json", json); }

  // "ok HEX" or "bad ..." per recorded payload of the type (payload_record.py);
  // with an attribute, "ok" and that attribute of every such element.
  std::vector<std::string> recorded(const std::string& type, const std::string& element,
                                    const std::string& attribute = "") {
    std::string out;
    EXPECT_EQ(0, hvda::test::runCommand(std::string("python3 ") + HVDA_PAYLOAD_RECORD_PY + " '" + server.stateDir() +
                                            "' " + type + " " + element + " " + attribute,
                                        &out));
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  static std::string hex(const std::string& bytes) { return hvda::test::hexText(bytes); }

  TestServer server;
  prototest::FakeConfig config;
  prototest::FakeAgent agent;
  prototest::FakeSyncServices sync;
  CUninstallToken tokens;
  AgentPayloadServices services{tokens};
  CDAProtocol protocol{config, agent};
};

TEST_F(PayloadExchanges, TheLogSchemaIsCheckedThenUploaded) {
  EXPECT_EQ(70028, protocol.sendGetSchemaOnServer(3)) << prototest::logText();
  EXPECT_TRUE(config.delivered.empty());
  EXPECT_EQ(0, protocol.sendSetSchemaOnServer(3, blobOf("<schema a=\"1\">x ]]> y</schema>"))) << prototest::logText();
  ASSERT_EQ(0, protocol.sendGetSchemaOnServer(3)) << prototest::logText();
  // Another version is still not held.
  EXPECT_EQ(70028, protocol.sendGetSchemaOnServer(4));
  // The "ok" is also the receiving module's.
  ASSERT_EQ(2u, config.delivered.size());
  EXPECT_EQ(L"KLD_DSM<CCS", config.delivered[0].first);
  EXPECT_EQ("ok", config.delivered[0].second);

  // The upload carries the schema whole, as the content of its element.
  std::vector<std::string> uploads = recorded("UPLOAD_LOG_SCHEMA", "xmlFile");
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ("ok " + hex("<schema a=\"1\">x ]]> y</schema>"), uploads[0]);
  std::vector<std::string> checks = recorded("CHECK_LOG_SCHEMA", "logSchemaVersion");
  EXPECT_EQ(3u, checks.size());
  for (const auto& request : server.requests()) EXPECT_EQ("EDE_CLIENT_PAYLOAD_REQ", request.kind);

  // Answers naming no receiver are still checked, and delivered nowhere.
  answers(R"({"receivers": {"CHECK_LOG_SCHEMA": ""}})");
  EXPECT_EQ(0, protocol.sendGetSchemaOnServer(3));
  EXPECT_EQ(70028, protocol.sendGetSchemaOnServer(5));
  EXPECT_EQ(2u, config.delivered.size());
}

const char kActions[] =
    "<tns:getActionsResponse xmlns:tns=\"http://www.halvorn.com/pushoperations/getactions/v1/\"><tns:header/>"
    "<tns:lastPushTimestampFromServer>1767201234</tns:lastPushTimestampFromServer><tns:actions>"
    "<tns:action><tns:pushOperation><tns:id>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9</tns:id>"
    "<tns:torvel_mask>7</tns:torvel_mask><tns:op_type>1</tns:op_type><tns:torvel_xml_blob>"
    "<tns:mergeAction>DEFAULT</tns:mergeAction><tns:note>caf\xc3\xa9</tns:note></tns:torvel_xml_blob>"
    "</tns:pushOperation></tns:action></tns:actions></tns:getActionsResponse>";

TEST_F(PayloadExchanges, ANewPushTimeStampFetchesTheScriptedActions) {
  hvda::test::writeFile(server.stateDir() + "/answers.json", R"({"pat": 1, "push_timestamp": 1767201234})");
  answers(std::string(R"({"get_actions": ")") + [] {
    std::string escaped;
    for (char c : std::string(kActions)) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return escaped;
  }() + "\"}");
  prototest::setString(kProductRegistryKey, L"ReleaseName", L"X1.20 build 7");
  services.stamp = 1767200000;

  ASSERT_EQ(0, protocol.sendHeartbeat()) << prototest::logText();
  // The caller's rule: a push time stamp other than the stored one fetches the actions.
  ASSERT_EQ(1767201234, sync.pushTimestamp);
  ASSERT_NE(services.stamp, sync.pushTimestamp);
  ASSERT_EQ(0, protocol.sendGetActionsRequest()) << prototest::logText();

  const auto manager = hvda::fakes::fakeOperationsManager();
  ASSERT_EQ(1u, manager.actionAnswers.size());
  EXPECT_EQ(kActions, manager.actionAnswers[0]);
  // The request names the stored time stamp and the release as the server compares it.
  EXPECT_EQ(std::vector<std::string>{"ok " + hex("1767200000")}, recorded("GET_ACTIONS", "lastPushTimestamp"));
  EXPECT_EQ(std::vector<std::string>{"ok " + hex("X1.207")}, recorded("GET_ACTIONS", "clientRelease"));
  EXPECT_EQ(std::vector<std::string>{"ok " + hex(kEpGuid)}, recorded("GET_ACTIONS", "EPGUID"));
  EXPECT_EQ(std::vector<std::string>{"ok " + hex("5")}, recorded("GET_ACTIONS", "installMask"));

  // An answer the manager cannot take fails the fetch.
  auto refusing = manager;
  refusing.actionsResult = -1;
  hvda::fakes::setFakeOperationsManager(refusing);
  EXPECT_EQ(70001, protocol.sendGetActionsRequest());
}

TEST_F(PayloadExchanges, StatusReportsAreStrictXmlWhateverTheOutputHolds) {
  struct Output {
    std::wstring text;
    std::string utf8;
  };
  const Output outputs[] = {
      {L"a ]]> b", "a ]]> b"},
      {L"<script>x</script> & <", "<script>x</script> & <"},
      {L"Gr\u00fc\u00dfe \u65e5\u672c \u2713", "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x93"},
      {L"]]>]]>>", "]]>]]>>"},
      // Characters XML does not allow become U+FFFD; a surrogate pair stays one character.
      {L"esc \x1b[0m bell \x07 tab\t \xd83d\xde00 lone \xd83d", "esc \xef\xbf\xbd[0m bell \xef\xbf\xbd tab\t "
                                                               "\xf0\x9f\x98\x80 lone \xef\xbf\xbd"},
      {L"", ""},
  };
  hvda::fakes::FakeOperationsManagerState manager;
  std::vector<std::wstring> ids;
  for (size_t i = 0; i < std::size(outputs); ++i) {
    OperationStatusRecord record;
    record.opGuid = L"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F" + std::to_wstring(i);
    record.opStatus = i % 2 == 0 ? SUCCEEDED : FAILED;
    record.opStatusInfo = L"done <&> \u00e9\x01";
    record.opOutput = outputs[i].text;
    record.opProgress = 100;
    manager.updates.push_back(record);
    ids.push_back(record.opGuid);
  }
  hvda::fakes::setFakeOperationsManager(manager);

  ASSERT_EQ(0, protocol.sendSetActionStatusRequest()) << prototest::logText();
  const auto after = hvda::fakes::fakeOperationsManager();
  ASSERT_EQ(1u, after.sentIds.size());
  EXPECT_EQ(ids, after.sentIds[0]);

  const std::vector<std::string> got = recorded("SET_ACTION_STATUS", "output");
  ASSERT_EQ(std::size(outputs), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ("ok " + hex(outputs[i].utf8), got[i]) << i;
  for (const std::string& line : recorded("SET_ACTION_STATUS", "statusDescription")) {
    EXPECT_EQ("ok " + hex("done <&> \xc3\xa9\xef\xbf\xbd"), line);
  }
  EXPECT_EQ(std::vector<std::string>(std::size(outputs), "ok PushOperations"),
            recorded("SET_ACTION_STATUS", "header", "product"));
}


TEST_F(PayloadExchanges, TheTokenExchangeWritesTheRegistryLayout) {
  const std::string a = "{0123ABCD-0123-4567-89AB-0123456789A1}", b = "{0123ABCD-0123-4567-89AB-0123456789A2}",
                    c = "{0123ABCD-0123-4567-89AB-0123456789A3}", d = "{0123ABCD-0123-4567-89AB-0123456789A4}";
  const std::wstring wa = ToWide(a), wb = ToWide(b), wc = ToWide(c), wd = ToWide(d);
  sync.user.id = L"S-1-5-21-1-2-3-1001";
  ASSERT_EQ(0, tokens.setRegistryTokenAuthenticationMode());

  struct Step {
    const char* name;
    std::vector<std::string> list;  // the configured tokens
    std::string answers;            // payloads.json
    int result;
    std::string asked;  // the ids the request named
    std::vector<std::pair<std::wstring, std::wstring>> serials, pairs;  // expected values; "<none>" when absent
  };
  const Step steps[] = {
      {"new tokens", {a, b},
       R"({"uninstall_auth": [{"id": ")" + a + R"(", "serial": "SN-A", "challenge": "cA", "response_hex": "0aff"},
                              {"id": ")" + b + R"(", "serial": "SN-B", "challenge": "cB", "response_hex": "0102"}]})",
       0, "ok " + a + "," + b,
       {{wa, L"SN-A"}, {wb, L"SN-B"}}, {{wa + L"_0", L"cA_0aff"}, {wb + L"_0", L"cB_0102"}}},
      {"one removed, one new", {a, c},
       R"({"uninstall_auth": [{"id": ")" + c + R"(", "serial": "SN-C", "challenge": "cC", "response_hex": "c0ffee"}]})",
       0, "ok " + c,
       {{wa, L"SN-A"}, {wb, L"<none>"}, {wc, L"SN-C"}}, {{wa + L"_0", L"cA_0aff"}, {wb + L"_0", L"<none>"}, {wc + L"_0", L"cC_c0ffee"}}},
      {"a token the request did not name", {a, c, d},
       R"({"uninstall_auth": [{"id": ")" + b + R"(", "serial": "SN-B", "challenge": "cB", "response_hex": "01"}]})",
       70001, "ok " + d,
       {{wb, L"<none>"}, {wd, L"NA"}}, {{wb + L"_0", L"<none>"}, {wd + L"_0", L"<none>"}}},
      {"malformed answer", {a, c, d}, R"({"uninstall_auth_text": "<t:GetUninstallAuthInfoResponse"})", 70001,
       "ok " + d, {{wd, L"NA"}}, {{wd + L"_0", L"<none>"}}},
      {"answered", {a, c, d},
       R"({"uninstall_auth": [{"id": ")" + d + R"(", "serial": "SN-D", "challenge": "cD", "response_hex": "00"}]})",
       0, "ok " + d, {{wa, L"SN-A"}, {wc, L"SN-C"}, {wd, L"SN-D"}}, {{wd + L"_0", L"cD_00"}}},
  };
  size_t requests = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    CUninstallToken::TokenMap map;
    for (const std::string& id : step.list) map.emplace(id, false);
    tokens.getTokenIdAndUpdateMap() = map;
    ASSERT_EQ(0, tokens.compareRegVectorAndTokenMap());
    answers(step.answers);
    EXPECT_EQ(step.result, protocol.sendGetUninstallAuthInfoRequest());
    const std::vector<std::string> asked = recorded("GET_UNINSTALL_AUTH_INFO", "method", "id");
    ASSERT_EQ(++requests, asked.size());
    EXPECT_EQ(step.asked, asked.back());
    for (const auto& [name, value] : step.serials) EXPECT_EQ(value, prototest::readString(kTokenRegistryKey, name)) << ToNarrow(name);
    for (const auto& [name, value] : step.pairs) EXPECT_EQ(value, prototest::readString(kTokenChallRespKey, name)) << ToNarrow(name);
  }
  EXPECT_EQ(L"S-1-5-21-1-2-3-1001", [&] {
    const std::string line = recorded("GET_UNINSTALL_AUTH_INFO", "identification", "userIdentifier").front();
    return ToWide(line.substr(3));
  }());
  // The pairs never reach the log.
  const std::string text = prototest::logText();
  for (const char* pair : {"cA_0aff", "cC_c0ffee", "cD_00", "c0ffee"}) EXPECT_EQ(std::string::npos, text.find(pair)) << pair;

  // The registry has no per-key access lists: the pairs are the agent's alone
  // because the database holding them (and its journal) is.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string file = hvda::test::machineRoot() + "/registry.db" + suffix;
    if (stat(file.c_str(), &st) != 0) continue;
    EXPECT_EQ(0600u, st.st_mode & 07777) << file;
    EXPECT_EQ(geteuid(), st.st_uid) << file;
  }

  // Token authentication switched off removes it all.
  ASSERT_EQ(0, tokens.removeRegistryTokenAuthenticationMode());
  EXPECT_EQ(L"<no key>", prototest::readString(kTokenRegistryKey, wa));
}

}  // namespace
