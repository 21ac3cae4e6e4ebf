#pragma once

namespace korvale::platform {

// The wall clock: seconds since 1970-01-01T00:00:00Z, with fraction.
double wallClock();

}  // namespace korvale::platform
