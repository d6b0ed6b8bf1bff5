#include <gtest/gtest.h>

#include <string>

#include "comm/protocol/da_protocol.h"
#include "common/blob.h"
#include "fakes/fake_comm.h"
#include "protocol_fakes.h"

using prototest::blobOf;
using prototest::logged;

namespace {

const char kHandler[] = "CDAProtocol::handleClientPayloadresponse";

std::string payloadAnswer(const std::string& sender, const std::string& receiver, const std::string& type,
                          const std::string& base64) {
  return "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads><payload senderId=\"" + sender + "\" receiverId=\"" +
         receiver + "\" msgType=\"" + type + "\"><data>" + base64 + "</data></payload></payloads>"
         "</EDE_CLIENT_PAYLOAD_RESP>";
}

using Services = prototest::FakePayloadServices;

class ClientPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::fakes::resetFakes();
    config.sendAllAs(0);
    for (const wchar_t* type : {L"X", L"T"}) config.msgConfigs[type] = config.msgConfigs[L"GET_ACTIONS"];
    config.dsmResults[L"KLD_DSM"] = 0;
    config.dsmResults[L"BUSY_DSM"] = 70025;
    protocol.setPayloadServices(&services);
  }
  int send(const std::string& answer, const wchar_t* type = L"GET_ACTIONS") {
    hvda::fakes::setHttpReplies({{0, 25, false, 200, answer}});
    return protocol.sendClientPayload(L"KLD_DSM", blobOf("<getActionsRequest/>"), type);
  }

  prototest::FakeConfig config;
  prototest::FakeAgent agent;
  Services services;
  CDAProtocol protocol{config, agent};
};

TEST_F(ClientPayload, AnswersGoWhereTheirSenderAndTypeSay) {
  struct Case {
    const char* name;
    std::string answer;
    int result;
    size_t delivered;      // module deliveries so far
    const char* line;      // logged by the handler, or null
  };
  const Case cases[] = {
      {"push actions to the operations manager", payloadAnswer("UsmPushOperationSsm", "KLD_DSM", "GET_ACTIONS", "YWN0aW9ucw=="),
       0, 0, "DEBUG - PushOps: ClientPayloadResponse:GET_ACTIONS handled"},
      {"status answers are only logged", payloadAnswer("UsmPushOperationSsm", "KLD_DSM", "SET_ACTION_STATUS", "b2s="), 0, 0,
       "DEBUG - PushOpsUpdate: ClientPayloadResponse handled"},
      {"token answers to the token store", payloadAnswer("CCS", "DA", "GET_UNINSTALL_AUTH_INFO", "dG9rZW5z"), 0, 0,
       "DEBUG - UninstallAuthenticationInfo: ClientPayloadResponse GET_TOKEN handled"},
      {"GET_ACTIONS of another sender is delivered", payloadAnswer("Other", "KLD_DSM", "GET_ACTIONS", "eA=="), 0, 1,
       "INFO  - Deliver payload, size: 1 bytes, to DSM: KLD_DSM, from: Other"},
      {"schema ok is delivered too", payloadAnswer("Srv", "KLD_DSM", "CHECK_LOG_SCHEMA", "b2s="), 0, 2,
       "DEBUG - SyncSchemaWithServer: schema exist on server"},
      {"schema not ok is not", payloadAnswer("Srv", "KLD_DSM", "CHECK_LOG_SCHEMA", "bm8="), 70028, 2,
       "DEBUG - SyncSchemaWithServer: GetSchemaOnServerResponse response NOT ok"},
      {"no receiver", payloadAnswer("Srv", "", "X", "eA=="), 0, 2, "INFO  - No receiver DSM in client payload response"},
      // The agent's own answers need no receiver: they are neither dropped nor taken as done.
      {"a missing schema without a receiver", payloadAnswer("Srv", "", "CHECK_LOG_SCHEMA", "bm8="), 70028, 2, nullptr},
      {"push actions without a receiver", payloadAnswer("UsmPushOperationSsm", "", "GET_ACTIONS", "YWN0aW9ucw=="), 0, 2,
       nullptr},
      {"unknown module", payloadAnswer("Srv", "NOBODY", "X", "eA=="), 70001, 2,
       "---ERROR--- DSM not found when trying to deliver payload"},
      {"the module's own failure", payloadAnswer("Srv", "BUSY_DSM", "X", "eA=="), 70025, 3,
       "---ERROR--- Failed to deliver message to DSM"},
      {"another answer", "<ErrorResponse errorId=\"1\" errorString=\"x\"/>", 70001, 3,
       "---ERROR--- Unexpected response to ClientPayload request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, send(c.answer));
    EXPECT_EQ(c.delivered, config.delivered.size());
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line, kHandler)) << c.line;
    }
  }
  EXPECT_EQ("actions", services.actions);
  EXPECT_EQ(2, services.actionAnswers);
  EXPECT_EQ("tokens", services.tokens);
  ASSERT_EQ(3u, config.delivered.size());
  EXPECT_EQ(L"KLD_DSM<Other", config.delivered[0].first);
  EXPECT_EQ("x", config.delivered[0].second);
  EXPECT_TRUE(logged("INFO  - Send payload, type: GET_ACTIONS, size: 20 bytes, from DSM: KLD_DSM, to server",
                     "CDAProtocol::sendClientPayload"));
  // A payload goes under its own type, which the transport table does not know.
  EXPECT_EQ(0, hvda::fakes::sentRequests()[0].requestType);

  services.actionsResult = -1;
  EXPECT_EQ(70001, send(payloadAnswer("UsmPushOperationSsm", "KLD_DSM", "GET_ACTIONS", "eA==")));
  EXPECT_TRUE(logged("---ERROR--- GetActionsResponse handle fail", kHandler));
}

TEST_F(ClientPayload, ASynchronousSendReturnsThePayloadText) {
  hvda::fakes::setHttpReplies({{0, 25, false, 200, payloadAnswer("Srv", "KLD_DSM", "X", "YW5zd2VyAHRhaWw=")}});
  std::wstring output;
  ASSERT_EQ(0, protocol.sendClientPayloadSynchronously(L"KLD_DSM", blobOf("q"), L"X", output));
  EXPECT_EQ(L"answer", output);  // up to the first zero byte
  EXPECT_TRUE(config.delivered.empty());
  EXPECT_EQ(DA_STATE_NONE, protocol.getState());
  EXPECT_TRUE(logged("INFO  - Payload response received, size: 11 bytes, to DSM: KLD_DSM, from: Srv, type: X", kHandler));

  hvda::fakes::setHttpReplies({{0, 25, false, 200, "<SetUninstallKeyResponse/>"}});
  EXPECT_EQ(70001, protocol.sendClientPayloadSynchronously(L"KLD_DSM", blobOf("q"), L"X", output));
  EXPECT_TRUE(logged("---ERROR--- Failed to handle clientPayloadSynchronous response",
                     "CDAProtocol::sendClientPayloadSynchronously"));
}

TEST_F(ClientPayload, TheSendLineIsCutAt512Characters) {
  std::wstring sender(600, L's');
  hvda::fakes::setHttpReplies({{0, 25, false, 200, payloadAnswer("Srv", "", "X", "")}});
  protocol.sendClientPayload(sender.c_str(), blobOf("q"), L"T");
  std::string expected = "INFO  - Send payload, type: T, size: 1 bytes, from DSM: ";
  expected += std::string(511 - (expected.size() - 8), 's');
  EXPECT_TRUE(logged(expected, "CDAProtocol::sendClientPayload"));
}

}  // namespace
