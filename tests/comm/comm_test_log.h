// The agent's log in the server-communication tests: switched on for the whole
// test process and read back as text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/agent_keys.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace commtest {

// The logger writes only when the agent's key opens with full access; every
// test process creates it before anything logs.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (key != nullptr) RegCloseKey(key);
  }
};
inline ::testing::Environment* const g_logEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

inline std::string logText() {
  std::string path = hvda::test::machineRoot() + "/Logs/hvda.log";
  return std::filesystem::exists(path) ? hvda::test::readFile(path) : std::string();
}

// True when some record of the log has this message under this scope.
inline bool logged(const std::string& message, const std::string& scope) {
  return logText().find(message + " (" + scope + ")") != std::string::npos;
}

}  // namespace commtest
