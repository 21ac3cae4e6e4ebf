#pragma once

#include <functional>

#include "base/record.hpp"

namespace korvale {

// Where a producer's records go and the clock their "ts" reads. The system's are emit and the
// wall clock; tests pass their own to catch the records and fix the time.
struct ProducerHooks {
  std::function<void(const Record&)> emit;
  std::function<double()> clock;

  static ProducerHooks system();
};

}  // namespace korvale
