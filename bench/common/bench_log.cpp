// The logging call: records per second from one and from eight threads, and the
// cost of a record below the threshold (dropped before it is formatted).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/stelvane_log.h"

namespace {

// A machine root of its own, on memory-backed storage where there is some, so
// the numbers show the logger rather than the disk.
struct Environment {
  std::string root;
  Environment() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    root = base + "/hvda-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(root + "/program");
    setenv("HVDA_ROOT", root.c_str(), 1);
    setenv("HVDA_PROGRAM_DIR", (root + "/program").c_str(), 1);
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const WCHAR level[2] = {L'I', 0};
    RegSetValueExW(key, L"LogLevel", 0, REG_SZ, reinterpret_cast<const BYTE*>(level), sizeof(level));
    RegCloseKey(key);
  }
  ~Environment() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Environment& environment() {
  static Environment env;
  return env;
}

void BM_LogRecord(benchmark::State& state) {
  environment();
  for (auto _ : state) {
    log("Bench::Record", LOG_INFO, L"record %d of %s with %lu", 42, L"the benchmark", static_cast<DWORD>(7));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogBelowThreshold(benchmark::State& state) {
  environment();
  for (auto _ : state) {
    log("Bench::Dropped", LOG_DEBUG, L"record %d of %s with %lu", 42, L"the benchmark", static_cast<DWORD>(7));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBelowThreshold)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
