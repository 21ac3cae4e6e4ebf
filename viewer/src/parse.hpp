#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "records.hpp"

namespace korvale::view {

// Bytes that must be readable (any value) after the end of every line handed to the parser.
inline constexpr std::size_t kPadding = 64;

// One line of the stream in, one record or the reason to skip it out.
class RecordParser {
 public:
  // With `details`, ble records carry their BleDetails too (for the live screen).
  explicit RecordParser(bool details = false);
  ~RecordParser();
  RecordParser(const RecordParser&) = delete;
  RecordParser& operator=(const RecordParser&) = delete;

  // `line` (without its line feed) must have kPadding readable bytes after it. The record's views
  // point into this parser and stay valid until the next call.
  std::variant<Record, Skip> parse(std::string_view line);

  // The counts of a korvale-mqtt stats payload (same padding rule); nothing for a payload that is
  // not a JSON object. A count that is missing or not a count stays empty.
  struct Stats {
    std::optional<std::uint64_t> dropped, skipped;
  };
  std::optional<Stats> parseStats(std::string_view payload);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvale::view
