#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvale {

// Bytes readable (of any value) after the end of every line handed out, so that a parser may
// read past a line's end in wide loads (simdjson needs its SIMDJSON_PADDING there).
inline constexpr std::size_t kPadding = 64;

// Why a piece of the input was no line.
enum class BrokenLine : std::uint8_t {
  kTooLong,  // longer than the line limit
  kPartial,  // the input ended, or was emptied, in the middle of the line
};

// Where the lines of the input go.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // A whole line, without its line feed, with kPadding readable bytes after it; valid until the
  // next call into the reader.
  virtual void line(std::string_view text) = 0;
  virtual void skipped(BrokenLine why) = 0;
};

// Cuts a byte stream into lines in one buffer of bounded size. A line longer than the limit is
// skipped as it goes by, without being held.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  explicit LineReader(std::size_t maxLine = kMaxLine, std::size_t chunk = kChunk);

  // Room for the next read: at least `chunk` bytes, unless a read filled it.
  std::span<char> space();
  // `n` bytes were written at the start of space(); hands out every line they complete.
  void commit(std::size_t n, LineSink& sink);
  // The input ended: a line without its line feed is skipped as kPartial.
  void finish(LineSink& sink);
  // The input was emptied and starts again: as finish(), ready for new input.
  void restart(LineSink& sink) { finish(sink); }
  // Bytes committed after the end of the last line handed out or skipped: where the input would
  // be read again from to miss nothing and repeat nothing is that many bytes back.
  std::size_t unfinished() const { return discarding_ ? discarded_ : end_ - begin_; }

 private:
  std::size_t maxLine_;
  std::size_t chunk_;
  std::size_t capacity_;
  std::vector<char> buffer_;   // capacity_ bytes of data, then the padding
  std::size_t begin_ = 0;      // start of the first line not yet handed out
  std::size_t end_ = 0;        // end of the data
  bool discarding_ = false;    // inside an over-long line, already counted
  std::size_t discarded_ = 0;  // that line's bytes so far
};

}  // namespace korvale
