// Registration, synchronisation and heartbeats against the test server: the
// server's policies reach the module hosts, and a heartbeat answer that asks
// for a synchronisation makes the next exchange one.
#include <gtest/gtest.h>

#include <string>

#include "comm/http/http_call_curl.h"
#include "comm/protocol/da_protocol.h"
#include "comm/proxy/proxy_resolver.h"
#include "comm/protocol/protocol_fakes.h"
#include "comm/protocol/sync_fakes.h"
#include "support/test_env.h"
#include "support/test_peers.h"

using hvda::test::TestServer;
using prototest::FakePolicyHost;

namespace {

const char kEpGuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

TEST(SyncExchanges, PoliciesReachTheModulesAndHeartbeatsFollow) {
  // The transport once per process, with the fake proxy resolver.
  static ProxyResolver* const resolver = new ProxyResolver();
  ASSERT_EQ(0, CHTTPCall_curl::Initialize(resolver, nullptr));
  TestServer server;
  server.script(std::string(R"({"rules": [{"match": {"kind": "RegisterRequest"}, "reply": {"body": )") +
                R"("<RegisterResponse version=\"2\" EPGUID=\")" + kEpGuid + R"(\"/>"}}]})");
  // GUID identifiers and numeric dates, as the heartbeat's records need them.
  hvda::test::writeFile(server.stateDir() + "/answers.json", R"({"pat": 12, "hb_sync_needed": 1, "policies": [
      {"type": 7, "id": "11111111-2222-3333-4444-555555555555", "pac": "3", "modDate": "1767200000", "inline": "<am>on</am>"},
      {"type": 51, "id": "66666666-2222-3333-4444-555555555555", "pac": "1", "modDate": "1767200001", "inline": "<ccs/>"}]})");

  prototest::FakeConfig config;
  config.currentHV = L"127.0.0.1";
  config.sendAllAs(0, false, server.httpPort(), L"/hv/");
  prototest::FakeAgent agent;
  prototest::FakeSyncServices services;
  FakePolicyHost module{L"AM_DSM", L"<files><file type=\"7\"/></files>", L"<files></files>"};
  services.hosts = {&module};
  services.own.supported = L"<files><file type=\"51\"/></files>";
  CDAProtocol protocol(config, agent);
  protocol.setSyncServices(&services);

  ASSERT_EQ(0, protocol.sendRegisterEndpoint()) << prototest::logText();
  ASSERT_EQ(70015, protocol.sendSynchronization(0, false)) << prototest::logText();

  ASSERT_EQ(1u, module.deliveries.size());
  EXPECT_EQ(L"alice", module.deliveries[0].user);
  EXPECT_EQ(L"<file type=\"7\" pac=\"3\" id=\"11111111-2222-3333-4444-555555555555\" modDate=\"1767200000\"/>", module.deliveries[0].file);
  EXPECT_EQ("<am>on</am>", module.deliveries[0].content);
  ASSERT_EQ(1u, module.enforcements.size());
  EXPECT_EQ(L"alice|<files><file type=\"7\" pac=\"3\" id=\"11111111-2222-3333-4444-555555555555\" modDate=\"1767200000\"/></files>", module.enforcements[0]);
  ASSERT_EQ(1u, services.own.deliveries.size());
  EXPECT_EQ("<ccs/>", services.own.deliveries[0].content);
  EXPECT_EQ(12, config.patVersion);

  // The first heartbeat asks for a synchronisation; the driver's next
  // exchange is one, and heartbeats go on after it.
  std::vector<std::string> exchanges;
  int last = 0;
  for (int round = 0; round < 4; ++round) {
    if (last == 70014) {
      last = protocol.sendSynchronization(0, false);
      exchanges.push_back("sync " + std::to_string(last));
    } else {
      last = protocol.sendHeartbeat();
      exchanges.push_back("hb " + std::to_string(last));
    }
  }
  EXPECT_EQ((std::vector<std::string>{"hb 70014", "sync 70016", "hb 0", "hb 0"}), exchanges);

  std::vector<std::string> kinds;
  for (const auto& request : server.requests()) kinds.push_back(request.kind);
  EXPECT_EQ((std::vector<std::string>{"RegisterRequest", "EDE_SYNC_REQ", "BINARY", "EDE_SYNC_REQ", "BINARY", "BINARY"}),
            kinds);
  // The sync requests carry the endpoint and the module's supported types; the
  // second one the versions delivered by the first.
  const std::string first = server.requests()[1].plain;
  const std::string second = server.requests()[3].plain;
  EXPECT_NE(std::string::npos, first.find(kEpGuid)) << first;
  EXPECT_NE(std::string::npos, first.find("type=\"7\"")) << first;
  EXPECT_NE(std::string::npos, second.find("11111111-2222-3333-4444-555555555555")) << second;
}

}  // namespace
