// The one clock behind every timer, sleep and time-out of the agent. End-to-end
// tests speed it up with HVDA_TIME_SCALE; wall-clock time is never scaled.
#pragma once

#include <chrono>
#include <cstdint>

namespace hvda::platform {

// HVDA_TIME_SCALE, read once; 1 when unset or not a positive number.
double timeScale();

// Agent milliseconds since the process started, scaled.
uint64_t agentMilliseconds();

// The real steady-clock span that an agent span of `agentMs` lasts.
std::chrono::steady_clock::duration realSpan(uint64_t agentMs);

// The real steady-clock point at which `agentMs` agent milliseconds from now have passed.
std::chrono::steady_clock::time_point realDeadline(uint64_t agentMs);

}  // namespace hvda::platform
