#include "platform/sessions.h"

#include <dirent.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/facts.h"
#include "platform/identity.h"
#include "platform/maker/netapi.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

constexpr DWORD kNoSession = 0xFFFFFFFFu;

std::map<std::string, std::string> readKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

bool isDirectory(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

long long toNumber(const std::string& s, long long fallback = 0) {
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used);
    return used == s.size() ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

// logind's sessions, as its run-time files describe them.
std::vector<SessionFact> logindSessions(const char* folder) {
  std::vector<SessionFact> out;
  DIR* d = opendir(folder);
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name.find('.') != std::string::npos) continue;  // "2.ref" are fifos
    auto v = readKeyValues(std::string(folder) + "/" + name);
    if (v.empty()) continue;
    SessionFact s;
    s.key = name;
    s.id = sessionIdForKey(name);
    s.uid = static_cast<uid_t>(toNumber(v["UID"]));
    s.user = v["USER"];
    s.state = v["STATE"];
    s.seat = v["SEAT"];
    s.remote = v["REMOTE"] == "1";
    s.remoteHost = v["REMOTE_HOST"];
    s.tty = v["TTY"];
    s.leader = static_cast<pid_t>(toNumber(v["LEADER"]));
    s.sessionClass = v["CLASS"];
    s.type = v["TYPE"];
    s.service = v["SERVICE"];
    s.logonTime = toNumber(v["REALTIME"]) / 1000000;
    out.push_back(s);
  }
  closedir(d);
  return out;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// Logins recorded in utmp, where logind is absent: the leader's pid is the session id.
std::vector<SessionFact> utmpSessions() {
  std::vector<SessionFact> out;
  // The C library keeps one reading position in utmp for the whole process:
  // one walk at a time, or threads take each other's entries.
  static std::mutex* walk = new std::mutex;  // never destroyed: threads may ask at exit
  std::unique_lock<std::mutex> lock(*walk);
  setutxent();
  while (struct utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS || u->ut_pid <= 0) continue;
    SessionFact s;
    s.user = std::string(u->ut_user, strnlen(u->ut_user, sizeof(u->ut_user)));
    s.tty = std::string(u->ut_line, strnlen(u->ut_line, sizeof(u->ut_line)));
    s.remoteHost = std::string(u->ut_host, strnlen(u->ut_host, sizeof(u->ut_host)));
    s.remote = !s.remoteHost.empty() && s.remoteHost[0] != ':';
    s.key = s.tty;
    s.id = static_cast<DWORD>(u->ut_pid);
    s.leader = u->ut_pid;
    s.state = "active";
    s.sessionClass = "user";
    s.type = s.tty.compare(0, 1, ":") == 0 ? "x11" : "tty";
    if (!s.remote) s.seat = "seat0";
    s.logonTime = u->ut_tv.tv_sec;
    out.push_back(s);
  }
  endutxent();
  lock.unlock();
  for (SessionFact& s : out) {
    if (auto user = userFacts()->byName(s.user)) s.uid = user->uid;
  }
  return out;
}

class HostSessionFacts : public ISessionFacts {
 public:
  std::vector<SessionFact> sessions() override {
    ScopedProcessFileRights rights;  // the machine's facts, read as the agent
    std::vector<SessionFact> list =
        isDirectory("/run/systemd/sessions") ? logindSessions("/run/systemd/sessions") : utmpSessions();
    std::sort(list.begin(), list.end(), [](const SessionFact& a, const SessionFact& b) { return a.id < b.id; });
    return list;
  }
  std::string activeConsoleKey() override {
    ScopedProcessFileRights rights;
    if (isDirectory("/run/systemd/sessions")) return readKeyValues("/run/systemd/seats/seat0")["ACTIVE"];
    // Without logind: the login on the foreground virtual terminal, else the first local one.
    std::string vt = firstLine("/sys/class/tty/tty0/active");
    std::string first;
    for (const auto& s : utmpSessions()) {
      if (s.seat != "seat0") continue;
      if (s.tty == vt) return s.key;
      if (first.empty()) first = s.key;
    }
    return first;
  }
};

// facts.json "sessions": the whole list; the console's is the first active session on seat0.
class ConfiguredSessionFacts : public ISessionFacts {
 public:
  std::vector<SessionFact> sessions() override {
    auto tree = factsOverride("sessions");
    if (!tree) return hostSessionFacts()->sessions();
    std::vector<SessionFact> list;
    for (const auto& [key, item] : *tree) {
      (void)key;
      SessionFact s;
      s.id = item.get<uint32_t>("id", 0);
      s.key = item.get<std::string>("key", std::to_string(s.id));
      s.uid = item.get<uid_t>("uid", 0);
      s.user = item.get<std::string>("user", "");
      if (s.user.empty()) {
        if (auto user = userFacts()->byUid(s.uid)) s.user = user->name;
      }
      s.state = item.get<std::string>("state", "active");
      s.seat = item.get<std::string>("seat", "");
      s.remote = item.get<bool>("remote", false);
      s.remoteHost = item.get<std::string>("remoteHost", "");
      s.tty = item.get<std::string>("tty", "");
      s.leader = item.get<pid_t>("leader", 0);
      s.sessionClass = item.get<std::string>("class", "user");
      s.type = item.get<std::string>("type", "tty");
      s.service = item.get<std::string>("service", "");
      s.logonTime = item.get<int64_t>("logonTime", 0);
      if (s.id != 0 && s.id != kNoSession) list.push_back(s);
    }
    return list;
  }
  std::string activeConsoleKey() override {
    if (!factsOverride("sessions")) return hostSessionFacts()->activeConsoleKey();
    for (const auto& s : sessions()) {
      if (s.seat == "seat0" && s.state == "active") return s.key;
    }
    return {};
  }
};

std::optional<SessionFact> findSession(DWORD id) {
  for (auto& s : sessionFacts()->sessions()) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// ---- the Windows face of a session ----------------------------------------------------
WTS_CONNECTSTATE_CLASS stateOf(const SessionFact& s) {
  if (s.state == "active") return WTSActive;
  if (s.state == "closing") return WTSDown;
  return WTSDisconnected;
}

std::wstring winStationOf(const SessionFact& s) {
  if (s.seat == "seat0") return L"Console";
  return fromUtf8(s.tty);
}

ULONG logonTypeOf(const SessionFact& s) {
  if (s.sessionClass == "background" || s.sessionClass == "manager" || s.sessionClass == "background-light" ||
      s.sessionClass == "manager-early") {
    return Batch;
  }
  if (s.remote) return RemoteInteractive;
  return Interactive;
}

// A growing block that holds a record and the texts it points to, freed with one call.
class Block {
 public:
  explicit Block(size_t head) : head_(head) {}
  size_t addText(const std::wstring& text) {
    size_t at = texts_.size();
    texts_.insert(texts_.end(), text.begin(), text.end());
    texts_.push_back(L'\0');
    return at;
  }
  size_t addBytes(const std::vector<BYTE>& bytes) {
    size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return at;
  }
  // Lays out: head, texts (aligned), bytes. Returns malloc'ed memory.
  BYTE* build() {
    size_t textAt = (head_ + 15) & ~size_t{15};
    size_t bytesAt = textAt + texts_.size() * sizeof(WCHAR);
    auto* p = static_cast<BYTE*>(calloc(1, bytesAt + bytes_.size() + 1));
    if (p == nullptr) return nullptr;
    if (!texts_.empty()) std::memcpy(p + textAt, texts_.data(), texts_.size() * sizeof(WCHAR));
    if (!bytes_.empty()) std::memcpy(p + bytesAt, bytes_.data(), bytes_.size());
    textBase_ = reinterpret_cast<WCHAR*>(p + textAt);
    bytesBase_ = p + bytesAt;
    return p;
  }
  WCHAR* text(size_t at) const { return textBase_ + at; }
  BYTE* bytes(size_t at) const { return bytesBase_ + at; }
  size_t textLength(size_t at) const { return std::wcslen(textBase_ + at); }

 private:
  size_t head_;
  std::vector<WCHAR> texts_;
  std::vector<BYTE> bytes_;
  WCHAR* textBase_ = nullptr;
  BYTE* bytesBase_ = nullptr;
};

struct LogonSession {
  LUID id;
  ULONG type;
  DWORD session;
  uid_t uid;
  std::wstring user;
  std::wstring domain;
  int64_t logonTime;
};

LogonSession systemLogonSession() { return {SYSTEM_LUID, UndefinedLogonType, 0, 0, L"SYSTEM", L"NT AUTHORITY", 0}; }

std::vector<LogonSession> logonSessions() {
  std::vector<LogonSession> out;
  out.push_back(systemLogonSession());
  std::set<uid_t> sessionUsers;
  for (const auto& s : sessionFacts()->sessions()) {
    LogonSession l;
    l.id = LUID{s.id, 1};
    l.type = logonTypeOf(s);
    l.session = s.id;
    l.uid = s.uid;
    l.user = fromUtf8(s.user);
    auto user = userFacts()->byUid(s.uid);
    if (l.user.empty() && user) l.user = fromUtf8(user->name);
    l.domain = (user && user->directory && !domainNetbiosName().empty()) ? domainNetbiosName() : computerNetbiosName();
    // The login screen's sessions, as Windows has them for its window manager.
    if (s.sessionClass == "greeter" || s.sessionClass == "lock-screen") l.domain = L"Window Manager";
    l.logonTime = s.logonTime;
    out.push_back(l);
  }
  std::set<uid_t> services;
  for (const auto& p : processFacts()->processes()) {
    if (p.uid == 0) continue;
    LUID id = logonIdFor(p.uid, p.session);
    if (id.HighPart == 2 && services.insert(p.uid).second) {
      auto user = userFacts()->byUid(p.uid);
      out.push_back({id, Service, 0, p.uid, user ? fromUtf8(user->name) : L"", computerNetbiosName(), 0});
    }
  }
  return out;
}

std::optional<LogonSession> findLogonSession(const LUID& id) {
  // The system's session is fixed: no need to walk every process for it.
  if (id.LowPart == 0x3e7 && id.HighPart == 0) return systemLogonSession();
  if (id.HighPart == 1) {
    for (const auto& l : logonSessions()) {
      if (l.id.LowPart == id.LowPart && l.id.HighPart == 1) return l;
    }
    return std::nullopt;
  }
  if (id.HighPart == 2) {
    auto user = userFacts()->byUid(static_cast<uid_t>(id.LowPart));
    if (!user) return std::nullopt;
    return LogonSession{id, Service, 0, user->uid, fromUtf8(user->name), computerNetbiosName(), 0};
  }
  return std::nullopt;
}

DWORD currentProcessSession() {
  auto self = processFacts()->process(getpid());
  return self ? self->session : 0;
}

}  // namespace

std::shared_ptr<ISessionFacts> hostSessionFacts() { return hostFacts<HostSessionFacts>(); }

std::shared_ptr<ISessionFacts> sessionFacts() { return FactsSlot<ISessionFacts, ConfiguredSessionFacts>::inForce(); }

void setSessionFacts(std::shared_ptr<ISessionFacts> facts) { FactsSlot<ISessionFacts, ConfiguredSessionFacts>::install(std::move(facts)); }

DWORD sessionIdForKey(const std::string& key) {
  bool numeric = !key.empty() && key.size() <= 9 && std::all_of(key.begin(), key.end(), ::isdigit);
  if (numeric && toNumber(key) > 0) return static_cast<DWORD>(toNumber(key));
  // FNV-1a, top bit set, so other ids never meet the numeric ones (nor 0xFFFFFFFF).
  uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  DWORD id = 0x80000000u | (h & 0x7FFFFFFFu);
  return id == kNoSession ? kNoSession - 1 : id;
}

LUID logonIdFor(uid_t uid, DWORD sessionId) {
  if (uid == 0) return SYSTEM_LUID;
  if (sessionId != 0) {
    auto s = findSession(sessionId);
    if (s && s->uid == uid) return LUID{sessionId, 1};
  }
  return LUID{static_cast<DWORD>(uid), 2};
}

pid_t sessionShellProcess(DWORD sessionId) {
  auto s = findSession(sessionId);
  if (!s) return 0;
  if (s->leader > 0) {
    auto leader = processFacts()->process(s->leader);
    if (leader && leader->uid == s->uid) return s->leader;
  }
  std::optional<ProcessFact> best;
  for (const auto& p : processFacts()->processes()) {
    if (p.session != sessionId || p.uid != s->uid) continue;
    if (!best || p.startTime < best->startTime || (p.startTime == best->startTime && p.pid < best->pid)) best = p;
  }
  return best ? best->pid : 0;
}

}  // namespace hvda::platform

using namespace hvda::platform;

// ---- terminal services -------------------------------------------------------------------
extern "C" BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                                      DWORD* count) {
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  if (reserved != 0 || version != 1 || sessions == nullptr || count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<SessionFact> list = sessionFacts()->sessions();
  size_t n = list.size() + 1;
  Block block(n * sizeof(WTS_SESSION_INFOW));
  std::vector<size_t> names;
  names.push_back(block.addText(L"Services"));
  for (const auto& s : list) names.push_back(block.addText(winStationOf(s)));
  BYTE* memory = block.build();
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* info = reinterpret_cast<WTS_SESSION_INFOW*>(memory);
  info[0] = {0, block.text(names[0]), WTSDisconnected};
  for (size_t i = 0; i < list.size(); ++i) info[i + 1] = {list[i].id, block.text(names[i + 1]), stateOf(list[i])};
  *sessions = info;
  *count = static_cast<DWORD>(n);
  return TRUE;
}

extern "C" BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                            LPWSTR* buffer, DWORD* bytesReturned) {
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  if (buffer == nullptr || bytesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (sessionId == WTS_CURRENT_SESSION) sessionId = currentProcessSession();
  SessionFact s;
  if (sessionId == 0) {
    s.id = 0;
    s.state = "online";
    s.tty = "Services";
  } else if (auto found = findSession(sessionId)) {
    s = *found;
  } else {
    SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
    return FALSE;
  }
  std::vector<BYTE> out;
  auto putText = [&](const std::wstring& text) {
    out.resize((text.size() + 1) * sizeof(WCHAR));
    std::memcpy(out.data(), text.c_str(), out.size());
  };
  auto putNumber = [&](const void* value, size_t size) {
    out.resize(size);
    std::memcpy(out.data(), value, size);
  };
  switch (infoClass) {
    case WTSSessionId:
      putNumber(&s.id, sizeof(DWORD));
      break;
    case WTSUserName:
      putText(fromUtf8(s.user));
      break;
    case WTSWinStationName:
      putText(s.id == 0 ? std::wstring(L"Services") : winStationOf(s));
      break;
    case WTSDomainName: {
      std::wstring domain;
      if (s.id != 0) {
        auto user = userFacts()->byUid(s.uid);
        domain = (user && user->directory && !domainNetbiosName().empty()) ? domainNetbiosName()
                                                                           : computerNetbiosName();
      }
      putText(domain);
      break;
    }
    case WTSConnectState: {
      WTS_CONNECTSTATE_CLASS state = s.id == 0 ? WTSDisconnected : stateOf(s);
      putNumber(&state, sizeof(state));
      break;
    }
    case WTSClientName:
      putText(fromUtf8(s.remote ? s.remoteHost : std::string()));
      break;
    case WTSClientProtocolType: {
      USHORT type = s.remote ? WTS_PROTOCOL_TYPE_RDP : WTS_PROTOCOL_TYPE_CONSOLE;
      putNumber(&type, sizeof(type));
      break;
    }
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
  void* memory = calloc(1, out.size() + sizeof(WCHAR));
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(memory, out.data(), out.size());
  *buffer = static_cast<LPWSTR>(memory);
  *bytesReturned = static_cast<DWORD>(out.size());
  return TRUE;
}

extern "C" void WTSFreeMemory(PVOID memory) { free(memory); }

extern "C" DWORD WTSGetActiveConsoleSessionId() {
  auto facts = sessionFacts();
  std::string key = facts->activeConsoleKey();
  if (key.empty()) return kNoSession;
  for (const auto& s : facts->sessions()) {
    if (s.key == key) return s.id;
  }
  return kNoSession;
}

extern "C" BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (geteuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  auto s = findSession(sessionId);
  if (!s) {
    SetLastError(sessionId == 0 ? ERROR_NO_TOKEN : ERROR_CTX_WINSTATION_NOT_FOUND);
    return FALSE;
  }
  TokenIdentity id;
  id.uid = s->uid;
  auto user = userFacts()->byUid(s->uid);
  id.gid = user ? user->gid : static_cast<gid_t>(s->uid);
  id.sessionId = s->id;
  id.logonId = logonIdFor(s->uid, s->id);
  id.type = TokenPrimary;
  *token = createToken(id);
  return TRUE;
}

// ---- LSA -------------------------------------------------------------------------------------
extern "C" NTSTATUS LsaEnumerateLogonSessions(PULONG count, PLUID* list) {
  if (count == nullptr || list == nullptr) return STATUS_INVALID_PARAMETER;
  std::vector<LogonSession> sessions = logonSessions();
  auto* ids = static_cast<LUID*>(calloc(sessions.size() + 1, sizeof(LUID)));
  if (ids == nullptr) return STATUS_NO_MEMORY;
  for (size_t i = 0; i < sessions.size(); ++i) ids[i] = sessions[i].id;
  *count = static_cast<ULONG>(sessions.size());
  *list = ids;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS LsaGetLogonSessionData(PLUID logonId, PSECURITY_LOGON_SESSION_DATA* data) {
  if (logonId == nullptr || data == nullptr) return STATUS_INVALID_PARAMETER;
  auto session = findLogonSession(*logonId);
  if (!session) return STATUS_NO_SUCH_LOGON_SESSION;
  ComputerFact computer = computerFacts()->computer();
  auto user = userFacts()->byUid(session->uid);
  bool domainUser = session->uid != 0 && user && user->directory && computer.joinStatus == NetSetupDomainName &&
                    !computer.realm.empty();
  std::wstring package = session->uid == 0 ? L"Negotiate" : (domainUser ? L"Kerberos" : L"NTLM");
  std::wstring server = domainUser ? std::wstring() : computerNetbiosName();
  std::wstring dnsDomain = domainUser ? fromUtf8(computer.realm) : std::wstring();
  std::wstring upn = domainUser ? session->user + L"@" + fromUtf8(computer.realm) : std::wstring();

  Block block(sizeof(SECURITY_LOGON_SESSION_DATA));
  size_t userAt = block.addText(session->user);
  size_t domainAt = block.addText(session->domain);
  size_t packageAt = block.addText(package);
  size_t serverAt = block.addText(server);
  size_t dnsAt = block.addText(dnsDomain);
  size_t upnAt = block.addText(upn);
  size_t emptyAt = block.addText(L"");
  size_t sidAt = block.addBytes(sidBytes(sidForUid(session->uid)));
  BYTE* memory = block.build();
  if (memory == nullptr) return STATUS_NO_MEMORY;
  auto* d = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(memory);
  auto lsaText = [&](size_t at) {
    size_t units = block.textLength(at);
    return LSA_UNICODE_STRING{static_cast<USHORT>(units * sizeof(WCHAR)),
                              static_cast<USHORT>((units + 1) * sizeof(WCHAR)), block.text(at)};
  };
  d->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  d->LogonId = session->id;
  d->UserName = lsaText(userAt);
  d->LogonDomain = lsaText(domainAt);
  d->AuthenticationPackage = lsaText(packageAt);
  d->LogonType = session->type;
  d->Session = session->session;
  d->Sid = block.bytes(sidAt);
  d->LogonTime.QuadPart = session->logonTime > 0 ? session->logonTime * 10000000ll + 116444736000000000ll : 0;
  d->LogonServer = lsaText(serverAt);
  d->DnsDomainName = lsaText(dnsAt);
  d->Upn = lsaText(upnAt);
  d->LogonScript = d->ProfilePath = d->HomeDirectory = d->HomeDirectoryDrive = lsaText(emptyAt);
  d->LogoffTime.QuadPart = d->KickOffTime.QuadPart = 0x7FFFFFFFFFFFFFFFll;
  d->PasswordMustChange.QuadPart = 0x7FFFFFFFFFFFFFFFll;
  *data = d;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
  free(buffer);
  return STATUS_SUCCESS;
}

extern "C" ULONG LsaNtStatusToWinError(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_NO_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_NO_SUCH_LOGON_SESSION:
      return ERROR_NO_SUCH_LOGON_SESSION;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_MR_MID_NOT_FOUND;
  }
}
