// Helpers shared by the blob, message and GUID tests: the log file's text and
// Python as an independent implementation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace blobtest {

// The logger writes only when the agent's key opens with full access.
inline void enableLog() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0, nullptr, 0, KEY_ALL_ACCESS,
                  nullptr, &key, nullptr);
  if (key != nullptr) RegCloseKey(key);
}

inline std::string logText() {
  std::string path = hvda::test::machineRoot() + "/Logs/hvda.log";
  return std::filesystem::exists(path) ? hvda::test::readFile(path) : std::string();
}

// True when some record of the log has this message under this scope.
inline bool logged(const std::string& message, const std::string& scope) {
  return logText().find(message + " (" + scope + ")") != std::string::npos;
}

inline std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Runs a Python script (written to a file, so no quoting) with arguments; its
// standard output, or "<failed N>" when it exits non-zero.
inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::string dir = hvda::test::makeTempDir("py");
  std::string file = dir + "/script.py";
  hvda::test::writeFile(file, script);
  std::string command = "python3 " + file;
  for (const std::string& a : args) command += " '" + a + "'";
  std::string out;
  int rc = hvda::test::runCommand(command, &out);
  if (rc != 0) return "<failed " + std::to_string(rc) + ">";
  return out;
}

inline std::string randomBytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

}  // namespace blobtest
