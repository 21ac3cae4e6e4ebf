#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "base/line_reader.hpp"

namespace korvale::testing {

// Hands `bytes` to `reader` as reads would: written into its space() and committed, in as many
// pieces as its room takes.
inline void pushLines(LineReader& reader, std::string_view bytes, LineSink& sink) {
  while (!bytes.empty()) {
    const std::span<char> room = reader.space();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    reader.commit(n, sink);
    bytes.remove_prefix(n);
  }
}

}  // namespace korvale::testing
