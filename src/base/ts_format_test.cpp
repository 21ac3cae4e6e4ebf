#include "base/ts_format.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvale {
namespace {

// What the general formatter writes: the shortest digits that read back, never an exponent.
std::string shortest(double d) {
  char digits[400];
  const auto r = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed);
  return std::string(digits, r.ptr);
}

std::optional<std::string> fast(double d) {
  char out[32];
  std::memset(out, '#', sizeof out);
  char* end = formatTs(d, out);
  if (end == nullptr) {
    // Nothing written when it declines.
    EXPECT_EQ(out[0], '#') << d;
    return std::nullopt;
  }
  return std::string(out, end);
}

TEST(FormatTs, WritesTheClocksRangeAndLeavesTheRest) {
  const double k2to30 = std::ldexp(1.0, 30), k2to31 = std::ldexp(1.0, 31);
  struct Case {
    const char* name;
    double d;
    const char* text;  // null: left to the general formatter
  } cases[] = {
      {"quarter second", 1766112323.25, "1766112323.25"},
      {"whole second", 1766112323.0, "1766112323"},
      {"microseconds", 1766112323.123456, "1766112323.123456"},
      {"a tenth, which no double holds exactly", 1766112323.1, "1766112323.1"},
      {"just above 2^30", std::nextafter(k2to30, 1e10), "1073741824.0000002"},
      {"just below 2^31", std::nextafter(k2to31, 0.0), "2147483647.9999998"},
      {"2^30 itself: a narrower lower half", k2to30, nullptr},
      {"just below 2^30", std::nextafter(k2to30, 0.0), nullptr},
      {"2^31", k2to31, nullptr},
      {"negative", -1766112323.25, nullptr},
      {"zero", 0.0, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> text = fast(c.d);
    if (c.text == nullptr) {
      EXPECT_FALSE(text) << c.name;
    } else {
      EXPECT_EQ(text, std::string(c.text)) << c.name;
      EXPECT_EQ(text, shortest(c.d)) << c.name;
    }
  }
}

// Where it writes, its digits are the general formatter's, for the clock's values (whole
// microseconds and nanoseconds over decades) and for any double near and inside the range; and
// it declines only at the rare boundaries and ties.
TEST(FormatTs, AgreesWithTheGeneralFormatterWhereverItWrites) {
  std::vector<double> values;
  std::mt19937_64 random(13);
  for (int i = 0; i < 200000; ++i) {
    const auto seconds = static_cast<double>(1073741824 + random() % 1073741824);
    values.push_back(seconds + static_cast<double>(random() % 1000000) / 1e6);
    values.push_back(seconds + static_cast<double>(random() % 1000000000) * 1e-9);
    // Any bit pattern in the range, and neighbours of it.
    std::uint64_t bits = (std::uint64_t{1053} << 52) | (random() & ((std::uint64_t{1} << 52) - 1));
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
    values.push_back(any * (1 + 1e-3 * static_cast<double>(random() % 2000)) - 1e6);
  }
  int wrong = 0;
  std::size_t inRange = 0, declined = 0;
  for (const double d : values) {
    const bool range = d > std::ldexp(1.0, 30) && d < std::ldexp(1.0, 31);
    inRange += range;
    const std::optional<std::string> text = fast(d);
    if (!text) {
      declined += range;
      continue;
    }
    EXPECT_TRUE(range) << d;
    if (*text != shortest(d) && ++wrong <= 5) ADD_FAILURE() << *text << " for " << shortest(d);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(declined * 1000, inRange) << declined << " of " << inRange;
}

}  // namespace
}  // namespace korvale
