/*
 * Finds line feeds in the bytes committed to one fixed buffer and hands the lines to a sink as
 * views into it. The caller alternates space() and commit(), then calls finish(). The bytes from
 * begin_ to end_ are those not yet handed out; once they exceed the limit without a line feed they
 * are dropped, and the rest of that line is only counted.
 */
#include "base/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace korvale {

LineReader::LineReader(std::size_t maxLine, std::size_t chunk)
    : maxLine_(maxLine),
      chunk_(chunk),
      capacity_(maxLine + chunk),
      buffer_(capacity_ + kPadding, '\0') {}

std::span<char> LineReader::space() {
  if (capacity_ - end_ < chunk_ && begin_ > 0) {
    // What is left is at most one partial line of maxLine_ bytes, so this frees at least chunk_.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buffer_.data() + end_, capacity_ - end_};
}

void LineReader::commit(std::size_t n, LineSink& sink) {
  // Bytes before the old end were searched by earlier commits and hold no line feed.
  const std::size_t scanFrom = end_;
  end_ += std::min(n, capacity_ - end_);
  const char* data = buffer_.data();
  std::size_t at = scanFrom;
  while (at < end_) {
    const void* found = std::memchr(data + at, '\n', end_ - at);
    if (!found) break;
    const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (discarding_) {
      // This line feed ends a line already reported as too long, so its tail goes without a second
      // report.
      discarding_ = false;
    } else if (newline - begin_ > maxLine_) {
      sink.skipped(BrokenLine::kTooLong);
    } else {
      sink.line({data + begin_, newline - begin_});
    }
    begin_ = at = newline + 1;
  }
  if (end_ - begin_ > maxLine_ || (discarding_ && end_ > begin_)) {
    if (!discarding_) {
      sink.skipped(BrokenLine::kTooLong);
      discarded_ = 0;
    }
    discarded_ += end_ - begin_;
    discarding_ = true;
    begin_ = end_ = 0;
  }
  if (begin_ == end_) begin_ = end_ = 0;
}

void LineReader::finish(LineSink& sink) {
  // A line being discarded has been reported as kTooLong already.
  if (end_ > begin_ && !discarding_) sink.skipped(BrokenLine::kPartial);
  discarding_ = false;
  begin_ = end_ = 0;
}

}  // namespace korvale
