// The transport against the test management server: what goes out on the wire,
// what comes back into the request, and the mended header and file rules.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "comm/http/hostname_store.h"
#include "comm/http/transport_fixture.h"
#include "common/stelvane_log.h"

namespace hvda::test {
namespace {

class TestServerTransport : public TransportTest {
 protected:
  TestServer server;

  // Unless a test scripts otherwise, every request is answered 200 with no body.
  void SetUp() override {
    TransportTest::SetUp();
    server.script(R"({"rules": [{"reply": {}}]})");
  }

  HttpRequest toServer(const std::wstring& path) { return plainRequest(server.host(), server.httpPort(), path); }
};

TEST_F(TestServerTransport, PostCarriesBodyAndHeadersAndFillsTheResponse) {
  server.script(R"({"rules": [{"match": {"path": "/hv/echo"},
      "reply": {"status": 200, "body": "answer", "headers": [["X-Session-Token", " abc "], ["x-other", "1"]]}}]})");
  const std::string body("<ECHO/>\0", 8);
  CBlob response;
  std::vector<std::wstring> extra = {L"X-Agent-Id: 42", L"X-Empty:"};
  std::map<std::wstring, std::wstring> wanted = {{L"x-session-token", L"stale"}, {L"X-Other", L""}, {L"Missing", L""}};
  HttpRequest request = toServer(L"/hv/echo");
  request.body = reinterpret_cast<const BYTE*>(body.data());
  request.bodySize = static_cast<DWORD>(body.size());
  request.respData = &response;
  request.explicitHeaders = &extra;
  request.respHeaders = &wanted;

  ASSERT_EQ(0, send(request));
  EXPECT_EQ("answer", text(response));
  EXPECT_EQ(200, request.httpResponseCode);
  EXPECT_EQ(0, request.curlPerformRetCode);
  EXPECT_EQ(0, request.stelvaneRetCode);
  EXPECT_GE(request.sendDuration, 0);
  EXPECT_EQ(L"abc", wanted[L"x-session-token"]);  // names without regard to case, value trimmed
  EXPECT_EQ(L"1", wanted[L"X-Other"]);
  EXPECT_EQ(L"", wanted[L"Missing"]);

  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST", seen[0].method);
  EXPECT_EQ("HTTP/1.1", seen[0].version);
  EXPECT_EQ(body, seen[0].body);
  EXPECT_EQ("application/octet-stream", seen[0].header("Content-Type"));
  EXPECT_EQ("42", seen[0].header("X-Agent-Id"));
  EXPECT_FALSE(seen[0].hasHeader("Pragma"));
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
}

TEST_F(TestServerTransport, GetWithCacheFlagAndAResendClearsTheOldAnswer) {
  server.script(R"({"rules": [{"match": {"path": "/list"}, "reply": {"body": "first"}, "times": 1},
                               {"match": {"path": "/list"}, "reply": {"body": "second"}}]})");
  CBlob response;
  HttpRequest request = toServer(L"/list");
  request.useCache = true;
  request.respData = &response;
  ASSERT_EQ(0, send(request));
  ASSERT_EQ(0, send(request));
  EXPECT_EQ("second", text(response));
  auto seen = server.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("GET", seen[0].method);
  EXPECT_FALSE(seen[0].hasHeader("Pragma"));  // no cache directive of any kind
}

// A header that only resembles a wanted name, or a value inside another header's
// line, is not taken.
TEST_F(TestServerTransport, ResponseHeadersMatchWholeNamesAtLineStarts) {
  server.script(R"({"rules": [{"reply": {"headers": [["X-Info", "Token: inside"], ["XToken", "prefix"],
                                                     ["Token", "real"]]}}]})");
  std::map<std::wstring, std::wstring> wanted = {{L"Token", L""}};
  HttpRequest request = toServer(L"/any");
  request.respHeaders = &wanted;
  ASSERT_EQ(0, send(request));
  EXPECT_EQ(L"real", wanted[L"Token"]);
}

TEST_F(TestServerTransport, HeaderLinesWithLineBreaksOrNulAreNotSent) {
  std::vector<std::wstring> extra = {L"X-Good: yes", L"X-Bad: a\r\nX-Injected: 1", L"X-Lf: a\nb",
                                     std::wstring(L"X-Nul: a\0b", 10)};
  HttpRequest request = toServer(L"/any");
  request.explicitHeaders = &extra;
  send(request);
  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("yes", seen[0].header("X-Good"));
  for (const char* name : {"X-Bad", "X-Injected", "X-Lf", "X-Nul"}) EXPECT_FALSE(seen[0].hasHeader(name)) << name;
}

TEST_F(TestServerTransport, ModulePropertyRequestsCarryNoContentType) {
  const std::string body = "payload";
  for (int type : {HTTP_REQUEST_TYPE_MODULE_PROPERTIES, HTTP_REQUEST_TYPE_ANY}) {
    HttpRequest request = toServer(L"/module");
    request.requestType = type;
    request.body = reinterpret_cast<const BYTE*>(body.data());
    request.bodySize = static_cast<DWORD>(body.size());
    EXPECT_EQ(0, send(request));
  }
  auto seen = server.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
  EXPECT_EQ("payload", seen[0].body);
  EXPECT_EQ("application/octet-stream", seen[1].header("Content-Type"));
}

TEST_F(TestServerTransport, KerberosAnswersOneRefusalAndStopsAtTheSecond) {
  server.script(R"({"rules": [{"reply": {"status": 401, "headers": [["WWW-Authenticate", "HVauth device srvtoken"]]}}]})");
  hvda::fakes::setAuthAnswers({{0, "Authorization: HVauth device first"}, {0, "Authorization: HVauth device second"}});
  std::vector<std::wstring> extra = {L"X-Agent-Id: 7"};
  HttpRequest request = toServer(L"/hv/sync");
  request.clientAuth = true;
  request.authType = L"DEVICE";
  request.explicitHeaders = &extra;
  EXPECT_EQ(70023, send(request));
  EXPECT_EQ(81008, request.stelvaneRetCode);
  EXPECT_EQ(401, request.httpResponseCode);
  auto seen = server.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("HVauth device first", seen[0].header("Authorization"));
  EXPECT_EQ("HVauth device second", seen[1].header("Authorization"));
  EXPECT_EQ("7", seen[1].header("X-Agent-Id"));
  auto given = hvda::fakes::authServerHeaders();
  ASSERT_EQ(2u, given.size());
  EXPECT_EQ("", given[0]);
  EXPECT_EQ("HVauth device srvtoken", given[1]);
}

TEST_F(TestServerTransport, AFailedAuthHeaderStopsBeforeSending) {
  hvda::fakes::setAuthAnswers({{80010, ""}});
  HttpRequest request = toServer(L"/hv/sync");
  request.clientAuth = true;
  request.authType = L"USER";
  EXPECT_EQ(70001, send(request));
  EXPECT_EQ(81006, request.stelvaneRetCode);
  EXPECT_TRUE(server.requests().empty());
}

// The cloud token is a secret of the management servers: never in the clear,
// never to a download host or a beacon.
TEST_F(TestServerTransport, CloudTokenGoesOnlyToManagementServersOverHttps) {
  const std::string dir = makeTempDir("pki");
  TestPki pki = makeTestPki(dir, {"127.0.0.1"});
  TestServer secure({"127.0.0.1", 0, 0, pki.serverCert, pki.serverKey});
  secure.script(R"({"rules": [{"reply": {}}]})");
  hvda::fakes::setCloudValues({{L"Halvorn_token", L"X-Cloud-Token: s3cret"}});
  struct Case {
    bool https;
    int type;
    bool carries;
  } cases[] = {{true, HTTP_REQUEST_TYPE_SYNC_REQUEST, true},
               {true, HTTP_REQUEST_TYPE_ANY, true},
               {false, HTTP_REQUEST_TYPE_SYNC_REQUEST, false},
               {true, HTTP_REQUEST_TYPE_DOWNLOAD, false},
               {true, HTTP_REQUEST_TYPE_BEACON, false}};
  for (const Case& c : cases) {
    HttpRequest request = plainRequest("127.0.0.1", c.https ? secure.httpsPort() : secure.httpPort(), L"/hv");
    request.https = c.https;
    request.verifCertPath = wide(pki.caCert);
    request.expectedServerName = L"CN=127.0.0.1";
    request.requestType = c.type;
    EXPECT_EQ(0, send(request)) << c.type;
  }
  auto seen = secure.requests();
  ASSERT_EQ(5u, seen.size());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(cases[i].carries ? "s3cret" : "", seen[i].header("X-Cloud-Token")) << i;
    EXPECT_EQ(cases[i].https ? "https" : "http", seen[i].scheme);
  }
  EXPECT_EQ(std::string::npos, logText().find("s3cret"));
}

TEST_F(TestServerTransport, AMissingFeatureLibraryOnlyCostsTheCloudToken) {
  hvda::fakes::setFeatureLibraryMissing(true);
  HttpRequest request = toServer(L"/any");
  EXPECT_EQ(0, send(request));
  EXPECT_NE(std::string::npos, logText().find("Failed to use wendrake.dll Failed to load Wendrake.dll"));
}

// Outcomes of one try that the test server can script; nginx covers the rest.
TEST_F(TestServerTransport, OutcomesMapToResultCodes) {
  struct Case {
    const char* rule;
    int result;
    int status;
    int curlCode;
  } cases[] = {
      {R"({"status": 204})", 70001, 204, 0},
      {R"({"status": 302, "headers": [["Location", "/elsewhere"]]})", 70024, 302, 0},
      {R"({"status": 403})", 70023, 403, 0},
      {R"({"status": 503})", 70027, 503, 0},
      {R"({"drop": true})", 70019, -2, 52},
      {R"({"cut_after": 3, "body": "0123456789"})", 70019, 200, 18},
  };
  for (const Case& c : cases) {
    server.script(std::string(R"({"rules": [{"reply": )") + c.rule + "}]}");
    CBlob response;
    HttpRequest request = toServer(L"/x");
    request.respData = &response;
    EXPECT_EQ(c.result, send(request)) << c.rule;
    EXPECT_EQ(c.status, request.httpResponseCode) << c.rule;
    EXPECT_EQ(c.curlCode, request.curlPerformRetCode) << c.rule;
    EXPECT_EQ(c.curlCode != 0 ? 81007 : 0, request.stelvaneRetCode) << c.rule;
  }
}

TEST_F(TestServerTransport, UnexpectedStatusKeepsTheBodyWithAClosingZero) {
  server.script(R"({"rules": [{"reply": {"status": 404, "body": "not here"}}]})");
  CBlob response;
  HttpRequest request = toServer(L"/x");
  request.respData = &response;
  EXPECT_EQ(70023, send(request));
  EXPECT_EQ(std::string("not here\0", 9), text(response));
  EXPECT_NE(std::string::npos, logText().find("Unexpected HTTP response code: 404"));
}

TEST_F(TestServerTransport, ResponseFileTakesTheBodyAndIsDeletedOnAnError) {
  const std::string dir = makeTempDir("files");
  server.script(R"({"rules": [{"match": {"path": "/ok"}, "reply": {"body": "file body"}},
                               {"match": {"path": "/gone"}, "reply": {"status": 404, "body": "missing"}}]})");
  CBlob alsoInMemory;
  HttpRequest ok = toServer(L"/ok");
  ok.respFile = wide(dir + "/ok.bin");
  ok.respData = &alsoInMemory;
  ASSERT_EQ(0, send(ok));
  EXPECT_EQ("file body", readFile(dir + "/ok.bin"));
  EXPECT_EQ("file body", text(alsoInMemory));

  HttpRequest gone = toServer(L"/gone");
  gone.respFile = wide(dir + "/gone.bin");
  EXPECT_EQ(70023, send(gone));
  EXPECT_NE(0, access((dir + "/gone.bin").c_str(), F_OK));

  HttpRequest noFolder = toServer(L"/ok");
  noFolder.respFile = wide(dir + "/no/such/folder/x.bin");
  EXPECT_EQ(70001, send(noFolder));
  EXPECT_EQ(81002, noFolder.stelvaneRetCode);
}

// A download that got no status at all keeps what an earlier try received, so a
// later try can resume it.
TEST_F(TestServerTransport, APartialFileSurvivesATryWithoutStatus) {
  const std::string dir = makeTempDir("files");
  const std::string path = dir + "/package.msi";
  writeFile(path, "first half|");
  server.script(R"({"rules": [{"reply": {"drop": true}, "times": 1},
                               {"reply": {"status": 206, "body": "second half",
                                          "headers": [["Content-Range", "bytes 11-21/22"]]}}]})");
  HttpRequest request = toServer(L"/package.msi");
  request.respFile = wide(path);
  request.resumeDownload = true;
  request.requestType = HTTP_REQUEST_TYPE_DOWNLOAD;
  EXPECT_EQ(70019, send(request));
  EXPECT_EQ(-2, request.httpResponseCode);
  EXPECT_EQ("first half|", readFile(path));
  ASSERT_EQ(0, send(request));
  EXPECT_EQ("first half|second half", readFile(path));
  auto seen = server.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("bytes=11-", seen[1].header("Range"));
  EXPECT_NE(std::string::npos, logText().find("Partial file download completed"));

  // A try that fails before any byte arrives leaves no empty file behind.
  server.script(R"({"rules": [{"reply": {"drop": true}}]})");
  HttpRequest fresh = toServer(L"/other.msi");
  fresh.respFile = wide(dir + "/other.msi");
  EXPECT_EQ(70019, send(fresh));
  EXPECT_NE(0, access((dir + "/other.msi").c_str(), F_OK));
}

TEST_F(TestServerTransport, AServerErrorEndsTheProxyLoopAndCountsAsSuccess) {
  Tinyproxy proxy;
  hvda::fakes::setProxyCandidates({L"", L"127.0.0.1:" + std::to_wstring(proxy.port())});
  server.script(R"({"rules": [{"reply": {"status": 500}}]})");
  HttpRequest request = toServer(L"/x");
  EXPECT_EQ(70027, send(request));
  EXPECT_EQ(std::vector<std::wstring>{L""}, hvda::fakes::proxiesHandedOut());
  EXPECT_EQ(std::vector<bool>{true}, hvda::fakes::reportedOutcomes());
}

TEST_F(TestServerTransport, ADeadProxyIsFollowedByTheNextCandidate) {
  const int dead = freeLoopbackPort();
  Tinyproxy proxy;
  const std::wstring good = L"127.0.0.1:" + std::to_wstring(proxy.port());
  hvda::fakes::setProxyCandidates({L"127.0.0.1:" + std::to_wstring(dead), good});
  HttpRequest request = toServer(L"/x");
  EXPECT_EQ(0, send(request));
  EXPECT_EQ(good, request.proxy);
  EXPECT_EQ((std::vector<bool>{false, true}), hvda::fakes::reportedOutcomes());

  // With only the last good proxy allowed, one failure is final.
  hvda::fakes::resetServiceFakes();
  hvda::fakes::setProxyCandidates({L"127.0.0.1:" + std::to_wstring(dead), good});
  // Another host name, so the resolver keeps no good proxy for it yet.
  HttpRequest strict = plainRequest("localhost", server.httpPort(), L"/x");
  strict.useLastGoodProxy = true;
  EXPECT_EQ(70019, send(strict));
  EXPECT_EQ(1u, hvda::fakes::proxiesHandedOut().size());
}

class RecordingObserver : public SslErrorObserver {
 public:
  std::vector<int> types;
  void updateSslErrorOccured(int requestType) override { types.push_back(requestType); }
};

TEST_F(TestServerTransport, CertificateFailuresTellTheObservers) {
  const std::string dir = makeTempDir("pki");
  TestPki pki = makeTestPki(dir, {"127.0.0.1"});
  TestPki other = makeTestPki(makeTempDir("other"), {"127.0.0.1"});
  TestServer secure({"127.0.0.1", -1, 0, pki.serverCert, pki.serverKey});
  static RecordingObserver observer;
  CHTTPCall_curl::AttachSslErrorObserver(&observer);
  CHTTPCall_curl::AttachSslErrorObserver(&observer);
  CHTTPCall_curl::AttachSslErrorObserver(nullptr);
  for (int type : {HTTP_REQUEST_TYPE_PROXIMITY, HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA, HTTP_REQUEST_TYPE_SYNC_REQUEST}) {
    HttpRequest request = plainRequest("127.0.0.1", secure.httpsPort(), L"/hv");
    request.https = true;
    request.verifCertPath = wide(other.caCert);
    request.expectedServerName = L"CN=127.0.0.1";
    request.requestType = type;
    EXPECT_EQ(70019, send(request));
    EXPECT_EQ(60, request.curlPerformRetCode);
    EXPECT_EQ(type == HTTP_REQUEST_TYPE_PROXIMITY, request.proximityCacertFail) << type;
  }
  // Once per failure, the new-CA probe not at all.
  EXPECT_EQ((std::vector<int>{HTTP_REQUEST_TYPE_PROXIMITY, HTTP_REQUEST_TYPE_SYNC_REQUEST}), observer.types);
}

TEST_F(TestServerTransport, HttpsModesThatCannotVerifyAreRefusedBeforeConnecting) {
  struct Case {
    const wchar_t* certPath;
    const wchar_t* expected;
    int detail;
  } cases[] = {{L"", L"CN=x", 81004}, {L"/some/ca.pem", L"", 81005}, {L"wellKnownCertPath", L"", 81022}};
  for (const Case& c : cases) {
    HttpRequest request = toServer(L"/x");
    request.https = true;
    request.verifCertPath = c.certPath;
    request.expectedServerName = c.expected;
    EXPECT_EQ(70001, send(request));
    EXPECT_EQ(c.detail, request.stelvaneRetCode);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TestServerTransport, ConnectTimeoutBounds) {
  CStelvaneLog::getInstance().setLogLevel(LOG_TRACE);
  for (DWORD timeout : {0u, 500u, 400000u, 1000u}) {
    HttpRequest request = toServer(L"/x");
    request.connectTimeoutMs = timeout;
    EXPECT_EQ(0, send(request));
  }
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("Timeout: Setting connect timeout to: 20000 ms"));
  EXPECT_NE(std::string::npos, log.find("Timeout: Setting connect timeout to: 1000 ms"));
  size_t first = log.find("Timeout: ConnectTimeout is out of permitted bounds. Using default");
  ASSERT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, log.find("Timeout: ConnectTimeout is out of permitted bounds. Using default", first + 1));
}

TEST(HostnameStore, EachThreadReadsItsOwnName) {
  CHostnameStore& store = CHostnameStore::getInstance();
  EXPECT_EQ(L"", store.getHostname());
  store.setHostname(L"first.example");
  store.setHostname(L"second.example");
  std::wstring other;
  std::thread([&] {
    store.setHostname(L"thread.example");
    other = store.getHostname();
  }).join();
  EXPECT_EQ(L"thread.example", other);
  EXPECT_EQ(L"second.example", store.getHostname());
  store.reset();
  EXPECT_EQ(L"", store.getHostname());
}

}  // namespace
}  // namespace hvda::test
