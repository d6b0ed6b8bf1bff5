// Saving and loading a store of 10,000 operations beside writing and reading
// the same bytes with plain file calls (a temporary file, flushed and renamed
// over the store), in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pushops/operations_manager.h"

namespace {

// The fill, the load check and the item counts all use this number, so the reported rates are
// operations per second, not whole stores per second.
constexpr int kOperations = 10000;

// The loop index n becomes the first group of the operation's GUID in hex, so each operation gets
// an id of its own: n = 255 gives {000000FF-0000-4000-8000-000000000000}. The action id and the
// texts are the same for all of them.
tns::c_actionType makeAction(int n) {
  wchar_t guid[64];
  // The formatted GUID takes 38 characters and a terminator, which fits in the 64 of the buffer.
  swprintf(guid, 64, L"{%08X-0000-4000-8000-000000000000}", static_cast<unsigned>(n));
  tns::c_actionType action;
  action.set_actionId(L"{11111111-2222-3333-4444-555555555555}");
  tns::c_pushOperationType& op = action.get_actionData().get_pushOperation();
  op.set_id(guid);
  op.set_torvel_mask(lmx::c_big_int(3));
  // The type cycles through three values: n = 0 gives 701, n = 4 gives 702 and n = 5 gives 703.
  op.set_op_type(lmx::c_big_int(701 + n % 3));
  op.get_tellimo().get_inform_message().set_inform_message(L"A scan runs at noon");
  tns::c_torvelXmlBlobType& blob = op.get_torvel_xml_blob();
  blob.setenum_mergeAction(tns::e_MERGE);
  blob.set_progressReportInterval(lmx::c_big_int(30));
  blob.append_any("<scan><kind>full</kind><paths><path>C:\\</path></paths></scan>");
  return action;
}

// The manager is filled on the first call and then shared by the benchmarks. They call this before
// their timed loops, so the fill is not measured. It is allocated and never deleted, so no
// destructor runs for it at exit.
COperationsManager& filledManager() {
  static COperationsManager* manager = [] {
    auto* m = new COperationsManager;
    for (int n = 0; n < kOperations; ++n) {
      COperation op(makeAction(n));
      op.SetOpStatusInfo(L"Sent to Anti Malware");
      op.SetOpOutput(L"Scanned 12345 files, nothing found");
      m->AddOperation(op);
    }
    return m;
  }();
  return *manager;
}

// Each wide character is narrowed to one char, which keeps the path intact only while it is ASCII.
std::string storePath() {
  std::wstring path;
  COperationsManager::GetStorePath(path);
  return std::string(path.begin(), path.end());
}

void BM_SaveOperations(benchmark::State& state) {
  COperationsManager& manager = filledManager();
  for (auto _ : state)
    if (!manager.SaveOperations()) state.SkipWithError("save failed");
  state.SetItemsProcessed(state.iterations() * kOperations);
}

// The same bytes through open, write, fsync and rename.
void BM_PlainWriteAndRename(benchmark::State& state) {
  // Saving first puts the store on disk even when a filter runs this benchmark alone.
  filledManager().SaveOperations();
  std::string path = storePath();
  std::string bytes;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    char buffer[1 << 16];
    size_t n;
    while (f != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
    if (f != nullptr) std::fclose(f);
  }
  // The temporary file sits beside the store because rename works only within one file system.
  std::string temporary = path + ".plain";
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The tests stop at the first failure, so nothing is written or flushed when the open failed.
    // A short write counts as a failure too.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      state.SkipWithError("write failed");
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) state.SkipWithError("rename failed");
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_LoadOperations(benchmark::State& state) {
  filledManager().SaveOperations();
  for (auto _ : state) {
    COperationsManager loaded;
    int count = 0;
    // A load that returns 0 but yields a different number of operations also fails, so a fast but
    // partial load cannot pass as a result.
    if (loaded.LoadOperations(count) != 0 || count != kOperations) state.SkipWithError("load failed");
    // The loaded list is swapped into a local one that dies at the end of the block while the
    // clock is stopped. Otherwise freeing 10,000 operations would be charged to loading when the
    // manager is destroyed.
    state.PauseTiming();
    {
      COperationsManager::OperationList gone;
      gone.swap(loaded.Operations());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

// The same bytes read whole with plain calls.
void BM_PlainRead(benchmark::State& state) {
  filledManager().SaveOperations();
  std::string path = storePath();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The string starts empty on each pass, so growing it is part of the measured cost.
    std::string bytes;
    char buffer[1 << 16];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof(buffer))) > 0) bytes.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

BENCHMARK(BM_SaveOperations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteAndRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOperations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A machine root and program folder of their own, so nothing real is touched.
  char pattern[] = "/tmp/hvda-bench-pushops-XXXXXX";
  // mkdtemp writes the final name into the array in place, so the pattern cannot be a string
  // literal.
  if (mkdtemp(pattern) == nullptr) return 2;
  std::string root = pattern;
  std::filesystem::create_directories(root + "/program");
  // The environment is set before the benchmarks run, because the manager is built and the store
  // path asked for only inside them.
  setenv("HVDA_ROOT", root.c_str(), 1);
  setenv("HVDA_PROGRAM_DIR", (root + "/program").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The overload with an error code does not throw, so a failed cleanup leaves the exit code at 0.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
