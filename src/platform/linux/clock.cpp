#include "platform/clock.hpp"

#include <time.h>

namespace korvale::platform {

double wallClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace korvale::platform
