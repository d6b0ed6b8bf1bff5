// Helpers of the message tests: a fixed machine inventory, the log read back,
// and the independent checkers (xmllint, python3) run on written files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "comm/messages/request_messages.h"
#include "common/agent_keys.h"
#include "common/serialized_message.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace msgtest {

inline RequestSystemValues& fixedSystemValues() {
  static RequestSystemValues values{L"Windows 10.0 Professional Edition", L"10.0-19045-SP0.0-SMP", L"Workstation",
                                    L"Laptop", L"English (United States)", L"x64"};
  return values;
}

inline RequestSystemValues fixedSource() { return fixedSystemValues(); }

// Installs the fixed inventory for one test and restores SystemInfo after it.
class FixedSystem : public ::testing::Test {
 protected:
  void SetUp() override { hvda::debug::setRequestSystemValuesSource(&fixedSource); }
  void TearDown() override { hvda::debug::setRequestSystemValuesSource(nullptr); }
};

// The request's text, or "<null>" when it could not be written.
inline std::string serialize(CSndMessage& message) {
  CSerializedMessage* serialized = message.getSerialized();
  if (serialized == nullptr) return "<null>";
  const char* text = serialized->getString();
  return text != nullptr ? text : "";
}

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

// xmllint's verdict on the text: its exit code, its messages in *out.
inline int xmllint(const std::string& xml, std::string* out = nullptr) {
  std::string path = hvda::test::makeTempDir("xmllint") + "/doc.xml";
  hvda::test::writeFile(path, xml);
  return hvda::test::runCommand("xmllint --noout '" + path + "' 2>&1", out);
}

// Runs a Python script with its arguments; its standard output, or "<failed N>".
inline std::string python(const std::string& script, const std::string& arguments) {
  std::string dir = hvda::test::makeTempDir("py");
  hvda::test::writeFile(dir + "/script.py", script);
  std::string out;
  int rc = hvda::test::runCommand("python3 '" + dir + "/script.py' " + arguments + " 2>&1", &out);
  return rc == 0 ? out : "<failed " + std::to_string(rc) + "> " + out;
}

}  // namespace msgtest
