/*
 * Turns bytes into hex digits and back; the string form of readHex only sizes its buffer, then
 * leaves the decoding to the span form.
 */
#include "base/hex.hpp"

namespace korvale {

std::string hexText(std::string_view bytes, HexCase digits) {
  std::string text(2 * bytes.size(), '\0');
  char* p = text.data();
  for (const char c : bytes) p = writeHexByte(p, static_cast<std::uint8_t>(c), digits);
  return text;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex(std::string_view text, std::string& out) {
  // An odd length leaves `out` as it was; a bad digit found later leaves it resized and perhaps
  // partly written.
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  return readHex(text, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
}

bool readHex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]), low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "a5" gives 10 << 4 | 5 = 0xA5.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace korvale
