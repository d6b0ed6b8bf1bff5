// Wake-up latency across threads: a ping-pong of two auto-reset events, beside
// the same ping-pong over a plain mutex and condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32.h"

namespace {

void EventPingPong(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread partner([&] {
    HANDLE handles[] = {stop, ping};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pong);
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  SetEvent(stop);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
  CloseHandle(stop);
}
BENCHMARK(EventPingPong)->UseRealTime();

void ConditionVariablePingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable pingCv, pongCv;
  bool ping = false, pong = false, stop = false;
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      pingCv.wait(lock, [&] { return ping || stop; });
      if (stop) return;
      ping = false;
      pong = true;
      pongCv.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    ping = true;
    pingCv.notify_one();
    pongCv.wait(lock, [&] { return pong; });
    pong = false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  pingCv.notify_one();
  partner.join();
}
BENCHMARK(ConditionVariablePingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
