// Helpers of the agent-core tests: the agent's log kept in memory, and what the
// test server recorded of the client payloads.
#pragma once

#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/stelvane_log.h"
#include "support/test_env.h"

namespace agenttest {

struct LogMirror {
  std::mutex lock;
  std::string text;
};

inline LogMirror& logMirror() {
  static LogMirror* mirror = new LogMirror;  // threads still log at exit
  return *mirror;
}

// Mirrors the agent's log lines into memory from now on.
inline void mirrorLog() {
  CStelvaneLog::getInstance().setMirror([](const char* line, size_t size) {
    std::lock_guard<std::mutex> guard(logMirror().lock);
    logMirror().text.append(line, size);
  });
}

inline bool logHas(const std::string& text) {
  std::lock_guard<std::mutex> guard(logMirror().lock);
  return logMirror().text.find(text) != std::string::npos;
}

inline void clearLog() {
  std::lock_guard<std::mutex> guard(logMirror().lock);
  logMirror().text.clear();
}

// The types of the client payloads the test server received, in order.
inline std::vector<std::string> payloadTypes(const std::string& serverStateDir) {
  std::vector<std::string> types;
  std::istringstream lines(hvda::test::readFileIfAny(serverStateDir + "/payloads.jsonl"));
  const std::regex type("\"type\": *\"([A-Z_]+)\"");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, type)) types.push_back(match[1]);
  }
  return types;
}

inline std::string hex(const std::string& bytes) { return hvda::test::hexText(bytes); }

}  // namespace agenttest
