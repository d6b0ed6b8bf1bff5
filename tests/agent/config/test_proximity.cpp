// Proximity evaluation: the ranks that order the connection points, and the
// probe threads that measure them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/config/server_list.h"
#include "common/xml_node.h"
#include "fakes/fake_comm.h"
#include "platform/settings.h"
#include "support/test_env.h"

namespace {

CServer entry(const wchar_t* host, int time, int accepts, BYTE caError) {
  CServer server;
  server.host = host;
  server.responseTime = time;
  server.acceptsClients = accepts;
  server.caCertError = caError;
  return server;
}

std::string listOf(const std::vector<std::string>& hosts) {
  std::string text =
      "<operationMode><authenticateEndpoints>true</authenticateEndpoints></operationMode><opGroups>"
      "<opGroup name=\"default\"><op type=\"SYNC_REQUEST\" proto=\"HTTPS\" port=\"8443\" authenticationType=\"NONE\" "
      "path=\"/probe\"></op></opGroup></opGroups><servers>";
  for (const std::string& host : hosts) {
    text += "<server fqdn=\"" + host + "\" dn=\"cn-" + host + "\" opGroup=\"default\"><group name=\"g\"></group></server>";
  }
  return text + "</servers>";
}

void load(CServerList& list, const std::vector<std::string>& hosts) {
  CXMLNode node;
  ASSERT_EQ(0, node.parse(listOf(hosts).c_str()));
  ASSERT_EQ(0, list.init(&node, false));
}

std::vector<std::wstring> hostsOf(CServerList& list) {
  std::vector<CPSWString> hosts;
  list.getServerHostNames(hosts);
  std::vector<std::wstring> out;
  for (const CPSWString& host : hosts) out.emplace_back(host.getStr());
  return out;
}

}  // namespace

TEST(ProximityRank, AnsweredAndAcceptingFirstCertificateFailuresLast) {
  struct Case {
    const char* name;
    std::vector<CServer> servers;
    std::vector<std::wstring> order;
  };
  const std::vector<Case> cases = {
      {"accepting before faster non-accepting",
       {entry(L"a", 80, 0, 0), entry(L"b", 120, 1, 0)}, {L"b", L"a"}},
      {"within a rank by time",
       {entry(L"a", 300, 1, 0), entry(L"b", 20, 1, 0), entry(L"c", 100, 1, 0)}, {L"b", L"c", L"a"}},
      {"silent after answered, certificate failure after silent",
       {entry(L"ca", -1, 1, 1), entry(L"silent", -1, 1, 0), entry(L"slow", 5000, 0, 0)}, {L"slow", L"silent", L"ca"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CServer> servers = c.servers;
    sortByProximityRank(servers);
    std::vector<std::wstring> order;
    for (const CServer& s : servers) order.emplace_back(s.host.getStr());
    EXPECT_EQ(c.order, order);
  }
}

// Without the certificate file no probe is sent and every entry ends unranked
// by time; the evaluation still returns, and the times say when it ran.
TEST(ProximityEvaluation, WithoutCertificateFileEveryProbeFails) {
  hvda::fakes::resetFakes();
  std::filesystem::remove(hvda::platform::programDir() + "/caCert.txt");
  CServerList list;
  load(list, {"a.example", "b.example", "c.example"});
  ASSERT_TRUE(list.setServerRespTime(1, 40));  // from an earlier evaluation
  list.evalAndSortByRespTime({}, true);
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());
  for (int i = 0; i < 3; ++i) {
    CServer server;
    ASSERT_TRUE(list.getServer(i, server));
    EXPECT_EQ(-1, server.responseTime);
    EXPECT_EQ(0, server.caCertError);
  }
  EXPECT_NE(0, list.getLastEvaluationTime());
  EXPECT_EQ(list.getLastEvaluationTime(), list.getLastFullEvaluationTime());
}

// A full evaluation probes with the new CA certificate file and waits for
// every probe.
TEST(ProximityEvaluation, ProbesEachServerOverHttpsOnPort443WithItsName) {
  hvda::fakes::resetFakes();
  hvda::test::writeFile(hvda::platform::programDir() + "/newCacert.txt", "PEM");
  hvda::fakes::FakeHttpReply reply;
  reply.sendDuration = 33;
  hvda::fakes::setHttpReplies({reply});
  CServerList list;
  load(list, {"a.example", "b.example"});
  list.evalAndSortByRespTime({L"X-Probe: 1"}, true);
  EXPECT_FALSE(list.isEvaluating());
  const std::vector<HttpRequest> sent = hvda::fakes::sentRequests();
  ASSERT_EQ(2u, sent.size());
  for (const HttpRequest& request : sent) {
    EXPECT_TRUE(request.https);
    EXPECT_EQ(443, request.port);
    EXPECT_EQ(L"/probe", request.path);
    EXPECT_EQ(L"cn-" + request.host, request.expectedServerName);
    EXPECT_EQ(std::wstring::npos, request.verifCertPath.find(L"caCert.txt"));
  }
  std::vector<CPSWString> timed;
  list.getServerHostNamesWithRespTimeSet(timed);
  EXPECT_EQ(2u, timed.size());
  CServer best;
  ASSERT_TRUE(list.getServer(0, best));
  EXPECT_EQ(33, best.responseTime);
}

TEST(ProximityEvaluation, OneServerIsNotProbed) {
  hvda::fakes::resetFakes();
  hvda::test::writeFile(hvda::platform::programDir() + "/caCert.txt", "PEM");
  CServerList list;
  load(list, {"only.example"});
  list.evalAndSortByRespTime({}, false);
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());
  EXPECT_NE(0, list.getLastEvaluationTime());
  EXPECT_EQ((std::vector<std::wstring>{L"only.example"}), hostsOf(list));
}

// A certificate failure reported by the transport ranks the server last.
TEST(ProximityEvaluation, CertificateFailureRanksLast) {
  hvda::fakes::resetFakes();
  hvda::test::writeFile(hvda::platform::programDir() + "/caCert.txt", "PEM");
  hvda::fakes::FakeHttpReply bad;
  bad.result = 81002;
  bad.proximityCacertFail = true;
  hvda::fakes::setHttpReplies({bad});
  CServerList list;
  load(list, {"a.example", "b.example"});
  list.evalAndSortByRespTime({}, false);
  list.waitForProbes();
  EXPECT_EQ(0, list.getNumServersCacertSuited());
}
