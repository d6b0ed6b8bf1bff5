// CBlob::compress / CBlob::decompress beside zlib's own compress2 / uncompress on
// the same data in the same run (text-like and incompressible inputs, level 9).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/blob.h"

namespace {

std::string textLike(size_t n) {
  static const char* words[] = {"<policy ", "name=\"", "value", "\"/>", "enabled ", "endpoint ", "GUID ", "\n"};
  std::string out;
  unsigned x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += words[(x >> 16) % 8];
  }
  out.resize(n);
  return out;
}

std::string random(size_t n) {
  std::string out(n, '\0');
  unsigned x = 99;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string input(int kind, size_t n) { return kind == 0 ? textLike(n) : random(n); }

// Each side is timed around its one call only (manual time), so filling and
// releasing the blob cost nothing and the pause/resume of the timer adds
// nothing to either side. The blob returns a block of its own; bare zlib
// writes into one its caller allocates, so the baseline allocates that block
// in its timed call as well (and frees it after).
template <class Call>
void timed(benchmark::State& state, Call call) {
  auto start = std::chrono::steady_clock::now();
  call();
  auto end = std::chrono::steady_clock::now();
  state.SetIterationTime(std::chrono::duration<double>(end - start).count());
}

void BM_CBlobCompress(benchmark::State& state) {
  std::string data = input(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    CBlob blob;
    blob.assign(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    timed(state, [&] {
      if (blob.compress(9) != 0) state.SkipWithError("compress failed");
    });
    benchmark::DoNotOptimize(blob.getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_ZlibCompress2(benchmark::State& state) {
  std::string data = input(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    Bytef* out = nullptr;
    timed(state, [&] {
      uLongf length = compressBound(data.size());
      out = static_cast<Bytef*>(std::malloc(length));
      if (compress2(out, &length, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9) != Z_OK)
        state.SkipWithError("compress2 failed");
    });
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_CBlobDecompress(benchmark::State& state) {
  std::string data = input(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  CBlob packed;
  packed.assign(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  packed.compress(9);
  for (auto _ : state) {
    CBlob blob(packed);
    timed(state, [&] {
      if (blob.decompress() != 0) state.SkipWithError("decompress failed");
    });
    benchmark::DoNotOptimize(blob.getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_ZlibUncompress(benchmark::State& state) {
  std::string data = input(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<Bytef> packed(compressBound(data.size()));
  uLongf packedLength = packed.size();
  compress2(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  for (auto _ : state) {
    Bytef* out = nullptr;
    timed(state, [&] {
      uLongf length = data.size();
      out = static_cast<Bytef*>(std::malloc(length));
      if (uncompress(out, &length, packed.data(), packedLength) != Z_OK) state.SkipWithError("uncompress failed");
    });
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// kind (0 text-like, 1 incompressible) x size
#define SIZES ->Args({0, 4096})->Args({0, 1 << 20})->Args({1, 4096})->Args({1, 1 << 20})->UseManualTime()
BENCHMARK(BM_CBlobCompress) SIZES;
BENCHMARK(BM_ZlibCompress2) SIZES;
BENCHMARK(BM_CBlobDecompress) SIZES;
BENCHMARK(BM_ZlibUncompress) SIZES;

}  // namespace

BENCHMARK_MAIN();
