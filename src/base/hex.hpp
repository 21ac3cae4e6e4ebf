#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Hexadecimal digits: one table for every writer, in either case, and one strict reader.
namespace korvale {

enum class HexCase { kUpper, kLower };

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The two digits of `byte` at `out`, most significant first; returns the end of them. Inline:
// advertisement labels and JSON escapes write them on every record.
inline char* writeHexByte(char* out, std::uint8_t byte, HexCase digits) {
  const char* table = digits == HexCase::kUpper ? kHexUpper : kHexLower;
  out[0] = table[byte >> 4];
  out[1] = table[byte & 0x0F];
  return out + 2;
}

// `bytes` as text, two digits each.
std::string hexText(std::string_view bytes, HexCase digits);

// The value of a hex digit of either case ('0'-'9', 'a'-'f', 'A'-'F'); -1 for any other char.
int hexDigitValue(char c);

// The bytes that `text` spells, two digits each, into `out`. False, and `out` unspecified, unless
// `text` is an even number of hex digits and nothing else: no sign, space or "0x".
bool readHex(std::string_view text, std::string& out);
// The same into `out`, which must be text.size() / 2 bytes long, so that a secret read from hex
// is written nowhere else.
bool readHex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace korvale
