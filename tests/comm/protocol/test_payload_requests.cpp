// The requests carried as client payloads (push operations, their status, the
// log schema, the uninstall tokens) and the answers' payloads, over the
// scripted transport.
#include <gtest/gtest.h>

#include <string>

#include "comm/protocol/da_protocol.h"
#include "comm/protocol/uninstall_token.h"
#include "common/agent_keys.h"
#include "fakes/fake_comm.h"
#include "protocol_fakes.h"

using prototest::blobOf;
using prototest::logged;

namespace {

// Passed to logged() as the scope where the line about a missing payload must turn up.
const char kHandler[] = "CDAProtocol::handleClientPayloadresponse";

// Builds one payload element by plain concatenation. Nothing is escaped or encoded here, so the
// first three arguments must be free of XML special characters and the last must already be
// base64.
std::string payload(const std::string& sender, const std::string& receiver, const std::string& type,
                    const std::string& base64) {
  return "<payload senderId=\"" + sender + "\" receiverId=\"" + receiver + "\" msgType=\"" + type + "\"><data>" +
         base64 + "</data></payload>";
}

// Adds just the outer element. The caller supplies the payloads element too, which lets a test put
// several payloads of different kinds into one answer.
std::string answerOf(const std::string& payloads) {
  return "<EDE_CLIENT_PAYLOAD_RESP version=\"2\">" + payloads + "</EDE_CLIENT_PAYLOAD_RESP>";
}

// GoogleTest builds a new fixture object for each test, but the scripted replies and recorded
// requests live in the hvda::fakes namespace outside it, so SetUp has to reset them. The
// configuration, the agent and the services are declared ahead of the protocol, so they exist
// before its constructor runs and are destroyed after it.
class PayloadRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::fakes::resetFakes();
    config.sendAllAs(0);
    // These types take over the GET_ACTIONS entry as sendAllAs leaves it, so this copy has to
    // follow that call.
    for (const wchar_t* type : {L"SET_ACTION_STATUS", L"CHECK_LOG_SCHEMA", L"UPLOAD_LOG_SCHEMA",
                                L"GET_UNINSTALL_AUTH_INFO", L"X"}) {
      config.msgConfigs[type] = config.msgConfigs[L"GET_ACTIONS"];
    }
    config.daid.set("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    // Results the fake gives for a delivery, chosen by receiver: KLD_DSM accepts, while BUSY_DSM
    // answers 70025, a code that can be told apart from the 70001 of a general failure.
    config.dsmResults[L"KLD_DSM"] = 0;
    config.dsmResults[L"BUSY_DSM"] = 70025;
    protocol.setPayloadServices(&services);
  }
  // Scripts one successful transfer with HTTP status 200. It can serve several sends: the release
  // name test calls this once and still expects three requests to succeed.
  void reply(const std::string& answer) { hvda::fakes::setHttpReplies({{0, 25, false, 200, answer}}); }

  prototest::FakeConfig config;
  prototest::FakeAgent agent;
  prototest::FakePayloadServices services;
  CDAProtocol protocol{config, agent};
};

TEST_F(PayloadRequests, AnAnswerWithoutAPayloadIsAFailure) {
  // Three depths of emptiness: no payloads element at all, a payloads element without children,
  // and one whose child is not a payload. Each must end in the same failure.
  const char* const answers[] = {
      "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><nothing/></EDE_CLIENT_PAYLOAD_RESP>",
      "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads></payloads></EDE_CLIENT_PAYLOAD_RESP>",
      "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads><other/></payloads></EDE_CLIENT_PAYLOAD_RESP>",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    reply(answer);
    EXPECT_EQ(70001, protocol.sendClientPayload(L"KLD_DSM", blobOf("q"), L"X"));
    // The preset text shows that a failed synchronous send leaves the caller's string alone. An
    // empty start value could not tell an untouched string from a cleared one.
    std::wstring output = L"unchanged";
    EXPECT_EQ(70001, protocol.sendClientPayloadSynchronously(L"KLD_DSM", blobOf("q"), L"X", output));
    EXPECT_EQ(L"unchanged", output);
    // A schema check answered with nothing has not found the schema.
    EXPECT_NE(0, protocol.sendGetSchemaOnServer(3));
  }
  // The log gathers over the whole loop, so this finds the line if at least one of the passes
  // wrote it.
  EXPECT_TRUE(logged("---ERROR--- No payload in client payload response", kHandler));
  EXPECT_TRUE(config.delivered.empty());
}

TEST_F(PayloadRequests, EveryPayloadOfAnAnswerIsHandled) {
  // "ok" and "eA==" decode to bytes without a terminating zero.
  reply(answerOf("<payloads>" + payload("UsmPushOperationSsm", "KLD_DSM", "GET_ACTIONS", "YWN0aW9ucw==") +
                 payload("Srv", "BUSY_DSM", "X", "eA==") + payload("Srv", "KLD_DSM", "X", "b2s=") + "</payloads>"));
  // The busy module's code is the answer's result; the later payload is still delivered.
  EXPECT_EQ(70025, protocol.sendClientPayload(L"KLD_DSM", blobOf("q"), L"X"));
  // The GET_ACTIONS payload goes to the payload services and not to a module, although its
  // receiver is KLD_DSM as well. That is why three payloads in the answer leave two entries in
  // config.delivered.
  EXPECT_EQ("actions", services.actions);
  ASSERT_EQ(2u, config.delivered.size());
  // The fake records a delivery as receiver<sender, so this checks both the routing and the order
  // of the answer's payloads.
  EXPECT_EQ(L"BUSY_DSM<Srv", config.delivered[0].first);
  EXPECT_EQ(L"KLD_DSM<Srv", config.delivered[1].first);
  EXPECT_EQ("ok", config.delivered[1].second);

  // The synchronous send answers with the first payload's text.
  reply(answerOf("<payloads>" + payload("Srv", "KLD_DSM", "X", "b2s=") + payload("Srv", "KLD_DSM", "X", "eA==") +
                 "</payloads>"));
  std::wstring output;
  ASSERT_EQ(0, protocol.sendClientPayloadSynchronously(L"KLD_DSM", blobOf("q"), L"X", output));
  // The exact comparison also shows that the second payload neither replaces the first one's text
  // nor is appended to it.
  EXPECT_EQ(L"ok", output);
}

TEST_F(PayloadRequests, TheReleaseNameIsSentAsTheServerComparesIt) {
  // A null release leaves the registry value absent, while an empty string stores an empty value.
  // The two fail with the same code but with different log lines.
  struct Case {
    const char* name;
    const wchar_t* release;  // null: no value
    int result;
    const char* line;
  };
  // The name is kept up to and including the first point, and after it the digits alone remain:
  // "X1.20 build 7" keeps "X1." and then 20 and 7, giving X1.207, and "X1.10 (fix 2)" gives
  // X1.102. Without a point the text stays whole, so "Release 7" keeps its blank.
  const Case cases[] = {
      {"a build number", L"X1.20 build 7", 0, "DEBUG - PushOps: Client release name after parse: X1.207"},
      {"a fix", L"X1.10 (fix 2)", 0, "DEBUG - PushOps: Client release name after parse: X1.102"},
      {"no point", L"Release 7", 0, "DEBUG - PushOps: Client release name after parse: Release 7"},
      {"empty", L"", 70001, "---ERROR--- Client release name is empty"},
      {"missing", nullptr, 70001, "---ERROR--- Client release name read from registry fail"},
  };
  services.mask = 7;
  // Larger than 32 bits can hold, so a timestamp narrowed on its way into the message would not
  // match the text expected below.
  services.stamp = 1767200000123;
  reply(answerOf("<payloads>" + payload("UsmPushOperationSsm", "KLD_DSM", "GET_ACTIONS", "eA==") + "</payloads>"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY key = nullptr;
    // Opens the key or creates it, so the delete that follows has a key to work on even in the
    // first pass.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    // Without this the "missing" case would read the empty value left by the case before it. The
    // result is not checked, because the value may well be absent already.
    RegDeleteValueW(key, L"ReleaseName");
    RegCloseKey(key);
    if (c.release != nullptr) prototest::setString(kProductRegistryKey, L"ReleaseName", c.release);
    EXPECT_EQ(c.result, protocol.sendGetActionsRequest());
    EXPECT_TRUE(logged(c.line, "CDAProtocol::createGetActionsMsg")) << c.line;
  }
  // This is the message of the first case, with the mask and the timestamp set above and the
  // shortened release name. The log keeps it, so it can be checked after the loop.
  EXPECT_TRUE(logged("DEBUG - PushOps: Plain message to send: \n<getActionsRequest><header product=\"PushOperations\" "
                     "version=\"2\"></header><EPGUID>0a1b2c3d-4e5f-6789-abcd-ef0123456789</EPGUID>"
                     "<clientRelease>X1.207</clientRelease><installMask>7</installMask>"
                     "<lastPushTimestamp>1767200000123</lastPushTimestamp></getActionsRequest>\t",
                     "CDAProtocol::sendGetActionsRequest"))
      << prototest::logText();
  // A request whose release name is missing or empty is not sent.
  EXPECT_EQ(3u, hvda::fakes::sentRequests().size());

  // A good name is put back first, so that the failure below comes from the handling of the
  // actions and not from the release name.
  prototest::setString(kProductRegistryKey, L"ReleaseName", L"X1.20");
  // The services' own result is not handed on: -1 from them becomes 70001 for the caller.
  services.actionsResult = -1;
  EXPECT_EQ(70001, protocol.sendGetActionsRequest());
  EXPECT_TRUE(logged("---ERROR--- sendClientPayload fail for getActions message", "CDAProtocol::sendGetActionsRequest"));
}

TEST_F(PayloadRequests, StatusReportsGoOneByOneAndFailuresAreFlagged) {
  // The records differ in id and status alone, so the lists checked below can be told apart by
  // their ids.
  auto record = [](const wchar_t* id, e_OperationStatus status) {
    OperationStatusRecord r;
    r.opGuid = id;
    r.opStatus = status;
    r.opStatusInfo = L"info";
    r.opOutput = L"out";
    r.opProgress = 50;
    return r;
  };
  services.updates = {record(L"A", SUCCEEDED), record(L"B", FAILED), record(L"C", IN_PROGRESS)};
  const std::string ok = answerOf("<payloads>" + payload("UsmPushOperationSsm", "KLD_DSM", "SET_ACTION_STATUS", "b2s=") +
                                  "</payloads>");
  // The second report's transfer fails.
  hvda::fakes::setHttpReplies({{0, 25, false, 200, ok}, {70019, 25, false, 0, ""}, {0, 25, false, 200, ok}});
  // One lost report does not fail the whole call. The loop goes on to C after B's transfer has
  // failed, and the loss shows in the failure count and the log instead.
  EXPECT_EQ(0, protocol.sendSetActionStatusRequest());
  ASSERT_EQ(1u, services.sentIds.size());
  // One list is handed over per call, with the ids the server accepted. B is left out, so it is
  // not reported as sent.
  EXPECT_EQ((std::vector<std::wstring>{L"A", L"C"}), services.sentIds[0]);
  EXPECT_EQ(1, services.sendFailures);
  const char kScope[] = "CDAProtocol::sendSetActionStatusRequest";
  EXPECT_TRUE(logged("DEBUG - PushOpsUpdate: Going to send 3 updates to server ...", kScope));
  EXPECT_TRUE(logged("DEBUG - PushOpsUpdate: Sent 2 out of 3 updates to server", kScope));
  EXPECT_TRUE(logged("---ERROR--- PushOpsUpdate: sendClientPayload fail for setActionsStatus message", kScope));
  // FAILED is the status of operation B that the report carries, not the outcome of its transfer.
  // The message is logged even though the transfer did not succeed.
  EXPECT_NE(std::string::npos, prototest::logText().find("<actionId>B</actionId><status>FAILED</status>"));

  // Nothing waiting: nothing sent, the manager still told.
  services.updates.clear();
  // Drops the three requests recorded so far; otherwise the check for no requests could not hold.
  hvda::fakes::resetFakes();
  EXPECT_EQ(0, protocol.sendSetActionStatusRequest());
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());
  // The count grows to two because the manager is called again, this time with an empty list.
  ASSERT_EQ(2u, services.sentIds.size());
  EXPECT_TRUE(services.sentIds[1].empty());
}

TEST_F(PayloadRequests, SchemaSendFailuresKeepTheirCodes) {
  hvda::fakes::setHttpReplies({{70019, 25, false, 0, ""}});
  // The check hands on the send's own code; the upload fails with 70001.
  EXPECT_EQ(70019, protocol.sendGetSchemaOnServer(3));
  EXPECT_TRUE(logged("DEBUG - sendClientPayload not ok", "CDAProtocol::sendGetSchemaOnServer"));
  EXPECT_EQ(70001, protocol.sendSetSchemaOnServer(3, blobOf("<s/>")));
  EXPECT_TRUE(logged("---ERROR--- sendClientPayload fail for getSchema message", "CDAProtocol::sendSetSchemaOnServer"));
}

TEST_F(PayloadRequests, TheTokenRequestNeedsTheStoreAndGoesFromTheAgent) {
  // No token store has been set yet, so building the message fails. This has to run before
  // setTokenStore.
  EXPECT_EQ(70001, protocol.sendGetUninstallAuthInfoRequest());
  EXPECT_TRUE(logged("---ERROR--- UninstallAuthenticationInfo: message creation failed",
                     "CDAProtocol::sendGetUninstallAuthInfoRequest"));
  CUninstallToken store;
  // The flag says whether data is wanted for a token, so T1 is asked for and T2 is not.
  store.getTokenIdAndUpdateMap() = {{"T1", true}, {"T2", false}};
  protocol.setTokenStore(&store);
  reply(answerOf("<payloads>" + payload("CCS", "DA", "GET_UNINSTALL_AUTH_INFO", "dG9rZW5z") + "</payloads>"));
  EXPECT_EQ(0, protocol.sendGetUninstallAuthInfoRequest());
  EXPECT_EQ("tokens", services.tokens);
  const std::string text = prototest::logText();
  const size_t sent = text.find("Send payload, type: GET_UNINSTALL_AUTH_INFO, size: ");
  ASSERT_NE(std::string::npos, sent);
  // Ties the sender to the same log line without fixing the message size. The text must begin one
  // character after the blank that follows the size. If neither text were found, npos would be
  // compared with npos + 1, which is 0, so the check would still fail.
  EXPECT_EQ(text.find("bytes, from DSM: DA, to server", sent), text.find(" bytes, ", sent) + 1);
  // The closing tag directly after T1 shows that no element for T2 follows it.
  EXPECT_NE(std::string::npos, prototest::logText().find("<method type=\"TOKEN\" id=\"T1\"></method></authenticationMethods>"));
}

TEST_F(PayloadRequests, FeatureEventsReachTheAgentWhenThereIsOne) {
  // The fake joins the six arguments with bars, so one comparison covers their values and their
  // order.
  EXPECT_EQ(S_OK, protocol.logFeatureEvent(4, L"DA", L"Feature", 9, L"a", L"b"));
  EXPECT_EQ((std::vector<std::wstring>{L"4|DA|Feature|9|a|b"}), services.featureEvents);
  // A second protocol on which setPayloadServices is never called, to reach the branch without an
  // agent.
  CDAProtocol alone(config, agent);
  EXPECT_EQ(E_FAIL, alone.logFeatureEvent(4, L"DA", L"Feature", 9, L"a", L"b"));
  EXPECT_TRUE(logged("---ERROR--- logFeatureEvent: CDA pointer not set", "CDAProtocol::logFeatureEvent"));
}

}  // namespace
