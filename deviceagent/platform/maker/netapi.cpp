/*
 * Answers Windows questions about the computer's names, its domain and its users from facts about
 * the Linux host. The host's facts come from gethostname, /etc/hosts and the samba, sssd and
 * Kerberos configuration, and configured facts can then replace single fields. The exported
 * functions check their arguments, take the facts in force and convert the texts to wide
 * characters. The two computer-name functions fill the caller's buffer, while the Net functions
 * return calloc memory that the caller gives back through NetApiBufferFree.
 */
#include "platform/maker/netapi.h"

#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/facts.h"
#include "platform/identity.h"
#include "platform/modules.h"
#include "platform/security.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string upper(std::string s) {
  // The cast matters for bytes above 0x7F, as in UTF-8 names: where char is signed they are
  // negative, which toupper does not accept.
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// "[section]" and "key = value" files (krb5.conf, sssd.conf, smb.conf): section -> key -> value.
// Keys are lower-cased; the first value of a key wins.
std::map<std::string, std::map<std::string, std::string>> readIni(const std::string& path) {
  // A file that is missing or cannot be opened gives an empty map, so callers index it without a
  // check and get empty strings.
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    line = trim(line);
    // Only a marker at the start of a line makes it a comment; "a = b ; c" keeps the value "b ;
    // c".
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lowerText(trim(line.substr(0, eq)));
    // emplace leaves a key that is already there untouched. A section that appears twice shares
    // one map, so the first value counts across both parts.
    out[section].emplace(key, trim(line.substr(eq + 1)));
  }
  return out;
}

bool exists(const char* path) { return access(path, F_OK) == 0; }

// The host's domain from /etc/hosts: the canonical name of a line that lists the host name.
std::string domainFromHosts(const std::string& host) {
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, canonical, alias;
    if (!(words >> address >> canonical)) continue;
    bool lists = lowerText(canonical) == lowerText(host);
    while (!lists && words >> alias) lists = lowerText(alias) == lowerText(host);
    // For host "web1" and canonical name "web1.example.test", the character at index 4 is the dot
    // and the result is "example.test". A bare "web1" or "web1." is too short to hold a domain, so
    // the search goes on with the next line.
    if (lists && canonical.size() > host.size() + 1 && canonical[host.size()] == '.' &&
        lowerText(canonical.substr(0, host.size())) == lowerText(host)) {
      return canonical.substr(host.size() + 1);
    }
  }
  return {};
}

class HostComputerFacts : public IComputerFacts {
 public:
  ComputerFact computer() override {
    ScopedProcessFileRights rights;  // the machine's configuration, read as the agent
    ComputerFact c;
    // The zeroed buffer and the length one short keep the name terminated even when gethostname
    // cuts it.
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    std::string full = name;
    auto dot = full.find('.');
    c.hostName = full.substr(0, dot);
    c.dnsDomain = dot == std::string::npos ? domainFromHosts(c.hostName) : full.substr(dot + 1);

    auto smb = readIni("/etc/samba/smb.conf");
    std::string workgroup = smb["global"]["workgroup"];
    std::string realm;
    // A directory domain of sssd, or a Kerberos realm with this host's keys, makes the machine joined.
    auto sssd = readIni("/etc/sssd/sssd.conf");
    // The map is sorted by section name, so with "domain/a" and "domain/b" the first is taken,
    // whatever their order in the file. The realm is krb5_realm, else ad_domain, else the text
    // after the seven characters of "domain/".
    for (auto& [section, values] : sssd) {
      if (section.compare(0, 7, "domain/") != 0) continue;
      realm = values.count("krb5_realm") ? values["krb5_realm"]
                                         : values.count("ad_domain") ? values["ad_domain"] : section.substr(7);
      break;
    }
    // A default realm in krb5.conf does not count without the keytab. The sources are tried in
    // order, and each is looked at only while the realm is still empty.
    if (realm.empty() && exists("/etc/krb5.keytab")) realm = readIni("/etc/krb5.conf")["libdefaults"]["default_realm"];
    if (realm.empty() && lowerText(smb["global"]["security"]) == "ads") realm = smb["global"]["realm"];
    if (!realm.empty()) {
      // 3 is NetSetupDomainName and the 2 below is NetSetupWorkgroupName; NetGetJoinInformation
      // casts the number straight to that enum.
      c.joinStatus = 3;
      c.realm = upper(realm);
      // With realm "CORP.EXAMPLE.TEST" and no workgroup the join name is "CORP"; a realm without a
      // dot is used whole. If no DNS domain was found, it becomes "corp.example.test".
      c.joinName = !workgroup.empty() ? upper(workgroup) : upper(c.realm.substr(0, c.realm.find('.')));
      if (c.dnsDomain.empty()) c.dnsDomain = lowerText(c.realm);
    } else {
      c.joinStatus = 2;
      c.joinName = workgroup.empty() ? "WORKGROUP" : upper(workgroup);
    }
    return c;
  }
};

// facts.json "computer": field by field over the host's.
class ConfiguredComputerFacts : public IComputerFacts {
 public:
  ComputerFact computer() override {
    ComputerFact c = hostComputerFacts()->computer();
    auto tree = factsOverride("computer");
    if (!tree) return c;
    // The host's value is passed as the default, so a field that is absent, or a joinStatus that
    // is not a number, keeps it. The fields are independent: setting a realm here does not change
    // the join status.
    c.hostName = tree->get<std::string>("hostName", c.hostName);
    c.dnsDomain = tree->get<std::string>("dnsDomain", c.dnsDomain);
    c.joinStatus = tree->get<int>("joinStatus", c.joinStatus);
    c.joinName = tree->get<std::string>("joinName", c.joinName);
    c.realm = tree->get<std::string>("realm", c.realm);
    return c;
  }
};

std::wstring fullyQualified(const ComputerFact& c) {
  return fromUtf8(c.dnsDomain.empty() ? c.hostName : c.hostName + "." + c.dnsDomain);
}

std::wstring lowerWide(std::wstring s) {
  for (auto& ch : s) ch = static_cast<wchar_t>(towlower(static_cast<wint_t>(ch)));
  return s;
}

// One allocation holding a record and its texts, released with NetApiBufferFree.
template <class Record>
Record* allocateRecord(const std::vector<std::wstring>& texts, std::vector<LPWSTR>* pointers) {
  // Rounds the record up to a multiple of 16 so that the texts behind it start aligned: 8 bytes
  // become 16, while 32 stay 32.
  size_t head = (sizeof(Record) + 15) & ~size_t{15};
  size_t units = 0;
  for (const auto& t : texts) units += t.size() + 1;
  auto* memory = static_cast<BYTE*>(calloc(1, head + units * sizeof(WCHAR)));
  // The pointer list stays empty on this path, so callers must test the record before they use
  // texts[0].
  if (memory == nullptr) return nullptr;
  auto* at = reinterpret_cast<WCHAR*>(memory + head);
  for (const auto& t : texts) {
    std::copy(t.begin(), t.end(), at);
    at[t.size()] = L'\0';
    // The pointers come out in the order of the texts given. They point into the record's own
    // block and must not be freed separately.
    pointers->push_back(at);
    at += t.size() + 1;
  }
  return reinterpret_cast<Record*>(memory);
}

}  // namespace

std::shared_ptr<IComputerFacts> hostComputerFacts() { return hostFacts<HostComputerFacts>(); }

std::shared_ptr<IComputerFacts> computerFacts() { return FactsSlot<IComputerFacts, ConfiguredComputerFacts>::inForce(); }

void setComputerFacts(std::shared_ptr<IComputerFacts> facts) { FactsSlot<IComputerFacts, ConfiguredComputerFacts>::install(std::move(facts)); }

std::wstring computerNetbiosName() {
  std::wstring name = fromUtf8(upper(computerFacts()->computer().hostName));
  // The cut comes after the conversion to wide characters, so it counts characters and not UTF-8
  // bytes.
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  return name;
}

std::wstring domainNetbiosName() {
  ComputerFact c = computerFacts()->computer();
  // joinName holds the workgroup on an unjoined machine, so the status decides whether it may be
  // given out as a domain.
  return c.joinStatus == NetSetupDomainName ? fromUtf8(upper(c.joinName)) : std::wstring();
}

bool isLocalComputerName(LPCWSTR name) {
  if (name == nullptr) return true;
  std::wstring n = name;
  while (!n.empty() && (n.front() == L'\\' || n.front() == L'/')) n.erase(n.begin());
  // A name made of slashes alone is empty by now and counts as the local computer.
  if (n.empty()) return true;
  n = lowerWide(n);
  ComputerFact c = computerFacts()->computer();
  // A host name longer than 15 characters is matched both in full and in its shortened NetBIOS
  // form.
  return n == lowerWide(computerNetbiosName()) || n == lowerWide(fromUtf8(c.hostName)) ||
         n == lowerWide(fullyQualified(c)) || n == L"localhost" || n == L".";
}

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name = computerNetbiosName();
  // The size counts the terminator on the way in: "HOST1" needs 6. A call with 5 fails and sets it
  // to 6, and a call with 6 succeeds and leaves 5.
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

extern "C" BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ComputerFact c = computerFacts()->computer();
  std::wstring name;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      name = computerNetbiosName();
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = fromUtf8(c.hostName);
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      // A machine without a DNS domain gives an empty name; that is a success with length 0,
      // though the buffer still needs room for the terminator.
      name = fromUtf8(c.dnsDomain);
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      name = fullyQualified(c);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

extern "C" NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* name, PNETSETUP_JOIN_STATUS status) {
  if (name == nullptr || status == nullptr) return ERROR_INVALID_PARAMETER;
  if (!isLocalComputerName(server)) return ERROR_BAD_NETPATH;
  ComputerFact c = computerFacts()->computer();
  std::wstring text = fromUtf8(c.joinName);
  // calloc zeroes the extra character, which therefore serves as the terminator. The outputs are
  // written only once nothing can fail any more.
  auto* out = static_cast<LPWSTR>(calloc(text.size() + 1, sizeof(WCHAR)));
  if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::copy(text.begin(), text.end(), out);
  *name = out;
  *status = static_cast<NETSETUP_JOIN_STATUS>(c.joinStatus);
  return NERR_Success;
}

extern "C" NET_API_STATUS NetWkstaUserGetInfo(LPWSTR reserved, DWORD level, LPBYTE* buffer) {
  if (reserved != nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  std::vector<BYTE> sid = sidBytes(threadSid());
  WCHAR name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid.data(), name, &nameLength, domain, &domainLength, &use)) {
    return NERR_UserNotFound;
  }
  // The logon server is filled in only when the account's domain is this computer's own name; for
  // other accounts it stays an empty text.
  std::wstring server = wcscmp(domain, computerNetbiosName().c_str()) == 0 ? computerNetbiosName() : L"";
  std::vector<LPWSTR> texts;
  if (level == 0) {
    auto* info = allocateRecord<WKSTA_USER_INFO_0>({name}, &texts);
    if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    info->wkui0_username = texts[0];
    *buffer = reinterpret_cast<LPBYTE>(info);
  } else {
    // Fields with nothing to report get an empty text instead of a null pointer, so a caller can
    // read each of them.
    auto* info = allocateRecord<WKSTA_USER_INFO_1>({name, domain, L"", server}, &texts);
    if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    info->wkui1_username = texts[0];
    info->wkui1_logon_domain = texts[1];
    info->wkui1_oth_domains = texts[2];
    info->wkui1_logon_server = texts[3];
    *buffer = reinterpret_cast<LPBYTE>(info);
  }
  return NERR_Success;
}

extern "C" NET_API_STATUS NetUserGetInfo(LPCWSTR server, LPCWSTR userName, DWORD level, LPBYTE* buffer) {
  if (userName == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 10) return ERROR_INVALID_LEVEL;
  if (!isLocalComputerName(server)) return ERROR_BAD_NETPATH;
  auto user = userFacts()->byName(toUtf8(userName));
  if (!user || user->name.empty()) return NERR_UserNotFound;
  // The name returned is the one in the user facts, not the text the caller passed in.
  std::wstring name = fromUtf8(user->name);
  std::vector<LPWSTR> texts;
  if (level == 0) {
    auto* info = allocateRecord<USER_INFO_0>({name}, &texts);
    if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    info->usri0_name = texts[0];
    *buffer = reinterpret_cast<LPBYTE>(info);
  } else {
    auto* info = allocateRecord<USER_INFO_10>({name, L"", L"", fromUtf8(user->fullName)}, &texts);
    if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    info->usri10_name = texts[0];
    info->usri10_comment = texts[1];
    info->usri10_usr_comment = texts[2];
    info->usri10_full_name = texts[3];
    *buffer = reinterpret_cast<LPBYTE>(info);
  }
  return NERR_Success;
}

extern "C" NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  // This must stay the counterpart of calloc above. A record and its texts are one block, so one
  // call releases both, and free accepts null.
  free(buffer);
  return NERR_Success;
}

namespace {
// The agent loads netapi32 at run time (LoadLibraryW of "<system folder>\netapi32.dll").
const hvda::platform::StandInRegistration g_netapi32(
    L"netapi32.dll", {{"NetGetJoinInformation", HVDA_EXPORT(NetGetJoinInformation)},
                      {"NetWkstaUserGetInfo", HVDA_EXPORT(NetWkstaUserGetInfo)},
                      {"NetUserGetInfo", HVDA_EXPORT(NetUserGetInfo)},
                      {"NetApiBufferFree", HVDA_EXPORT(NetApiBufferFree)}});
}  // namespace
