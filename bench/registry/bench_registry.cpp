// Registry reads and writes per second, beside bare SQLite statements on the
// same table of the same database in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

constexpr int kValues = 1000;
const wchar_t kKey[] = L"SOFTWARE\\HvdaBench";

std::wstring valueName(int i) { return L"value" + std::to_wstring(i); }

HKEY benchKey() {
  static HKEY key = [] {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    for (int i = 0; i < kValues; ++i) {
      DWORD v = static_cast<DWORD>(i);
      RegSetValueExW(k, valueName(i).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    }
    return k;
  }();
  return key;
}

// A connection of its own, set up as the registry sets up its connections.
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* write = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_int64 key = 0;

  Bare() {
    benchKey();
    sqlite3_open_v2(hvda::platform::machinePath("registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 15000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE name = 'HvdaBench'", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) key = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db,
                       "INSERT INTO vals(key, name, uname, nlen, type, data) VALUES(?1, ?2, upper(?2), 6, 4, ?3)"
                       " ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data",
                       -1, &write, nullptr);
    sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ?1 AND uname = upper(?2)", -1, &read, nullptr);
  }
  ~Bare() {
    sqlite3_finalize(write);
    sqlite3_finalize(read);
    sqlite3_close(db);
  }
};

void RegistryWrite(benchmark::State& state) {
  HKEY k = benchKey();
  int i = 0;
  for (auto _ : state) {
    DWORD v = static_cast<DWORD>(i);
    LONG err = RegSetValueExW(k, valueName(i % kValues).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                              sizeof(v));
    if (err != ERROR_SUCCESS) state.SkipWithError("RegSetValueExW failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void RegistryRead(benchmark::State& state) {
  HKEY k = benchKey();
  int i = 0;
  for (auto _ : state) {
    DWORD v = 0, cb = sizeof(v), type = 0;
    LONG err = RegQueryValueExW(k, valueName(i % kValues).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb);
    if (err != ERROR_SUCCESS) state.SkipWithError("RegQueryValueExW failed");
    benchmark::DoNotOptimize(v);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BareSqliteWrite(benchmark::State& state) {
  Bare bare;
  int i = 0;
  for (auto _ : state) {
    std::string name = hvda::platform::toUtf8(valueName(i % kValues));
    DWORD v = static_cast<DWORD>(i);
    sqlite3_bind_int64(bare.write, 1, bare.key);
    sqlite3_bind_text(bare.write, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(bare.write, 3, &v, sizeof(v), SQLITE_TRANSIENT);
    if (sqlite3_step(bare.write) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(bare.write);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BareSqliteRead(benchmark::State& state) {
  Bare bare;
  int i = 0;
  for (auto _ : state) {
    std::string name = hvda::platform::toUtf8(valueName(i % kValues));
    sqlite3_bind_int64(bare.read, 1, bare.key);
    sqlite3_bind_text(bare.read, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(bare.read) != SQLITE_ROW) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(sqlite3_column_blob(bare.read, 1));
    sqlite3_reset(bare.read);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RegistryWrite);
BENCHMARK(BareSqliteWrite);
BENCHMARK(RegistryRead);
BENCHMARK(BareSqliteRead);

}  // namespace

int main(int argc, char** argv) {
  // A machine root of its own unless one is given, so the host's registry is untouched.
  std::string root;
  if (getenv("HVDA_ROOT") == nullptr) {
    char pattern[] = "/tmp/hvda-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    root = pattern;
    setenv("HVDA_ROOT", root.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!root.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  return 0;
}
