#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

#include "records.hpp"

namespace korvale::view {

// Bytes that must be readable (any value) after the end of every line handed to the parser.
inline constexpr std::size_t kPadding = 64;

// One line of the stream in, one record or the reason to skip it out.
class RecordParser {
 public:
  RecordParser();
  ~RecordParser();
  RecordParser(const RecordParser&) = delete;
  RecordParser& operator=(const RecordParser&) = delete;

  // `line` (without its line feed) must have kPadding readable bytes after it. The record's views
  // point into this parser and stay valid until the next call.
  std::variant<Record, Skip> parse(std::string_view line);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvale::view
