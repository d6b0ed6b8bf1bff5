// The agent's machine root (registry, logs) of a fuzz target in a fresh
// temporary folder, never the real one.
#pragma once

#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/hvda-fuzz-blob-XXXXXX";
  if (mkdtemp(folder) != nullptr) setenv("HVDA_ROOT", folder, 1);
  return 0;
}
