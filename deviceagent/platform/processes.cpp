/*
 * Implements the Windows process calls on top of process facts, which come from /proc or from a
 * configured list. The exported functions ask processFacts() for the source in force; the
 * configured source hands over to the host reader when there is no override. The host reader
 * parses the /proc entries of a process and places it in a logon session through an index of the
 * known sessions. A handle keeps only a pid and a start time, so calls that need an image or an
 * identity look the process up again and compare start times before they trust the pid.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/facts.h"
#include "platform/security.h"
#include "platform/sessions.h"
#include "platform/text.h"

namespace hvda::platform {
namespace {

// Holding this object does not keep the process alive or its pid reserved, so users of the pid
// must compare startTime first.
class ProcessObject : public KernelObject {
 public:
  pid_t pid = 0;
  uint64_t startTime = 0;  // tells a reused pid from the process the handle was opened for
};

// A file that cannot be opened reads as empty text, which is what the callers see when a process
// ends while they read.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

// The sessions' keys and leaders, to place processes in them.
struct SessionIndex {
  std::map<std::string, DWORD> byKey;
  std::map<pid_t, DWORD> byLeader;
};

SessionIndex sessionIndex() {
  SessionIndex index;
  for (const auto& s : sessionFacts()->sessions()) {
    index.byKey[s.key] = s.id;
    // Only positive pids are indexed, matching the unixSession > 0 test in sessionOf.
    if (s.leader > 0) index.byLeader[s.leader] = s.id;
  }
  return index;
}

// Tries the cgroup, then the audit session id, then the Unix session's leader, and returns the
// first session the index knows. 0 means that none matched.
DWORD sessionOf(pid_t pid, pid_t unixSession, const SessionIndex& index) {
  // No session to place it in (a server nobody is logged on to): nothing to read.
  if (index.byKey.empty() && index.byLeader.empty()) return 0;
  std::string base = "/proc/" + std::to_string(pid);
  // logind places each session's processes in "session-<id>.scope".
  std::istringstream cgroups(readAll(base + "/cgroup"));
  std::string line;
  while (std::getline(cgroups, line)) {
    auto at = line.find("/session-");
    if (at == std::string::npos) continue;
    auto end = line.find(".scope", at);
    if (end == std::string::npos) continue;
    // "/session-" is 9 characters long, so "/user.slice/user-1000.slice/session-3.scope" gives the
    // key "3". A key the index does not know lets the search go on to the next line.
    std::string key = line.substr(at + 9, end - at - 9);
    auto it = index.byKey.find(key);
    if (it != index.byKey.end()) return it->second;
  }
  // The audit session id is logind's session id where auditing is on.
  std::string audit = readAll(base + "/sessionid");
  while (!audit.empty() && (audit.back() == '\n' || audit.back() == ' ')) audit.pop_back();
  // 4294967295 is the kernel's mark for an audit session id that was never set (-1 as 32 bits).
  if (!audit.empty() && audit != "4294967295") {
    auto it = index.byKey.find(audit);
    if (it != index.byKey.end()) return it->second;
  }
  // Without logind: the login whose leader heads the process's Unix session.
  auto it = index.byLeader.find(unixSession);
  return unixSession > 0 && it != index.byLeader.end() ? it->second : 0;
}

// Gives nothing when the stat file is missing or too short. Failing to read the status file or the
// exe link does not reject the process.
std::optional<ProcessFact> readProcess(pid_t pid, const SessionIndex& index) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat = readAll(base + "/stat");
  // The command name stands in parentheses and may itself contain spaces and ")", so only the last
  // ")" reliably ends it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> f;
  std::string word;
  while (fields >> word) f.push_back(word);
  // f[0] is the stat file's third field, so f[n] is field n + 3: f[1] is the parent (4), f[3] the
  // Unix session (6) and f[19] the start time (22). Twenty words are needed to reach the last.
  if (f.size() < 20) return std::nullopt;
  ProcessFact p;
  p.pid = pid;
  p.ppid = static_cast<pid_t>(std::stol(f[1]));
  pid_t unixSession = static_cast<pid_t>(std::stol(f[3]));
  p.startTime = std::stoull(f[19]);
  std::istringstream status(readAll(base + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // These lines list the real id first and the effective id second. The effective one is kept,
    // as it is what the access checks below compare.
    unsigned long real = 0, effective = 0;
    if (line.compare(0, 4, "Uid:") == 0 && sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) == 2) {
      p.uid = static_cast<uid_t>(effective);
    } else if (line.compare(0, 4, "Gid:") == 0 && sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) == 2) {
      p.gid = static_cast<gid_t>(effective);
    }
  }
  std::vector<char> link(4096);
  ssize_t n = readlink((base + "/exe").c_str(), link.data(), link.size() - 1);
  // readlink adds no terminator, so the length comes from n. On failure the image stays empty,
  // which imageOf later turns into an error.
  if (n > 0) {
    p.image.assign(link.data(), static_cast<size_t>(n));
    // The kernel adds this suffix once the executable has been unlinked, as happens when a package
    // is upgraded under a running process. "/usr/bin/a (deleted)" is reported as "/usr/bin/a".
    const std::string deleted = " (deleted)";
    if (p.image.size() > deleted.size() && p.image.compare(p.image.size() - deleted.size(), deleted.size(), deleted) == 0) {
      p.image.resize(p.image.size() - deleted.size());
    }
  }
  p.session = sessionOf(pid, unixSession, index);
  return p;
}

class HostProcessFacts : public IProcessFacts {
 public:
  std::vector<ProcessFact> processes() override {
    ScopedProcessFileRights rights;  // the machine's facts, read as the agent
    std::vector<pid_t> pids;
    if (DIR* d = opendir("/proc")) {
      while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        // Only names made wholly of digits are processes; /proc also holds entries such as
        // "meminfo" and "self".
        if (*name == '\0' || strspn(name, "0123456789") != strlen(name)) continue;
        pids.push_back(static_cast<pid_t>(atol(name)));
      }
      closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    // Built once for the whole list, so that the sessions are not queried again for each pid.
    SessionIndex index = sessionIndex();
    std::vector<ProcessFact> out;
    for (pid_t pid : pids) {
      if (auto p = readProcess(pid, index)) out.push_back(*p);  // a process may end while we read
    }
    return out;
  }
  std::optional<ProcessFact> process(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    ScopedProcessFileRights rights;
    return readProcess(pid, sessionIndex());
  }
};

// facts.json "processes": the whole list.
class ConfiguredProcessFacts : public IProcessFacts {
 public:
  std::vector<ProcessFact> processes() override {
    auto tree = factsOverride("processes");
    if (!tree) return hostProcessFacts()->processes();
    std::vector<ProcessFact> out;
    for (const auto& [key, item] : *tree) {
      (void)key;
      ProcessFact p;
      p.pid = item.get<pid_t>("pid", 0);
      p.ppid = item.get<pid_t>("ppid", 0);
      p.uid = item.get<uid_t>("uid", 0);
      // The defaults keep short entries usable: the group follows the user, and the start time
      // follows the pid, which gives handles a stable value to compare.
      p.gid = item.get<gid_t>("gid", p.uid);
      p.image = item.get<std::string>("image", "");
      p.session = item.get<uint32_t>("session", 0);
      p.startTime = item.get<uint64_t>("startTime", static_cast<uint64_t>(p.pid));
      // Entries without a positive pid are dropped, so pid 0 can never be found in a configured
      // list.
      if (p.pid > 0) out.push_back(p);
    }
    return out;
  }
  std::optional<ProcessFact> process(pid_t pid) override {
    // Tested here first so that, without an override, a single process is read instead of the
    // whole of /proc.
    if (!factsOverride("processes")) return hostProcessFacts()->process(pid);
    for (const auto& p : processes()) {
      if (p.pid == pid) return p;
    }
    return std::nullopt;
  }
};

// The process a handle stands for, as it is now; null (with the last error) when it is gone.
std::optional<ProcessFact> processOfHandle(HANDLE process) {
  // The pseudo handle has no entry in the handle table and must be recognised before the lookup.
  if (process == GetCurrentProcess()) {
    auto self = processFacts()->process(getpid());
    if (self) return self;
    // Not among the facts (a fake list): the process's own identity.
    ProcessFact p;
    p.pid = getpid();
    p.ppid = getppid();
    p.uid = geteuid();
    p.gid = getegid();
    std::vector<char> link(4096);
    ssize_t n = readlink("/proc/self/exe", link.data(), link.size() - 1);
    if (n > 0) p.image.assign(link.data(), static_cast<size_t>(n));
    return p;
  }
  auto object = lookupHandleAs<ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  auto fact = processFacts()->process(object->pid);
  // If a handle was opened for pid 812 with start time 5000 and the facts now show pid 812 with
  // start time 9000, the pid was reused and the handle is refused.
  if (!fact || fact->startTime != object->startTime) {
    SetLastError(ERROR_INVALID_HANDLE);  // the process has ended
    return std::nullopt;
  }
  return fact;
}

std::optional<std::wstring> imageOf(HANDLE process) {
  auto fact = processOfHandle(process);
  if (!fact) return std::nullopt;
  // The process exists but its executable could not be read, as for a kernel thread or for want of
  // rights.
  if (fact->image.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return fromUtf8(fact->image);
}

}  // namespace

std::shared_ptr<IProcessFacts> hostProcessFacts() { return hostFacts<HostProcessFacts>(); }

std::shared_ptr<IProcessFacts> processFacts() { return FactsSlot<IProcessFacts, ConfiguredProcessFacts>::inForce(); }

void setProcessFacts(std::shared_ptr<IProcessFacts> facts) { FactsSlot<IProcessFacts, ConfiguredProcessFacts>::install(std::move(facts)); }

// Does not ask whether the process still runs. The pid may have ended or been reused since the
// handle was opened, unlike with processOfHandle.
pid_t processIdOfHandle(HANDLE process) {
  if (process == GetCurrentProcess()) return getpid();
  auto object = lookupHandleAs<ProcessObject>(process);
  return object ? object->pid : 0;
}

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
  if (processIds == nullptr || bytesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<ProcessFact> list = processFacts()->processes();
  // Whole ids only: a buffer of 10 bytes takes two 4-byte ids. bytesReturned counts what was
  // written, not what exists, so a full buffer may mean that more remain.
  size_t fit = std::min<size_t>(list.size(), bytes / sizeof(DWORD));
  for (size_t i = 0; i < fit; ++i) processIds[i] = static_cast<DWORD>(list[i].pid);
  *bytesReturned = static_cast<DWORD>(fit * sizeof(DWORD));
  return TRUE;
}

extern "C" HANDLE OpenProcess(DWORD /*access*/, BOOL /*inherit*/, DWORD processId) {
  // Id 0 is refused without a lookup.
  auto fact = processId == 0 ? std::nullopt : processFacts()->process(static_cast<pid_t>(processId));
  if (!fact) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Root may open any listed process, others only those with their own effective uid. The
  // requested access plays no part.
  if (geteuid() != 0 && fact->uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto object = std::make_shared<ProcessObject>();
  object->pid = fact->pid;
  object->startTime = fact->startTime;
  return insertHandle(object);
}

// `size` must leave room for the terminator, which the result does not count: "/usr/bin/bash"
// needs 14 and returns 13. Nothing is written to the buffer when it does not fit.
extern "C" DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR buffer, DWORD size) {
  auto image = imageOf(process);
  if (!image) return 0;
  if (buffer == nullptr || size < image->size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(image->begin(), image->end(), buffer);
  buffer[image->size()] = L'\0';
  return static_cast<DWORD>(image->size());
}

// `size` holds the capacity on entry and the length without terminator on success. When the buffer
// is too small it is left unchanged, so the caller has to choose the larger size.
extern "C" BOOL QueryFullProcessImageNameW(HANDLE process, DWORD /*flags*/, LPWSTR buffer, PDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto image = imageOf(process);
  if (!image) return FALSE;
  if (buffer == nullptr || *size < image->size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(image->begin(), image->end(), buffer);
  buffer[image->size()] = L'\0';
  *size = static_cast<DWORD>(image->size());
  return TRUE;
}

extern "C" DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Refusing size 0 here also keeps size - 1 below from wrapping round.
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto image = imageOf(process);
  if (!image) return 0;
  // With size 5, "/usr/bin/bash" is cut to "/usr" plus the terminator, and the result is 5. A
  // result equal to `size` therefore marks a cut path.
  size_t n = std::min<size_t>(image->size(), size - 1);
  std::copy(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = L'\0';
  if (n < image->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return static_cast<DWORD>(n);
}

extern "C" DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
  return GetModuleFileNameExW(process, module, buffer, size);
}

// Needs no handle and makes no ownership check, so the session of another user's process can be
// asked for too.
extern "C" BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (sessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto fact = processFacts()->process(static_cast<pid_t>(processId));
  if (!fact) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionId = fact->session;
  return TRUE;
}

// 0 is the failure result, and the last error is set only then.
extern "C" DWORD GetProcessId(HANDLE process) {
  pid_t pid = processIdOfHandle(process);
  if (pid == 0) SetLastError(ERROR_INVALID_HANDLE);
  return static_cast<DWORD>(pid);
}

extern "C" BOOL OpenProcessToken(HANDLE process, DWORD /*access*/, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto fact = processOfHandle(process);
  if (!fact) return FALSE;
  TokenIdentity id;
  // The own identity is taken live, because the facts may be a configured list that says
  // otherwise. The session still comes from the facts.
  if (process == GetCurrentProcess()) {
    id.uid = geteuid();
    id.gid = getegid();
  } else {
    // The rule of OpenProcess, applied again to the present facts: the process may have changed
    // its user since the handle was opened.
    if (geteuid() != 0 && fact->uid != geteuid()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    id.uid = fact->uid;
    id.gid = fact->gid;
  }
  id.sessionId = fact->session;
  // Derived from the uid and the session, so both must be filled in before this.
  id.logonId = logonIdFor(id.uid, id.sessionId);
  id.type = TokenPrimary;
  *token = createToken(id);
  return TRUE;
}
