// Machine facts: what the layer reads about the host (computer identity, users,
// logon sessions, processes, network adapters), each behind an interface.
//
// The pattern, which every facts interface follows (add new ones the same way):
//  1. A plain data record (`XxxFact`) and an interface `IXxxFacts` with virtual
//     queries that return those records. Nothing else in the layer reads the
//     host for these facts; the Win32 calls (GetComputerNameExW, WTS..., Lsa...,
//     EnumProcesses, GetAdaptersInfo, ...) sit on the interface.
//  2. `hostXxxFacts()`: the reader of the real host (in the area's .cpp).
//  3. `xxxFacts()`: the interface in force. A fake installed with `setXxxFacts`
//     wins; otherwise the facts come from the host, except where the machine
//     root's facts.json holds the interface's key: then that key's value stands
//     in for the host's answer (read on each query, so a test or an operator can
//     change it at run time). The keys and their forms:
//       "computer":  object, field by field over the host's values:
//                    {"hostName", "dnsDomain", "joinStatus" (2 workgroup, 3 domain),
//                     "joinName", "realm"}
//       "users":     array of {"uid", "gid", "name", "fullName", "directory"}:
//                    added to (or replacing, by uid) the host's passwd users
//       "sessions":  array of {"id", "key", "uid", "user", "state" ("active",
//                    "online", "closing"), "seat", "remote", "remoteHost", "tty",
//                    "leader", "class", "type", "service"}: the whole list
//       "processes": array of {"pid", "ppid", "uid", "gid", "image", "session",
//                    "startTime"}: the whole list
//       "adapters":  array of {"index", "name", "description", "type", "mac"
//                    ("00:11:22:33:44:55"), "mtu", "speed", "up", "ipv4":
//                    [{"address", "mask"}], "ipv6": [{"address", "prefix"}],
//                    "gateways": ["a.b.c.d"], "dhcp": {"enabled", "server",
//                    "leaseObtained", "leaseExpires"} (times in seconds since
//                    1970)}: the whole list
//     Keys of the network facts declared in their areas' headers:
//       "dns":       object replacing the host's /etc/resolv.conf (dns.h):
//                    {"servers": ["a.b.c.d"], "domain", "search": ["x.y"]}
//       "arp":       array of {"address", "mac" ("00:11:22:33:44:55"), "device"}:
//                    the whole neighbour table, every entry answered (iphlp.h)
//       "icmp":      {"answering": ["a.b.c.d"]}: the addresses that answer an echo
//                    at once; every other one times out (icmp.h)
//       "directory": {"reachable": ["corp.example.com"]}: the directory servers
//                    that accept a bind; the host's list is empty (adsi.h)
//  4. `setXxxFacts(std::shared_ptr<IXxxFacts>)`: tests install a fake; a null
//     pointer restores the host (with facts.json).
// A facts.json that cannot be parsed counts as absent for every key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace hvda::platform {

// The value of `key` in <machine root>/facts.json, when the file parses and holds it.
std::optional<boost::property_tree::ptree> factsOverride(const std::string& key);

// ---- computer identity ------------------------------------------------------
struct ComputerFact {
  std::string hostName;   // the host name without its domain, as written
  std::string dnsDomain;  // the host's DNS domain, empty when it has none
  int joinStatus = 2;     // NetGetJoinInformation's status: 2 workgroup, 3 domain
  std::string joinName;   // workgroup name, or the domain's NetBIOS name when joined
  std::string realm;      // the Kerberos or directory realm when joined (upper case)
};

class IComputerFacts {
 public:
  virtual ~IComputerFacts() = default;
  virtual ComputerFact computer() = 0;
};

std::shared_ptr<IComputerFacts> hostComputerFacts();
std::shared_ptr<IComputerFacts> computerFacts();
void setComputerFacts(std::shared_ptr<IComputerFacts> facts);

// ---- users ------------------------------------------------------------------
struct UserFact {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string fullName;    // the GECOS name field
  bool directory = false;  // from a directory (not /etc/passwd): a domain account
};

class IUserFacts {
 public:
  virtual ~IUserFacts() = default;
  virtual std::optional<UserFact> byUid(uid_t uid) = 0;
  // Names are compared without regard to case, as account names are on Windows.
  virtual std::optional<UserFact> byName(const std::string& name) = 0;
};

std::shared_ptr<IUserFacts> hostUserFacts();
std::shared_ptr<IUserFacts> userFacts();
void setUserFacts(std::shared_ptr<IUserFacts> facts);

// ---- logon sessions ---------------------------------------------------------
// One logind session (or one utmp login where logind is absent). Its Windows
// face: a terminal-services session with id `id`, and one logon session.
struct SessionFact {
  uint32_t id = 0;        // terminal-services session id (never 0: 0 is the services session)
  std::string key;        // logind's own session id ("2", "c1"), or the utmp line
  uid_t uid = 0;
  std::string user;
  std::string state;      // "active", "online" or "closing"
  std::string seat;       // "seat0" for the console; empty for remote logons
  bool remote = false;    // an ssh (or other remote) logon
  std::string remoteHost;
  std::string tty;
  pid_t leader = 0;       // the session leader's pid
  std::string sessionClass;  // "user", "greeter", "lock-screen", "background", "manager"
  std::string type;          // "tty", "x11", "wayland", "unspecified"
  std::string service;       // the PAM service ("sshd", "login", "gdm-password")
  int64_t logonTime = 0;     // seconds since 1970
};

class ISessionFacts {
 public:
  virtual ~ISessionFacts() = default;
  virtual std::vector<SessionFact> sessions() = 0;
  // The logind id of seat0's active session; empty when none.
  virtual std::string activeConsoleKey() = 0;
};

std::shared_ptr<ISessionFacts> hostSessionFacts();
std::shared_ptr<ISessionFacts> sessionFacts();
void setSessionFacts(std::shared_ptr<ISessionFacts> facts);

// ---- processes --------------------------------------------------------------
struct ProcessFact {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;  // effective uid
  gid_t gid = 0;
  std::string image;       // full path of the executable; empty when unknown (kernel threads, no rights)
  uint32_t session = 0;    // terminal-services session id; 0 outside every session
  uint64_t startTime = 0;  // in clock ticks since boot (orders processes by age)
};

class IProcessFacts {
 public:
  virtual ~IProcessFacts() = default;
  virtual std::vector<ProcessFact> processes() = 0;
  virtual std::optional<ProcessFact> process(pid_t pid) = 0;
};

std::shared_ptr<IProcessFacts> hostProcessFacts();
std::shared_ptr<IProcessFacts> processFacts();
void setProcessFacts(std::shared_ptr<IProcessFacts> facts);

// ---- network adapters -------------------------------------------------------
struct AdapterAddressFact {
  uint32_t address = 0;  // network byte order
  uint32_t mask = 0;     // network byte order
};
struct AdapterAddress6Fact {
  uint8_t address[16] = {};
  uint8_t prefix = 0;
};
struct AdapterFact {
  uint32_t index = 0;
  std::string name;         // the interface name ("eth0")
  std::string description;  // the device's name where known, else the interface name
  uint32_t type = 6;        // Windows interface type: 6 Ethernet, 71 wireless, 24 loopback, 1 other
  std::vector<uint8_t> mac;
  uint32_t mtu = 0;
  uint64_t speed = 0;  // bits per second, 0 when unknown
  bool up = false;     // operationally up
  std::vector<AdapterAddressFact> ipv4;
  std::vector<AdapterAddress6Fact> ipv6;
  std::vector<uint32_t> gateways;  // IPv4 default gateways through this adapter (network byte order)
  bool dhcpEnabled = false;
  uint32_t dhcpServer = 0;  // network byte order; 0 when unknown
  int64_t leaseObtained = 0;
  int64_t leaseExpires = 0;
};

class IAdapterFacts {
 public:
  virtual ~IAdapterFacts() = default;
  // Sorted by interface index.
  virtual std::vector<AdapterFact> adapters() = 0;
};

std::shared_ptr<IAdapterFacts> hostAdapterFacts();
std::shared_ptr<IAdapterFacts> adapterFacts();
void setAdapterFacts(std::shared_ptr<IAdapterFacts> facts);

// ---- the interface in force ------------------------------------------------------
// Steps 2 to 4 of the pattern for one interface `I`: `hostFacts<Host>()` is the
// one reader of the host, `FactsSlot<I, Configured>::inForce()` the installed
// fake or else the configured reader (the host with facts.json), and
// `install` sets or (with a null pointer) removes the fake. The slot lives
// for the whole process, since threads may still query at exit.
template <class Host>
std::shared_ptr<Host> hostFacts() {
  static auto host = std::make_shared<Host>();
  return host;
}

template <class I, class Configured>
class FactsSlot {
 public:
  static std::shared_ptr<I> inForce() {
    if (auto fake = installed()) return fake;
    static auto configured = std::make_shared<Configured>();
    return configured;
  }
  static void install(std::shared_ptr<I> fake) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fake = std::move(fake);
  }

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<I> fake;
  };
  static State& state() {
    static auto* s = new State;
    return *s;
  }
  static std::shared_ptr<I> installed() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fake;
  }
};

}  // namespace hvda::platform
