// The common library's callers of the transport (the response-time probe and the
// file download) against the test server.
#include <string>

#include "comm/http/transport_fixture.h"
#include "common/agent_helpers.h"
#include "common/agent_utils.h"

namespace hvda::test {
namespace {

using TransportCallers = TransportTest;

TEST_F(TransportCallers, ResponseTimeProbeAgainstTheServersCertificate) {
  // The probe's verified form always uses port 443: the server listens there on
  // an address of the loopback range of its own.
  const std::string address = randomLoopbackAddress();
  TestPki pki = makeTestPki(makeTempDir("pki"), {address});
  TestPki stranger = makeTestPki(makeTempDir("stranger"), {address});
  TestServer server({address, 0, 443, pki.serverCert, pki.serverKey});
  server.script(R"({"rules": [{"reply": {"body": "pong"}}]})");
  const std::wstring host = wide(address);
  const std::string caFile = programDir() + "/caCert.txt";
  int time = -1;
  bool caError = true;

  // No CA file: no request at all.
  EXPECT_FALSE(g_getRespTime(host, 8443, L"/probe", time, caError, L"CN=" + host, nullptr, true, false));
  EXPECT_TRUE(server.requests().empty());

  writeFile(caFile, readFile(pki.caCert));
  ASSERT_TRUE(g_getRespTime(host, 8443, L"/probe", time, caError, L"CN=" + host, nullptr, true, false));
  EXPECT_GE(time, 0);
  EXPECT_FALSE(caError);
  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("https", seen[0].scheme);
  EXPECT_EQ("/probe", seen[0].path);

  // A CA file that does not vouch for the server: the CA flag is raised.
  writeFile(caFile, readFile(stranger.caCert));
  EXPECT_FALSE(g_getRespTime(host, 8443, L"/probe", time, caError, L"CN=" + host, nullptr, true, false));
  EXPECT_TRUE(caError);

  // Unverified, the probe goes to the given port over plain HTTP.
  ASSERT_TRUE(g_getRespTime(host, server.httpPort(), L"/plain", time, caError, L"", nullptr, false, false));
  EXPECT_FALSE(caError);
  EXPECT_EQ("http", server.requests().back().scheme);
}

TEST_F(TransportCallers, DownloadFileWritesTheFileOrFails) {
  TestServer server;
  server.script(R"({"rules": [{"match": {"path": "/files/package.msi"}, "reply": {"body": "MSI bytes"}},
                              {"reply": {"status": 404}}]})");
  const std::string dir = makeTempDir("download");
  HttpRequest request = plainRequest(server.host(), server.httpPort(), L"/files/package.msi");
  request.respFile = wide(dir + "/package.msi");
  request.requestType = HTTP_REQUEST_TYPE_DOWNLOAD;
  EXPECT_TRUE(g_downloadFile(request));
  EXPECT_EQ("MSI bytes", readFile(dir + "/package.msi"));

  request.path = L"/files/missing.msi";
  request.respFile = wide(dir + "/missing.msi");
  EXPECT_FALSE(g_downloadFile(request));
  EXPECT_NE(std::string::npos, logText().find("Failed to download file from host: " + server.host() +
                                              ", file: /files/missing.msi"));
}

}  // namespace
}  // namespace hvda::test
