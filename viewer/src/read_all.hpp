#pragma once

#include <string>

#include "base/input.hpp"
#include "model.hpp"

namespace korvale::view {

// Below this many bytes per piece a file is not cut: each piece costs a thread, a reader and a
// model to merge. Enough that a cached file of a few hundred MB keeps 15 cores busy.
inline constexpr long long kPieceMin = 16LL << 20;

// Reads the input to its end into one model. A regular file of at least two pieces is cut at
// line boundaries and its pieces are read on up to `threads` threads, then merged in order (pairs
// side by side, as a tree), which gives the same model as one pass; anything else is read in one
// pass. Once `stop` (a signalfd, say; -1 for none) is readable, each piece ends at its next
// chunk, the line it was in the middle of left out, and the model holds what was read. `error`
// says why reading stopped early.
Model readAll(Input& input, unsigned threads, std::string& error, long long pieceMin = kPieceMin,
              int stop = -1);

// Reads the input in one pass until it ends, `seconds` have passed (a followed file is followed,
// and a file not there yet awaited, for that long; 0 for no limit), or `stop` (a signalfd, say)
// becomes readable. What a pipe already holds when the stop or the time comes is read too, and a
// last line cut short is counted as partial. `error` says why reading stopped early.
Model readUntil(Input& input, double seconds, int stop, std::string& error);

}  // namespace korvale::view
