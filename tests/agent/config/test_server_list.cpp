// The server list: reading and writing its document, the connection points of
// each address form, the per-message-type lookups and its reader/writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/server_list.h"
#include "comm/auth/client_auth.h"
#include "common/xml_node.h"
#include "support/test_env.h"

namespace {

const char* kGroups =
    "<opGroups>"
    "<opGroup name=\"default\">"
    "<op type=\"SYNC_REQUEST\" proto=\"HTTPSESP\" port=\"443\" authenticationType=\"NONE\" path=\"/sync\"></op>"
    "<op type=\"HB\" proto=\"ESP\" port=\"80\" authenticationType=\"DEVICE\" path=\"/hb\">"
    "<attr name=\"HB_INTERVAL\" value=\"45\"></attr><attr name=\"HB_RESTRICT\" value=\"3\"></attr></op>"
    "<op type=\"DSM_DOWNLOAD\" proto=\"HTTP\" port=\"8080\" authenticationType=\"USER\" path=\"/dl\"></op>"
    "<op type=\"ODD\" proto=\"FTP\" port=\"21\" authenticationType=\"NONE\" path=\"/x\"></op>"
    "</opGroup>"
    "<opGroup name=\"secure\">"
    "<op type=\"DSM_SSL_DOWNLOAD\" proto=\"HTTPS\" port=\"8443\" authenticationType=\"BOTH\" path=\"/sdl\"></op>"
    "<op type=\"HB\" proto=\"HTTPS\" port=\"443\" authenticationType=\"NONE\" path=\"/hb\"><attr name=\"HB_INTERVAL\" value=\"0\"></attr></op>"
    "</opGroup>"
    "</opGroups>";

std::string listXml(const std::string& servers, const std::string& extra = "") {
  return "<proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>false</authenticateEndpoints>"
         "</operationMode>" +
         std::string(kGroups) + "<servers>" + servers + "</servers>" + extra;
}

const char* kServers =
    "<server addr=\"10.0.0.1\" addr6=\"fe80::1\" fqdn=\"hv1.example\" dn=\"hv1\" opGroup=\"default\" type=\"HV\" "
    "acceptsClients=\"true\"><group name=\"g1\"></group><group name=\"g2\"></group></server>"
    "<server addr=\"\" fqdn=\"hv2.example\" dn=\"hv2\" opGroup=\"secure\" type=\"GRD\" acceptsClients=\"false\">"
    "<group name=\"g1\"></group></server>";

int initFrom(CServerList& list, const std::string& xml, bool keepFullText = false) {
  CXMLNode node;
  EXPECT_EQ(0, node.parse(xml.c_str())) << xml;
  return list.init(&node, keepFullText);
}

std::string written(CServerList& list) {
  CXMLNode node;
  EXPECT_EQ(0, list.getXML(&node));
  const char* text = node.serializeChildren();
  return text != nullptr ? text : "";
}

std::wstring w(const CPSWString& text) { return text.getStr(); }

}  // namespace

// Write, read, write: the second writing equals the first, over lists that
// exercise each part of the document.
TEST(ServerListDocument, RoundTripsOverATableOfLists) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no groups, no servers",
       "<proximityTimeout>-1</proximityTimeout><operationMode><authenticateEndpoints>true</authenticateEndpoints>"
       "</operationMode>"},
      {"all address forms", listXml(kServers)},
      {"only addr", listXml("<server addr=\"10.1.1.1\" dn=\"a\" opGroup=\"default\"><group name=\"g\"></group></server>")},
      {"only addr6", listXml("<server addr6=\"2001:db8::7\" dn=\"b\" opGroup=\"default\"><group name=\"g\"></group></server>")},
      {"only fqdn", listXml("<server fqdn=\"only.example\" dn=\"c\" opGroup=\"default\"><group name=\"g\"></group></server>")},
      {"escaped values",
       listXml("<server fqdn=\"q.example\" dn=\"CN=&quot;A &amp; B&quot; &lt;x&gt;\" opGroup=\"default\">"
               "<group name=\"a&amp;b\"></group></server>",
               "<authPrincipals><authPrincipal realm=\"EX&amp;AMPLE\" name=\"HTTP/&lt;h&gt;\"></authPrincipal>"
               "</authPrincipals>")},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    CServerList first;
    ASSERT_EQ(0, initFrom(first, xml));
    const std::string once = written(first);
    CServerList second;
    ASSERT_EQ(0, initFrom(second, once));
    EXPECT_EQ(once, written(second));
    EXPECT_EQ(first.getServerCount(), second.getServerCount());
  }
}

TEST(ServerListDocument, EachAddressFormIsAConnectionPointAndTheServerIsWrittenOnce) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml(kServers)));
  std::vector<CPSWString> hosts;
  list.getServerHostNames(hosts);
  ASSERT_EQ(4u, hosts.size());
  EXPECT_EQ(L"10.0.0.1", w(hosts[0]));
  EXPECT_EQ(L"[fe80::1]", w(hosts[1]));
  EXPECT_EQ(L"hv1.example", w(hosts[2]));
  // An empty "addr" counts as absent: the name is the host.
  EXPECT_EQ(L"hv2.example", w(hosts[3]));

  const std::string text = written(list);
  EXPECT_NE(std::string::npos,
            text.find("<server addr=\"10.0.0.1\" addr6=\"fe80::1\" fqdn=\"hv1.example\" dn=\"hv1\" opGroup=\"default\" "
                      "type=\"HV\" acceptsClients=\"true\">"));
  EXPECT_EQ(text.find("addr6=\"fe80::1\""), text.rfind("addr6=\"fe80::1\""));
}

// A server known only by its IPv6 address or name keeps it through a write and
// a read (the writer puts an empty "addr" in front of it).
TEST(ServerListDocument, ServerWithoutIPv4SurvivesWriteAndRead) {
  for (const char* server : {"<server addr6=\"2001:db8::9\" dn=\"d\" opGroup=\"default\"><group name=\"g\"></group></server>",
                             "<server fqdn=\"n.example\" dn=\"d\" opGroup=\"default\"><group name=\"g\"></group></server>"}) {
    SCOPED_TRACE(server);
    CServerList first;
    ASSERT_EQ(0, initFrom(first, listXml(server)));
    CServerList second;
    ASSERT_EQ(0, initFrom(second, written(first)));
    CServer a, b;
    ASSERT_TRUE(first.getServer(0, a));
    ASSERT_TRUE(second.getServer(0, b));
    EXPECT_FALSE(b.host.isEmpty());
    EXPECT_EQ(w(a.host), w(b.host));
    EXPECT_EQ(1, second.getServerCount());
  }
}

TEST(ServerListDocument, ValuesWithMarkupCharactersStayValues) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml("<server fqdn=\"e.example\" dn=\"a&lt;b&gt;&amp;&quot;\" opGroup=\"default\">"
                                      "<group name=\"g\"></group></server>")));
  CServer server;
  ASSERT_TRUE(list.getServer(0, server));
  EXPECT_EQ(L"a<b>&\"", w(server.dn));

  // xmllint reads the written list, in a root of its own, with the same value.
  const std::string path = hvda::test::machineRoot() + "/list.xml";
  hvda::test::writeFile(path, "<HVGRDNetwork>" + written(list) + "</HVGRDNetwork>");
  std::string out;
  ASSERT_EQ(0, hvda::test::runCommand("xmllint --xpath 'string(//server/@dn)' '" + path + "'", &out));
  EXPECT_EQ("a<b>&\"", out.substr(0, out.find_last_not_of('\n') + 1));
}

TEST(ServerListDocument, ReadingRulesAndDefaults) {
  struct Case {
    const char* name;
    std::string xml;
    int result;
    int timeout;
  };
  const std::string mode = "<operationMode><authenticateEndpoints>true</authenticateEndpoints></operationMode>";
  const std::vector<Case> cases = {
      {"timeout 0 reads as 120", "<proximityTimeout>0</proximityTimeout>" + mode, 0, 120},
      {"timeout missing reads as 120", mode, 0, 120},
      {"timeout -1 stays", "<proximityTimeout>-1</proximityTimeout>" + mode, 0, -1},
      {"no operationMode fails", "<proximityTimeout>5</proximityTimeout>", 70001, -1},
      {"authenticateEndpoints not a boolean fails",
       "<operationMode><authenticateEndpoints>yes</authenticateEndpoints></operationMode>", 70001, -1},
      {"server without dn fails", listXml("<server addr=\"1.1.1.1\" opGroup=\"default\"><group name=\"g\"></group></server>"),
       70001, -1},
      {"server with empty dn fails",
       listXml("<server addr=\"1.1.1.1\" dn=\"\" opGroup=\"default\"><group name=\"g\"></group></server>"), 70001, -1},
      {"server without address fails", listXml("<server dn=\"x\" opGroup=\"default\"><group name=\"g\"></group></server>"),
       70001, -1},
      {"server without opGroup fails", listXml("<server addr=\"1.1.1.1\" dn=\"x\"><group name=\"g\"></group></server>"),
       70001, -1},
      {"server without children fails", listXml("<server addr=\"1.1.1.1\" dn=\"x\" opGroup=\"default\"></server>"), 70001,
       -1},
      {"group without name fails", listXml("<server addr=\"1.1.1.1\" dn=\"x\" opGroup=\"default\"><group></group></server>"),
       70001, -1},
      {"op without path fails",
       mode + "<opGroups><opGroup name=\"g\"><op type=\"A\" proto=\"HTTP\" port=\"1\" authenticationType=\"NONE\"></op>"
              "</opGroup></opGroups>",
       70001, -1},
      {"attr without name fails",
       mode + "<opGroups><opGroup name=\"g\"><op type=\"A\" proto=\"HTTP\" port=\"1\" authenticationType=\"NONE\" "
              "path=\"/\"><attr value=\"1\"></attr></op></opGroup></opGroups>",
       70001, -1},
      {"empty opGroup fails", mode + "<opGroups><opGroup name=\"g\"></opGroup></opGroups>", 70001, -1},
      {"principal of another name fails", mode + "<authPrincipals><x realm=\"a\" name=\"b\"></x></authPrincipals>", 70001,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CServerList list;
    // A failed read leaves an empty, cleared list behind, whatever it held.
    ASSERT_EQ(0, initFrom(list, listXml(kServers)));
    EXPECT_EQ(c.result, initFrom(list, c.xml));
    EXPECT_EQ(c.timeout, list.getProximityTimeout());
    if (c.result != 0) {
      EXPECT_EQ(0, list.getServerCount());
      EXPECT_TRUE(list.isAuthenticateEndpoints());
    }
  }
}

TEST(ServerListDocument, ServerAttributeDefaults) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml("<server addr=\"1.1.1.1\" dn=\"a\" opGroup=\"default\" type=\"hv\" acceptsClients=\"TRUE\">"
                                      "<group name=\"g\"></group><other></other></server>"
                                      "<server addr=\"1.1.1.2\" dn=\"b\" opGroup=\"default\" acceptsClients=\"false\">"
                                      "<group name=\"g\"></group></server>")));
  CServer first, second;
  ASSERT_TRUE(list.getServer(0, first));
  ASSERT_TRUE(list.getServer(1, second));
  EXPECT_EQ(L"GRD", w(first.type));  // only "HV" and "GRD", exactly
  EXPECT_EQ(1, first.acceptsClients);  // only "true" and "false", exactly
  EXPECT_EQ(L"GRD", w(second.type));
  EXPECT_EQ(0, second.acceptsClients);
  EXPECT_EQ(-1, first.responseTime);
  EXPECT_TRUE(first.isInGroup(L"g"));
  EXPECT_FALSE(first.isInGroup(L""));
  EXPECT_FALSE(first.isInGroup(L"G"));
}

TEST(ServerListDocument, FullTextIsWrittenBackWithItsMarkAndKeptOverReloads) {
  const std::string server = listXml(kServers, "<custom>kept</custom>");
  CServerList list;
  ASSERT_EQ(0, initFrom(list, server, true));
  EXPECT_TRUE(list.hasFullText());
  const std::string once = written(list);
  EXPECT_EQ(server + "<fullXmlStored>1</fullXmlStored>", once);

  // A stored list read back without the flag stays whole through its mark,
  // and the mark is not doubled.
  CServerList reloaded;
  ASSERT_EQ(0, initFrom(reloaded, once));
  EXPECT_TRUE(reloaded.hasFullText());
  EXPECT_EQ(once, written(reloaded));

  CServerList plain;
  ASSERT_EQ(0, initFrom(plain, listXml(kServers)));
  EXPECT_FALSE(plain.hasFullText());
  EXPECT_EQ(std::string::npos, written(plain).find("fullXmlStored"));
}

TEST(ServerListDocument, PrincipalsReachTheClientAuthentication) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml(kServers, "<authPrincipals><authPrincipal realm=\"EX.COM\" name=\"HTTP/hv1\">"
                                                "</authPrincipal></authPrincipals>")));
  CAuthPrincipals principals = CclientAuth::getInstance().getAuthPrincipals();
  ASSERT_EQ(1u, principals.getPrincipals().size());
  EXPECT_EQ(L"EX.COM", w(principals.getPrincipals()[0].realm));
  EXPECT_EQ(L"HTTP/hv1", w(principals.getPrincipals()[0].name));
  // A list without principals empties the process-wide list.
  ASSERT_EQ(0, initFrom(list, listXml(kServers)));
  EXPECT_TRUE(CclientAuth::getInstance().getAuthPrincipals().isEmpty());
}

// ---------------------------------------------------------------- selection

TEST(ServerListSelection, ConfigPerMessageType) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml(kServers)));
  struct Case {
    const wchar_t* host;
    const wchar_t* type;
    int result;
    bool https;
    int port;
    const wchar_t* path;
    int mode;
    const wchar_t* auth;
    const wchar_t* dn;
  };
  const std::vector<Case> cases = {
      {L"10.0.0.1", L"SYNC_REQUEST", 0, true, 443, L"/sync", 1, L"NONE", L"hv1"},
      {L"[fe80::1]", L"HB", 0, false, 80, L"/hb", 2, L"DEVICE", L"hv1"},
      {L"hv1.example", L"DSM_DOWNLOAD", 0, false, 8080, L"/dl", 0, L"USER", L"hv1"},
      {L"hv2.example", L"DSM_SSL_DOWNLOAD", 0, true, 8443, L"/sdl", 0, L"BOTH", L"hv2"},
      {L"hv2.example", L"SYNC_REQUEST", 70002, false, -7, L"", -7, L"", L"hv2"},  // group lacks the op
      {L"HV1.EXAMPLE", L"SYNC_REQUEST", 70002, false, -7, L"", -7, L"", L""},     // hosts compare exactly
      {L"10.0.0.1", L"sync_request", 70002, false, -7, L"", -7, L"", L"hv1"},     // types too
      {L"10.0.0.1", L"ODD", 70001, false, 21, L"/x", 2, L"NONE", L"hv1"},         // scheme neither http nor https
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host, c.host + wcslen(c.host)) + " " + std::string(c.type, c.type + wcslen(c.type)));
    CPSWString dn, path, auth;
    bool https = false;
    int port = -7;
    int mode = -7;
    EXPECT_EQ(c.result, list.getConfig(c.host, c.type, dn, https, port, path, mode, auth));
    EXPECT_EQ(c.https, https);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.path, w(path));
    EXPECT_EQ(c.mode, mode);
    EXPECT_EQ(c.auth, w(auth));
    EXPECT_EQ(c.dn, w(dn));
  }
}

TEST(ServerListSelection, DownloadConfigFallsBackToPlainDownload) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml(kServers)));
  CPSWString dn, path, auth;
  bool https = true;
  int port = 0, mode = 0;
  ASSERT_EQ(0, list.getDownloadConfig(L"10.0.0.1", dn, https, port, path, mode, auth));
  EXPECT_FALSE(https);
  EXPECT_EQ(8080, port);
  ASSERT_EQ(0, list.getDownloadConfig(L"hv2.example", dn, https, port, path, mode, auth));
  EXPECT_TRUE(https);
  EXPECT_EQ(8443, port);
  EXPECT_EQ(0, list.getAuthenticationType(L"10.0.0.1", L"HB", auth));
  EXPECT_EQ(L"DEVICE", w(auth));
}

TEST(ServerListSelection, HeartbeatSettingsAndSupportedTypes) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml(kServers)));
  int interval = 600, restriction = 9;
  EXPECT_EQ(0, list.getHBSettings(L"10.0.0.1", interval, restriction));
  EXPECT_EQ(45, interval);
  EXPECT_EQ(3, restriction);
  // An interval of 0 is a failure; the missing restriction keeps the caller's.
  interval = 600;
  restriction = 9;
  EXPECT_EQ(70001, list.getHBSettings(L"hv2.example", interval, restriction));
  EXPECT_EQ(0, interval);
  EXPECT_EQ(9, restriction);
  EXPECT_EQ(70001, list.getHBSettings(L"nowhere", interval, restriction));

  EXPECT_TRUE(list.isMsgTypeSupported(L"HB"));
  EXPECT_FALSE(list.isMsgTypeSupported(L"DSM_SSL_DOWNLOAD"));  // only in "secure"
  CServerList noDefault;
  ASSERT_EQ(0, initFrom(noDefault, "<operationMode><authenticateEndpoints>true</authenticateEndpoints></operationMode>"));
  EXPECT_FALSE(noDefault.isMsgTypeSupported(L"HB"));
}

TEST(ServerListSelection, LookupsByIndexHostAndGroup) {
  CServerList list;
  CServer server;
  EXPECT_FALSE(list.getServer(0, server));  // empty
  ASSERT_EQ(0, initFrom(list, listXml(kServers)));
  EXPECT_TRUE(list.getServer(3, server));
  EXPECT_FALSE(list.getServer(4, server));
  EXPECT_FALSE(list.getServer(-1, server));
  EXPECT_TRUE(list.findServer(L"[fe80::1]", server));
  EXPECT_EQ(L"hv1", w(server.dn));
  EXPECT_FALSE(list.findServer(L"fe80::1", server));
  COpGroup group;
  EXPECT_TRUE(list.getServerOpGroup(L"hv2.example", group));
  EXPECT_EQ(L"secure", w(group.name));
  EXPECT_FALSE(list.getOpGroup(L"Secure", group));
  ASSERT_TRUE(list.getOpGroup(L"default", group));
  const COp* hb = group.findOp(L"HB");
  ASSERT_NE(nullptr, hb);
  EXPECT_STREQ(L"45", hb->getProp(L"HB_INTERVAL"));
  EXPECT_EQ(nullptr, hb->getProp(L"hb_interval"));
  EXPECT_EQ(nullptr, group.findOp(L"NONE"));

  EXPECT_TRUE(list.setServerRespTime(2, 77));
  EXPECT_FALSE(list.setServerRespTime(9, 77));
  std::vector<CPSWString> timed;
  list.getServerHostNamesWithRespTimeSet(timed);
  ASSERT_EQ(1u, timed.size());
  EXPECT_EQ(L"hv1.example", w(timed[0]));
  list.resetRespTimes();
  timed.clear();
  list.getServerHostNamesWithRespTimeSet(timed);
  EXPECT_TRUE(timed.empty());
}

TEST(ServerListSelection, SchemeAndModeOfEachProto) {
  struct Case {
    const wchar_t* proto;
    const wchar_t* scheme;
    int mode;
  };
  for (const Case& c : {Case{L"HTTP", L"http", 0}, Case{L"HTTPS", L"https", 0}, Case{L"ESP", L"http", 2},
                        Case{L"HTTPSESP", L"https", 1}, Case{L"https", L"https", 2}}) {
    COp op;
    op.proto = c.proto;
    EXPECT_EQ(c.scheme, w(op.getScheme()));
    EXPECT_EQ(c.mode, op.getQMDocMode());
  }
}

TEST(ServerListSelection, CopyAndAssignTakeEverythingButProbeState) {
  CServerList list;
  ASSERT_EQ(0, initFrom(list, listXml(kServers), true));
  CServerList copy(list);
  EXPECT_EQ(written(list), written(copy));
  CServerList assigned;
  assigned.assign(list);
  EXPECT_EQ(written(list), written(assigned));
  EXPECT_EQ(4, assigned.getServerCount());
  ASSERT_EQ(0, assigned.clear());
  EXPECT_EQ(0, assigned.getServerCount());
  EXPECT_EQ(-1, assigned.getProximityTimeout());
  EXPECT_FALSE(assigned.hasFullText());
}

// Readers never see a half-read list: while one thread reloads the list in a
// loop between two documents, readers only ever count 1 or 4 connection points
// and each lookup finds a consistent server.
TEST(ServerListLock, ReadersSeeWholeListsWhileAWriterReloads) {
  CServerList list;
  const std::string one = listXml("<server addr=\"9.9.9.9\" dn=\"x\" opGroup=\"default\"><group name=\"g\"></group></server>");
  const std::string four = listXml(kServers);
  ASSERT_EQ(0, initFrom(list, one));
  CXMLNode oneNode, fourNode;
  ASSERT_EQ(0, oneNode.parse(one.c_str()));
  ASSERT_EQ(0, fourNode.parse(four.c_str()));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::vector<CPSWString> hosts;
        list.getServerHostNames(hosts);
        if (hosts.size() != 1 && hosts.size() != 4) {
          ++bad;
        }
        CServer server;
        if (list.getServer(0, server) && w(server.host) != L"9.9.9.9" && w(server.host) != L"10.0.0.1") {
          ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(0, list.init(i % 2 == 0 ? &fourNode : &oneNode, false));
  }
  stop = true;
  for (std::thread& t : readers) {
    t.join();
  }
  EXPECT_EQ(0, bad.load());
}
