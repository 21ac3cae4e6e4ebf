/*
 * Runs sanitize(), displayWidth() and fit() over tables of inputs and expected results, with a
 * name per row that a failure prints. Expected strings are spelled out exactly, so a change in how
 * many replacement characters a bad sequence yields shows up here. The fit() table is checked for
 * its text and again for its column count.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace korvale::view {
namespace {

const std::string kBad = "\xEF\xBF\xBD";

// A literal is split after a hex escape when the next character is itself a hex digit, as in
// "\x9B" "31m", because the escape would take it in. The NUL case passes its length, since the
// string would otherwise end at the NUL.
TEST(Sanitize, ReplacesWhatCouldDriveTheTerminal) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain ascii", "Cafe 5G", "Cafe 5G"},
      {"korean passes", "내아이폰", "내아이폰"},
      {"escape sequence", "a\x1b[2Jb", "a" + kBad + "[2Jb"},
      {"osc title", "\x1b]0;pwned\x07", kBad + "]0;pwned" + kBad},
      {"newline, cr, tab", "a\nb\rc\td", "a" + kBad + "b" + kBad + "c" + kBad + "d"},
      {"nul", std::string("a\0b", 3), "a" + kBad + "b"},
      {"del", "a\x7f", "a" + kBad},
      {"c1 csi as utf-8",
       "a\xC2\x9B"
       "31m",
       "a" + kBad + "31m"},
      {"bidi override",
       "abc\xE2\x80\xAE"
       "def",
       "abc" + kBad + "def"},
      {"ill-formed utf-8", "a\xFF\xC3", "a" + kBad + kBad},
      {"overlong slash", "\xC0\xAF", kBad + kBad},
      {"truncated korean", "\xEB\x82", kBad + kBad},
      {"combining mark kept", "e\xCC\x81", "e\xCC\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.name;
}

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    const char* name;
    std::string in;
    int width;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "Garmin", 6},
      {"hangul is wide", "갤럭시", 6},
      {"mixed", "AirPods/오디오", 14},
      {"combining mark takes none", "e\xCC\x81", 1},
      {"block elements", "▁▂█", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.in), c.width) << c.name;
}

// "갤럭시" in 4 columns keeps 갤 (2) and the ellipsis (1). 럭 would need two columns where one was
// left, so a space fills the fourth.
TEST(Fit, CutsAndPadsByColumns) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    Align align;
    std::string out;
  } cases[] = {
      {"pads", "ab", 4, Align::kLeft, "ab  "},
      {"right", "-48", 5, Align::kRight, "  -48"},
      {"exact", "abcd", 4, Align::kLeft, "abcd"},
      {"cut with ellipsis", "abcdef", 4, Align::kLeft, "abc…"},
      {"wide exact", "갤럭시", 6, Align::kLeft, "갤럭시"},
      {"wide cut on boundary", "갤럭시", 5, Align::kLeft, "갤럭…"},
      {"wide cut mid-character", "갤럭시", 4, Align::kLeft, "갤… "},
      {"zero width", "abc", 0, Align::kLeft, ""},
      {"one column", "갤", 1, Align::kLeft, "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit(c.in, c.width, c.align), c.out) << c.name;
    EXPECT_EQ(displayWidth(fit(c.in, c.width, c.align)), c.width) << c.name;
  }
}

}  // namespace
}  // namespace korvale::view
