#pragma once

#include <string>

#include "input.hpp"
#include "model.hpp"

namespace korvale::view {

// Below this many bytes per piece a file is not cut.
inline constexpr long long kPieceMin = 32LL << 20;

// Reads the input to its end into one model. A regular file of at least two pieces is cut at
// line boundaries and its pieces are read on up to `threads` threads, then merged in order, which
// gives the same model as one pass; anything else is read in one pass. `error` says why reading
// stopped early.
Model readAll(Input& input, unsigned threads, std::string& error, long long pieceMin = kPieceMin);

}  // namespace korvale::view
