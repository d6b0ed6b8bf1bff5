// The load of "PushOperations.dat" on arbitrary bytes: it loads what it can or
// fails with -1, never crashes, overruns or allocates a length it reads; what
// it loads it counts, and what it loaded goes through the restart's states.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pushops/operations_manager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Logs go to a throw-away machine root, never the real one.
  char folder[] = "/tmp/hvda-fuzz-pushops-XXXXXX";
  if (mkdtemp(folder) != nullptr) setenv("HVDA_ROOT", folder, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  COperationsManager manager;
  int count = -1;
  int result = manager.LoadOperationsFrom(bytes, L"fuzz", count);
  if (result != 0 && result != -1) std::abort();
  if (count < 0 || static_cast<size_t>(count) < manager.Operations().size()) std::abort();
  manager.InitOperationStatusOnLoad();
  for (const auto& entry : manager.Operations()) {
    if (entry.first != upperCaseGuid(entry.second.GetOpGuid())) std::abort();
    (void)entry.second.GetTorvelXmlBlob();
  }
  return 0;
}
