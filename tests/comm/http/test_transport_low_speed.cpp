// The low-speed limit: a transfer that stays below 1 byte per second for 61
// seconds is given up. The limit is the transport's own and is not scaled, so
// this test takes a minute; it runs beside the others.
#include <chrono>
#include <string>

#include "comm/http/transport_fixture.h"

namespace hvda::test {
namespace {

using LowSpeedTransport = TransportTest;

TEST_F(LowSpeedTransport, ASilentServerIsGivenUpAfter61Seconds) {
  TestServer server;
  server.script(R"({"rules": [{"reply": {"body": "0123456789", "stall_after": 4, "stall_ms": 90000}}]})");
  CBlob body;
  HttpRequest request = plainRequest(server.host(), server.httpPort(), L"/stalled");
  request.respData = &body;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(70019, send(request));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(28, request.curlPerformRetCode);
  EXPECT_EQ(200, request.httpResponseCode);
  EXPECT_GE(seconds, 60);
  EXPECT_LT(seconds, 80);
  EXPECT_NE(std::string::npos, logText().find("Timeout: Curl operation, curl_easy_perform timeouted"));
}

}  // namespace
}  // namespace hvda::test
