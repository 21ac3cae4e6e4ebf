#include <time.h>

#include "platform/clock.hpp"

namespace korvale::platform {

double wallClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace korvale::platform
