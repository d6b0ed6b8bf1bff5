// Location awareness: whether the computer stands inside the organisation's
// network when no management server can be reached, decided by one process-wide
// rule set (DNS, DHCP and gateway addresses and their MAC addresses, directory
// access, wireless networks, the DNS domain, the client's own address) or by
// asking the secure beacon.
#pragma once

#include <map>
#include <string>

class CXMLValue;

class CLocationAwareness {
 public:
  // Check kinds, in the order the rules are evaluated.
  enum CheckKind : int {
    KIND_DNS_IP = 0,
    KIND_DNS_MAC = 1,
    KIND_DHCP_IP = 2,
    KIND_DHCP_MAC = 3,
    KIND_GATEWAY_IP = 4,
    KIND_GATEWAY_MAC = 5,
    KIND_SEC_BEACON = 6,  // kept apart as the beacon's address, never a rule
    KIND_AD_ACCESS = 7,
    KIND_SSID = 8,
    KIND_DNS_DOMAIN = 9,
    KIND_CLIENT_IP_BY_CLIENT = 10,
  };

  // Reads the rule set from the location-awareness element. Each successful
  // read replaces the whole rule set (operator, rules and beacon address), so a
  // rule left out of a new document no longer applies; a rejected document
  // changes nothing. 0, or -1 after an error message.
  static int init(CXMLValue* element);

  // Runs the rules in ascending kind order: with AND up to the first failed
  // check, with OR up to the first passed one. The outcome of the last check
  // run; false without rules.
  static int CheckLocationAwareness();

  // An ICMP echo to the beacon, then an HTTPS request of its page.
  static int CheckSecureBeacon();

  // What the rule set holds now, and the outcome of each kind's last check.
  static std::map<int, std::string> getRules();
  static bool isAndOperator();
  static std::string getSecureBeacon();
  static std::string getSetting();  // the "setting" attribute; "1" until one is read
  static std::map<int, bool> getLastOutcomes();
};
