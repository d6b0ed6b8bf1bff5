#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent_test_access.h"
#include "common/stelvane_log.h"

namespace agent_test {

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::string g_log;

void mirror(const char* line, size_t size) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_log.append(line, size);
  }
  g_changed.notify_all();
}

}  // namespace

void keepLog() {
  static const bool once = [] {
    CStelvaneLog::getInstance().setMirror(mirror);
    return true;
  }();
  (void)once;
}

size_t logSize() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_log.size();
}

std::string logSince(size_t from) {
  std::lock_guard<std::mutex> guard(g_lock);
  return from < g_log.size() ? g_log.substr(from) : std::string();
}

bool waitForLog(const std::string& text, size_t from, int limitMs) {
  std::unique_lock<std::mutex> guard(g_lock);
  return g_changed.wait_for(guard, std::chrono::milliseconds(limitMs),
                            [&] { return g_log.find(text, from) != std::string::npos; });
}

}  // namespace agent_test
