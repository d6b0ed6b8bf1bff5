// The system's interrupt time without the time spent asleep: how long the
// computer has run since it started, in 100-ns units. Read from the monotonic
// clock (which stops while the system sleeps), never scaled; the machine
// root's facts.json key "uptime" ({"seconds": N}) stands in for it.
#pragma once

#include "platform/base.h"

typedef ULONGLONG* PULONGLONG;

// FALSE with ERROR_INVALID_PARAMETER for a null pointer.
extern "C" BOOL QueryUnbiasedInterruptTime(PULONGLONG unbiasedTime);
