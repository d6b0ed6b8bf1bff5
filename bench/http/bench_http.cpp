// Requests per second of CHTTPCall_curl::sendReq against a local nginx, beside
// the same requests made with libcurl's easy interface directly (a new handle
// per request, as the transport makes one per try). Run: bench_http.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "comm/http/http_call_curl.h"
#include "comm/proxy/proxy_resolver.h"
#include "common/blob.h"
#include "common/stelvane_log.h"
#include "support/test_env.h"
#include "support/test_peers.h"

namespace {

std::unique_ptr<hvda::test::Nginx> g_nginx;
std::string g_url;

size_t collect(char* data, size_t size, size_t items, void* context) {
  static_cast<std::string*>(context)->append(data, size * items);
  return size * items;
}

void BM_BareCurlEasy(benchmark::State& state) {
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, g_url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

// state.range(0): the log threshold (1, the agent's default, or 4: errors only).
void BM_SendReq(benchmark::State& state) {
  CStelvaneLog::getInstance().setLogLevel(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CBlob body;
    HttpRequest request;
    request.host = L"127.0.0.1";
    request.port = g_nginx->httpPort();
    request.path = L"/ok";
    request.respData = &body;
    CHTTPCall_curl call;
    if (call.sendReq(request) != 0) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(body.getSize());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareCurlEasy)->UseRealTime();
BENCHMARK(BM_SendReq)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A machine root of its own, set before anything of the agent reads it.
  char root[] = "/tmp/hvda-bench-http-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("HVDA_ROOT", root, 1);
  setenv("HVDA_PROGRAM_DIR", (std::string(root) + "/bin").c_str(), 1);
  hvda::test::runCommand("mkdir -p " + std::string(root) + "/bin");
  static ProxyResolver resolver;
  if (CHTTPCall_curl::Initialize(&resolver, nullptr) != 0) return 1;
  const std::string www = hvda::test::makeTempDir("www");
  g_nginx = std::make_unique<hvda::test::Nginx>(www, "    location = /ok { return 200 \"a small answer\"; }\n");
  g_url = "http://127.0.0.1:" + std::to_string(g_nginx->httpPort()) + "/ok";

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_nginx.reset();
  hvda::test::runCommand("rm -rf " + std::string(root));
  return 0;
}
