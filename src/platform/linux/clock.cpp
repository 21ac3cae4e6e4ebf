/*
 * Forwards the platform's wall clock to the base library's.
 */
#include "platform/clock.hpp"

#include "base/clock.hpp"

namespace korvale::platform {

double wallClock() {
  // Unqualified, the name would find this function and recurse.
  return korvale::wallClock();
}

}  // namespace korvale::platform
