#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/line_reader.hpp"

namespace korvale::testing {

// Keeps every line handed out and every broken piece, in order.
struct LineRecorder : LineSink {
  std::vector<std::string> lines;
  std::vector<BrokenLine> broken;
  void line(std::string_view text) override { lines.emplace_back(text); }
  void skipped(BrokenLine why) override { broken.push_back(why); }
};

}  // namespace korvale::testing
