// A protocol exchange whose server asks for Kerberos: the peer hands the
// message type's authentication type to the transport, which answers the
// server's refusal once with the device's token.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/auth/client_auth.h"
#include "comm/http/http_call_curl.h"
#include "comm/protocol/da_protocol.h"
#include "comm/protocol/protocol_fakes.h"
#include "comm/proxy/proxy_resolver.h"
#include "support/fake_machine.h"
#include "support/test_kdc.h"
#include "support/test_peers.h"

namespace {

class KerberosExchange : public hvda::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine->computerFact.dnsDomain = "hvda.test";
    machine->computerFact.joinName = "HVDA";
    machine->computerFact.realm = "HVDA.TEST";
    kdc = std::make_unique<hvda::test::TestKdc>("HVDA.TEST");
    kdc->addPrincipals({"WS01$"}, kdc->hostKeytab());
    kdc->addPrincipals({"HTTP/server.hvda.test"}, kdc->dir() + "/server.keytab");
    server = std::make_unique<hvda::test::TestServer>(hvda::test::TestServer::Options(), kdc->dir() + "/server.keytab");
    CAuthPrincipals principals;
    CAuthPrincipal principal;
    principal.realm = L"HVDA.TEST";
    principal.name = L"HTTP/server.hvda.test";
    principals.add(principal);
    CclientAuth::getInstance().setAuthPrincipals(principals);
    static ProxyResolver* const resolver = new ProxyResolver();
    ASSERT_EQ(0, CHTTPCall_curl::Initialize(resolver, nullptr));
  }
  std::unique_ptr<hvda::test::TestKdc> kdc;
  std::unique_ptr<hvda::test::TestServer> server;
};

TEST_F(KerberosExchange, TheRegistrationCarriesTheDevicesToken) {
  server->script(R"({"rules": [{"match": {"kind": "RegisterRequest"}, "reply": {"body": )"
                 R"("<RegisterResponse version=\"2\" EPGUID=\"0a1b2c3d-4e5f-6789-abcd-ef0123456789\"/>"}}],)"
                 R"( "kerberos": {"require": ["device"], "refuse": 1}})");
  prototest::FakeConfig config;
  config.currentHV = L"127.0.0.1";
  config.sendAllAs(0, false, server->httpPort(), L"/hv/");
  config.clientAuth = true;
  config.msgConfigs[L"REGISTER_ENDPOINT"].authType = L"DEVICE";
  prototest::FakeAgent agent;
  CDAProtocol protocol(config, agent);

  ASSERT_EQ(0, protocol.sendRegisterEndpoint()) << prototest::logText();
  auto seen = server->requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(401, seen[0].status);
  EXPECT_EQ("RegisterRequest", seen[1].kind);
  EXPECT_EQ(std::vector<std::string>{"device WS01$@HVDA.TEST"}, seen[1].auth);
}

}  // namespace
