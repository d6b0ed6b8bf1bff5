// The transport against nginx and through tinyproxy on loopback: status
// mapping, resumed downloads, the size and speed limits, proxied requests.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "comm/http/transport_fixture.h"

namespace hvda::test {
namespace {

const char* const kLocations = R"(
    location = /ok { return 200 "fine"; }
    location = /moved { return 301 /ok; }
    location = /auth { return 401; }
    location = /gone { return 404; }
    location = /broken { return 500; }
    location = /reset { return 444; }
    location /fast/ { alias @ROOT@/; }
    location /slow/ { alias @ROOT@/; limit_rate_after 64k; limit_rate 32k; }
)";

class NginxTransport : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    root = makeTempDir("www");
    // A file whose every byte tells its position, so a wrongly joined resume shows.
    std::string content;
    for (int i = 0; i < 512 * 1024; ++i) content.push_back(static_cast<char>('a' + (i * 7 + i / 1024) % 26));
    writeFile(root + "/package.bin", content);
    fileContent = content;
    pki = makeTestPki(makeTempDir("pki"), {"127.0.0.1"});
    std::string locations = kLocations;
    for (size_t at = locations.find("@ROOT@"); at != std::string::npos; at = locations.find("@ROOT@"))
      locations.replace(at, 6, root);
    nginx = std::make_unique<Nginx>(root, locations, &pki);
  }

  HttpRequest http(const std::wstring& path) { return plainRequest("127.0.0.1", nginx->httpPort(), path); }
  HttpRequest https(const std::wstring& path) {
    HttpRequest request = plainRequest("127.0.0.1", nginx->httpsPort(), path);
    request.https = true;
    request.verifCertPath = L"dummyCertPath";
    return request;
  }

  std::string root;
  std::string fileContent;
  TestPki pki;
  std::unique_ptr<Nginx> nginx;
};

TEST_F(NginxTransport, StatusesMapToResultCodes) {
  struct Case {
    const wchar_t* path;
    int result;
    int status;
    int curlCode;
  } cases[] = {
      {L"/ok", 0, 200, 0},         {L"/moved", 70024, 301, 0},  {L"/auth", 70023, 401, 0},
      {L"/gone", 70023, 404, 0},   {L"/broken", 70027, 500, 0}, {L"/reset", 70019, -2, 52},
  };
  for (const Case& c : cases) {
    CBlob body;
    HttpRequest request = http(c.path);
    request.respData = &body;
    EXPECT_EQ(c.result, send(request)) << c.path;
    EXPECT_EQ(c.status, request.httpResponseCode) << c.path;
    EXPECT_EQ(c.curlCode, request.curlPerformRetCode) << c.path;
  }
  // A transfer longer than its time-out (HTTPS only has one) ends with 28.
  HttpRequest slow = https(L"/slow/package.bin");
  slow.transferTimeoutMs = 1000;
  CBlob body;
  slow.respData = &body;
  EXPECT_EQ(70019, send(slow));
  EXPECT_EQ(28, slow.curlPerformRetCode);
  EXPECT_EQ(200, slow.httpResponseCode);
  // Nothing listens: no status at all.
  HttpRequest nobody = plainRequest("127.0.0.1", freeLoopbackPort(), L"/ok");
  EXPECT_EQ(70019, send(nobody));
  EXPECT_EQ(7, nobody.curlPerformRetCode);
  EXPECT_EQ(-2, nobody.httpResponseCode);
}

// The first try is cut off mid-file by its time-out; the second resumes where
// the file ends and the joined file equals the original.
TEST_F(NginxTransport, ADownloadCutMidFileResumes) {
  const std::string path = makeTempDir("dl") + "/package.bin";
  HttpRequest first = https(L"/slow/package.bin");
  first.respFile = wide(path);
  first.transferTimeoutMs = 1000;
  first.requestType = HTTP_REQUEST_TYPE_DOWNLOAD;
  EXPECT_EQ(70019, send(first));
  const std::string partial = readFile(path);
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), fileContent.size());

  HttpRequest resume = https(L"/fast/package.bin");
  resume.respFile = wide(path);
  resume.resumeDownload = true;
  resume.requestType = HTTP_REQUEST_TYPE_DOWNLOAD;
  ASSERT_EQ(0, send(resume));
  EXPECT_EQ(206, resume.httpResponseCode);
  EXPECT_TRUE(readFile(path) == fileContent);

  // A resume past the end of the file is refused by the server: the part goes.
  writeFile(path, fileContent + "extra");
  HttpRequest beyond = http(L"/fast/package.bin");
  beyond.respFile = wide(path);
  beyond.resumeDownload = true;
  EXPECT_EQ(70023, send(beyond));
  EXPECT_EQ(416, beyond.httpResponseCode);
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST_F(NginxTransport, MemoryAnswersStopAt128MiB) {
  // Sparse files: the server reads zeros, the disk holds nothing.
  for (const auto& [name, size] : {std::pair<std::string, off_t>{"limit.bin", 134217728},
                                   std::pair<std::string, off_t>{"over.bin", 134217729}}) {
    writeFile(root + "/" + name, "");
    ASSERT_EQ(0, truncate((root + "/" + name).c_str(), size));
  }
  CBlob body;
  HttpRequest atLimit = http(L"/fast/limit.bin");
  atLimit.respData = &body;
  EXPECT_EQ(0, send(atLimit));
  EXPECT_EQ(134217728u, body.getSize());

  HttpRequest over = http(L"/fast/over.bin");
  over.respData = &body;
  EXPECT_EQ(70019, send(over));
  EXPECT_EQ(23, over.curlPerformRetCode);  // the sink refused the write
  EXPECT_NE(std::string::npos, logText().find("Max memory response size reached"));
}

class ProxiedTransport : public TransportTest {};

TEST_F(ProxiedTransport, HttpAndHttpsReachTheServerThroughTinyproxy) {
  TestPki pki = makeTestPki(makeTempDir("pki"), {"127.0.0.1"});
  TestServer server({"127.0.0.1", 0, 0, pki.serverCert, pki.serverKey});
  server.script(R"({"rules": [{"reply": {"body": "through"}}]})");
  Tinyproxy proxy;
  const std::wstring proxyText = L"127.0.0.1:" + std::to_wstring(proxy.port());
  hvda::fakes::setProxyCandidates({proxyText});

  CBlob body;
  HttpRequest plain = plainRequest("127.0.0.1", server.httpPort(), L"/plain");
  plain.respData = &body;
  ASSERT_EQ(0, send(plain));
  EXPECT_EQ("through", text(body));
  EXPECT_EQ(proxyText, plain.proxy);

  HttpRequest tunnel = plainRequest("127.0.0.1", server.httpsPort(), L"/tunnel");
  tunnel.https = true;
  tunnel.verifCertPath = wide(pki.caCert);
  tunnel.expectedServerName = L"CN=127.0.0.1";
  tunnel.respData = &body;
  ASSERT_EQ(0, send(tunnel));
  EXPECT_EQ("through", text(body));

  auto seen = server.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("http", seen[0].scheme);
  EXPECT_EQ("/plain", seen[0].path);
  EXPECT_EQ("https", seen[1].scheme);
  EXPECT_EQ("/tunnel", seen[1].path);
  const std::string proxyLog = readFile(proxy.logPath());
  EXPECT_NE(std::string::npos, proxyLog.find("CONNECT"));
}

TEST_F(ProxiedTransport, AProxyRefusingTheTunnelReportsItsCode) {
  TestPki pki = makeTestPki(makeTempDir("pki"), {"127.0.0.1"});
  Tinyproxy proxy;
  hvda::fakes::setProxyCandidates({L"127.0.0.1:" + std::to_wstring(proxy.port())});
  // Nothing listens behind the proxy: it answers the CONNECT itself.
  HttpRequest tunnel = plainRequest("127.0.0.1", freeLoopbackPort(), L"/tunnel");
  tunnel.https = true;
  tunnel.verifCertPath = L"dummyCertPath";
  EXPECT_EQ(70019, send(tunnel));
  EXPECT_GE(tunnel.httpResponseCode, 400);
}

}  // namespace
}  // namespace hvda::test
