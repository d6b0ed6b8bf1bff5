#include "platform/interrupt_time.h"

#include <time.h>

#include "platform/facts.h"

extern "C" BOOL QueryUnbiasedInterruptTime(PULONGLONG unbiasedTime) {
  if (unbiasedTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto tree = hvda::platform::factsOverride("uptime")) {
    *unbiasedTime = tree->get<ULONGLONG>("seconds", 0) * 10000000ULL;
    return TRUE;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *unbiasedTime = static_cast<ULONGLONG>(now.tv_sec) * 10000000ULL + static_cast<ULONGLONG>(now.tv_nsec) / 100;
  return TRUE;
}
