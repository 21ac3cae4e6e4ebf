#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "base/line_reader.hpp"

namespace korvale::testing {

// Hands `bytes` to `reader` as reads would: written into its space() and committed, in as many
// pieces as its room takes, each of at most `piece` bytes.
inline void pushLines(LineReader& reader, std::string_view bytes, LineSink& sink,
                      std::size_t piece = std::numeric_limits<std::size_t>::max()) {
  while (!bytes.empty()) {
    const std::span<char> room = reader.space();
    const std::size_t n = std::min({piece, room.size(), bytes.size()});
    std::memcpy(room.data(), bytes.data(), n);
    reader.commit(n, sink);
    bytes.remove_prefix(n);
  }
}

}  // namespace korvale::testing
