#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "output/producer_hooks.hpp"

namespace korvale::testing {

// Catches what a producer writes: each record as the line it would be, read back with an
// independent parser, while the clock reads a fixed time. Use from one thread at a time. Part of
// the test support that the unit tests, benchmarks and fuzzers share.
class RecordCapture {
 public:
  static constexpr double kTime = 1797000000.25;

  // Hooks that keep every record here, then pass it on to `also`, if given.
  ProducerHooks hooks(std::function<void(const nlohmann::json&)> also = {}) {
    return {[this, also = std::move(also)](const Record& record) {
              const std::optional<std::string> line = jsonLine(record);
              if (!line) throw std::runtime_error("a record that writes no line");
              records.push_back(nlohmann::json::parse(*line));
              if (also) also(records.back());
            },
            [] { return kTime; }};
  }

  std::vector<nlohmann::json> records;
};

}  // namespace korvale::testing
