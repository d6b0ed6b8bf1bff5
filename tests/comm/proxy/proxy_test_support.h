// What the proxy tests share: the machine's proxy settings file, a resolver
// whose clock the test moves, and the agent's log read from a mark.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comm/comm_test_log.h"
#include "comm/proxy/proxy_resolver.h"
#include "fakes/fake_services.h"
#include "platform/win32.h"
#include "support/test_env.h"

namespace proxytest {

// A resolver whose clock stands still until the test moves it, and whose
// per-host memory the test can read.
class TestResolver : public ProxyResolver {
 public:
  using ProxyResolver::ProxyResolver;
  using ProxyResolver::activeProxyOf;
  void advance(int64_t seconds) { m_now += seconds; }

 protected:
  int64_t currentTime() const override { return m_now; }

 private:
  int64_t m_now = 1800000000;
};

// Writes <machine root>/proxy.ini; an empty text removes it.
inline void writeSettings(const std::string& ini) {
  const std::string path = hvda::test::machineRoot() + "/proxy.ini";
  if (ini.empty()) {
    std::remove(path.c_str());
  } else {
    hvda::test::writeFile(path, ini);
  }
}

// The section header of the thread's own user's settings.
inline std::string userSection() {
  wchar_t name[257] = {};
  DWORD size = 257;
  GetUserNameW(name, &size);
  std::string narrow;
  for (const wchar_t* p = name; *p != 0; ++p) narrow += static_cast<char>(*p);
  return "[User " + narrow + "]\n";
}

inline void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    unsetenv(name);
  }
}

// The log written since the mark was taken.
class LogMark {
 public:
  LogMark() : m_offset(commtest::logText().size()) {}
  std::string since() const {
    const std::string text = commtest::logText();
    return text.size() > m_offset ? text.substr(m_offset) : std::string();
  }
  // Each text after `prefix` up to the record's scope, in order.
  std::vector<std::string> values(const std::string& prefix) const {
    std::vector<std::string> found;
    const std::string text = since();
    size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
      at += prefix.size();
      const size_t end = text.find(" (", at);
      found.push_back(text.substr(at, end - at));
    }
    return found;
  }
  size_t count(const std::string& message) const {
    const std::string text = since();
    size_t n = 0;
    for (size_t at = 0; (at = text.find(message, at)) != std::string::npos; at += message.size()) ++n;
    return n;
  }

 private:
  size_t m_offset;
};

}  // namespace proxytest
