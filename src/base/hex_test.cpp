/*
 * Runs the hex writers and readers over tables of cases, then over what the tables leave out: the
 * returned end pointer, the neighbours of the digit ranges and a destination of fixed size.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace korvale {
namespace {

TEST(Hex, WritesBothCases) {
  struct Case {
    std::string bytes;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"", "", ""},
      {std::string(1, '\0'), "00", "00"},
      {"\x0F\xA5\xFF", "0FA5FF", "0fa5ff"},
      {"\x10\x9B", "109B", "109b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexText(c.bytes, HexCase::kUpper), c.upper) << c.upper;
    EXPECT_EQ(hexText(c.bytes, HexCase::kLower), c.lower) << c.lower;
  }
  // The third char stays zero and ends the string for EXPECT_STREQ, as writeHexByte adds no
  // terminator.
  char two[3] = {};
  EXPECT_EQ(writeHexByte(two, 0xC4, HexCase::kUpper), two + 2);
  EXPECT_STREQ(two, "C4");
}

TEST(Hex, ReadsOnlyWholePairsOfDigits) {
  struct Case {
    const char* name;
    // A view keeps the NUL case at length 2, so that it fails on its digit and not on an odd
    // length.
    std::string_view text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"empty", "", true, ""},
      {"both cases", "a5F0", true, "\xA5\xF0"},
      {"every digit", "0123456789abcdefABCDEF", true,
       "\x01\x23\x45\x67\x89\xAB\xCD\xEF\xAB\xCD\xEF"},
      {"zero byte", "00", true, std::string(1, '\0')},
      {"odd length", "abc", false, ""},
      {"0x prefix", "0x12", false, ""},
      {"sign", "+1", false, ""},
      {"space", " 12 ", false, ""},
      {"trailing line feed", "12\n", false, ""},
      {"letter past f", "1g", false, ""},
      {"NUL inside", std::string_view("1\0", 2), false, ""},
      {"non-ASCII", "\xC3\xA9", false, ""},
  };
  for (const Case& c : cases) {
    // Not empty at first, so the "empty" case passes only if readHex clears it.
    std::string out = "old";
    EXPECT_EQ(readHex(c.text, out), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.name;
    }
  }
  // The characters just outside each digit range, in either place of a pair.
  std::string out;
  // '/' and ':' enclose 0-9, '@' and 'G' enclose A-F, '`' and 'g' enclose a-f.
  for (const char c : std::string_view("/:@G`g")) {
    EXPECT_FALSE(readHex(std::string{'0', c}, out)) << c;
    EXPECT_FALSE(readHex(std::string{c, '0'}, out)) << c;
  }
  // Into bytes of a fixed count: exactly twice as many digits, or nothing.
  std::uint8_t two[2] = {};
  EXPECT_TRUE(readHex("a5F0", two));
  EXPECT_EQ(two[0], 0xA5);
  EXPECT_EQ(two[1], 0xF0);
  // 2 and 6 digits against the 4 that two bytes need.
  EXPECT_FALSE(readHex("a5", two)) << "too few digits";
  EXPECT_FALSE(readHex("a5F0aa", two)) << "too many digits";
}

}  // namespace
}  // namespace korvale
