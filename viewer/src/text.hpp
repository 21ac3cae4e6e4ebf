#pragma once

#include <string>
#include <string_view>

namespace korvale::view {

// Terminal-safe text. Every string that came from the stream goes through sanitize() before it is
// drawn or printed: names and SSIDs are chosen by strangers, and a control character or an escape
// sequence in one must not reach the terminal.

// `text` with each control character (C0, DEL, C1), each bidirectional control, each character
// that the terminal cannot print and each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Columns that sanitized text takes in a terminal: East Asian wide characters (Hangul) take two,
// combining marks none. Independent of the user's locale, so that tables line up the same
// everywhere.
int displayWidth(std::string_view text);

enum class Align { kLeft, kRight };

// Sanitized text cut to at most `width` columns, ending in "…" when cut, and padded with spaces to
// exactly `width` columns (a wide character that would straddle the edge becomes a space).
std::string fit(std::string_view text, int width, Align align = Align::kLeft);

// Sanitized text cut to at most `width` columns ("…" when cut), not padded.
std::string clip(std::string_view text, int width);

}  // namespace korvale::view
