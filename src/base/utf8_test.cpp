/*
 * Checks the UTF-8 functions against short byte strings picked at the edges of the encoding. The
 * first test decodes one character and holds decodeUtf8() and utf8SequenceLength() to the same
 * length; the second cuts text at a byte limit and expects a valid view into the same storage.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvale {
namespace {

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  // The ill-formed rows sit just past what is allowed: E0 9F is one below the lowest second byte
  // for E0, and F4 90 one above the highest for F4. "A!" shows that only the first character
  // counts.
  const struct {
    const char* name;
    std::string_view text;
    char32_t code;
    std::size_t length;  // 0: ill-formed
  } cases[] = {
      {"ASCII", "A!", 0x41, 1},
      {"NUL", std::string_view("\0x", 2), 0, 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"Hangul", "\xED\x95\x9C", 0xD55C, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"the last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"overlong", "\xC0\x80", 0, 0},
      {"overlong three", "\xE0\x9F\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"continuation missing", "\xC3x", 0, 0},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decodeUtf8(c.text);
    EXPECT_EQ(got.length, c.length) << c.name;
    EXPECT_EQ(got.length, utf8SequenceLength(c.text)) << c.name;
    // An ill-formed row has no character to compare.
    if (c.length > 0) {
      EXPECT_EQ(got.code, c.code) << c.name;
    }
  }
}

TEST(Utf8, CutsBetweenCharacters) {
  const std::string hangul = "\xEA\xB0\x80\xEB\x82\x98";  // two characters, three bytes each
  const struct {
    const char* name;
    // Owned by the row, so the view taken from it below stays valid while it is checked.
    std::string text;
    std::size_t limit;
    std::string kept;
  } cases[] = {
      {"short enough", "abc", 5, "abc"},
      {"exactly", "abc", 3, "abc"},
      {"ASCII", "abcdef", 4, "abcd"},
      {"one past a name's bound", std::string(kMaxNameBytes + 1, 'x'), kMaxNameBytes,
       std::string(kMaxNameBytes, 'x')},
      {"at a boundary", hangul, 3, hangul.substr(0, 3)},
      {"inside the second character", hangul, 5, hangul.substr(0, 3)},
      {"inside the first character", hangul, 2, ""},
      // 84 three-byte characters: 248 bytes would split the 83rd.
      {"a name past the bound",
       [] {
         std::string s;
         for (int i = 0; i < 84; ++i) s += "\xEA\xB0\x80";
         return s;
       }(),
       kMaxNameBytes,
       [] {
         std::string s;
         // 82 characters take 246 bytes; the 83rd would end at 249, one past the limit of 248.
         for (int i = 0; i < 82; ++i) s += "\xEA\xB0\x80";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    const std::string_view cut = cutUtf8(c.text, c.limit);
    EXPECT_EQ(cut, c.kept) << c.name;
    // Equal contents could also come from a copy; equal addresses could not.
    EXPECT_EQ(cut.data(), c.text.data()) << c.name << ": a view of the text itself";
    EXPECT_TRUE(isValidUtf8(cut)) << c.name;
  }
}

}  // namespace
}  // namespace korvale
