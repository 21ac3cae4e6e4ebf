#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvale {

// Length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no surrogates,
// at most U+10FFFF), or 0 when it does not start with one. `text` must not be empty.
std::size_t utf8SequenceLength(std::string_view text);

bool isValidUtf8(std::string_view text);

// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

}  // namespace korvale
