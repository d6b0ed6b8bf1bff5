#include <gtest/gtest.h>

#include <string>

#include "comm/messages/response_messages.h"
#include "comm/protocol/da_protocol.h"
#include "common/agent_keys.h"
#include "fakes/fake_comm.h"
#include "protocol_fakes.h"

using prototest::blobOf;
using prototest::bytesOf;
using prototest::logged;

namespace {

const char kEpGuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const char kHandle[] = "CDAProtocol::handleResponse";

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    hvda::fakes::resetFakes();
    config.sendAllAs(0);
  }
  void answer(const std::string& body) { hvda::fakes::setHttpReplies({{0, 25, false, 200, body}}); }
  std::string sentKinds() {
    std::string kinds;
    for (const HttpRequest& r : hvda::fakes::sentRequests()) kinds += std::to_string(r.requestType) + " ";
    return kinds;
  }

  prototest::FakeConfig config;
  prototest::FakeAgent agent;
  CDAProtocol protocol{config, agent};
};

TEST_F(Protocol, RegistrationStoresTheIdentityAndTheSid) {
  agent.code = 1;  // an earlier failure to read the name is cleared by the exchange
  answer(std::string("<RegisterResponse version=\"2\" EPGUID=\"") + kEpGuid + "\"/>");
  ASSERT_EQ(0, protocol.sendRegisterEndpoint());
  EXPECT_EQ(DA_STATE_REGISTER, protocol.getState());
  ASSERT_FALSE(config.daid.isNull());
  EXPECT_STREQ(kEpGuid, config.daid.getString(false));
  EXPECT_EQ(1, config.writes);
  EXPECT_FALSE(config.registrationSid.empty());
  EXPECT_EQ(0u, agent.code);
  EXPECT_EQ("7 ", sentKinds());
  EXPECT_TRUE(logged("INFO  - The endpoint has successfully registered in the system", "CDAProtocol::sendRegisterEndpoint"));

  config.writeResult = 70001;
  EXPECT_EQ(70001, protocol.sendRegisterEndpoint());
  EXPECT_TRUE(logged("---ERROR--- Failed to save config after handling register endpoint response", kHandle));
}

TEST_F(Protocol, RefusedRegistrationsSetTheAgentErrorOnce) {
  struct Case {
    const char* name;
    bool update;
    std::string answer;
    DWORD code;
    std::wstring ticket;
  };
  const Case cases[] = {
      {"register refused", false, "<ErrorResponse errorId=\"72001\" errorString=\"no\"/>", 4, L""},
      {"update refused", true, "<ErrorResponse errorId=\"72001\" errorString=\"no\"/>", 7, L""},
      {"update refused with a ticket", true, "<ErrorResponse errorId=\"72002\" errorString=\"Ticket:  T-42 x  \"/>",
       8, L"T-42 x"},
      {"a ticket needs a colon", true, "<ErrorResponse errorId=\"72002\" errorString=\"Ticket T-42\"/>", 8, L""},
      {"register knows no ticket", false, "<ErrorResponse errorId=\"72002\" errorString=\"a: b\"/>", 0, L""},
      {"unknown identifier", true, "<ErrorResponse errorId=\"1\" errorString=\"a: b\"/>", 0, L""},
  };
  config.daid.set(kEpGuid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.code = 0;
    agent.ticket.clear();
    int notified = agent.trayNotified;
    answer(c.answer);
    int rc = c.update ? protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_DOMAIN_SID_CHANGED)
                      : protocol.sendRegisterEndpoint();
    EXPECT_EQ(70001, rc);
    EXPECT_EQ(notified + 1, agent.trayNotified);
    EXPECT_EQ(c.code, agent.code);
    EXPECT_EQ(c.ticket, agent.ticket);
    EXPECT_EQ(0, config.writes);
  }
  EXPECT_TRUE(logged("---ERROR--- ErrorResponse returned with unknown error code from server", kHandle));
  EXPECT_TRUE(logged("DEBUG - ErrorResponse received to UpdateRegister request, error code: 72002", kHandle));
}

TEST_F(Protocol, TheErrorPathKeepsAnExistingCode) {
  // The handler runs after the exchange cleared the code; a code set by then stays.
  agent.code = 6;
  CDAMessageResponse holder;
  CSerializedMessage text("<ErrorResponse errorId=\"72001\" errorString=\"no\"/>");
  ASSERT_EQ(0, holder.putSerialized(text));
  config.daid.set(kEpGuid);
  answer("<UpdateRegisterResponse version=\"3\"/>");
  protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_DOMAIN_SID_CHANGED);  // leaves the state at update registration
  agent.code = 6;
  EXPECT_EQ(70001, protocol.handleResponse(holder.getResponseObject()));
  EXPECT_EQ(6u, agent.code);
}

TEST_F(Protocol, UpdateRegistrationTakesTheNewerPolicyVersion) {
  config.daid.set("11111111-2222-3333-4444-555555555555");
  config.patVersion = 10;
  answer(std::string("<UpdateRegisterResponse version=\"2\" EPGUID=\"") + kEpGuid + "\" PATversion=\"12\"/>");
  ASSERT_EQ(0, protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_DOMAIN_SID_CHANGED));
  EXPECT_STREQ(kEpGuid, config.daid.getString(false));
  EXPECT_EQ(12, config.patVersion);
  EXPECT_EQ(2, config.writes);  // once by the handler, once after it
  EXPECT_EQ("8 ", sentKinds());

  answer(std::string("<UpdateRegisterResponse version=\"2\" EPGUID=\"") + kEpGuid + "\" PATversion=\"3\"/>");
  ASSERT_EQ(0, protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_DOMAIN_SID_CHANGED));
  EXPECT_EQ(12, config.patVersion);
}

TEST_F(Protocol, ReimageUpdateNeedsThePreviousInstallationsValues) {
  EXPECT_EQ(70001, protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_OS_REIMAGE));
  EXPECT_TRUE(logged("---ERROR--- Failed to get old VDS value, exitting", "CDAProtocol::createUpdateRegisterEndpoint"));
  EXPECT_EQ(1, agent.trayNotified);
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());

  prototest::setString(kProductRegistryKey, L"PrevInstRegVds", L"D:\\old");
  EXPECT_EQ(70001, protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_OS_REIMAGE));
  EXPECT_TRUE(logged("---ERROR--- Failed to get old EpGuid value, exitting", "CDAProtocol::createUpdateRegisterEndpoint"));

  prototest::setString(kProductRegistryKey, L"PrevInstRegEpGuid", L"99999999-2222-3333-4444-555555555555");
  prototest::setString(kProductRegistryKey, L"PrevInstRegSID", L"S-1-5-21-9");
  prototest::setDword(kProductRegistryKey, L"PrevInstIsReimageMode", 1);
  answer(std::string("<UpdateRegisterResponse version=\"2\" EPGUID=\"") + kEpGuid + "\" PATversion=\"1\"/>");
  ASSERT_EQ(0, protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_OS_REIMAGE));
  for (const char* value : {"PrevInstIsReimageMode", "PrevInstRegSID", "PrevInstRegEpGuid", "PrevInstRegVds"}) {
    EXPECT_TRUE(logged(std::string("INFO  - Success to delete reg key: ") + value,
                       "CDAProtocol::sendUpdateRegisterEndpoint"));
  }
  // An unknown reason builds nothing and sends nothing.
  hvda::fakes::resetFakes();
  EXPECT_EQ(70001, protocol.sendUpdateRegisterEndpoint(9));
  EXPECT_TRUE(logged("INFO  - ##### Enter sendUpdateRegisterEndpoint, reason: REASON_UNDEFINED #####",
                     "CDAProtocol::sendUpdateRegisterEndpoint"));
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());
}

TEST_F(Protocol, NewKeyInstallsKeyEseAndSigningKey) {
  config.daid.set(kEpGuid);
  answer("<NewKeyResponse version=\"2\" clientKey=\"a2V5Ynl0ZXM=\" ese=\"ZXNlYnl0ZXM=\" signingPublicKey=\"cHVi\"/>");
  ASSERT_EQ(0, protocol.sendNewQMDocKey());
  EXPECT_EQ("9 ", sentKinds());
  EXPECT_TRUE(protocol.getPeer().hasDefaultKey());
  EXPECT_EQ("keybytes", std::string(reinterpret_cast<const char*>(protocol.getPeer().getDefaultKey().key), 8));
  EXPECT_EQ("esebytes", bytesOf(protocol.getPeer().getDefaultEse()));
  EXPECT_EQ("pub", bytesOf(config.signingKey));

  const std::pair<std::string, const char*> failures[] = {
      {"<NewKeyResponse version=\"2\" clientKey=\"\" ese=\"ZXNl\"/>", "QMDoc key size is 0"},
      {"<NewKeyResponse version=\"2\" clientKey=\"a2V5\" ese=\"\"/>", "ESE size is 0"},
      {"<ErrorResponse errorId=\"1\" errorString=\"x\"/>", "Unexpected response message to NewQMDocKey"},
  };
  for (const auto& [text, line] : failures) {
    answer(text);
    EXPECT_EQ(70001, protocol.sendNewQMDocKey()) << line;
    EXPECT_TRUE(logged(std::string("---ERROR--- ") + line, kHandle)) << line;
  }
  EXPECT_EQ("esebytes", bytesOf(protocol.getPeer().getDefaultEse()));  // an answer without ESE changes none
}

TEST_F(Protocol, AnswersOfTheWrongKindOrVersionAreRefused) {
  const char kSendFailed[] = "Failed to send RegisterEndpoint message (or problem with response)";
  const std::tuple<std::string, int, const char*, const char*> cases[] = {
      // An answer its typed parser refuses counts as one that cannot be parsed.
      {"<RegisterResponse version=\"3\" EPGUID=\"0a1b2c3d-4e5f-6789-abcd-ef0123456789\"/>", 70019, kSendFailed,
       "CDAProtocol::sendRegisterEndpoint"},
      {"<RegisterResponse version=\"2\" EPGUID=\"not-a-guid\"/>", 70019, kSendFailed,
       "CDAProtocol::sendRegisterEndpoint"},
      {"<SetUninstallKeyResponse/>", 70001, "Unexpected response to RegisterEndpoint request", kHandle},
  };
  for (const auto& [text, result, line, scope] : cases) {
    answer(text);
    EXPECT_EQ(result, protocol.sendRegisterEndpoint()) << line;
    EXPECT_TRUE(logged(std::string("---ERROR--- ") + line, scope)) << line;
    EXPECT_TRUE(config.daid.isNull());
    EXPECT_EQ(0, config.writes);
  }
}

TEST_F(Protocol, OnlyAnAcceptingAnswerCompletesTheUninstallKey) {
  const struct {
    const char* text;
    int result;
  } cases[] = {{"<SetUninstallKeyResponse/>", 0}, {"<ErrorResponse errorId=\"5\" errorString=\"x\"/>", 70001}};
  for (const auto& c : cases) {
    answer(c.text);
    EXPECT_EQ(c.result, protocol.sendSetUninstallKey("11111111-2222-3333-4444-555555555555", "a2V5", 1)) << c.text;
    EXPECT_EQ(DA_STATE_SET_UNINSTALL_KEY, protocol.getState());
  }
  EXPECT_TRUE(logged("---ERROR--- ErrorResponse received to SetUninstallationKey request", "CDAProtocol::handleResponse"));
  hvda::fakes::setHttpReplies({{70023, 25, false, 404, ""}});
  EXPECT_EQ(70023, protocol.sendSetUninstallKey("g", "d", 1));
  EXPECT_TRUE(logged("---ERROR--- Failed to send SetUninstallationKey message (or problem with response)",
                     "CDAProtocol::sendSetUninstallKey"));
}

}  // namespace
