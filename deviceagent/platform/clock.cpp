#include "platform/clock.h"

#include <cstdlib>
#include <string>

namespace hvda::platform {
namespace {

const std::chrono::steady_clock::time_point& processStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace

double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("HVDA_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0.0) || value > 1e6) return 1.0;
    return value;
  }();
  return scale;
}

uint64_t agentMilliseconds() {
  auto real = std::chrono::steady_clock::now() - processStart();
  double ms = std::chrono::duration<double, std::milli>(real).count() * timeScale();
  return static_cast<uint64_t>(ms);
}

std::chrono::steady_clock::duration realSpan(uint64_t agentMs) {
  double realMs = static_cast<double>(agentMs) / timeScale();
  // Saturate far beyond any wait the agent makes rather than overflow.
  if (realMs > 1e15) realMs = 1e15;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(realMs));
}

std::chrono::steady_clock::time_point realDeadline(uint64_t agentMs) {
  return std::chrono::steady_clock::now() + realSpan(agentMs);
}

}  // namespace hvda::platform
