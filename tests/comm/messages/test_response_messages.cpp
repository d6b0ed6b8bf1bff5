#include <gtest/gtest.h>

#include <string>

#include "comm/messages/response_messages.h"
#include "common/serialized_message.h"
#include "messages_test_util.h"

namespace {

const char kEpGuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

template <typename T>
T* parse(CDAMessageResponse& holder, const std::string& text, int expected = 0) {
  CSerializedMessage message(text.c_str());
  EXPECT_EQ(expected, holder.putSerialized(message)) << text;
  return dynamic_cast<T*>(holder.getResponseObject());
}

std::string bytes(const CBlob& blob) { return std::string(reinterpret_cast<const char*>(blob.getData()), blob.getSize()); }

TEST(RegisterResponses, EpGuidMustBeAGuid) {
  {
    CDAMessageResponse holder;
    auto* r = parse<CDAMessageRegisterEndpointResponse>(
        holder, std::string("<RegisterResponse version=\"2\" EPGUID=\"{") + kEpGuid + "}\"/>");
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ(kEpGuid, r->getEPGUID().getString(false));
  }
  {
    CDAMessageResponse holder;
    auto* r = parse<CDAMessageUpdateRegisterResponse>(
        holder, std::string("<UpdateRegisterResponse version=\"2\" EPGUID=\"") + kEpGuid +
                    "\" PATversion=\"9007199254740993\"/>");
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ(kEpGuid, r->getEPGUID().getString(false));
    EXPECT_EQ(9007199254740993LL, r->getPATversion());
  }
  // Each of these would leave a null or wrong identity to be saved; the answer fails instead.
  const char* malformed[] = {"", "not-a-guid", "0a1b2c3d-4e5f-6789-abcd-ef012345678z", "0a1b2c3d04e5f-6789-abcd-ef0123456789",
                             "0a1b2c3d-4e5f-6789-abcd-ef0123456789AB", "(0a1b2c3d-4e5f-6789-abcd-ef0123456789)"};
  for (const char* guid : malformed) {
    for (const std::string element : {"RegisterResponse", "UpdateRegisterResponse"}) {
      CDAMessageResponse holder;
      parse<CDAMessageResponse>(holder,
                                "<" + element + " version=\"2\" EPGUID=\"" + guid + "\" PATversion=\"1\"/>", 70001);
      EXPECT_EQ(0, holder.getType()) << element << " " << guid;
      EXPECT_EQ(nullptr, holder.getResponseObject());
    }
  }
  EXPECT_TRUE(msgtest::logged("---ERROR--- Malformed EPGUID attribute", "CDAMessageRegisterEndpointResponse::parseXML"));
  CDAMessageResponse holder;
  parse<CDAMessageResponse>(holder, std::string("<UpdateRegisterResponse version=\"2\" EPGUID=\"") + kEpGuid + "\"/>",
                            70001);
  EXPECT_TRUE(msgtest::logged("---ERROR--- No pat version attribute found.", "CDAMessageUpdateRegisterResponse::parseXML"));
}

TEST(NewKeyResponses, KeysAreDecodedAndTheSigningKeyIsOptional) {
  CDAMessageResponse holder;
  auto* r = parse<CDAMessageNewQMDocKeyResponse>(
      holder, "<NewKeyResponse version=\"2\" clientKey=\"a2V5Ynl0ZXM=\" ese=\"ZXNlYnl0ZXM=\" signingPublicKey=\"cHVi\"/>");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ("keybytes", bytes(r->getClientKey()));
  EXPECT_EQ("esebytes", bytes(r->getEse()));
  EXPECT_EQ("pub", bytes(r->getSigningPublicKey()));

  r = parse<CDAMessageNewQMDocKeyResponse>(holder, "<NewKeyResponse version=\"2\" clientKey=\"a2V5\" ese=\"ZXNl\"/>");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0u, r->getSigningPublicKey().getSize());

  const std::pair<const char*, const char*> failures[] = {
      {"<NewKeyResponse version=\"2\" clientKey=\"!!!\" ese=\"ZXNl\"/>", "Failed to base64 decode qmdoc client key"},
      {"<NewKeyResponse version=\"2\" clientKey=\"a2V5\" ese=\"*\"/>", "Failed to base64 decode ESE"},
      {"<NewKeyResponse version=\"2\" clientKey=\"a2V5\" ese=\"ZXNl\" signingPublicKey=\"#\"/>",
       "Failed to base64 decode signingPublicKey"},
      {"<NewKeyResponse version=\"2\" ese=\"ZXNl\"/>", "No clientKey attribute found"},
      {"<NewKeyResponse clientKey=\"a2V5\" ese=\"ZXNl\"/>", "No version attribute found"},
  };
  for (const auto& [text, line] : failures) {
    CDAMessageResponse failing;
    parse<CDAMessageResponse>(failing, text, 70001);
    EXPECT_EQ(0, failing.getType());
    EXPECT_TRUE(msgtest::logged(std::string("---ERROR--- ") + line, "CDAMessageNewQMDocKeyResponse::parseXML")) << line;
  }
}

TEST(ClientPayloadResponses, EveryPayloadIsKeptAndOthersAreSkipped) {
  CDAMessageResponse holder;
  auto* r = parse<CDAMessageClientPayloadResponse>(
      holder,
      "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads>"
      "<payload senderId=\"S1\" receiverId=\"R1\" msgType=\"T1\"><data>Zmlyc3Q=</data></payload>"
      "<other senderId=\"no\"/>"
      "<payload senderId=\"S2\" receiverId=\"R2\" msgType=\"GET_ACTIONS\"><data>c2Vjb25k</data></payload>"
      "</payloads></EDE_CLIENT_PAYLOAD_RESP>");
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(2u, r->getPayloads().size());
  EXPECT_STREQ(L"S1", r->getSenderId().getStr());
  EXPECT_STREQ(L"T1", r->getMsgType().getStr());
  EXPECT_EQ("first", bytes(r->getData()));
  const auto& second = r->getPayloads()[1];
  EXPECT_STREQ(L"S2", second.senderId.getStr());
  EXPECT_STREQ(L"R2", second.receiverId.getStr());
  EXPECT_STREQ(L"GET_ACTIONS", second.msgType.getStr());
  EXPECT_EQ("second", bytes(second.data));

  r = parse<CDAMessageClientPayloadResponse>(holder,
                                             "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><nothing/></EDE_CLIENT_PAYLOAD_RESP>");
  ASSERT_NE(nullptr, r);
  EXPECT_TRUE(r->getPayloads().empty());
  EXPECT_TRUE(r->getSenderId().isEmpty());

  const std::pair<const char*, const char*> failures[] = {
      {"<EDE_CLIENT_PAYLOAD_RESP version=\"2\"/>", "No DA_MESSAGE_VALUE_CLIENT_PAYLOAD_RESPONSE node found"},
      {"<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads><payload receiverId=\"R\" msgType=\"T\"><data>eA==</data>"
       "</payload></payloads></EDE_CLIENT_PAYLOAD_RESP>",
       "No senderId attribute found"},
      {"<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads><payload senderId=\"S\" receiverId=\"R\" msgType=\"T\">"
       "<other>eA==</other></payload></payloads></EDE_CLIENT_PAYLOAD_RESP>",
       "No data element found"},
      {"<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads><payload senderId=\"S\" receiverId=\"R\" msgType=\"T\">"
       "</payload></payloads></EDE_CLIENT_PAYLOAD_RESP>",
       "Payload node NULL"},
  };
  for (const auto& [text, line] : failures) {
    CDAMessageResponse failing;
    parse<CDAMessageResponse>(failing, text, 70001);
    EXPECT_TRUE(msgtest::logged(std::string("---ERROR--- ") + line, "CDAMessageClientPayloadResponse::parseXML"))
        << line;
  }
}

TEST(HeartbeatResponses, VersionIsANumberAndThePushTimeIsOptional) {
  CDAMessageResponse holder;
  auto* r = parse<CDAMessageHeartbeatResponse>(
      holder, "<HeartbeatResponse version=\"02\" heartbeatResponse=\"3\" patVersion=\"-1\" ese=\"ZXNl\"/>");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(3, r->getHeartbeatResponse());
  EXPECT_EQ(-1, r->getPatVersion());
  EXPECT_EQ("ese", bytes(r->getEse()));
  EXPECT_EQ(0, r->getPushTimestamp());
  EXPECT_TRUE(msgtest::logged("---ERROR--- No pushTimestamp attribute found", "CDAMessageHeartbeatResponse::parseXML"));

  r = parse<CDAMessageHeartbeatResponse>(holder,
                                         "<HeartbeatResponse version=\"2\" heartbeatResponse=\"99999999999\" "
                                         "patVersion=\"7\" ese=\"\" pushTimestamp=\"1700000000123\"/>");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2147483647, r->getHeartbeatResponse());  // clamped, not wrapped
  EXPECT_EQ(1700000000123LL, r->getPushTimestamp());

  for (const char* text : {"<HeartbeatResponse version=\"3\" heartbeatResponse=\"0\" patVersion=\"1\" ese=\"ZXNl\"/>",
                           "<HeartbeatResponse version=\"2\" patVersion=\"1\" ese=\"ZXNl\"/>",
                           "<HeartbeatResponse version=\"2\" heartbeatResponse=\"0\" ese=\"ZXNl\"/>",
                           "<HeartbeatResponse version=\"2\" heartbeatResponse=\"0\" patVersion=\"1\"/>"}) {
    CDAMessageResponse failing;
    parse<CDAMessageResponse>(failing, text, 70001);
    EXPECT_EQ(0, failing.getType()) << text;
  }
}

std::string syncAnswer(const std::string& resultCode, const std::string& callBacks, const std::string& files,
                       const std::string& balance = "group=\"g1\" method=\"ROLLOVER\" lbt=\"30\"") {
  return "<EDE_SYNC_RESP version=\"2\" resultCode=\"" + resultCode + "\"><config patVersion=\"42\"><loadBalance " +
         balance + "/><callBacks>" + callBacks + "</callBacks>" + files + "</config></EDE_SYNC_RESP>";
}

const char kBothCallBacks[] =
    "<callback name=\"default\" ese=\"ZGVzZQ==\" clientKey=\"ZGtleQ==\"/><callback name=\"other\" ese=\"eA==\" "
    "clientKey=\"eA==\"/><callback name=\"upload\" ese=\"bGVzZQ==\" clientKey=\"bGtleQ==\"/>";

TEST(SynchronizationResponses, FieldsKeysAndPolicies) {
  CDAMessageResponse holder;
  auto* r = parse<CDAMessageSynchronizationResponse>(
      holder, syncAnswer("100", kBothCallBacks,
                         "<files><file id=\"p1\" pac=\"3\" modDate=\"1000\" type=\"50\" inline=\"aW5saW5l\" key=\"a2s=\" "
                         "publicKey=\"cGs=\"/><skip/><file id=\"p2\" pac=\"1\" modDate=\"2\" type=\"7\" inline=\"\"/></files>"));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, r->getResultCode());
  EXPECT_EQ(42, r->getPatVersion());
  EXPECT_EQ(L"g1", r->getLoadBalanceGroup());
  EXPECT_EQ(LOAD_BALANCE_ROLLOVER, r->getLoadBalanceMethod());
  EXPECT_EQ(30, r->getLbt());
  EXPECT_EQ("dese", bytes(r->getDefaultEse()));
  EXPECT_EQ("dkey", bytes(r->getDefaultClientKey()));
  EXPECT_EQ("lese", bytes(r->getLogEse()));
  EXPECT_EQ("lkey", bytes(r->getLogClientKey()));
  ASSERT_EQ(2u, r->getPolicies().size());
  const CPolicy& first = r->getPolicies()[0];
  EXPECT_STREQ(L"p1", first.getIdentifier().getStr());
  EXPECT_EQ(50, first.getType());
  EXPECT_EQ("3", first.getPac());
  EXPECT_EQ("1000", first.getModDate());
  EXPECT_EQ("inline", bytes(first.getContent()));
  EXPECT_EQ("kk", bytes(first.getKey()));
  EXPECT_EQ("pk", bytes(first.getPublicKey()));
  EXPECT_EQ(0u, r->getPolicies()[1].getContentLength());

  r = parse<CDAMessageSynchronizationResponse>(holder, syncAnswer("0", kBothCallBacks, "",
                                                                  "group=\"g\" method=\"RANDOM\" lbt=\"1\""));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, r->getResultCode());
  EXPECT_EQ(LOAD_BALANCE_RANDOM, r->getLoadBalanceMethod());
  EXPECT_TRUE(r->getPolicies().empty());
}

TEST(SynchronizationResponses, Failures) {
  const char kDefaultOnly[] = "<callback name=\"default\" ese=\"ZA==\" clientKey=\"ZA==\"/>";
  const std::pair<std::string, const char*> failures[] = {
      {syncAnswer("1", kBothCallBacks, ""), "Unexpected result code"},
      {syncAnswer("0", kDefaultOnly, ""), "No log ESE"},
      {syncAnswer("0", "<callback name=\"other\" ese=\"eA==\" clientKey=\"eA==\"/>", ""), "No default ESE"},
      {syncAnswer("0", "", ""), "No callBacks element found"},
      {syncAnswer("0", kBothCallBacks, "", "group=\"g\" method=\"OTHER\" lbt=\"1\""), "Invalid load balance method value"},
      {syncAnswer("0", kBothCallBacks, "", "group=\"g\" method=\"RANDOM\" lbt=\"abc\""), "Invalid lbt value"},
      {syncAnswer("0", kBothCallBacks, "", "method=\"RANDOM\" lbt=\"1\""), "No group attr"},
      {syncAnswer("0", kBothCallBacks, "<files><file id=\"p\" pac=\"1\" type=\"1\"/></files>"),
       "Modified date attribute not found"},
      {syncAnswer("0", kBothCallBacks, "<files><file id=\"p\" pac=\"1\" modDate=\"1\" type=\"1\" inline=\"%\"/></files>"),
       "Failed to base 64 decode policy"},
      {syncAnswer("0", "<callback name=\"default\" ese=\"@\" clientKey=\"ZA==\"/>", ""),
       "Failed to base64 decode default ESE"},
      {"<EDE_SYNC_RESP version=\"2\" resultCode=\"0\"/>", "No DA_MESSAGE_VALUE_SYNC_RESPONSE node found"},
      {"<EDE_SYNC_RESP version=\"2\" resultCode=\"0\"><config patVersion=\"1\"/></EDE_SYNC_RESP>",
       "No config element found"},
  };
  for (const auto& [text, line] : failures) {
    CDAMessageResponse holder;
    parse<CDAMessageResponse>(holder, text, 70001);
    EXPECT_EQ(0, holder.getType()) << line;
    EXPECT_TRUE(msgtest::logged(std::string("---ERROR--- ") + line, "CDAMessageSynchronizationResponse::parseXML"))
        << line;
  }
  EXPECT_TRUE(msgtest::logged("---ERROR--- Unexpected callBack name", "CDAMessageSynchronizationResponse::parseXML"));
}

TEST(ErrorResponses, IdIsDecimalAndTextIsWide) {
  const std::tuple<const char*, int, const wchar_t*> cases[] = {
      {"<ErrorResponse errorId=\"72005\" errorString=\"Endpoint &quot;x&quot; refused\"/>", 72005,
       L"Endpoint \"x\" refused"},
      {"<ErrorResponse errorId=\"abc\" errorString=\"\xC3\xA9t\xC3\xA9\"/>", 0, L"\u00e9t\u00e9"},
  };
  for (const auto& [text, id, message] : cases) {
    CDAMessageResponse holder;
    auto* r = parse<CDAMessageErrorResponse>(holder, text);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(id, r->getErrorId());
    EXPECT_EQ(message, r->getErrorString());
  }
  CDAMessageResponse holder;
  parse<CDAMessageResponse>(holder, "<ErrorResponse errorId=\"1\"/>", 70001);
  EXPECT_TRUE(msgtest::logged("---ERROR--- No errorString attribute found", "CDAMessageErrorResponse::parseXML"));
}

}  // namespace
