/*
 * Runs CDAProtocol over the real curl transport against a server on loopback, then compares what
 * the server recorded with what the agent holds. The transport is set up once for the suite, while
 * each test gets a server, a configuration and a protocol of its own. A key exchange has to come
 * before a message in mode 1 or 2, because such a message carries the ESE it yields. Scripted
 * rules make the server refuse, answer in a wrong version or fail, and the last tests cover the
 * offline relay and the certificate fetch over TLS.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "comm/http/http_call_curl.h"
#include "comm/http/certificate_store.h"
#include "comm/messages/ohv.h"
#include "comm/protocol/da_protocol.h"
#include "comm/proxy/proxy_resolver.h"
#include "comm/protocol/protocol_fakes.h"
#include "common/blob.h"
#include "support/test_peers.h"

using prototest::logged;

namespace {

const char kNamespace[] = "http://www.halvorn.com/ravo/client/protocol/v1/";

// Two lower-case digits per byte, high half first, so 0x0a becomes "0a". The result is searched
// for in the log to show that no key bytes were written there.
std::string hex(const BYTE* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string base64(const BYTE* bytes, DWORD size) {
  CBlob blob;
  blob.assign(bytes, size);
  std::string text(blob.getBase64Size(), '\0');
  blob.toBase64(text.data());
  // Going through c_str() cuts the text at its first zero byte. Zeros left at the end of the
  // buffer would keep the text from ever matching the log, and the search for secrets would pass
  // without testing anything.
  return text.c_str();
}

// The agent against tools/testserver on loopback, with the real transport.
class ProtocolEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The resolvers are never deleted, so they stay valid for as long as the transport may use
    // them.
    static ProxyResolver* const resolver = new ProxyResolver();
    static ProxyResolver* const newCaResolver = new ProxyResolver();
    // As a static the result is computed once, even if the suite is set up again in a repeated
    // run. The second call is made only when the first returned 0.
    static const bool initialized = CHTTPCall_curl::Initialize(resolver, nullptr) == 0 &&
                                    CHTTPCall_curl::SetProxyMngForNewCaCertProximity(newCaResolver) == 0;
    ASSERT_TRUE(initialized);
  }

  void SetUp() override {
    config.currentHV = L"127.0.0.1";
    // As a server list would say: plain until the agent holds a key, then "ESP".
    config.sendAllAs(0, false, server.httpPort(), L"/hv/");
    // Mode 2 sends the ESE and an enciphered document, mode 1 the ESE and a document without a
    // cipher. Both are set after sendAllAs, which gives the other messages mode 0.
    config.msgConfigs[L"SET_UNINSTALL_KEY"].qmdocMode = 2;
    config.msgConfigs[L"UPDATE_REGISTER"].qmdocMode = 1;
  }

  hvda::test::TestServer server;
  prototest::FakeConfig config;
  prototest::FakeAgent agent;
  CDAProtocol protocol{config, agent};
};

TEST_F(ProtocolEndToEnd, AFreshAgentRegistersGetsItsKeyAndSendsEnciphered) {
  // Registration comes first because it supplies the endpoint's id, which the key request then
  // carries as its EPGUID.
  ASSERT_EQ(0, protocol.sendRegisterEndpoint());
  ASSERT_FALSE(config.daid.isNull());
  const std::string registered = config.daid.getString(false);
  ASSERT_EQ(0, protocol.sendNewQMDocKey());
  CHVPeer& peer = protocol.getPeer();
  ASSERT_TRUE(peer.hasDefaultKey());
  const QMDocKeyRecord& key = peer.getDefaultKey();
  EXPECT_EQ(1480, key.size);
  const int64_t version = key.keyVersion;  // a packed field: copied, not bound
  EXPECT_EQ(0, version);
  EXPECT_EQ(32, key.keyLength);
  EXPECT_EQ(0, key.publicKeyLength);
  const CBlob& ese = peer.getDefaultEse();
  // An assertion, because the comparison below reads four bytes from this buffer.
  ASSERT_GT(ese.getSize(), 6u);
  // The server's ESE framing, held unchanged.
  EXPECT_EQ("ESE1", std::string(reinterpret_cast<const char*>(ese.getData()), 4));

  // From here on the messages need the key and the ESE obtained above. The key data is passed as
  // base64 and must reach the server's side as the same text.
  ASSERT_EQ(0, protocol.sendSetUninstallKey("11111111-2222-3333-4444-555555555555", "c2VjcmV0LWtleS1kYXRh", 0));
  ASSERT_EQ(0, protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_DOMAIN_SID_CHANGED));

  std::vector<hvda::test::RecordedRequest> sent = server.requests();
  // Four calls have to give exactly four requests, with no retries; the checks below index into
  // the list.
  ASSERT_EQ(4u, sent.size());
  const char* kinds[] = {"RegisterRequest", "NewKeyRequest", "SetUninstallKey", "UpdateRegister"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kinds[i], sent[i].kind) << i;

  // Mode 0: the body is the text and its zero byte, as it stands.
  EXPECT_FALSE(sent[0].qmdoc);
  EXPECT_EQ(sent[0].body, sent[0].plain);
  EXPECT_EQ('\0', sent[0].body.back());
  // The namespace goes out in an attribute spelled xlmns, and the comparison holds to that exact
  // spelling.
  EXPECT_NE(std::string::npos, sent[0].plain.find(std::string("xlmns=\"") + kNamespace + "\""));
  EXPECT_NE(std::string::npos, sent[1].plain.find("EPGUID=\"" + registered + "\""));

  // Mode 2: the ESE in front of a document the server's own codec deciphers
  // with the key it issued for that ESE.
  const std::string eseBytes(reinterpret_cast<const char*>(ese.getData()), ese.getSize());
  EXPECT_TRUE(sent[2].qmdoc);
  EXPECT_EQ(3, sent[2].cipher);  // arcfour
  EXPECT_EQ(eseBytes, sent[2].ese);
  // The body is the ESE followed at once by the document, with no separator or length between
  // them. The document's own marker must therefore start at the offset eseBytes.size().
  EXPECT_EQ(eseBytes, sent[2].body.substr(0, eseBytes.size()));
  EXPECT_EQ("QMDOCBIN", sent[2].body.substr(eseBytes.size(), 8));
  EXPECT_TRUE(sent[2].error.empty() || sent[2].error == "null") << sent[2].error;
  EXPECT_NE(std::string::npos, sent[2].plain.find("<KeyData>c2VjcmV0LWtleS1kYXRh</KeyData>"));

  // The document taken apart once more by the server's codec, with the key the
  // agent holds: salt of 4, SHA-1 checksum, no compression for a short text.
  {
    std::string dir = hvda::test::makeTempDir("doc");
    hvda::test::writeFile(dir + "/doc.bin", sent[2].body.substr(eseBytes.size()));
    // 32 is the key length checked above; the key field is written out raw, as the codec expects
    // it.
    hvda::test::writeFile(dir + "/key.bin", std::string(reinterpret_cast<const char*>(key.key), 32));
    std::string out;
    // The Python program stands in single quotes for the shell, so it uses double quotes alone
    // inside. The server's folder, the document and the key follow as its three arguments.
    ASSERT_EQ(0, hvda::test::runCommand("python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import qmdoc; "
                                        "plain, f, _ = qmdoc.decode(open(sys.argv[2], \"rb\").read(), "
                                        "open(sys.argv[3], \"rb\").read()); "
                                        "print(f[\"salt_length\"], f[\"checksum_type\"], f[\"compression\"], "
                                        "f[\"cipher\"], plain.endswith(b\"\\0\"))' '" +
                                            hvda::test::testServerFolder() + "' '" + dir + "/doc.bin' '" + dir +
                                            "/key.bin'",
                                        &out));
    // In order: a salt of 4 bytes, checksum type 4, compression 0, cipher 3, and True because the
    // deciphered text still ends with its zero byte.
    EXPECT_EQ("4 4 0 3 True\n", out);  // checksum 4 is sha1
  }

  // Mode 1: wrapped with the ESE, without a cipher.
  EXPECT_TRUE(sent[3].qmdoc);
  EXPECT_EQ(0, sent[3].cipher);
  EXPECT_EQ(eseBytes, sent[3].ese);
  EXPECT_NE(std::string::npos, sent[3].plain.find("<UpdateRegister xlmns="));
  EXPECT_EQ(1, config.patVersion);

  // No key, ESE or key data reaches the log, in any form.
  std::string log = prototest::logText();
  // The key and the ESE are searched for both as base64 and as hex, because either form would give
  // them away.
  for (const std::string& secret : {base64(key.key, 32), hex(key.key, 32), base64(ese.getData(), ese.getSize()),
                                    hex(ese.getData(), ese.getSize()), std::string("c2VjcmV0LWtleS1kYXRh")}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  }
  // The placeholders show that the line with the key and the ESE really was logged, so the
  // searches above did not pass merely for want of that line.
  EXPECT_NE(std::string::npos, log.find("clientKey=\"Not_Empty\" ese=\"Not_Empty\""));
}

TEST_F(ProtocolEndToEnd, ErrorAnswersAndWrongVersions) {
  // Each rule is good for one answer. The first registration gets the refusal and the second the
  // answer with version 3; after that the rules are used up and the server's normal handlers take
  // over.
  server.script(R"({"rules": [
    {"match": {"kind": "RegisterRequest"}, "times": 1,
     "reply": {"body": "<ErrorResponse errorId=\"72001\" errorString=\"Endpoint refused\"/>"}},
    {"match": {"kind": "RegisterRequest"}, "times": 1,
     "reply": {"body": "<RegisterResponse version=\"3\" EPGUID=\"0a1b2c3d-4e5f-6789-abcd-ef0123456789\"/>"}},
    {"match": {"kind": "UpdateRegister"}, "times": 1,
     "reply": {"body": "<ErrorResponse errorId=\"72002\" errorString=\"Pending approval:  TK-7781  \"/>",
               "qmdoc": true}}
  ]})");
  EXPECT_EQ(70001, protocol.sendRegisterEndpoint());
  // A refused registration leaves code 4 and one notice in the tray, where the refused update
  // registration below leaves 8.
  EXPECT_EQ(4u, agent.code);
  EXPECT_EQ(1, agent.trayNotified);
  EXPECT_TRUE(config.daid.isNull());

  // Without this the code of the first refusal would still stand when the later results are
  // checked.
  agent.clearDaErrorCode();
  // A wrong version has a code of its own, 70019, unlike the 70001 of a refusal. Neither the id
  // nor the configuration is touched.
  EXPECT_EQ(70019, protocol.sendRegisterEndpoint());
  EXPECT_TRUE(config.daid.isNull());
  EXPECT_EQ(0, config.writes);
  EXPECT_TRUE(logged("---ERROR--- Unexpected version", "CDAMessageRegisterEndpointResponse::parseXML"));

  // The update registration goes in mode 1, so it needs an ESE first.
  ASSERT_EQ(0, protocol.sendNewQMDocKey());
  // Set by hand, because both registrations above failed and left the agent without an id.
  config.daid.set("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  EXPECT_EQ(70001, protocol.sendUpdateRegisterEndpoint(UPDATE_REASON_DOMAIN_SID_CHANGED));
  EXPECT_EQ(8u, agent.code);
  // Taken from the error text: what follows the colon, with the blanks on both sides cut off. The
  // answer came wrapped as a document, so it had to be unwrapped first.
  EXPECT_EQ(L"TK-7781", agent.ticket);

  // Then the handlers answer again.
  agent.clearDaErrorCode();
  EXPECT_EQ(0, protocol.sendRegisterEndpoint());
  EXPECT_FALSE(config.daid.isNull());
}

TEST_F(ProtocolEndToEnd, TheSameExchangesOverTheOfflinePoint) {
  // The relay's address is in the environment before loadOHV runs, and it is removed at the end
  // because the environment belongs to the whole test process.
  setenv("HVDA_OHV_RELAY", ("127.0.0.1:" + std::to_string(server.httpPort())).c_str(), 1);
  COHV ohv;
  ASSERT_EQ(0, ohv.loadOHV());
  config.offline = true;
  config.currentHV.clear();
  config.msgConfigs.clear();  // offline, no server is looked up
  protocol.getPeer().setOfflineConnectionPoint(&ohv);

  ASSERT_EQ(0, protocol.sendSetUninstallKey("11111111-2222-3333-4444-555555555555", "b2ZmbGluZS1rZXk=", 0));
  // Registration and key exchange have no offline kind.
  EXPECT_EQ(70001, protocol.sendRegisterEndpoint());
  // These kinds are turned down on the agent's side, before any request. That is why the server
  // counts three requests below and not five.
  EXPECT_TRUE(logged("---ERROR--- Message type not supported: REGISTER_ENDPOINT", "COHV::sendMessage"));
  EXPECT_EQ(70001, protocol.sendNewQMDocKey());

  // A refusal inside an ordinary HTTP answer and, after it, a plain status 500 must both count as
  // failures.
  server.script(R"({"rules": [{"match": {"path": "/ohv/4"}, "reply": {"body": "<ErrorResponse errorId=\"5\" errorString=\"x\"/>"}}]})");
  EXPECT_EQ(70001, protocol.sendSetUninstallKey("g", "d", 0));  // a refusal is no acceptance
  server.script(R"({"rules": [{"match": {"path": "/ohv/4"}, "reply": {"status": 500}}]})");
  EXPECT_EQ(70001, protocol.sendSetUninstallKey("g", "d", 0));

  std::vector<hvda::test::RecordedRequest> sent = server.requests();
  // One accepted and two refused uninstall keys; the two unsupported messages are missing.
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ("/ohv/4", sent[0].path);
  EXPECT_EQ("SetUninstallKey", sent[0].kind);
  // The fixture gave this message mode 2, but with the message configurations cleared it travels
  // over the relay as plain text.
  EXPECT_FALSE(sent[0].qmdoc);
  EXPECT_NE(std::string::npos, sent[0].plain.find("<KeyData>b2ZmbGluZS1rZXk=</KeyData>"));
  EXPECT_EQ(std::string::npos, prototest::logText().find("b2ZmbGluZS1rZXk="));
  unsetenv("HVDA_OHV_RELAY");
}

}  // namespace

namespace {

// The certificate fetch always goes to port 443: the server listens there on a
// loopback address of its own.
TEST_F(ProtocolEndToEnd, TheCertificateFetchKeepsTheServersOwnCertificate) {
  // An address of its own keeps the fixed port from clashing with another listener on the usual
  // loopback address. Opening port 443 may still need special rights on the system that runs the
  // test.
  const std::string address = hvda::test::randomLoopbackAddress();
  hvda::test::TestPki pki = hvda::test::makeTestPki(hvda::test::makeTempDir("pki"), {address});
  hvda::test::TestServer tlsServer({address, -1, 443, pki.serverCert, pki.serverKey});
  // A rule without a match applies to any request. The page itself does not matter, as the
  // certificate is taken from the connection.
  tlsServer.script(R"({"rules": [{"reply": {"body": "page"}}]})");
  CHVPeer& peer = protocol.getPeer();
  // Widening character by character is enough here, because a loopback address is plain ASCII.
  const std::wstring host(address.begin(), address.end());
  CServerCertificate record;
  ASSERT_EQ(0, protocol.downloadServerCertificate(host.c_str(), record));
  auto seen = tlsServer.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("/hv/connectionPoint/", seen[0].path);
  EXPECT_EQ("https", seen[0].scheme);
  EXPECT_EQ("CN=" + address, record.dn);
  // The position must be 0: the PEM text starts with its header line and has nothing in front of
  // it.
  EXPECT_EQ(0u, record.pem.find("-----BEGIN CERTIFICATE-----"));
  std::string out;
  ASSERT_EQ(0, hvda::test::runCommand("openssl x509 -in '" + pki.serverCert + "' -noout -fingerprint -sha1", &out));
  // An empty text is found in any string, so without this assertion the comparison with the output
  // of openssl could pass for a missing fingerprint.
  ASSERT_FALSE(record.fingerprint.empty());
  // The search is for the exact text, so the record must write its SHA-1 fingerprint the way
  // openssl prints it, separators and letter case included.
  EXPECT_NE(std::string::npos, out.find(record.fingerprint)) << out;
  EXPECT_TRUE(logged("INFO  - Fingerprint: " + record.fingerprint, "CHVPeer::downloadServerCertificate"));

  CServerCertificate none;
  // An empty host name is refused with a log line of its own, and the call goes to the peer
  // directly and not through the protocol.
  EXPECT_EQ(70001, peer.downloadServerCertificate(L"", none));
  EXPECT_TRUE(logged("---ERROR--- No hostname defined", "CHVPeer::downloadServerCertificate"));
}

}  // namespace
