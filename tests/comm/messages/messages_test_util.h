// Helpers of the message tests: a fixed machine inventory, the log read back,
// and the independent checkers (xmllint, python3) run on written files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "comm/comm_test_log.h"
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

using commtest::logged;
using commtest::logText;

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
