#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvale {

// Length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no surrogates,
// at most U+10FFFF), or 0 when it does not start with one. `text` must not be empty.
std::size_t utf8SequenceLength(std::string_view text);

// The character at the start of `text` (not empty) and the bytes it takes; `length` 0, and no
// character, when `text` does not start with a well-formed sequence.
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
Utf8Char decodeUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);

// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// The most bytes of a Bluetooth device name that are kept: bluetoothd's name buffer, without its
// terminator.
inline constexpr std::size_t kMaxNameBytes = 248;

// The longest start of `text` (valid UTF-8) of at most `limit` bytes that ends between
// characters, so that it stays valid: a view of `text` itself.
std::string_view cutUtf8(std::string_view text, std::size_t limit);

}  // namespace korvale
