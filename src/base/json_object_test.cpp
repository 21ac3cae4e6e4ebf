/*
 * Checks JsonObject's output byte for byte: an object of one text and two integers, a table of
 * reals against what snprintf prints, then two inputs that must leave the string empty. One string
 * serves them all, so each object also has to replace what the one before left there.
 */
#include "base/json_object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace korvale {
namespace {

using nlohmann::json;

// Payloads that are no record: the line's texts, and reals with fixed decimals exactly as printf
// writes them.
TEST(JsonObject, WritesTextsByTheLinesRulesAndFixedDecimalsAsPrintf) {
  std::string out = "old content, longer than what replaces it";
  EXPECT_TRUE(JsonObject(out)
                  .text("name", "a\"b/c\x01기")
                  .integer("rssi", -62)
                  .count("readings", 18446744073709551615u)
                  .close());
  // The count is the largest 64-bit unsigned value, which integer() could not take.
  EXPECT_EQ(out, R"({"name":"a\"b\/c\u0001기","rssi":-62,"readings":18446744073709551615})");
  EXPECT_EQ(json::parse(out)["name"], "a\"b/c\x01기");

  // 0.125 is an exact tie in binary and 2.675 lies just below one, so they come out as 0.12 and
  // 2.67; -0.0 keeps its sign.
  const struct {
    double value;
    int decimals;
  } reals[] = {{1.0, 2},
               {0.125, 2},
               {2.675, 2},
               {-0.0, 2},
               {1766112323.1, 4},
               {1e20, 1},
               {-59.05, 1},
               {0.005, 2},
               {999.995, 2},
               {1766112323.99995, 4},
               {1e-7, 4},
               {7.5, 0},
               {1.7976931348623157e308, 1}};
  for (const auto& r : reals) {
    char printed[400];
    std::snprintf(printed, sizeof printed, "{\"x\":%.*f}", r.decimals, r.value);
    ASSERT_TRUE(JsonObject(out).fixed("x", r.value, r.decimals).close()) << printed;
    EXPECT_EQ(out, printed) << r.value << " to " << r.decimals;
  }

  // What the line would drop makes no object at all.
  EXPECT_FALSE(JsonObject(out).text("id", "A").text("name", "\xC3\x28").close());
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue; the valid id written before it goes
  // too.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(JsonObject(out).fixed("ts", std::nan(""), 4).close());
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace korvale
