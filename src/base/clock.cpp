#include "base/clock.hpp"

#include <time.h>

namespace korvale {
namespace {

double seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double wallClock() {
  return seconds(CLOCK_REALTIME);
}

double monotonicClock() {
  return seconds(CLOCK_MONOTONIC);
}

}  // namespace korvale
