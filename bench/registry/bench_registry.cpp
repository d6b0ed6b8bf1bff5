// Registry reads and writes per second, and a walk of 100,000 values by index,
// each beside bare SQLite statements on the same table of the same database in
// the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

// Reads and writes wrap around this many names, so after the fill they hit values that already
// exist.
constexpr int kValues = 1000;
const wchar_t kKey[] = L"SOFTWARE\\HvdaBench";

std::wstring valueName(int i) { return L"value" + std::to_wstring(i); }

// On the first call the key is created and value0 to value999 are filled, each holding its own
// index. The handle then stays open for the benchmarks that share it.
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
  // The row id of the benchmark key in the keys table; it stays 0 if the lookup finds nothing.
  sqlite3_int64 key = 0;

  Bare() {
    // The registry call comes first so that the database and the key's row exist. The open below
    // does not ask SQLite to create a missing file.
    benchKey();
    sqlite3_open_v2(hvda::platform::machinePath("registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // A lock held by another connection is waited for up to 15 seconds instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 15000);
    // In WAL mode with synchronous NORMAL a commit does not wait for a disk sync; syncing is left
    // to checkpoints. Other settings here would change what the write comparison measures.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    // The key is found by its last path component alone, so no other key in this database may
    // carry that name.
    sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE name = 'HvdaBench'", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) key = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    // The upsert makes a repeated write replace the type and data of the existing row instead of
    // adding another. Names conflict by their upper case form, so value1 and VALUE1 are one value.
    // Type 4 is REG_DWORD.
    sqlite3_prepare_v2(db,
                       "INSERT INTO vals(key, name, uname, nlen, type, data) VALUES(?1, ?2, upper(?2), 6, 4, ?3)"
                       " ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data",
                       -1, &write, nullptr);
    // The name is put in upper case here as well, to match how the insert stores it.
    sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ?1 AND uname = upper(?2)", -1, &read, nullptr);
  }
  // Statements are finalized before the close, because sqlite3_close refuses a connection that
  // still has some.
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
    // The name wraps but the data does not: pass 1234 writes 1234 into value234, so a value gets
    // new contents each time round.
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
    // The size goes in as the buffer's capacity and comes back as the data's size, so it is set
    // again on each pass.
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
    // Building and converting the name is inside the loop because the registry benchmark also
    // builds its name on each pass.
    std::string name = hvda::platform::toUtf8(valueName(i % kValues));
    DWORD v = static_cast<DWORD>(i);
    sqlite3_bind_int64(bare.write, 1, bare.key);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on how long
    // the local string lives.
    sqlite3_bind_text(bare.write, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(bare.write, 3, &v, sizeof(v), SQLITE_TRANSIENT);
    // No transaction is open, so each step commits on its own.
    if (sqlite3_step(bare.write) != SQLITE_DONE) state.SkipWithError("insert failed");
    // A statement must be reset before new values can be bound to it.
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
    // The blob pointer is valid only until the statement is stepped or reset, so it is used before
    // the reset.
    benchmark::DoNotOptimize(sqlite3_column_blob(bare.read, 1));
    sqlite3_reset(bare.read);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// A key of 100,000 values, filled in one transaction of the bare connection.
constexpr int kWalkValues = 100000;
const wchar_t kWalkKey[] = L"SOFTWARE\\HvdaBenchWalk";

// The fill runs once per process, on the connection of the first caller; later calls return the
// stored id and leave their argument unused.
sqlite3_int64 walkKeyId(Bare& bare) {
  static sqlite3_int64 id = [&] {
    HKEY k = nullptr;
    // The key is created through the registry so that its row is made the usual way. Only the row
    // id is needed after that, so the handle is closed at once.
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWalkKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegCloseKey(k);
    sqlite3_int64 key = 0;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(bare.db, "SELECT id FROM keys WHERE name = 'HvdaBenchWalk'", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) key = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    // One transaction around the inserts spares 100,000 separate commits.
    sqlite3_exec(bare.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kWalkValues; ++i) {
      std::string name = "value" + std::to_string(i);
      DWORD v = static_cast<DWORD>(i);
      // The prepared upsert is reused with another key id. If a given root already holds these
      // values, they are updated and the count stays at 100,000.
      sqlite3_bind_int64(bare.write, 1, key);
      sqlite3_bind_text(bare.write, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(bare.write, 3, &v, sizeof(v), SQLITE_TRANSIENT);
      sqlite3_step(bare.write);
      sqlite3_reset(bare.write);
    }
    sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr);
    return key;
  }();
  return id;
}

// RegEnumValueW by index over every value, through a handle opened for the walk.
void RegistryEnumWalk(benchmark::State& state) {
  {
    // The block closes this connection before timing starts; only the filled rows are needed from
    // it.
    Bare bare;
    walkKeyId(bare);
  }
  for (auto _ : state) {
    HKEY k = nullptr;
    // Opening and closing the handle are timed with each walk, so anything set up per handle is
    // paid for on each pass.
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWalkKey, 0, KEY_READ, &k);
    DWORD count = 0;
    for (DWORD i = 0;; ++i) {
      WCHAR name[64];
      BYTE data[16];
      // The name length and data size are in and out, so they are declared inside the loop to
      // start at full capacity for each value. The longest name, value99999, has 10 characters.
      DWORD cch = 64, type = 0, cb = sizeof(data);
      LONG err = RegEnumValueW(k, i, name, &cch, nullptr, &type, data, &cb);
      // This is the normal end: indexes 0 to 99999 give values and index 100000 gives this code.
      if (err == ERROR_NO_MORE_ITEMS) break;
      if (err != ERROR_SUCCESS) {
        state.SkipWithError("RegEnumValueW failed");
        break;
      }
      benchmark::DoNotOptimize(data);
      ++count;
    }
    RegCloseKey(k);
    // A walk that stopped early would look fast, so the count must match exactly.
    if (count != kWalkValues) state.SkipWithError("walk missed values");
  }
  state.SetItemsProcessed(state.iterations() * kWalkValues);
}

// The same rows read by one bare statement.
void BareSqliteScan(benchmark::State& state) {
  Bare bare;
  sqlite3_int64 key = walkKeyId(bare);
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(bare.db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id", -1, &scan, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(scan, 1, key);
    int count = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      // The columns are fetched though not used, so that the scan does the work of handing over
      // the name, type and data as the registry walk does.
      benchmark::DoNotOptimize(sqlite3_column_text(scan, 0));
      benchmark::DoNotOptimize(sqlite3_column_int(scan, 1));
      benchmark::DoNotOptimize(sqlite3_column_blob(scan, 2));
      ++count;
    }
    // The reset rewinds the statement for the next pass and ends its read of the database.
    sqlite3_reset(scan);
    if (count != kWalkValues) state.SkipWithError("scan missed rows");
  }
  // The scan is not one of the statements Bare owns, so it is finalized here, before the
  // destructor of bare closes the connection.
  sqlite3_finalize(scan);
  state.SetItemsProcessed(state.iterations() * kWalkValues);
}

// Each registry benchmark is registered just before its bare SQLite counterpart, so the pairs
// stand together in the report.
BENCHMARK(RegistryWrite);
BENCHMARK(BareSqliteWrite);
BENCHMARK(RegistryRead);
BENCHMARK(BareSqliteRead);
BENCHMARK(RegistryEnumWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BareSqliteScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A machine root of its own unless one is given, so the host's registry is untouched.
  std::string root;
  if (getenv("HVDA_ROOT") == nullptr) {
    char pattern[] = "/tmp/hvda-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    root = pattern;
    // The root must be set before the benchmarks run, because the first registry call is made
    // inside them.
    setenv("HVDA_ROOT", root.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The string is filled only when the directory was made here, so a root given by the caller is
  // kept with its contents.
  if (!root.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  return 0;
}
