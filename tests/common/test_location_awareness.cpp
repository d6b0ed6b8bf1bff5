// Location awareness over a fake network: DNS servers and domain, adapters,
// ARP table, directory, wireless networks, ICMP echo and the HTTP transport's
// fake, with the rule documents read through the XML model.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "comm/http/http_call_curl.h"
#include "common/location_awareness.h"
#include "common/xml_node.h"
#include "fakes/fake_comm.h"
#include "support/fake_machine.h"

namespace {

using hvda::platform::AdapterFact;

// Gives the address in network byte order, the form the facts below carry. The result of inet_pton
// is not checked, so pass valid dotted text.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The network facts a test edits before it asks.
struct FakeNetwork : hvda::platform::IDnsFacts,
                     hvda::platform::IArpFacts,
                     hvda::platform::IIcmpFacts,
                     hvda::platform::IDirectoryFacts,
                     hvda::platform::IWlanFacts {
  // Holds a value by default, with no servers filled in here. Resetting the optional stands for
  // network parameters that cannot be read at all, which is a different case from an empty server
  // list.
  std::optional<hvda::platform::DnsFact> dnsFact = hvda::platform::DnsFact{};
  std::vector<hvda::platform::ArpEntryFact> arp;
  std::vector<std::string> answering;  // addresses that answer an echo
  std::vector<uint32_t> echoed;        // every echo asked for
  std::vector<DWORD> echoTimeouts;
  hvda::platform::DirectoryFact directoryFact;
  std::vector<hvda::platform::WlanInterfaceFact> wlan;

  std::optional<hvda::platform::DnsFact> dns() override { return dnsFact; }
  std::vector<hvda::platform::ArpEntryFact> neighbours() override { return arp; }
  // Notes the request before looking for an answer, so a test can count echoes that got no reply.
  // An address missing from the answering list still yields a fact, with its status and sender
  // left at their defaults, not an empty optional.
  std::optional<hvda::platform::IcmpEchoFact> echo(uint32_t destination, const std::vector<uint8_t>&,
                                                   DWORD timeoutMs) override {
    echoed.push_back(destination);
    echoTimeouts.push_back(timeoutMs);
    hvda::platform::IcmpEchoFact f;
    for (const auto& a : answering) {
      if (ip(a.c_str()) == destination) {
        f.status = IP_SUCCESS;
        f.from = destination;
      }
    }
    return f;
  }
  hvda::platform::DirectoryFact directory() override { return directoryFact; }
  std::vector<hvda::platform::WlanInterfaceFact> interfaces() override { return wlan; }

  void addArp(const char* address, std::vector<uint8_t> mac) {
    hvda::platform::ArpEntryFact e;
    e.address = ip(address);
    e.mac = std::move(mac);
    e.complete = true;
    e.device = "eth0";
    arp.push_back(e);
  }
};

// The index also forms the name and the last MAC byte, so adapters with different indexes can be
// told apart. A null gateway or DHCP server leaves that fact unset. The DHCP flag is separate from
// the server address, so a test can set one without the other.
AdapterFact adapter(uint32_t index, const char* address, const char* gateway, bool dhcp, const char* dhcpServer) {
  AdapterFact a;
  a.index = index;
  a.name = "eth" + std::to_string(index);
  a.description = a.name;
  a.type = 6;
  a.mac = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(index)};
  a.up = true;
  a.ipv4.push_back({ip(address), ip("255.255.0.0")});
  if (gateway != nullptr) a.gateways.push_back(ip(gateway));
  a.dhcpEnabled = dhcp;
  if (dhcpServer != nullptr) a.dhcpServer = ip(dhcpServer);
  return a;
}

// One rule as the document carries it: value goes into operand1 and kind into the name of
// operand2.
struct Expression {
  std::string value;
  std::string kind;
};

// <LocationAwareness><rule operator=.. setting=../><expressions><dv1:expression>
//   <operand1 value=".."/><operand2 type="string" name=".."/> ...
std::string document(const std::string& op, const std::vector<Expression>& expressions,
                     const std::string& setting = "2") {
  // Op, value and kind go in unescaped, so they must not contain quotes, ampersands or angle
  // brackets. The tags mix prefixes and letter case on purpose of coverage: other tests pass plain
  // names such as LA and rule, and init() reads those too.
  std::string text = "<dv1:LocationAwareness><dv1:rule operator=\"" + op + "\" setting=\"" + setting +
                     "\"></dv1:rule><Expressions>";
  for (const auto& e : expressions) {
    text += "<dv1:expression><Operand1 value=\"" + e.value + "\"></Operand1><operand2 type=\"string\" name=\"" +
            e.kind + "\"></operand2></dv1:expression>";
  }
  return text + "</Expressions></dv1:LocationAwareness>";
}

// The parsed tree is local and gone when this returns, so whatever init() keeps must not point
// into it. The node handed over is the first value of the parsed document, its root element.
int initFrom(const std::string& text) {
  CXMLNode node;
  EXPECT_EQ(0, node.parse(text.c_str())) << text;
  return CLocationAwareness::init(node.getValueAt(0));
}

// Gives the tests one known network in which most kinds of rule have a value that passes. The
// class under test keeps its rules in static state, so they stay in force from one init() to the
// next and a test can change the network between two checks without reading the document again.
class LocationAwarenessTest : public hvda::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    net = std::make_shared<FakeNetwork>();
    // The matching server comes second, so a check that looked at the first one alone would fail.
    net->dnsFact->servers = {ip("10.0.0.9"), ip("10.0.0.2")};
    net->addArp("10.0.0.2", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x02});
    net->addArp("10.1.0.1", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01});
    net->addArp("10.1.0.2", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x03});
    net->directoryFact.reachable = {"corp.example.com"};
    hvda::platform::WlanInterfaceFact w;
    w.description = "wlan0";
    // Office is the connected network. Guest is visible but not connected, so a rule naming it
    // must fail.
    w.networks = {{"Office", "Office", true, 90}, {"Guest", "", false, 50}};
    net->wlan = {w};
    // The first adapter has a gateway and a DHCP server, the second has neither. Checks must
    // therefore search the list and cope with an adapter that lacks the fact they want.
    machine->adapterList = {adapter(2, "10.1.5.7", "10.1.0.1", true, "10.1.0.2"),
                            adapter(3, "192.168.7.4", nullptr, false, nullptr)};
    // One shared object serves all five sources, so a change made through net later in a test is
    // seen by the next check.
    hvda::platform::setDnsFacts(net);
    hvda::platform::setArpFacts(net);
    hvda::platform::setIcmpFacts(net);
    hvda::platform::setDirectoryFacts(net);
    hvda::platform::setWlanFacts(net);
    hvda::fakes::resetFakes();
  }
  // The fake network is taken out of the global hooks before the base class tears the machine
  // down, so later tests do not read this one's facts.
  void TearDown() override {
    hvda::platform::setDnsFacts(nullptr);
    hvda::platform::setArpFacts(nullptr);
    hvda::platform::setIcmpFacts(nullptr);
    hvda::platform::setDirectoryFacts(nullptr);
    hvda::platform::setWlanFacts(nullptr);
    hvda::fakes::resetFakes();
    MachineTest::TearDown();
  }

  // The check's answer, with what it wrote to the standard output.
  bool check(std::string* out = nullptr) {
    // The capture surrounds just the call under test. It has to be closed on every path, because
    // googletest allows one capture of the standard output at a time.
    testing::internal::CaptureStdout();
    bool answer = CLocationAwareness::CheckLocationAwareness() != 0;
    std::string text = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return answer;
  }

  // "<level prefix><message> (CLocationAwareness::<scope>)" as the log writes it.
  static std::string line(const char* level, const std::string& message, const char* scope) {
    return std::string(level) + message + " (CLocationAwareness::" + scope + ")\r\n";
  }
  static constexpr const char* kDebug = "DEBUG - ";
  static constexpr const char* kInfo = "INFO  - ";
  static constexpr const char* kError = "---ERROR--- ";

  std::shared_ptr<FakeNetwork> net;
};

TEST_F(LocationAwarenessTest, EachKindAloneOverATable) {
  struct Case {
    const char* name;
    std::vector<Expression> rules;  // AND of these
    // Runs after the fixture is built and before the document is read; null keeps the fixture's
    // network as it is.
    std::function<void(FakeNetwork&, hvda::test::FakeMachine&)> tweak;
    bool expected;
    std::vector<std::string> lines;  // log lines that must appear
  } cases[] = {
      {"DNS_IP: the second server matches",
       {{"10.0.0.1;10.0.0.2", "DNS_IP"}},
       nullptr,
       true,
       {line(kInfo, "Validating DNS", "checkIPAccess"), line(kDebug, " --IP address check passed", "CheckLocationAwareness")}},
      {"DNS_IP: 010.0.0.2 is not 10.0.0.2",
       {{"010.0.0.2", "DNS_IP"}},
       nullptr,
       false,
       {line(kInfo, "--IP address not found", "checkIPAccess"), line(kDebug, " --IP address check failed", "CheckLocationAwareness")}},
      {"DNS_IP: no such server", {{"10.0.0.3", "DNS_IP"}}, nullptr, false, {}},
      {"DNS_IP: an invalid address never matches", {{"10.0.0.256;10.0.0.2.", "dns_ip"}}, nullptr, false, {}},
      {"DNS_MAC after its DNS_IP (case of the MAC ignored)",
       {{"10.0.0.1;10.0.0.2", "DNS_IP"}, {"11-22-33-44-55-66;aa-bb-cc-dd-ee-02", "DNS_MAC"}},
       nullptr,
       true,
       {line(kInfo, "Validating DNS MAC address", "checkMACAddress"),
        line(kInfo, "Unable to find MAC address", "checkMACAddress"),
        line(kDebug, " --MAC address check passed", "CheckLocationAwareness")}},
      {"DNS_MAC: another MAC",
       {{"10.0.0.2", "DNS_IP"}, {"AA-BB-CC-DD-EE-09", "DNS_MAC"}},
       nullptr,
       false,
       {line(kDebug, " --MAC address check failed", "CheckLocationAwareness")}},
      {"DHCP_IP: the adapter's DHCP server",
       {{"10.1.0.2", "DHCP_IP"}},
       nullptr,
       true,
       {line(kInfo, "Validating DHCP", "checkIPAccess")}},
      {"DHCP_IP: adapters listed, none with that server", {{"10.1.0.3", "DHCP_IP"}}, nullptr, false, {}},
      {"DHCP_MAC after DHCP_IP",
       {{"10.1.0.2", "DHCP_IP"}, {"AA-BB-CC-DD-EE-03", "DHCP_MAC"}},
       nullptr,
       true,
       {line(kInfo, "Validating DHCP MAC address", "checkMACAddress")}},
      {"GATEWAY_IP", {{"10.1.0.1", "GATEWAY_IP"}}, nullptr, true, {line(kInfo, "Validating Gateway", "checkIPAccess")}},
      {"GATEWAY_IP: another gateway", {{"10.1.0.9", "GATEWAY_IP"}}, nullptr, false, {}},
      {"GATEWAY_MAC after GATEWAY_IP",
       {{"10.1.0.1", "GATEWAY_IP"}, {"AA-BB-CC-DD-EE-01", "Gateway_MAC"}},
       nullptr,
       true,
       {line(kInfo, "Validating Gateway MAC address", "checkMACAddress")}},
      {"GATEWAY_MAC: the gateway's MAC is another",
       {{"10.1.0.1", "GATEWAY_IP"}, {"AA-BB-CC-DD-EE-03", "GATEWAY_MAC"}},
       nullptr,
       false,
       {}},
      {"ADAccess: the domain's directory answers",
       {{"", "ADAccess"}},
       nullptr,
       true,
       {line(kInfo, "Validating AD Access", "checkADAccess"), line(kDebug, " --AD check passed", "CheckLocationAwareness")}},
      {"ADAccess: no directory answers",
       {{"", "ADAccess"}},
       [](FakeNetwork& n, hvda::test::FakeMachine&) { n.directoryFact.reachable.clear(); },
       false,
       {line(kDebug, " --AD check failed", "CheckLocationAwareness")}},
      {"SSID: connected to one of the names",
       {{"Lab;Office", "SSID"}},
       nullptr,
       true,
       {line(kInfo, "Validating SSID", "CheckLocationAwareness"), line(kDebug, " --SSID check passed", "CheckLocationAwareness")}},
      {"SSID: a visible network that is not connected", {{"Guest", "SSID"}}, nullptr, false,
       {line(kDebug, " --SSID check failed", "CheckLocationAwareness")}},
      {"DNSDomain: one of the names, case ignored",
       {{"other.com;CORP.Example.com", "DNSDomain"}},
       nullptr,
       true,
       {line(kInfo, "Validating DNS Domain", "getAdapterDNSDomain"),
        line(kDebug, " --DNSDomain check passed", "CheckLocationAwareness")}},
      {"DNSDomain: a parent domain is another name", {{"example.com", "DNSDomain"}}, nullptr, false,
       {line(kDebug, " --DNSDomain check failed", "CheckLocationAwareness")}},
      {"ClientIPByClient: 10.1.* passes 10.1.5.7",
       {{"10.1.*", "ClientIPByClient"}},
       nullptr,
       true,
       {line(kDebug, "Validating Client IP Address By Client", "CheckLocationAwareness"),
        line(kDebug, " --ClientIPAddressByClient check passed", "CheckLocationAwareness")}},
      {"ClientIPByClient: 10.1.* fails 10.10.0.1",
       {{"10.1.*", "ClientIPByClient"}},
       [](FakeNetwork&, hvda::test::FakeMachine& m) {
         m.adapterList = {adapter(2, "10.10.0.1", nullptr, false, nullptr)};
       },
       false,
       {line(kDebug, " --ClientIPAddressByClient check failed", "CheckLocationAwareness")}},
      {"ClientIPByClient: the second adapter's address by prefix", {{"192.168.*", "ClientIPByClient"}}, nullptr, true, {}},
      {"ClientIPByClient: a bare * passes any address", {{"*", "ClientIPByClient"}}, nullptr, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp() once, so the first case sets up again with no
    // TearDown() between. Both must stand being repeated. Every case thus starts from an unedited
    // network, whatever the tweak before it changed.
    SetUp();
    if (c.tweak) c.tweak(*net, *machine);
    const size_t before = logText().size();  // each case reads its own lines
    ASSERT_EQ(0, initFrom(document("AND", c.rules)));
    EXPECT_EQ(c.expected, check());
    std::string log = logText().substr(before);
    for (const auto& l : c.lines) EXPECT_NE(std::string::npos, log.find(l)) << l;
    TearDown();
  }
}

TEST_F(LocationAwarenessTest, ClientAddressRanges) {
  struct Case {
    const char* rule;
    const char* address;
    bool expected;
  } cases[] = {
      {"10.0.0.1-10.0.1.255", "10.0.0.200", true},
      {"10.0.0.1-10.0.1.255", "10.0.1.5", true},
      {"10.0.0.1-10.0.1.255", "10.0.0.1", true},    // both bounds included
      {"10.0.0.1-10.0.1.255", "10.0.1.255", true},
      {"10.0.0.1-10.0.1.255", "10.0.2.1", false},
      {"10.0.0.1-10.0.1.255", "10.0.0.0", false},
      {"10.0.0.1-10.0.1", "10.0.0.200", true},       // a missing fourth number is 0
      {"10.0.1.255-10.0.0.1", "10.0.0.200", false},  // not ascending: a prefix of nothing
      {"10.0.1.255-10.0.0.1", "10.0.1.255", false},
      {"10.0.0.5-10.0.0.5", "10.0.0.5", false},      // not below: a prefix too
      {"10.1.5.7", "10.1.5.7", true},                // a whole address is a prefix of itself
      {"10.1.5.7", "10.1.5.70", true},
      {"192.168.", "192.168.7.4", true},
      {"192.168.", "192.169.7.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + c.address);
    machine->adapterList = {adapter(2, c.address, nullptr, false, nullptr)};
    ASSERT_EQ(0, initFrom(document("or", {{c.rule, "ClientIPByClient"}})));
    EXPECT_EQ(c.expected, check());
  }
}

TEST_F(LocationAwarenessTest, AndOrAndTheOrderOfTheChecks) {
  // SSID (kind 8) is written first but runs after DNS_IP (kind 0).
  const std::vector<Expression> passDns = {{"Office", "SSID"}, {"10.0.0.2", "DNS_IP"}};
  const std::vector<Expression> failDns = {{"Office", "SSID"}, {"10.9.9.9", "DNS_IP"}};
  const std::string validatingSsid = line(kInfo, "Validating SSID", "CheckLocationAwareness");

  // AND: a failed DNS_IP ends it before the SSID check.
  ASSERT_EQ(0, initFrom(document("and", failDns)));
  EXPECT_TRUE(CLocationAwareness::isAndOperator());
  EXPECT_FALSE(check());
  // The map has an entry for a kind once its check has run, so the missing 8 shows that SSID was
  // skipped.
  EXPECT_EQ((std::map<int, bool>{{0, false}}), CLocationAwareness::getLastOutcomes());
  EXPECT_EQ(std::string::npos, logText().find(validatingSsid));

  // AND with both passing runs both.
  ASSERT_EQ(0, initFrom(document("And", passDns)));
  EXPECT_TRUE(check());
  EXPECT_EQ((std::map<int, bool>{{0, true}, {8, true}}), CLocationAwareness::getLastOutcomes());
  // The log grows over the whole test, so these counts are running totals: this is the first SSID
  // check so far.
  EXPECT_EQ(1u, count(logText(), validatingSsid));

  // OR: a passed DNS_IP ends it; the SSID outcome kept is the earlier one.
  net->wlan.clear();
  ASSERT_EQ(0, initFrom(document("or", passDns)));
  EXPECT_FALSE(CLocationAwareness::isAndOperator());
  EXPECT_TRUE(check());
  EXPECT_EQ(1u, count(logText(), validatingSsid));

  // OR: a failed DNS_IP goes on to the SSID, whose answer is the answer.
  ASSERT_EQ(0, initFrom(document("anything", failDns)));
  EXPECT_FALSE(check());
  EXPECT_EQ((std::map<int, bool>{{0, false}, {8, false}}), CLocationAwareness::getLastOutcomes());
  // One SSID check from the passing AND above and one from here.
  EXPECT_EQ(2u, count(logText(), validatingSsid));

  // No rules: false, and nothing runs.
  ASSERT_EQ(0, initFrom(document("and", {})));
  EXPECT_FALSE(check());
}

TEST_F(LocationAwarenessTest, ReadingTheRuleDocument) {
  // Two DNS_IP expressions: the later one stays. Kind names in any case.
  ASSERT_EQ(0, initFrom(document("AND", {{"10.0.0.7", "DNS_IP"}, {"10.0.0.2", "dns_ip"},
                                         {"10.9.9.9", "secbeacon"}, {"x", "NoSuchKind"}})));
  // Four expressions leave one rule: the second DNS_IP replaced the first, the beacon is stored
  // apart, and the unknown kind is dropped.
  EXPECT_EQ((std::map<int, std::string>{{0, "10.0.0.2"}}), CLocationAwareness::getRules());
  EXPECT_EQ("10.9.9.9", CLocationAwareness::getSecureBeacon());
  EXPECT_EQ("2", CLocationAwareness::getSetting());
  // An unknown kind is logged as an error but does not reject the document; init() returned 0
  // above.
  EXPECT_NE(std::string::npos, logText().find(line(kError, "Invalid value in XML", "init")));
  EXPECT_TRUE(check());

  // A later document without a DNS_IP rule: the old rule no longer applies.
  ASSERT_EQ(0, initFrom(document("AND", {{"example.com", "DNSDomain"}})));
  // The new set replaces the old one as a whole and is not merged into it. Kind 9 is DNSDomain.
  EXPECT_EQ((std::map<int, std::string>{{9, "example.com"}}), CLocationAwareness::getRules());
  EXPECT_EQ("", CLocationAwareness::getSecureBeacon());
  // Under AND this would be false even with the old DNS_IP rule still there, because example.com
  // does not match. The count on the next line is what shows that DNS_IP did not run again.
  EXPECT_FALSE(check());
  EXPECT_EQ(1u, count(logText(), line(kInfo, "Validating DNS", "checkIPAccess")));  // only the first check
}

TEST_F(LocationAwarenessTest, RejectedDocumentsChangeNothing) {
  // Has to come before the first init() here, since document() writes a setting of "2" by default.
  EXPECT_EQ("1", CLocationAwareness::getSetting());  // until a document carries one
  // Sets a rule, the AND operator and a beacon, the three things that the rejected documents below
  // must leave untouched.
  ASSERT_EQ(0, initFrom(document("and", {{"10.0.0.2", "DNS_IP"}, {"10.9.9.9", "SecBeacon"}})));
  // A complete expression placed ahead of a broken one. If init() stored rules while still
  // reading, GATEWAY_IP would turn up in getRules() after the failure.
  const std::string good = "<expression><operand1 value=\"10.0.0.1\"></operand1>"
                           "<operand2 type=\"s\" name=\"GATEWAY_IP\"></operand2></expression>";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"no content", "<LocationAwareness>text</LocationAwareness>", "Location Awareness tag not found"},
      {"no node", "<LocationAwareness></LocationAwareness>", "Location Awareness tag not found"},
      {"first child without attributes", "<LA><rule></rule><expressions></expressions></LA>",
       "Location Awareness attributes not found"},
      {"no operator", "<LA><rule setting=\"1\"></rule></LA>", "Location Awareness operator value not found"},
      {"an expression without content",
       "<LA><rule operator=\"or\"></rule><expressions>" + good + "<expression>x</expression></expressions></LA>",
       "v1:expression tag not found"},
      {"no operand2",
       "<LA><rule operator=\"or\"></rule><expressions>" + good +
           "<expression><operand1 value=\"1\"></operand1></expression></expressions></LA>",
       "v1:expression operand not found"},
      {"operand2 with one attribute only",
       "<LA><rule operator=\"or\"></rule><expressions><expression><operand1 value=\"1\"></operand1>"
       "<operand2 name=\"DNS_IP\"></operand2></expression></expressions></LA>",
       "v1:expression operand attribute not found"},
      {"operand1 without attributes",
       "<LA><rule operator=\"or\"></rule><expressions><expression><operand1></operand1>"
       "<operand2 type=\"s\" name=\"DNS_IP\"></operand2></expression></expressions></LA>",
       "v1:expression operand attribute not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, initFrom(c.text));
    EXPECT_NE(std::string::npos, logText().find(line(kError, c.message, "init")));
    EXPECT_EQ((std::map<int, std::string>{{0, "10.0.0.2"}}), CLocationAwareness::getRules());
    // The rejected texts that carry an operator say "or", so a true answer shows that the operator
    // is not taken over before the whole document has been read.
    EXPECT_TRUE(CLocationAwareness::isAndOperator());
    EXPECT_EQ("10.9.9.9", CLocationAwareness::getSecureBeacon());
  }
  // A null node is refused with the same -1 as a malformed document.
  EXPECT_EQ(-1, CLocationAwareness::init(nullptr));

  // A document without a setting keeps the last one read.
  ASSERT_EQ(0, initFrom("<LA><rule operator=\"or\" setting=\"3\"></rule></LA>"));
  ASSERT_EQ(0, initFrom("<LA><rule operator=\"or\"></rule></LA>"));
  EXPECT_EQ("3", CLocationAwareness::getSetting());
  // Unlike the setting, the rules do not carry over: a valid document without expressions leaves
  // an empty set.
  EXPECT_TRUE(CLocationAwareness::getRules().empty());
}

TEST_F(LocationAwarenessTest, MacRulesNeedTheirAddressRule) {
  for (const char* kind : {"DNS_MAC", "DHCP_MAC", "GATEWAY_MAC"}) {
    SCOPED_TRACE(kind);
    // The value lists every MAC in the ARP table, so the failure cannot come from a wrong MAC.
    // What is missing is the address rule of the same group, which supplies the addresses to look
    // up.
    ASSERT_EQ(0, initFrom(document("or", {{"AA-BB-CC-DD-EE-01;AA-BB-CC-DD-EE-02;AA-BB-CC-DD-EE-03", kind}})));
    EXPECT_FALSE(check());
  }
  // One failure for each of the three kinds. The next line shows that a MAC rule does not start
  // the address check by itself.
  EXPECT_EQ(3u, count(logText(), line(kDebug, " --MAC address check failed", "CheckLocationAwareness")));
  EXPECT_EQ(0u, count(logText(), "Validating DNS (CLocationAwareness::checkIPAccess)"));
}

TEST_F(LocationAwarenessTest, StandardOutputDiagnostics) {
  std::string out;
  // An adapter without DHCP names the value looked for.
  ASSERT_EQ(0, initFrom(document("and", {{"10.1.0.3", "DHCP_IP"}})));
  // The first adapter uses DHCP with another server and prints nothing; the second has DHCP off
  // and causes the line. The address printed is the one the rule asks for, not the adapter's own.
  EXPECT_FALSE(check(&out));
  EXPECT_EQ("[ADAPTER] getAdapterInstanceDHCPIP:: DHCP is not enabled on 10.1.0.3\n", out);

  // No adapters: GetAdaptersInfo's ERROR_NO_DATA, by the DHCP and the gateway readers.
  machine->adapterList.clear();
  // The DHCP_IP rule read above is still in force; only the adapter list has changed.
  EXPECT_FALSE(check(&out));
  EXPECT_EQ("[ADAPTER] getAdapterInstanceDHCPIP::GetAdaptersInfo failed with error: 232\n", out);
  // Under OR a failed GATEWAY_IP does not end the check, so the ClientIPByClient rule is tried
  // too, and the whole run prints the same line twice.
  ASSERT_EQ(0, initFrom(document("or", {{"10.1.0.1", "GATEWAY_IP"}, {"10.*", "ClientIPByClient"}})));
  EXPECT_FALSE(check(&out));
  EXPECT_EQ("[ADAPTER] getAdapterInstanceGTWYIP::GetAdaptersInfo failed with error: 232\n"
            "[ADAPTER] getAdapterInstanceGTWYIP::GetAdaptersInfo failed with error: 232\n",
            out);

  // The network parameters cannot be read: the DNS and the DNS-domain readers.
  net->dnsFact.reset();
  // OR again, so that the failed DNS_IP lets the DNSDomain rule run as well.
  ASSERT_EQ(0, initFrom(document("or", {{"10.0.0.2", "DNS_IP"}, {"corp.example.com", "DNSDomain"}})));
  EXPECT_FALSE(check(&out));
  EXPECT_EQ("[ADAPTER] getAdapterDNSIPList:: ERROR_NO_DATA\n[ADAPTER] getAdapterDNSIPList:: ERROR_NO_DATA\n", out);

  // ARP: no reply from a server (SendARP's ERROR_BAD_NET_NAME), then addresses that are none.
  net->dnsFact = hvda::platform::DnsFact{};
  net->dnsFact->servers = {ip("10.0.0.5"), ip("0.0.0.0"), ip("255.255.255.255")};
  // The DNS_IP rule must pass here, because under AND a failure would end the check before any MAC
  // is looked up. The servers set above are the ones it names.
  ASSERT_EQ(0, initFrom(document("and", {{"10.0.0.5;0.0.0.0;255.255.255.255", "DNS_IP"}, {"AA-BB-CC-DD-EE-05", "DNS_MAC"}})));
  EXPECT_FALSE(check(&out));
  EXPECT_EQ("[ADAPTER] GetMACFromIP::Error: SendArp failed with error: 67\n (ERROR_GEN_FAILURE)\n"
            "[ADAPTER] GetMACFromIP::Unrecognized Destination IP 0.0.0.0 \n"
            "[ADAPTER] GetMACFromIP::Unrecognized Destination IP 255.255.255.255 \n",
            out);
  // One line for each address in the rule: a failed lookup moves on to the next address. No
  // earlier step in this test had a MAC rule, so the total belongs to this check.
  EXPECT_EQ(3u, count(logText(), line(kInfo, "Unable to find MAC address", "checkMACAddress")));
}

// The beacon check has two stages: an ICMP echo to the address, then an HTTPS request if the echo
// was answered. The steps below fail it at each stage in turn, and the running totals of echoes,
// requests and log lines show how far it got.
TEST_F(LocationAwarenessTest, SecureBeacon) {
  const std::string validating = line(kInfo, "Validating Secure Beacon", "CheckSecureBeacon");
  const std::string passed = line(kInfo, " --SecureBeacon check passed", "CheckSecureBeacon");
  const std::string failed = line(kInfo, " --SecureBeacon check failed", "CheckSecureBeacon");

  // No beacon: fails without an echo or a request.
  EXPECT_EQ(0, CLocationAwareness::CheckSecureBeacon());
  EXPECT_TRUE(net->echoed.empty());
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());
  EXPECT_EQ(1u, count(logText(), validating));
  EXPECT_EQ(1u, count(logText(), failed));

  ASSERT_EQ(0, initFrom(document("or", {{"10.9.9.9", "SecBeacon"}})));
  EXPECT_TRUE(CLocationAwareness::getRules().empty());  // kept apart from the rules
  // A document with just a beacon leaves no rules, so the location check fails although init()
  // succeeded.
  EXPECT_EQ(0, CLocationAwareness::CheckLocationAwareness());

  // The echo gets no reply: no HTTP request.
  EXPECT_EQ(0, CLocationAwareness::CheckSecureBeacon());
  ASSERT_EQ(1u, net->echoed.size());
  EXPECT_EQ(ip("10.9.9.9"), net->echoed[0]);
  // The echo is given a timeout of 5, far below the 5000 of the HTTP request, so an absent beacon
  // costs little time.
  EXPECT_EQ(5u, net->echoTimeouts[0]);
  EXPECT_TRUE(hvda::fakes::sentRequests().empty());

  // A reply, and the transport succeeds: passed, with the request's fields.
  net->answering = {"10.9.9.9"};
  // The first field is the transport's result, 0 for success, and it decides the outcome. The page
  // text is arbitrary here because the check does not look at it.
  hvda::fakes::setHttpReplies({{0, 10, false, 200, "<html>any page</html>"}});
  EXPECT_EQ(1, CLocationAwareness::CheckSecureBeacon());
  auto sent = hvda::fakes::sentRequests();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(L"10.9.9.9", sent[0].host);
  EXPECT_EQ(L"/HVSecureBeacon/beacon.html", sent[0].path);
  EXPECT_EQ(443, sent[0].port);
  EXPECT_TRUE(sent[0].https);
  EXPECT_EQ(L"wellKnownCertPath", sent[0].verifCertPath);  // the system's roots, for this very host
  EXPECT_EQ(L"10.9.9.9", sent[0].expectedServerName);
  EXPECT_FALSE(sent[0].getCertOnly);
  EXPECT_EQ(0, _wcsicmp(L"none", sent[0].authType.c_str()));
  EXPECT_FALSE(sent[0].clientAuth);
  EXPECT_EQ(5000u, sent[0].connectTimeoutMs);
  EXPECT_EQ(5000u, sent[0].transferTimeoutMs);
  EXPECT_EQ(HTTP_REQUEST_TYPE_BEACON, sent[0].requestType);
  EXPECT_EQ(0u, sent[0].bodySize);
  EXPECT_EQ(1u, count(logText(), passed));

  // The transport fails (an HTTP 404): failed, whatever the page says.
  hvda::fakes::setHttpReplies({{70023, 10, false, 404, "<html>beacon</html>"}});
  // The echo is still answered, so the request does go out; the second entry in sentRequests()
  // confirms it.
  EXPECT_EQ(0, CLocationAwareness::CheckSecureBeacon());
  EXPECT_EQ(2u, hvda::fakes::sentRequests().size());
  // The three failures are the missing beacon, the unanswered echo and this 404.
  EXPECT_EQ(3u, count(logText(), failed));

  // A beacon that is not an address gets no echo at all.
  ASSERT_EQ(0, initFrom(document("or", {{"beacon.corp.example.com", "SecBeacon"}})));
  EXPECT_EQ(0, CLocationAwareness::CheckSecureBeacon());
  // Still the three echoes from before: no reply, success and the 404. The host name added neither
  // an echo nor a request.
  EXPECT_EQ(3u, net->echoed.size());
  EXPECT_EQ(2u, hvda::fakes::sentRequests().size());

  // A new document without a beacon removes it.
  ASSERT_EQ(0, initFrom(document("or", {{"10.0.0.2", "DNS_IP"}})));
  EXPECT_EQ(0, CLocationAwareness::CheckSecureBeacon());
  // No fourth echo, so the old beacon address is really gone and not just hidden by the new rule.
  EXPECT_EQ(3u, net->echoed.size());
}

TEST_F(LocationAwarenessTest, InitOnAnotherThreadWhileChecksRun) {
  // Both rule sets pass, so every check sees one whole set or the other.
  const std::string a = document("or", {{"10.0.0.2", "DNS_IP"}, {"10.9.9.9", "SecBeacon"}});
  const std::string b = document("and", {{"10.1.*", "ClientIPByClient"}});
  // Installed before the thread starts, so that the first check already has rules to run.
  ASSERT_EQ(0, initFrom(a));
  std::atomic<int> failedReads{0};
  // The thread counts its failures and leaves the assertion to the main thread. It starts with b,
  // so its first init() already changes the set.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      CXMLNode node;
      if (node.parse((i % 2 == 0 ? b : a).c_str()) != 0 || CLocationAwareness::init(node.getValueAt(0)) != 0) {
        ++failedReads;
      }
    }
  });
  int passed = 0;
  // One capture spans the whole loop; check() is not used because it would open and close a
  // capture on every pass.
  testing::internal::CaptureStdout();
  // Adding the results works as a count because a passed check returns exactly 1.
  for (int i = 0; i < 200; ++i) passed += CLocationAwareness::CheckLocationAwareness();
  testing::internal::GetCapturedStdout();
  // Must come before the counter is compared and before a and b go out of scope, since the thread
  // uses all three by reference.
  reader.join();
  EXPECT_EQ(200, passed);
  EXPECT_EQ(0, failedReads.load());
}

}  // namespace
