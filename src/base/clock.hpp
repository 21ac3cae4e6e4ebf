#pragma once

// The two clocks every program reads, in seconds with a fraction: the wall clock for the times
// records and payloads carry, and the monotonic clock for waits and timeouts, which no clock
// change moves.
namespace korvale {

// Seconds since 1970-01-01T00:00:00Z.
double wallClock();
// Seconds since some fixed moment (the boot), for intervals only.
double monotonicClock();

}  // namespace korvale
