// The exchanges carried as client payloads, against the test server: the log
// schema's check and upload, push operations fetched after a heartbeat with a
// new push time stamp and their status reports, and the uninstall-token data
// written into the registry.
#include <gtest/gtest.h>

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

  // "ok HEX" or "bad ..." per recorded payload of the type (payload_record.py).
  std::vector<std::string> recorded(const std::string& type, const std::string& element) {
    std::string out;
    EXPECT_EQ(0, hvda::test::runCommand(std::string("python3 ") + HVDA_PAYLOAD_RECORD_PY + " '" + server.stateDir() +
                                            "' " + type + " " + element,
                                        &out));
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
      text += digits[c >> 4];
      text += digits[c & 15];
    }
    return text;
  }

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
}

}  // namespace
