#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/messages/heartbeat.h"
#include "comm/messages/request_messages.h"
#include "comm/messages/response_messages.h"
#include "comm/protocol/hv_peer.h"
#include "common/agent_utils.h"
#include "fakes/fake_comm.h"
#include "protocol_fakes.h"

using prototest::blobOf;
using prototest::FakeConfig;
using prototest::logged;

namespace {

const char kPeer[] = "CHVPeer::sendRaw";

class Peer : public ::testing::Test {
 protected:
  void SetUp() override { hvda::fakes::resetFakes(); }
  FakeConfig config;
  CHVPeer peer{config};
};

// A document the server would answer with in modes 1 and 2.
std::string wrapped(const std::string& plain, const QMDocKeyRecord* key) {
  BYTE* out = nullptr;
  DWORD length = 0;
  EXPECT_EQ(0, g_qmdocEncrypt(reinterpret_cast<const BYTE*>(plain.data()), static_cast<DWORD>(plain.size()), key, &out,
                              &length));
  std::string bytes(reinterpret_cast<const char*>(out), length);
  QMDocUtils_FreeMem(out);
  return bytes;
}

TEST_F(Peer, KeyRecordsHoldAtMost256Bytes) {
  EXPECT_FALSE(peer.hasDefaultKey());
  ASSERT_EQ(0, peer.setDefaultKey(blobOf(std::string(256, 'k'))));
  EXPECT_TRUE(peer.hasDefaultKey());
  const QMDocKeyRecord& record = peer.getDefaultKey();
  EXPECT_EQ(1480, record.size);
  const int64_t version = record.keyVersion;  // a packed field: copied, not bound
  EXPECT_EQ(0, version);
  EXPECT_EQ(256, record.keyLength);
  EXPECT_EQ(std::string(256, 'k'), std::string(reinterpret_cast<const char*>(record.key), 256));
  EXPECT_EQ(0, record.publicKeyLength);

  EXPECT_EQ(70001, peer.setDefaultKey(blobOf(std::string(257, 'x'))));
  EXPECT_TRUE(logged("---ERROR--- Default key is too large", "CHVPeer::setDefaultKey"));
  EXPECT_EQ(256, peer.getDefaultKey().keyLength);
  EXPECT_EQ('k', peer.getDefaultKey().key[0]);
  EXPECT_EQ(70001, peer.setLogKey(blobOf(std::string(300, 'x'))));
  EXPECT_TRUE(logged("---ERROR--- Log key is too large", "CHVPeer::setLogKey"));

  ASSERT_EQ(0, peer.setDefaultKey(blobOf("short")));
  EXPECT_EQ(5, peer.getDefaultKey().keyLength);
  EXPECT_EQ(0, peer.getDefaultKey().key[5]);  // the rest of the old key is gone
  ASSERT_EQ(0, peer.setDefaultKey(CBlob()));
  EXPECT_FALSE(peer.hasDefaultKey());
}

TEST_F(Peer, EachModeNeedsItsKeyAndEse) {
  struct Case {
    const char* name;
    int mode;
    const wchar_t* type;
    bool defaultKey, logKey, defaultEse, logEse;
    const char* error;  // null: the request goes out
  };
  const Case cases[] = {
      {"plain needs nothing", 0, L"REGISTER_ENDPOINT", false, false, false, false, nullptr},
      {"mode 1 needs the ESE", 1, L"NEW_QMDOC_KEY", false, false, false, false, "No ESE"},
      {"mode 1 needs no key", 1, L"NEW_QMDOC_KEY", false, false, true, false, nullptr},
      {"mode 2 needs the key", 2, L"SET_UNINSTALL_KEY", false, false, true, false, "No qmdoc client key"},
      {"mode 2 needs the ESE", 2, L"SET_UNINSTALL_KEY", true, false, false, false, "No ESE"},
      {"mode 2 with both", 2, L"SET_UNINSTALL_KEY", true, false, true, false, nullptr},
      {"log upload uses the log key", 2, L"LOG_UPLOAD", true, false, true, true, "No qmdoc client key"},
      {"log upload uses the log ESE", 2, L"LOG_UPLOAD", true, true, true, false, "No ESE"},
      {"log upload with its own", 2, L"LOG_UPLOAD", false, true, false, true, nullptr},
      {"unknown mode", 3, L"REGISTER_ENDPOINT", true, true, true, true, "Unexpected qmdoc mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvda::fakes::resetFakes();
    hvda::fakes::setHttpReplies({{0, 25, false, 200, "<SetUninstallKeyResponse/>"}});
    FakeConfig cfg;
    cfg.sendAllAs(c.mode);
    CHVPeer p(cfg);
    if (c.defaultKey) p.setDefaultKey(blobOf("default-key"));
    if (c.logKey) p.setLogKey(blobOf("log-key"));
    if (c.defaultEse) p.setDefaultEse(blobOf("default-ese"));
    if (c.logEse) p.setLogEse(blobOf("log-ese"));
    CDAMessageResponse holder;
    const std::string body = "<x/>";
    int rc = p.sendRaw(reinterpret_cast<const BYTE*>(body.c_str()), 5, c.type, holder);
    if (c.error != nullptr) {
      EXPECT_EQ(70001, rc);
      EXPECT_TRUE(logged(std::string("---ERROR--- ") + c.error, kPeer));
      EXPECT_TRUE(hvda::fakes::sentRequests().empty());
    } else {
      EXPECT_EQ(1u, hvda::fakes::sentRequests().size());
      // Plain replies do not unwrap in the QMDOC modes: the send itself went out.
      if (c.mode == 0) {
        EXPECT_EQ(0, rc);
      }
    }
  }
}

TEST_F(Peer, TheRequestCarriesTheServersSettingsForItsType) {
  prototest::setDword(kAgentRegistryKey, L"HvConnectingTimeoutMS", 10000);
  config.sendAllAs(0, true, 8443, L"/hv/connectionPoint/");
  config.caCertPath = L"/certs/caCert.txt";
  config.clientAuth = true;
  config.headers = {L"X-Extra: 1"};
  hvda::fakes::setHttpReplies({{0, 25, false, 200, "<RegisterResponse version=\"2\" EPGUID=\"0a1b2c3d-4e5f-6789-abcd-ef0123456789\"/>"}});
  CDAMessageRegisterEndpoint message(L"S-1-5-21-1-2-3", L"pc.example", L"", false);
  CDAMessageResponse holder;
  ASSERT_EQ(0, peer.sendTxt(message, holder));
  ASSERT_EQ(2, holder.getType());
  std::vector<HttpRequest> sent = hvda::fakes::sentRequests();
  ASSERT_EQ(1u, sent.size());
  const HttpRequest& r = sent[0];
  EXPECT_EQ(L"hv1.example", r.host);
  EXPECT_EQ(L"/hv/connectionPoint/", r.path);
  EXPECT_EQ(8443, r.port);
  EXPECT_TRUE(r.https);
  EXPECT_TRUE(r.clientAuth);
  EXPECT_EQ(L"NONE", r.authType);
  EXPECT_EQ(L"/certs/caCert.txt", r.verifCertPath);
  EXPECT_EQ(L"hv1.example", r.expectedServerName);
  EXPECT_EQ(7, r.requestType);
  EXPECT_EQ(10000u, r.connectTimeoutMs);
  EXPECT_EQ(0u, r.transferTimeoutMs);
  // The text and one terminating zero byte.
  EXPECT_EQ(std::strlen(message.getSerialized()->getString()) + 1, r.bodySize);
  EXPECT_TRUE(logged("INFO  - Sending msg type REGISTER_ENDPOINT, no_qmdoc, https, hv1.example, 8443, "
                     "/hv/connectionPoint/, exec EP auth handling: yes, authType: NONE",
                     kPeer));
  EXPECT_TRUE(logged("---WARNING--- The system seems incorrect configured. Message will not be encrypted", kPeer));

  // A binary heartbeat goes without a terminator.
  hvda::fakes::resetFakes();
  hvda::fakes::setHttpReplies({{0, 25, false, 200, "<ErrorResponse errorId=\"1\" errorString=\"x\"/>"}});
  CDAMessageHeartbeat heartbeat(0, nullptr);
  ASSERT_EQ(0, peer.sendBin(heartbeat, holder));
  ASSERT_EQ(1u, hvda::fakes::sentRequests().size());
  EXPECT_EQ(5u, hvda::fakes::sentRequests()[0].bodySize);
  EXPECT_EQ(12, hvda::fakes::sentRequests()[0].requestType);
}

TEST_F(Peer, RequestTypesAndModeNames) {
  const std::pair<const wchar_t*, int> types[] = {
      {L"REGISTER_ENDPOINT", 7}, {L"update_register", 8}, {L"NEW_QMDOC_KEY", 9}, {L"CLIENT_PAYLOAD", 10},
      {L"SYNC_REQUEST", 11},     {L"hb", 12},             {L"LOG_UPLOAD", 13},    {L"GET_ACTIONS", 0}};
  for (const auto& [type, requestType] : types) EXPECT_EQ(requestType, g_peerRequestType(type)) << type;
  EXPECT_STREQ(L"no_qmdoc", g_qmdocModeName(0));
  EXPECT_STREQ(L"use_qmdoc_without_encrypt", g_qmdocModeName(1));
  EXPECT_STREQ(L"use_qmdoc_with_encrypt", g_qmdocModeName(2));
  EXPECT_STREQ(L"???", g_qmdocModeName(7));
}

TEST_F(Peer, AnEncipheredAnswerIsUnwrappedWithTheSameKey) {
  config.sendAllAs(2);
  ASSERT_EQ(0, peer.setDefaultKey(blobOf("0123456789abcdef")));
  peer.setDefaultEse(blobOf("ESE-BYTES"));
  std::string answer = "<SetUninstallKeyResponse/>";
  hvda::fakes::setHttpReplies({{0, 25, false, 200, wrapped(answer, &peer.getDefaultKey())}});
  CDAMessageSetUninstallationKey message("g", "d", 0);
  CDAMessageResponse holder;
  ASSERT_EQ(0, peer.sendTxt(message, holder));
  EXPECT_EQ(9, holder.getType());
  EXPECT_FALSE(logged("---WARNING--- The system seems incorrect configured. Message will not be encrypted", kPeer));

  // An answer enciphered with another key does not unwrap.
  QMDocKeyRecord other{};
  other.size = 1480;
  other.keyLength = 3;
  std::memcpy(other.key, "abc", 3);
  hvda::fakes::setHttpReplies({{0, 25, false, 200, wrapped(answer, &other)}});
  CDAMessageResponse second;
  EXPECT_EQ(70019, peer.sendTxt(message, second));
  EXPECT_TRUE(logged("---ERROR--- Failed to qmdoc handle reponse", "CHVPeer::sendReq"));
  EXPECT_EQ(1, second.getType());
}

TEST_F(Peer, FailedSendsReportTheirCause) {
  config.sendAllAs(0);
  CDAMessageSetUninstallationKey message("g", "d", 0);
  struct Case {
    const char* name;
    hvda::fakes::FakeHttpReply reply;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"transport code passes through", {70027, 25, false, 500, ""}, 70027, "Failed to send request (or problem with response)"},
      {"empty answer", {0, 25, false, 200, ""}, 70019, "Response is empty"},
      {"answer that is not XML", {0, 25, false, 200, "<Set"}, 70019, "Invalid response. Response (possible truncated): <Set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvda::fakes::setHttpReplies({c.reply});
    CDAMessageResponse holder;
    EXPECT_EQ(c.result, peer.sendTxt(message, holder));
    EXPECT_TRUE(logged(std::string("---ERROR--- ") + c.line, kPeer));
    EXPECT_EQ(nullptr, holder.getResponseObject());
  }
  FakeConfig noServer;
  noServer.currentHV.clear();
  CHVPeer lost(noServer);
  CDAMessageResponse holder;
  EXPECT_EQ(70001, lost.sendTxt(message, holder));
  EXPECT_TRUE(logged("---ERROR--- No server found", kPeer));
  FakeConfig noSettings;
  CHVPeer unset(noSettings);
  EXPECT_EQ(70001, unset.sendTxt(message, holder));
  EXPECT_TRUE(logged("---ERROR--- Failed to get msg config", kPeer));
}

// No key or ESE value of an answer reaches the log, whether it parses or not.
TEST_F(Peer, AnswersAreLoggedWithTheirKeysMasked) {
  config.sendAllAs(0);
  CDAMessageSetUninstallationKey message("g", "KEYDATA-SECRET", 0);
  const std::string answers[] = {
      "<NewKeyResponse version=\"2\" clientKey=\"Q0xJRU5US0VZ\" ese=\"\" signingPublicKey=\"U0lHTktFWQ==\"/>",
      "<NewKeyResponse version='2' clientKey='Q0xJRU5US0VZ' ese='RVNFU0VDUkVU'/>",
      "<NewKeyResponse version=\"2\" clientKey=\"Q0xJRU5US0VZ\" ese=\"RVNFU0VDUkVU",
      "<EDE_SYNC_RESP version=\"2\" resultCode=\"0\"><config patVersion=\"1\"><files><file key=\"RklMRUtFWQ==\" "
      "publicKey=\"UFVCS0VZ\"/></files></config></EDE_SYNC_RESP>",
  };
  for (const std::string& answer : answers) {
    hvda::fakes::setHttpReplies({{0, 25, false, 200, answer}});
    CDAMessageResponse holder;
    peer.sendTxt(message, holder);
  }
  std::string text = prototest::logText();
  for (const char* secret : {"Q0xJRU5US0VZ", "RVNFU0VDUkVU", "U0lHTktFWQ==", "RklMRUtFWQ==", "UFVCS0VZ",
                             "KEYDATA-SECRET"}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
  EXPECT_NE(std::string::npos, text.find("clientKey=\"Not_Empty\" ese=\"\" signingPublicKey=\"Not_Empty\""));
  EXPECT_NE(std::string::npos, text.find("Invalid response. Response (possible truncated): <NewKeyResponse version='2' "
                                         "clientKey='Not_Empty' ese='Not_Empty'/>"));
  EXPECT_NE(std::string::npos, text.find("<KeyData>Not_Empty</KeyData>"));
}

TEST_F(Peer, OfflineMessagesGoToTheOfflinePointWithoutAServerLookup) {
  FakeConfig offline;
  offline.offline = true;
  offline.currentHV.clear();
  CHVPeer p(offline);
  CDAMessageSetUninstallationKey message("g", "d", 0);
  CDAMessageResponse holder;
  EXPECT_EQ(70001, p.sendTxt(message, holder));
  EXPECT_TRUE(logged("DEBUG - Client is in offline mode, sending msg to OHV", kPeer));
  EXPECT_FALSE(logged("---ERROR--- No server found", kPeer));
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());
}

}  // namespace
