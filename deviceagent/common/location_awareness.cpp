#include "common/location_awareness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/http/http_call_curl.h"
#include "common/blob.h"
#include "common/stelvane_log.h"
#include "common/wlan.h"
#include "common/xml_node.h"
#include "platform/win32.h"

namespace {

const char* const kInit = "CLocationAwareness::init";
const char* const kCheck = "CLocationAwareness::CheckLocationAwareness";
const char* const kIpAccess = "CLocationAwareness::checkIPAccess";
const char* const kMacAddress = "CLocationAwareness::checkMACAddress";
const char* const kAdAccess = "CLocationAwareness::checkADAccess";
const char* const kDnsDomain = "CLocationAwareness::getAdapterDNSDomain";
const char* const kBeacon = "CLocationAwareness::CheckSecureBeacon";

struct RuleSet {
  std::map<int, std::string> rules;
  bool andOperator = false;
  std::string beacon;
  std::string setting = "1";
};

// One rule set for the process, made on first use and never destroyed. The
// configuration may be read again on another thread than the checks run on.
struct State {
  CRITICAL_SECTION lock;
  RuleSet set;
  std::map<int, bool> outcomes;
  State() { InitializeCriticalSection(&lock); }
};

State& state() {
  static State* s = new State;
  return *s;
}

class Locked {
 public:
  Locked() { EnterCriticalSection(&state().lock); }
  ~Locked() { LeaveCriticalSection(&state().lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

RuleSet snapshot() {
  Locked lock;
  return state().set;
}

struct KindName {
  const char* name;
  int kind;
};
const KindName kKinds[] = {
    {"DNS_IP", CLocationAwareness::KIND_DNS_IP},
    {"DNS_MAC", CLocationAwareness::KIND_DNS_MAC},
    {"DHCP_IP", CLocationAwareness::KIND_DHCP_IP},
    {"DHCP_MAC", CLocationAwareness::KIND_DHCP_MAC},
    {"GATEWAY_IP", CLocationAwareness::KIND_GATEWAY_IP},
    {"GATEWAY_MAC", CLocationAwareness::KIND_GATEWAY_MAC},
    {"SecBeacon", CLocationAwareness::KIND_SEC_BEACON},
    {"ADAccess", CLocationAwareness::KIND_AD_ACCESS},
    {"SSID", CLocationAwareness::KIND_SSID},
    {"DNSDomain", CLocationAwareness::KIND_DNS_DOMAIN},
    {"ClientIPByClient", CLocationAwareness::KIND_CLIENT_IP_BY_CLIENT},
};

int kindOf(const char* name) {
  for (const auto& k : kKinds) {
    if (_stricmp(k.name, name) == 0) return k.kind;
  }
  return -1;
}

// The non-empty parts of a ";"-separated list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(';', from);
    if (at == std::string::npos) at = text.size();
    if (at > from) parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return parts;
}

// Reads a decimal number at `p`; false when there is no digit. Values are
// capped so that long digit runs cannot overflow (they are all above 255).
bool readNumber(const char*& p, unsigned* value) {
  if (*p < '0' || *p > '9') return false;
  unsigned v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 100000) v = v * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  *value = v;
  return true;
}

// Four decimal numbers below 256 with dots between them, the whole text, at
// most 15 characters.
bool isValidAddress(const std::string& text) {
  if (text.empty() || text.size() > 15) return false;
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    if (i > 0 && *p++ != '.') return false;
    if (!readNumber(p, &v) || v > 255) return false;
  }
  return *p == '\0';
}

// The wide form of an 8-bit text through the thread's ANSI code page.
std::wstring ansiToWide(const std::string& text) {
  int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::vector<wchar_t> wide(static_cast<size_t>(units));
  MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), -1, wide.data(), units);
  return std::wstring(wide.data());
}

// ---- network facts --------------------------------------------------------------------

// The DNS servers and the domain name from GetNetworkParams; false after a
// diagnostic on the standard output.
bool getAdapterDNSIPList(std::vector<std::string>* servers, std::string* domain) {
  ULONG size = sizeof(FIXED_INFO);
  auto* info = static_cast<FIXED_INFO*>(malloc(size));
  if (info == nullptr) return false;
  DWORD result = GetNetworkParams(info, &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    free(info);
    info = static_cast<FIXED_INFO*>(malloc(size));
    if (info == nullptr) return false;
    result = GetNetworkParams(info, &size);
  }
  if (result != NO_ERROR) {
    switch (result) {
      case ERROR_NOT_SUPPORTED:
        printf("[ADAPTER] getAdapterDNSIPList:: ERROR_NOT_SUPPORTED\n");
        break;
      case ERROR_INVALID_PARAMETER:
        printf("[ADAPTER] getAdapterDNSIPList:: ERROR_INVALID_PARAMETER\n");
        break;
      case ERROR_BUFFER_OVERFLOW:
        printf("[ADAPTER] getAdapterDNSIPList:: ERROR_BUFFER_OVERFLOW\n");
        break;
      case ERROR_NO_DATA:
        printf("[ADAPTER] getAdapterDNSIPList:: ERROR_NO_DATA\n");
        break;
      default:
        printf("[ADAPTER] getAdapterDNSIPList:: ERROR_OTHER %lu\n", static_cast<unsigned long>(result));
        break;
    }
    free(info);
    return false;
  }
  if (servers != nullptr) {
    for (const IP_ADDR_STRING* s = &info->DnsServerList; s != nullptr; s = s->Next) {
      servers->push_back(std::string(s->IpAddress.String, strnlen(s->IpAddress.String, sizeof(s->IpAddress.String))));
    }
  }
  if (domain != nullptr) *domain = std::string(info->DomainName, strnlen(info->DomainName, sizeof(info->DomainName)));
  free(info);
  return true;
}

// The adapters from GetAdaptersInfo; empty after a diagnostic naming the caller.
std::vector<BYTE> getAdapters(bool forDhcp) {
  ULONG size = sizeof(IP_ADAPTER_INFO);
  std::vector<BYTE> buffer(size);
  DWORD result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, 0);
    result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  }
  if (result != NO_ERROR) {
    if (forDhcp) {
      printf("[ADAPTER] getAdapterInstanceDHCPIP::GetAdaptersInfo failed with error: %lu\n",
             static_cast<unsigned long>(result));
    } else {
      printf("[ADAPTER] getAdapterInstanceGTWYIP::GetAdaptersInfo failed with error: %lu\n",
             static_cast<unsigned long>(result));
    }
    return {};
  }
  return buffer;
}

const IP_ADAPTER_INFO* firstAdapter(const std::vector<BYTE>& buffer) {
  return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
}

// The MAC address of an address by ARP, as "XX-XX-XX-XX-XX-XX"; false after a
// diagnostic.
bool getMACFromIP(const std::string& address, std::string* mac) {
  IPAddr destination = inet_addr(address.c_str());
  if (destination == 0 || destination == INADDR_NONE) {
    printf("[ADAPTER] GetMACFromIP::Unrecognized Destination IP %s \n", address.c_str());
    return false;
  }
  ULONG bytes[2] = {};
  ULONG length = 6;
  DWORD result = SendARP(destination, 0, bytes, &length);
  if (result != NO_ERROR) {
    printf("[ADAPTER] GetMACFromIP::Error: SendArp failed with error: %lu\n", static_cast<unsigned long>(result));
    switch (result) {
      case ERROR_GEN_FAILURE:
      case ERROR_BAD_NET_NAME:
        printf(" (ERROR_GEN_FAILURE)\n");
        break;
      case ERROR_INVALID_PARAMETER:
        printf(" (ERROR_INVALID_PARAMETER)\n");
        break;
      case ERROR_BUFFER_OVERFLOW:
        printf(" (ERROR_BUFFER_OVERFLOW)\n");
        break;
      case ERROR_NOT_FOUND:
        printf(" (ERROR_NOT_FOUND)\n");
        break;
      case ERROR_INVALID_USER_BUFFER:
        printf(" (ERROR_INVALID_USER_BUFFER)\n");
        break;
      default:
        break;
    }
    return false;
  }
  const auto* b = reinterpret_cast<const BYTE*>(bytes);
  char text[3 * 6 + 1] = {};
  int at = 0;
  for (int i = 0; i < 6; ++i) {
    at += snprintf(text + at, sizeof(text) - static_cast<size_t>(at), i < 5 ? "%.2X-" : "%.2X", b[i]);
  }
  *mac = text;
  return true;
}

// ---- the checks -------------------------------------------------------------------------

bool dnsIpMatches(const std::string& value) {
  std::vector<std::string> servers;
  if (!getAdapterDNSIPList(&servers, nullptr)) return false;
  for (const auto& address : splitList(value)) {
    if (!isValidAddress(address)) continue;
    for (const auto& server : servers) {
      if (_stricmp(address.c_str(), server.c_str()) == 0) return true;
    }
  }
  return false;
}

bool dhcpIpMatches(const std::string& value) {
  std::vector<BYTE> buffer = getAdapters(true);
  for (const IP_ADAPTER_INFO* a = firstAdapter(buffer); a != nullptr; a = a->Next) {
    if (a->DhcpEnabled == 0) {
      printf("[ADAPTER] getAdapterInstanceDHCPIP:: DHCP is not enabled on %s\n", value.c_str());
      continue;
    }
    if (strncmp(a->DhcpServer.IpAddress.String, value.c_str(), 16) == 0) return true;
  }
  return false;
}

bool gatewayMatches(const std::string& value) {
  std::vector<BYTE> buffer = getAdapters(false);
  for (const IP_ADAPTER_INFO* a = firstAdapter(buffer); a != nullptr; a = a->Next) {
    for (const IP_ADDR_STRING* g = &a->GatewayList; g != nullptr; g = g->Next) {
      if (strncmp(g->IpAddress.String, value.c_str(), 16) == 0) return true;
    }
  }
  return false;
}

bool checkIPAccess(int kind, const std::string& value) {
  bool passed = false;
  switch (kind) {
    case CLocationAwareness::KIND_DNS_IP:
      log(kIpAccess, LOG_INFO, L"Validating DNS");
      passed = dnsIpMatches(value);
      break;
    case CLocationAwareness::KIND_DHCP_IP:
      log(kIpAccess, LOG_INFO, L"Validating DHCP");
      passed = dhcpIpMatches(value);
      break;
    default:
      log(kIpAccess, LOG_INFO, L"Validating Gateway");
      passed = gatewayMatches(value);
      break;
  }
  if (!passed) log(kIpAccess, LOG_INFO, L"--IP address not found");
  return passed;
}

bool macListed(const std::string& address, const std::string& macs) {
  std::string mac;
  if (!getMACFromIP(address, &mac)) return false;
  for (const auto& listed : splitList(macs)) {
    if (_stricmp(listed.c_str(), mac.c_str()) == 0) return true;
  }
  return false;
}

bool checkMACAddress(int kind, const std::string& value, const std::map<int, std::string>& rules) {
  switch (kind) {
    case CLocationAwareness::KIND_DNS_MAC:
      log(kMacAddress, LOG_INFO, L"Validating DNS MAC address");
      break;
    case CLocationAwareness::KIND_DHCP_MAC:
      log(kMacAddress, LOG_INFO, L"Validating DHCP MAC address");
      break;
    default:
      log(kMacAddress, LOG_INFO, L"Validating Gateway MAC address");
      break;
  }
  const int ipKind = kind - 1;  // each MAC kind follows its IP kind
  auto ip = rules.find(ipKind);
  if (ip == rules.end()) return false;
  if (kind != CLocationAwareness::KIND_DNS_MAC) {
    return checkIPAccess(ipKind, ip->second) && isValidAddress(ip->second) && macListed(ip->second, value);
  }
  for (const auto& address : splitList(ip->second)) {
    if (checkIPAccess(ipKind, address) && isValidAddress(address) && macListed(address, value)) return true;
    log(kMacAddress, LOG_INFO, L"Unable to find MAC address");
  }
  return false;
}

bool checkADAccess() {
  log(kAdAccess, LOG_INFO, L"Validating AD Access");
  char domain[256] = {};
  DWORD size = sizeof(domain);
  if (DnsQueryConfig(DnsConfigPrimaryDomainName_A, 0, nullptr, nullptr, domain, &size) != ERROR_SUCCESS) return false;
  domain[sizeof(domain) - 1] = '\0';
  std::string path = std::string("LDAP://") + domain + "/DC=";
  for (const char* p = domain; *p != '\0'; ++p) {
    if (*p == '.') {
      path += ",DC=";
    } else {
      path += *p;
    }
  }
  std::wstring widePath = ansiToWide(path);
  IADs* object = nullptr;
  HRESULT hr = ADsGetObject(widePath.c_str(), IID_IADs, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return false;
  if (object != nullptr) object->Release();
  return true;
}

bool getAdapterDNSDomain(const std::string& value) {
  log(kDnsDomain, LOG_INFO, L"Validating DNS Domain");
  std::string domain;
  if (!getAdapterDNSIPList(nullptr, &domain)) return false;
  for (const auto& name : splitList(value)) {
    if (_stricmp(name.c_str(), domain.c_str()) == 0) return true;
  }
  return false;
}

// How many numbers, each followed by a dot, the text begins with (up to `most`);
// -1 when one of them is 256 or more.
int dottedNumbers(const char* p, int most) {
  int count = 0;
  while (count < most) {
    unsigned v = 0;
    const char* q = p;
    if (!readNumber(q, &v) || *q != '.') break;
    if (v > 255) return -1;
    p = q + 1;
    ++count;
  }
  return count;
}

bool isPrefixPattern(const std::string& p) {
  const char* text = p.c_str();
  if (p.size() <= 4) {
    unsigned v = 0;
    const char* q = text;
    if (!readNumber(q, &v) || v < 256) return true;
  }
  if (p.size() <= 8 && dottedNumbers(text, 2) >= 1) return true;
  if (p.size() <= 12 && dottedNumbers(text, 3) >= 2) return true;
  return false;
}

// At least three of an address's four dot-separated numbers (a missing fourth
// is 0), each below 256, as a 32-bit number with the first most significant.
bool readRangeBound(const std::string& text, uint32_t* value) {
  if (text.size() > 16) return false;
  const char* p = text.c_str();
  uint32_t parts[4] = {};
  int count = 0;
  for (; count < 4; ++count) {
    unsigned v = 0;
    if (count > 0) {
      if (*p != '.') break;
      const char* q = p + 1;
      if (!readNumber(q, &v)) break;
      p = q;
    } else if (!readNumber(p, &v)) {
      break;
    }
    if (v > 255) return false;
    parts[count] = v;
  }
  if (count < 3) return false;
  *value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  return true;
}

bool checkClientIP(const std::string& value) {
  const std::string prefix = value.substr(0, value.find('*'));
  bool usePrefix = isPrefixPattern(prefix);
  uint32_t low = 0, high = 0;
  if (!usePrefix) {
    size_t dash = value.find('-');
    usePrefix = dash == std::string::npos || !readRangeBound(value.substr(0, dash), &low) ||
                !readRangeBound(value.substr(dash + 1), &high) || !(low < high);
  }
  std::vector<BYTE> buffer = getAdapters(false);
  for (const IP_ADAPTER_INFO* a = firstAdapter(buffer); a != nullptr; a = a->Next) {
    const char* address = a->IpAddressList.IpAddress.String;
    if (usePrefix) {
      if (_strnicmp(address, prefix.c_str(), prefix.size()) == 0) return true;
      continue;
    }
    uint32_t own = 0;
    if (readRangeBound(address, &own) && own >= low && own <= high) return true;
  }
  return false;
}

}  // namespace

int CLocationAwareness::init(CXMLValue* element) {
  CXMLNode* content = element != nullptr ? element->getChildNode() : nullptr;
  if (content == nullptr) {
    log(kInit, LOG_ERROR, L"Location Awareness tag not found");
    return -1;
  }
  CXMLValue* node = content->getValueAt(0);
  if (node == nullptr) {
    log(kInit, LOG_ERROR, L"Location Awareness node not found");
    return -1;
  }
  CXMLAttributeList* attributes = node->getAttributes();
  if (attributes->size() == 0) {
    log(kInit, LOG_ERROR, L"Location Awareness attributes not found");
    return -1;
  }
  const char* op = attributes->getValue("operator");
  if (op == nullptr) {
    log(kInit, LOG_ERROR, L"Location Awareness operator value not found");
    return -1;
  }
  // Built apart and put in place whole, so a rule that a new document leaves out
  // stops applying and a rejected document changes nothing.
  RuleSet next;
  next.andOperator = _stricmp(op, "and") == 0;
  const char* setting = attributes->getValue("setting");
  next.setting = setting != nullptr ? setting : snapshot().setting;

  CXMLValue* expressions = content->findValue("expressions");
  CXMLNode* list = expressions != nullptr ? expressions->getChildNode() : nullptr;
  const int count = list != nullptr ? list->getCount() : 0;
  for (int i = 0; i < count; ++i) {
    CXMLValue* expression = list->getValueAt(i);
    CXMLNode* parts = expression != nullptr ? expression->getChildNode() : nullptr;
    if (parts == nullptr) {
      log(kInit, LOG_ERROR, L"v1:expression tag not found");
      return -1;
    }
    CXMLValue* operand1 = parts->findValue("operand1");
    CXMLValue* operand2 = parts->findValue("operand2");
    if (operand1 == nullptr || operand2 == nullptr) {
      log(kInit, LOG_ERROR, L"v1:expression operand not found");
      return -1;
    }
    CXMLAttribute* valueAttribute = operand1->getAttributes()->getAt(0);
    CXMLAttribute* nameAttribute = operand2->getAttributes()->getAt(1);
    if (valueAttribute == nullptr || nameAttribute == nullptr) {
      log(kInit, LOG_ERROR, L"v1:expression operand attribute not found");
      return -1;
    }
    const char* value = valueAttribute->getValue();
    const int kind = kindOf(nameAttribute->getValue());
    if (kind == KIND_SEC_BEACON) {
      next.beacon = value;
    } else if (kind >= 0) {
      next.rules[kind] = value;
    } else {
      log(kInit, LOG_ERROR, L"Invalid value in XML");
    }
  }
  Locked lock;
  state().set = std::move(next);
  return 0;
}

int CLocationAwareness::CheckLocationAwareness() {
  const RuleSet set = snapshot();
  bool answer = false;
  for (const auto& [kind, value] : set.rules) {
    bool passed = false;
    switch (kind) {
      case KIND_DNS_IP:
      case KIND_DHCP_IP:
      case KIND_GATEWAY_IP:
        passed = checkIPAccess(kind, value);
        log(kCheck, LOG_DEBUG, passed ? L" --IP address check passed" : L" --IP address check failed");
        break;
      case KIND_DNS_MAC:
      case KIND_DHCP_MAC:
      case KIND_GATEWAY_MAC:
        passed = checkMACAddress(kind, value, set.rules);
        log(kCheck, LOG_DEBUG, passed ? L" --MAC address check passed" : L" --MAC address check failed");
        break;
      case KIND_AD_ACCESS:
        passed = checkADAccess();
        log(kCheck, LOG_DEBUG, passed ? L" --AD check passed" : L" --AD check failed");
        break;
      case KIND_SSID:
        log(kCheck, LOG_INFO, L"Validating SSID");
        passed = isConnectedToSsid(value.c_str());
        log(kCheck, LOG_DEBUG, passed ? L" --SSID check passed" : L" --SSID check failed");
        break;
      case KIND_DNS_DOMAIN:
        passed = getAdapterDNSDomain(value);
        log(kCheck, LOG_DEBUG, passed ? L" --DNSDomain check passed" : L" --DNSDomain check failed");
        break;
      case KIND_CLIENT_IP_BY_CLIENT:
        log(kCheck, LOG_DEBUG, L"Validating Client IP Address By Client");
        passed = checkClientIP(value);
        log(kCheck, LOG_DEBUG,
            passed ? L" --ClientIPAddressByClient check passed" : L" --ClientIPAddressByClient check failed");
        break;
      default:
        log(kCheck, LOG_ERROR, L"Invalid rule supplied: Ignoring");
        break;
    }
    {
      Locked lock;
      state().outcomes[kind] = passed;
    }
    answer = passed;
    if (set.andOperator ? !passed : passed) break;
  }
  return answer ? 1 : 0;
}

int CLocationAwareness::CheckSecureBeacon() {
  log(kBeacon, LOG_INFO, L"Validating Secure Beacon");
  const std::string beacon = snapshot().beacon;
  bool passed = false;
  if (!beacon.empty()) {
    bool echoed = false;
    const IPAddr address = inet_addr(beacon.c_str());
    HANDLE icmp = address != 0 && address != INADDR_NONE ? IcmpCreateFile() : INVALID_HANDLE_VALUE;
    if (icmp != INVALID_HANDLE_VALUE) {
      char request[1] = {};
      struct {
        ICMP_ECHO_REPLY reply;
        char room[8];  // an ICMP error's data
      } answer = {};
      DWORD replies = IcmpSendEcho(icmp, address, request, 0, nullptr, &answer, sizeof(answer), 5);
      echoed = replies > 0 && answer.reply.Status == IP_SUCCESS;
      IcmpCloseHandle(icmp);
    }
    if (echoed) {
      CBlob page;
      HttpRequest request;
      request.host = ansiToWide(beacon);
      request.path = L"/HVSecureBeacon/beacon.html";
      request.port = 443;
      request.https = true;
      // The beacon vouches for the network only when it is the server it claims
      // to be; a request without a verification mode is refused by the transport.
      request.verifCertPath = L"wellKnownCertPath";
      request.expectedServerName = request.host;
      request.authType = L"none";
      request.connectTimeoutMs = 5000;
      request.transferTimeoutMs = 5000;
      request.requestType = HTTP_REQUEST_TYPE_BEACON;
      request.respData = &page;
      CHTTPCall_curl call;
      passed = call.sendReq(request) == 0;
    }
  }
  log(kBeacon, LOG_INFO, passed ? L" --SecureBeacon check passed" : L" --SecureBeacon check failed");
  return passed ? 1 : 0;
}

std::map<int, std::string> CLocationAwareness::getRules() { return snapshot().rules; }

bool CLocationAwareness::isAndOperator() { return snapshot().andOperator; }

std::string CLocationAwareness::getSecureBeacon() { return snapshot().beacon; }

std::string CLocationAwareness::getSetting() { return snapshot().setting; }

std::map<int, bool> CLocationAwareness::getLastOutcomes() {
  Locked lock;
  return state().outcomes;
}
