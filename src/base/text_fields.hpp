#pragma once

#include <string_view>

// The fields of the small text files and options the programs read: a line's value trimmed of
// white space, a whole number within bounds.
namespace korvale {

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `text` without the ASCII white space at either end.
constexpr std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// `text` as a whole number from `low` to `high` into `out`: decimal digits only (no sign, no
// space), at most 18 of them so that it cannot overflow. False, `out` untouched, otherwise.
constexpr bool parseWholeNumber(std::string_view text, long long low, long long high,
                                long long& out) {
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace korvale
