#include "platform/security.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/facts.h"
#include "platform/identity.h"
#include "platform/maker/netapi.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

// ---- SID bytes ------------------------------------------------------------------
const BYTE* sidPtr(PSID sid) { return static_cast<const BYTE*>(sid); }

bool validSid(PSID sid) {
  if (sid == nullptr) return false;
  const BYTE* p = sidPtr(sid);
  return p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD sidLength(PSID sid) { return 8 + 4 * static_cast<DWORD>(sidPtr(sid)[1]); }

uint64_t sidAuthority(PSID sid) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | sidPtr(sid)[2 + i];
  return v;
}

DWORD sidSub(PSID sid, int i) {
  DWORD v;
  std::memcpy(&v, sidPtr(sid) + 8 + 4 * i, 4);
  return v;
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
  return s;
}

bool sameText(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

std::wstring wide(const std::string& s) { return fromUtf8(s); }

// ---- users --------------------------------------------------------------------
bool listedInPasswdFile(const std::string& name) {
  std::ifstream in("/etc/passwd");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return true;
  }
  return false;
}

UserFact fromPasswd(const struct passwd& pw) {
  UserFact u;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name != nullptr ? pw.pw_name : "";
  std::string gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  u.fullName = gecos.substr(0, gecos.find(','));
  u.directory = !listedInPasswdFile(u.name);
  return u;
}

class HostUserFacts : public IUserFacts {
 public:
  std::optional<UserFact> byUid(uid_t uid) override {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return fromPasswd(pw);
  }
  std::optional<UserFact> byName(const std::string& name) override {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      return fromPasswd(pw);
    }
    // Account names compare without regard to case: look through the local file.
    std::ifstream in("/etc/passwd");
    std::string line;
    std::wstring wanted = lower(wide(name));
    while (std::getline(in, line)) {
      std::string entry = line.substr(0, line.find(':'));
      if (!entry.empty() && lower(wide(entry)) == wanted && entry != name) return byName(entry);
    }
    return std::nullopt;
  }
};

// facts.json "users" over the host's.
class ConfiguredUserFacts : public IUserFacts {
 public:
  std::optional<UserFact> byUid(uid_t uid) override {
    for (const auto& u : configured()) {
      if (u.uid == uid) return u;
    }
    return hostUserFacts()->byUid(uid);
  }
  std::optional<UserFact> byName(const std::string& name) override {
    std::wstring wanted = lower(wide(name));
    for (const auto& u : configured()) {
      if (lower(wide(u.name)) == wanted) return u;
    }
    auto host = hostUserFacts()->byName(name);
    if (host) {
      for (const auto& u : configured()) {
        if (u.uid == host->uid) return std::nullopt;  // that uid was renamed by the override
      }
    }
    return host;
  }

 private:
  static std::vector<UserFact> configured() {
    std::vector<UserFact> users;
    auto tree = factsOverride("users");
    if (!tree) return users;
    for (const auto& [key, item] : *tree) {
      (void)key;
      UserFact u;
      u.uid = item.get<uid_t>("uid", 0);
      u.gid = item.get<gid_t>("gid", u.uid);
      u.name = item.get<std::string>("name", "");
      u.fullName = item.get<std::string>("fullName", "");
      u.directory = item.get<bool>("directory", false);
      if (!u.name.empty()) users.push_back(u);
    }
    return users;
  }
};

// ---- accounts -----------------------------------------------------------------
struct Account {
  std::wstring name;
  std::wstring domain;
  SID_NAME_USE use = SidTypeUnknown;
  std::vector<BYTE> sid;
};

struct WellKnown {
  const wchar_t* sid;
  const wchar_t* name;
  const wchar_t* domain;
  SID_NAME_USE use;
};

const WellKnown kWellKnown[] = {
    {L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-19", L"LOCAL SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-20", L"NETWORK SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-1-0", L"Everyone", L"", SidTypeWellKnownGroup},
    {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
    {L"S-1-5-32-545", L"Users", L"BUILTIN", SidTypeAlias},
};

std::wstring accountDomainOf(const UserFact& user) {
  if (user.directory) {
    std::wstring domain = domainNetbiosName();
    if (!domain.empty()) return domain;
  }
  return computerNetbiosName();
}

std::optional<Account> accountForSid(const std::wstring& text) {
  if (text.empty()) return std::nullopt;
  for (const auto& w : kWellKnown) {
    if (text == w.sid) return Account{w.name, w.domain, w.use, sidBytes(text)};
  }
  if (text == machineSid()) return Account{computerNetbiosName(), computerNetbiosName(), SidTypeDomain, sidBytes(text)};
  uid_t uid = 0;
  if (!uidForSid(text, &uid)) return std::nullopt;
  auto user = userFacts()->byUid(uid);
  if (!user) return std::nullopt;
  return Account{wide(user->name), accountDomainOf(*user), SidTypeUser, sidBytes(text)};
}

std::optional<Account> accountForName(const std::wstring& full) {
  std::wstring domain, name = full;
  auto slash = full.find(L'\\');
  auto at = full.rfind(L'@');
  if (slash != std::wstring::npos) {
    domain = full.substr(0, slash);
    name = full.substr(slash + 1);
  } else if (at != std::wstring::npos && at > 0) {
    name = full.substr(0, at);
    domain = full.substr(at + 1);
  }
  if (name.empty()) return std::nullopt;
  for (const auto& w : kWellKnown) {
    if (sameText(name, w.name) && (domain.empty() || sameText(domain, w.domain))) {
      return accountForSid(w.sid);
    }
  }
  ComputerFact computer = computerFacts()->computer();
  std::wstring netbios = computerNetbiosName();
  std::wstring host = wide(computer.hostName);
  std::wstring fqdn = computer.dnsDomain.empty() ? host : host + L"." + wide(computer.dnsDomain);
  std::vector<std::wstring> localDomains = {netbios, host, fqdn};
  std::vector<std::wstring> ourDomains = localDomains;
  if (computer.joinStatus == NetSetupDomainName) {
    ourDomains.push_back(wide(computer.joinName));
    ourDomains.push_back(wide(computer.realm));
    ourDomains.push_back(wide(computer.dnsDomain));
  }
  auto inList = [](const std::wstring& d, const std::vector<std::wstring>& list) {
    if (d.empty()) return true;
    for (const auto& x : list) {
      if (!x.empty() && sameText(d, x)) return true;
    }
    return false;
  };
  if (!inList(domain, ourDomains)) return std::nullopt;

  // The computer itself: its name is the machine's domain, "NAME$" its account.
  std::wstring bare = name;
  bool dollar = !bare.empty() && bare.back() == L'$';
  if (dollar) bare.pop_back();
  for (const auto& n : {netbios, host}) {
    if (!n.empty() && sameText(bare, n)) {
      Account a{netbios, netbios, dollar ? SidTypeComputer : SidTypeDomain, sidBytes(machineSid())};
      if (dollar) a.name = netbios + L"$";
      return a;
    }
  }
  if (sameText(name, L"root") && inList(domain, localDomains)) return accountForSid(L"S-1-5-18");
  auto user = userFacts()->byName(toUtf8(name));
  if (!user) return std::nullopt;
  auto account = accountForSid(sidForUid(user->uid));
  if (account && !domain.empty() && !inList(domain, {account->domain}) &&
      !(user->directory ? inList(domain, ourDomains) : inList(domain, localDomains))) {
    return std::nullopt;
  }
  return account;
}

// Copies `text` into a caller's buffer of `*size` units (terminator included).
bool copyOut(const std::wstring& text, LPWSTR buffer, DWORD capacity) {
  if (buffer == nullptr || capacity < text.size() + 1) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  return true;
}

// ---- tokens -------------------------------------------------------------------
class TokenObject : public KernelObject {
 public:
  TokenIdentity identity;
  LUID tokenId{0, 0};
  LUID modifiedId{0, 0};
};

std::atomic<uint64_t> g_nextLuid{0x10000};

LUID newLuid() {
  uint64_t v = g_nextLuid.fetch_add(1);
  return LUID{static_cast<DWORD>(v), static_cast<LONG>(v >> 32)};
}

// ---- the thread's file rights ----------------------------------------------------
struct ProcessCreds {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

std::vector<gid_t> currentGroups() {
  std::vector<gid_t> groups(static_cast<size_t>(NGROUPS_MAX));
  int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return groups;
}

// The process's groups, as a thread that does not impersonate last saw them
// (an impersonating thread's own groups are the user's).
std::mutex g_groupsMutex;
std::vector<gid_t> g_processGroups = currentGroups();

void rememberProcessGroups() {
  std::lock_guard<std::mutex> lock(g_groupsMutex);
  g_processGroups = currentGroups();
}

ProcessCreds processCreds() {
  std::lock_guard<std::mutex> lock(g_groupsMutex);
  return ProcessCreds{geteuid(), getegid(), g_processGroups};
}

struct ThreadRights {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

thread_local std::optional<TokenIdentity> t_token;
thread_local std::optional<ThreadRights> t_rights;  // set while the file rights differ from the process's
thread_local int t_processRightsDepth = 0;          // open ScopedProcessFileRights on this thread

std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups{gid};
  auto user = userFacts()->byUid(uid);
  if (!user) return groups;
  int n = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<gid_t> list(static_cast<size_t>(n));
    int count = n;
    if (getgrouplist(user->name.c_str(), gid, list.data(), &count) >= 0) {
      list.resize(static_cast<size_t>(count));
      return list;
    }
    n = count > n ? count : n * 2;
  }
  return groups;
}

// Sets the calling thread's file-system identity and groups. The raw system
// calls act on this thread only (glibc's setgroups would change every thread).
// Needs CAP_SETUID and CAP_SETGID unless nothing changes.
bool setThreadFileRights(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // Back to the process's fsuid first: a root process regains the capabilities the other calls need.
  setfsuid(geteuid());
  if (currentGroups() != groups && syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
  setfsgid(gid);
  if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid) return false;
  setfsuid(uid);
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

void restoreProcessRights() {
  ProcessCreds process = processCreds();
  setThreadFileRights(process.uid, process.gid, process.groups);
}

TokenIdentity identityOfThread() {
  if (t_token) return *t_token;
  TokenIdentity id;
  id.uid = threadUid();
  id.type = TokenImpersonation;
  id.level = SecurityImpersonation;
  return id;
}

}  // namespace

// ---- public helpers -----------------------------------------------------------------
std::shared_ptr<IUserFacts> hostUserFacts() { return hostFacts<HostUserFacts>(); }

std::shared_ptr<IUserFacts> userFacts() { return FactsSlot<IUserFacts, ConfiguredUserFacts>::inForce(); }

void setUserFacts(std::shared_ptr<IUserFacts> facts) { FactsSlot<IUserFacts, ConfiguredUserFacts>::install(std::move(facts)); }

std::vector<BYTE> sidBytes(const std::wstring& text) {
  std::vector<BYTE> out;
  size_t i = 0;
  auto number = [&](uint64_t* v, uint64_t max) {
    size_t start = i;
    *v = 0;
    bool hex = text.size() > i + 1 && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X');
    if (hex) i += 2;
    size_t digits = i;
    while (i < text.size()) {
      wchar_t c = text[i];
      unsigned d;
      if (c >= L'0' && c <= L'9') {
        d = static_cast<unsigned>(c - L'0');
      } else if (hex && c >= L'a' && c <= L'f') {
        d = static_cast<unsigned>(c - L'a' + 10);
      } else if (hex && c >= L'A' && c <= L'F') {
        d = static_cast<unsigned>(c - L'A' + 10);
      } else {
        break;
      }
      *v = *v * (hex ? 16 : 10) + d;
      if (*v > max) return false;
      ++i;
    }
    return i > digits && i > start;
  };
  if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return out;
  i = 2;
  uint64_t revision = 0, authority = 0;
  if (!number(&revision, 255) || revision != SID_REVISION) return out;
  if (i >= text.size() || text[i] != L'-') return out;
  ++i;
  if (!number(&authority, 0xFFFFFFFFFFFFull)) return out;
  std::vector<DWORD> subs;
  while (i < text.size()) {
    if (text[i] != L'-') return {};
    ++i;
    uint64_t sub = 0;
    if (!number(&sub, 0xFFFFFFFFull)) return {};
    subs.push_back(static_cast<DWORD>(sub));
    if (subs.size() > SID_MAX_SUB_AUTHORITIES) return {};
  }
  out.resize(8 + 4 * subs.size());
  out[0] = SID_REVISION;
  out[1] = static_cast<BYTE>(subs.size());
  for (int k = 0; k < 6; ++k) out[2 + k] = static_cast<BYTE>(authority >> (8 * (5 - k)));
  for (size_t k = 0; k < subs.size(); ++k) std::memcpy(&out[8 + 4 * k], &subs[k], 4);
  return out;
}

std::wstring sidText(PSID sid) {
  if (!validSid(sid)) return {};
  std::wstring s = L"S-1-";
  const BYTE* p = sidPtr(sid);
  if (p[2] != 0 || p[3] != 0) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    s += L"0x";
    for (int k = 0; k < 6; ++k) {
      s += kHex[p[2 + k] >> 4];
      s += kHex[p[2 + k] & 15];
    }
  } else {
    s += std::to_wstring(sidAuthority(sid));
  }
  for (int k = 0; k < p[1]; ++k) s += L"-" + std::to_wstring(sidSub(sid, k));
  return s;
}

HANDLE createToken(const TokenIdentity& identity) {
  auto token = std::make_shared<TokenObject>();
  token->identity = identity;
  token->tokenId = newLuid();
  token->modifiedId = token->tokenId;
  return insertHandle(token);
}

bool tokenIdentity(HANDLE token, TokenIdentity* identity) {
  auto object = lookupHandleAs<TokenObject>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (identity != nullptr) *identity = object->identity;
  return true;
}

ScopedProcessFileRights::ScopedProcessFileRights() {
  if (!t_rights) {
    // A thread that the layer did not start may carry the file identity of the
    // impersonating thread that made it; it impersonates no one, so it takes the
    // process's, as a new thread on Windows runs as the process.
    resetInheritedFileRights();
    return;
  }
  if (t_processRightsDepth++ == 0) restoreProcessRights();  // only the outermost scope switches
  switched_ = true;
}

ScopedProcessFileRights::~ScopedProcessFileRights() {
  if (switched_ && --t_processRightsDepth == 0 && t_rights) {
    setThreadFileRights(t_rights->uid, t_rights->gid, t_rights->groups);
  }
}

void resetInheritedFileRights() {
  t_rights.reset();
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != geteuid() ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != getegid()) {
    restoreProcessRights();
  }
}

}  // namespace hvda::platform

using namespace hvda::platform;

// ---- SIDs -----------------------------------------------------------------------------
extern "C" BOOL IsValidSid(PSID sid) { return validSid(sid) ? TRUE : FALSE; }

extern "C" DWORD GetLengthSid(PSID sid) { return validSid(sid) ? sidLength(sid) : 0; }

extern "C" DWORD GetSidLengthRequired(UCHAR count) { return 8 + 4 * static_cast<DWORD>(count); }

extern "C" BOOL EqualSid(PSID a, PSID b) {
  if (!validSid(a) || !validSid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return sidLength(a) == sidLength(b) && std::memcmp(a, b, sidLength(a)) == 0 ? TRUE : FALSE;
}

extern "C" BOOL EqualPrefixSid(PSID a, PSID b) {
  if (!validSid(a) || !validSid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const BYTE* x = sidPtr(a);
  const BYTE* y = sidPtr(b);
  if (x[1] != y[1] || x[1] == 0) return FALSE;
  DWORD prefix = 8 + 4 * (static_cast<DWORD>(x[1]) - 1);
  return std::memcmp(x + 2, y + 2, prefix - 2) == 0 ? TRUE : FALSE;
}

extern "C" BOOL CopySid(DWORD length, PSID destination, PSID source) {
  if (!validSid(source)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (destination == nullptr || length < sidLength(source)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memmove(destination, source, sidLength(source));
  return TRUE;
}

extern "C" BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
  if (sid == nullptr || authority == nullptr || count > SID_MAX_SUB_AUTHORITIES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE* p = static_cast<BYTE*>(sid);
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  return TRUE;
}

extern "C" PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(sid) + 2);
}

extern "C" PUCHAR GetSidSubAuthorityCount(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return static_cast<PUCHAR>(sid) + 1;
}

extern "C" PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

extern "C" BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1,
                                         DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (sid == nullptr || authority == nullptr || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  BYTE* p = static_cast<BYTE*>(malloc(GetSidLengthRequired(count)));
  if (p == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  InitializeSid(p, authority, count);
  std::memcpy(p + 8, subs, 4u * count);
  *sid = p;
  return TRUE;
}

extern "C" PVOID FreeSid(PSID sid) {
  free(sid);
  return nullptr;
}

extern "C" BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring s = sidText(sid);
  if (s.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return FALSE;
  copyOut(s, out, static_cast<DWORD>(s.size() + 1));
  *text = out;
  return TRUE;
}

extern "C" BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (text == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  static const struct {
    const wchar_t* abbreviation;
    const wchar_t* sid;
  } kAbbreviations[] = {{L"SY", L"S-1-5-18"},     {L"LS", L"S-1-5-19"},     {L"NS", L"S-1-5-20"},
                        {L"WD", L"S-1-1-0"},      {L"BA", L"S-1-5-32-544"}, {L"BU", L"S-1-5-32-545"}};
  std::wstring s = text;
  for (const auto& a : kAbbreviations) {
    if (s == a.abbreviation) s = a.sid;
  }
  std::vector<BYTE> bytes = sidBytes(s);
  if (bytes.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  void* out = LocalAlloc(LMEM_FIXED, bytes.size());
  if (out == nullptr) return FALSE;
  std::memcpy(out, bytes.data(), bytes.size());
  *sid = out;
  return TRUE;
}

// ---- accounts ---------------------------------------------------------------------------
extern "C" BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameLength, LPWSTR domain,
                                  LPDWORD domainLength, PSID_NAME_USE use) {
  if (nameLength == nullptr || domainLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!validSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (!isLocalComputerName(systemName)) {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  auto account = accountForSid(sidText(sid));
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  DWORD needName = static_cast<DWORD>(account->name.size() + 1);
  DWORD needDomain = static_cast<DWORD>(account->domain.size() + 1);
  if (*nameLength < needName || *domainLength < needDomain || name == nullptr || domain == nullptr) {
    *nameLength = needName;
    *domainLength = needDomain;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  copyOut(account->name, name, *nameLength);
  copyOut(account->domain, domain, *domainLength);
  *nameLength = needName - 1;
  *domainLength = needDomain - 1;
  if (use != nullptr) *use = account->use;
  return TRUE;
}

extern "C" BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domain,
                                   LPDWORD domainLength, PSID_NAME_USE use) {
  if (accountName == nullptr || sidSize == nullptr || domainLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!isLocalComputerName(systemName)) {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  auto account = accountForName(accountName);
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  DWORD needSid = static_cast<DWORD>(account->sid.size());
  DWORD needDomain = static_cast<DWORD>(account->domain.size() + 1);
  if (*sidSize < needSid || *domainLength < needDomain || sid == nullptr || domain == nullptr) {
    *sidSize = needSid;
    *domainLength = needDomain;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, account->sid.data(), needSid);
  copyOut(account->domain, domain, *domainLength);
  *sidSize = needSid;
  *domainLength = needDomain - 1;
  if (use != nullptr) *use = account->use;
  return TRUE;
}

extern "C" BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto account = accountForSid(threadSid());
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  DWORD need = static_cast<DWORD>(account->name.size() + 1);
  if (!copyOut(account->name, buffer, *size)) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = need;
  return TRUE;
}

extern "C" BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, PULONG size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uid_t uid = threadUid();
  ComputerFact computer = computerFacts()->computer();
  bool joined = computer.joinStatus == NetSetupDomainName && !computer.realm.empty();
  std::wstring name;
  if (uid == 0) {
    // The local system acts on the network as the computer account.
    std::wstring domain = joined ? domainNetbiosName() : wide(computer.joinName);
    if (format == NameSamCompatible) name = domain + L"\\" + computerNetbiosName() + L"$";
  } else if (auto user = userFacts()->byUid(uid)) {
    std::wstring account = wide(user->name);
    bool domainUser = user->directory && joined;
    switch (format) {
      case NameSamCompatible:
        name = accountDomainOf(*user) + L"\\" + account;
        break;
      case NameDisplay:
        name = wide(user->fullName);
        break;
      case NameUserPrincipal:
        if (domainUser) name = account + L"@" + wide(computer.realm);
        break;
      case NameDnsDomain:
        if (domainUser) name = wide(computer.realm) + L"\\" + account;
        break;
      default:
        break;
    }
  }
  if (name.empty()) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  if (!copyOut(name, buffer, *size)) {
    *size = static_cast<ULONG>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  *size = static_cast<ULONG>(name.size());
  return TRUE;
}

// ---- tokens ---------------------------------------------------------------------------------
extern "C" BOOL OpenThreadToken(HANDLE thread, DWORD /*access*/, BOOL /*openAsSelf*/, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the calling thread's own token can be read: other threads' live in their thread-local state.
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!threadIsImpersonating()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = createToken(identityOfThread());
  return *token != nullptr ? TRUE : FALSE;
}

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                                    PDWORD returnLength) {
  auto object = lookupHandleAs<TokenObject>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const TokenIdentity& id = object->identity;
  std::vector<BYTE> out;
  switch (infoClass) {
    case TokenUser: {
      std::vector<BYTE> sid = sidBytes(sidForUid(id.uid));
      out.resize(sizeof(TOKEN_USER) + sid.size());
      std::memcpy(out.data() + sizeof(TOKEN_USER), sid.data(), sid.size());
      break;
    }
    case TokenStatistics: {
      TOKEN_STATISTICS s{};
      s.TokenId = object->tokenId;
      s.AuthenticationId = id.logonId;
      s.ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFll;
      s.TokenType = id.type;
      s.ImpersonationLevel = id.level;
      s.GroupCount = 1;
      s.ModifiedId = object->modifiedId;
      out.resize(sizeof(s));
      std::memcpy(out.data(), &s, sizeof(s));
      break;
    }
    case TokenSessionId:
      out.resize(sizeof(DWORD));
      std::memcpy(out.data(), &id.sessionId, sizeof(DWORD));
      break;
    case TokenType:
      out.resize(sizeof(TOKEN_TYPE));
      std::memcpy(out.data(), &id.type, sizeof(TOKEN_TYPE));
      break;
    case TokenImpersonationLevel:
      if (id.type != TokenImpersonation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      out.resize(sizeof(SECURITY_IMPERSONATION_LEVEL));
      std::memcpy(out.data(), &id.level, sizeof(SECURITY_IMPERSONATION_LEVEL));
      break;
    case TokenElevation: {
      TOKEN_ELEVATION e{id.uid == 0 ? 1u : 0u};
      out.resize(sizeof(e));
      std::memcpy(out.data(), &e, sizeof(e));
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  *returnLength = static_cast<DWORD>(out.size());
  if (info == nullptr || length < out.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(info, out.data(), out.size());
  if (infoClass == TokenUser) {
    auto* user = static_cast<TOKEN_USER*>(info);
    user->User.Sid = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);  // the SID follows in the same buffer
    user->User.Attributes = 0;
  }
  return TRUE;
}

extern "C" BOOL DuplicateTokenEx(HANDLE existing, DWORD /*access*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                                 SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE token) {
  TokenIdentity id;
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!tokenIdentity(existing, &id)) return FALSE;
  if (type != TokenPrimary && type != TokenImpersonation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An impersonation token cannot be raised above its own level.
  if (id.type == TokenImpersonation && level > id.level) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  id.type = type;
  id.level = level;
  *token = createToken(id);
  return TRUE;
}

extern "C" BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE token) {
  return DuplicateTokenEx(existing, 0, nullptr, level, TokenImpersonation, token);
}

extern "C" BOOL ImpersonateLoggedOnUser(HANDLE token) {
  TokenIdentity id;
  if (!tokenIdentity(token, &id)) return FALSE;
  if (id.type == TokenImpersonation && id.level < SecurityImpersonation) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  if (!t_rights) rememberProcessGroups();
  bool sameAsProcess = id.uid == geteuid() && id.gid == getegid();
  if (sameAsProcess) {
    if (t_rights) restoreProcessRights();
    t_rights.reset();
  } else {
    std::vector<gid_t> groups = groupsOf(id.uid, id.gid);
    if (!setThreadFileRights(id.uid, id.gid, groups)) {
      // Without the rights to act as that user, the thread stays as it was.
      if (t_rights) {
        setThreadFileRights(t_rights->uid, t_rights->gid, t_rights->groups);
      } else {
        restoreProcessRights();
      }
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    t_rights = ThreadRights{id.uid, id.gid, groups};
  }
  id.type = TokenImpersonation;
  if (id.level < SecurityImpersonation) id.level = SecurityImpersonation;
  t_token = id;
  setThreadUid(id.uid);
  return TRUE;
}

extern "C" BOOL RevertToSelf() {
  if (t_rights) restoreProcessRights();
  t_rights.reset();
  t_token.reset();
  clearThreadUid();
  return TRUE;
}

extern "C" BOOL AllocateLocallyUniqueId(PLUID luid) {
  if (luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *luid = newLuid();
  return TRUE;
}
