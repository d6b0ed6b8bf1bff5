// A fake machine for the tests of sessions, impersonation, adapters and
// identities: tables of users, logind sessions, processes and adapters that a
// test edits before it asks, and the agent's log read back as text.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/stelvane_log.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace hvda::test {

class FakeMachine : public platform::ISessionFacts,
                    public platform::IProcessFacts,
                    public platform::IUserFacts,
                    public platform::IComputerFacts,
                    public platform::IAdapterFacts {
 public:
  std::vector<platform::SessionFact> sessionList;
  std::vector<platform::ProcessFact> processList;
  std::vector<platform::UserFact> userList;
  std::vector<platform::AdapterFact> adapterList;
  platform::ComputerFact computerFact;
  std::string console;

  std::vector<platform::SessionFact> sessions() override { return sessionList; }
  std::string activeConsoleKey() override { return console; }
  std::vector<platform::ProcessFact> processes() override { return processList; }
  std::optional<platform::ProcessFact> process(pid_t pid) override {
    for (const auto& p : processList) {
      if (p.pid == pid) return p;
    }
    return std::nullopt;
  }
  std::optional<platform::UserFact> byUid(uid_t uid) override {
    for (const auto& u : userList) {
      if (u.uid == uid) return u;
    }
    return std::nullopt;
  }
  std::optional<platform::UserFact> byName(const std::string& name) override {
    for (const auto& u : userList) {
      if (strcasecmp(u.name.c_str(), name.c_str()) == 0) return u;
    }
    return std::nullopt;
  }
  platform::ComputerFact computer() override { return computerFact; }
  std::vector<platform::AdapterFact> adapters() override { return adapterList; }

  void addUser(uid_t uid, const std::string& name, const std::string& fullName, bool directory = false) {
    userList.push_back({uid, static_cast<gid_t>(uid), name, fullName, directory});
  }
  // state "active" or "online"; remote for an ssh logon; sessionClass "user",
  // "greeter", "background".
  void addSession(uint32_t id, uid_t uid, const std::string& state, bool remote, pid_t leader,
                  const std::string& sessionClass = "user") {
    platform::SessionFact s;
    s.id = id;
    s.key = std::to_string(id);
    s.uid = uid;
    if (auto u = byUid(uid)) s.user = u->name;
    s.state = state;
    s.seat = remote ? "" : "seat0";
    s.remote = remote;
    s.tty = remote ? "pts/" + std::to_string(id) : "tty" + std::to_string(id);
    s.leader = leader;
    s.sessionClass = sessionClass;
    s.logonTime = 1700000000;
    sessionList.push_back(s);
  }
  void addProcess(pid_t pid, uid_t uid, uint32_t session, const std::string& image, uint64_t start) {
    platform::ProcessFact p;
    p.pid = pid;
    p.ppid = 1;
    p.uid = uid;
    p.gid = uid;
    p.image = image;
    p.session = session;
    p.startTime = start;
    processList.push_back(p);
  }
};

// Installs a fake machine: the computer "WS01" joined to CORP (realm
// CORP.EXAMPLE.COM), and root, the display manager's user and the users a test
// adds; logs everything from trace level on.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine = std::make_shared<FakeMachine>();
    machine->computerFact.hostName = "ws01";
    machine->computerFact.dnsDomain = "corp.example.com";
    machine->computerFact.joinStatus = 3;
    machine->computerFact.joinName = "CORP";
    machine->computerFact.realm = "CORP.EXAMPLE.COM";
    machine->addUser(0, "root", "root");
    machine->addUser(120, "gdm", "Gnome Display Manager");
    platform::setSessionFacts(machine);
    platform::setProcessFacts(machine);
    platform::setUserFacts(machine);
    platform::setComputerFacts(machine);
    platform::setAdapterFacts(machine);
    enableTraceLog();
  }
  void TearDown() override {
    RevertToSelf();
    platform::setSessionFacts(nullptr);
    platform::setProcessFacts(nullptr);
    platform::setUserFacts(nullptr);
    platform::setComputerFacts(nullptr);
    platform::setAdapterFacts(nullptr);
  }

  // The logger reads its threshold when first used: each test is its own process.
 public:
  static void enableTraceLog() {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    const wchar_t level[] = L"C";
    RegSetValueExW(key, L"LogLevel", 0, REG_SZ, reinterpret_cast<const BYTE*>(level), sizeof(level));
    RegCloseKey(key);
  }
  static std::string logText() {
    std::string path = machineRoot() + "/Logs/hvda.log";
    return access(path.c_str(), F_OK) == 0 ? readFile(path) : std::string();
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }


 protected:
  std::shared_ptr<FakeMachine> machine;
};

}  // namespace hvda::test
