/*
 * Decodes the text one code point at a time, stopping at the first that is malformed or refused.
 */
#include "broker/mqtt_text.hpp"

#include "base/utf8.hpp"

namespace korvale::mqtt {

bool validMqttText(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = decodeUtf8(text);
    if (c.length == 0) return false;
    // The mask ignores the plane: 0x1FFFF & 0xfffe is 0xfffe.
    if (c.code < 0x20 || (c.code >= 0x7f && c.code <= 0x9f) ||
        (c.code >= 0xfdd0 && c.code <= 0xfdef) || (c.code & 0xfffe) == 0xfffe)
      return false;
    text.remove_prefix(c.length);
  }
  return true;
}

}  // namespace korvale::mqtt
