// What the transport tests share: the transport initialised once per process
// with the fake resolver, a request builder and the agent's log text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "comm/http/http_call_curl.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/blob.h"
#include "fakes/fake_services.h"
#include "support/test_env.h"
#include "support/test_peers.h"

namespace hvda::test {

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The log keeps a file only when the agent's key exists at its first line.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Guardline\\Device Agent", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
    static ProxyResolver* const resolver = new ProxyResolver();
    static ProxyResolver* const newCaResolver = new ProxyResolver();
    static const bool initialized = CHTTPCall_curl::Initialize(resolver, nullptr) == 0 &&
                                    CHTTPCall_curl::SetProxyMngForNewCaCertProximity(newCaResolver) == 0;
    ASSERT_TRUE(initialized);
  }
  void SetUp() override { hvda::fakes::resetServiceFakes(); }

  static std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

  static HttpRequest plainRequest(const std::string& host, int port, const std::wstring& path) {
    HttpRequest request;
    request.host = wide(host);
    request.port = port;
    request.path = path;
    return request;
  }

  static int send(HttpRequest& request) {
    CHTTPCall_curl call;
    return call.sendReq(request);
  }

  static std::string text(const CBlob& blob) {
    return std::string(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
  }

  static std::string logText() {
    try {
      return readFile(machineRoot() + "/Logs/hvda.log");
    } catch (...) {
      return std::string();
    }
  }
};

}  // namespace hvda::test
