// The client-payload flush switch: which exchanges write their payload and
// answer to files, and when the switch is read.
#include <gtest/gtest.h>

#include <string>

#include "comm/protocol/da_protocol.h"
#include "comm/protocol/flush_payload.h"
#include "common/agent_helpers.h"
#include "common/agent_keys.h"
#include "common/win_helpers.h"
#include "fakes/fake_comm.h"
#include "protocol_fakes.h"
#include "support/test_env.h"

using prototest::blobOf;

namespace {

std::string payloadAnswer(const std::string& type, const std::string& text) {
  return "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads><payload senderId=\"LOG_SSM\" receiverId=\"KLD_DSM\" "
         "msgType=\"" + type + "\"><data>" + g_encodeBase64(text) + "</data></payload></payloads>"
         "</EDE_CLIENT_PAYLOAD_RESP>";
}

class Flush : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::fakes::resetFakes();
    config.sendAllAs(0);
    for (const wchar_t* type : {L"CHECK_LOG_SCHEMA"}) config.msgConfigs[type] = config.msgConfigs[L"GET_ACTIONS"];
    config.dsmResults[L"KLD_DSM"] = 0;
    requests = hvda::test::makeTempDir("flushreq");
    responses = hvda::test::makeTempDir("flushresp");
  }
  void switchOn(bool withResponsePath) {
    prototest::setDword(kProductRegistryKey, L"FlushClientPayload", 1);
    prototest::setString(kProductRegistryKey, L"ClientPayloadRequestPath", ToWide(requests) + L"\\");
    if (withResponsePath) {
      prototest::setString(kProductRegistryKey, L"ClientPayloadResponsePath", ToWide(responses) + L"\\");
    }
  }
  void exchange(CDAProtocol& protocol, const char* type) {
    hvda::fakes::setHttpReplies({{0, 25, false, 200, payloadAnswer(type, "ok")}});
    protocol.sendClientPayload(L"KLD_DSM", blobOf("<schema v=\"1\"/>"), ToWide(type).c_str());
  }

  prototest::FakeConfig config;
  prototest::FakeAgent agent;
  std::string requests, responses;
};

TEST_F(Flush, AFlushedTypeWritesItsPayloadAndAnswerOthersNothing) {
  switchOn(true);
  CDAProtocol protocol(config, agent);
  exchange(protocol, "GET_ACTIONS");
  EXPECT_EQ("", hvda::test::readFileIfAny(requests + "/GET_ACTIONS.txt"));
  exchange(protocol, "CHECK_LOG_SCHEMA");
  EXPECT_EQ("<schema v=\"1\"/>", hvda::test::readFileIfAny(requests + "/CHECK_LOG_SCHEMA.txt"));
  EXPECT_EQ("ok", hvda::test::readFileIfAny(responses + "/CHECK_LOG_SCHEMA.txt"));
}

TEST_F(Flush, WithoutTheAnswerFolderNothingIsWritten) {
  switchOn(false);
  CDAProtocol protocol(config, agent);
  exchange(protocol, "CHECK_LOG_SCHEMA");
  EXPECT_EQ("", hvda::test::readFileIfAny(requests + "/CHECK_LOG_SCHEMA.txt"));
}

TEST_F(Flush, TheSwitchIsReadWhenTheProtocolStarts) {
  CDAProtocol protocol(config, agent);
  switchOn(true);
  exchange(protocol, "CHECK_LOG_SCHEMA");
  EXPECT_EQ("", hvda::test::readFileIfAny(requests + "/CHECK_LOG_SCHEMA.txt"));
}

}  // namespace
