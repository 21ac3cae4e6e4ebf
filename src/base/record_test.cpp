/*
 * Pins down the bytes that jsonLine() makes of a Record, and the records for which it must give no
 * line. Tables pair records built with set() with the expected text, and nlohmann::json then
 * parses the result as a second opinion, so a mistake common to the writer and the expected text
 * would still show. Ill-formed UTF-8 and reals that are not finite must yield nothing. The last
 * two tests turn to reals: a general one must read back to the same double, and one under "ts",
 * written through jsonLineInto(), must match std::to_chars digit for digit.
 */
#include "base/record.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace korvale {
namespace {

using nlohmann::json;

struct LineCase {
  const char* name;
  Record record;
  std::string line;  // without the final line feed
  // In nlohmann's braces, a list made up of pairs that each start with a string becomes an object,
  // and other lists become arrays. The cases name json::array() and json::object() for empty
  // values because bare braces could not tell the two apart.
  json parsed;       // what an independent reader must give back
};

TEST(JsonLine, WritesEachKindExactly) {
  Record wifiItem;
  wifiItem.set("ssid", "Cafe").set("rssi", -60);
  // Some literals are split in two, as in "\x01" "d", because a hex escape takes in every hex
  // digit that follows: \x01d in one piece would be the single character 0x1D.
  const LineCase cases[] = {
      {"text", Record().set("a", "x"), R"({"a":"x"})", {{"a", "x"}}},
      {"solidus",
       Record().set("hint", "ESP32/IoT"),
       R"({"hint":"ESP32\/IoT"})",
       {{"hint", "ESP32/IoT"}}},
      {"korean as itself",
       Record().set("label", "기타"),
       "{\"label\":\"기타\"}",
       {{"label", "기타"}}},
      {"escapes",
       Record().set("t",
                    "q\"b\\t\tn\nc\x01"
                    "d\x1f"),
       R"({"t":"q\"b\\t\tn\nc\u0001d\u001f"})",
       {{"t",
         "q\"b\\t\tn\nc\x01"
         "d\x1f"}}},
      {"carriage return, backspace, form feed",
       Record().set("t", "\r\b\f"),
       R"({"t":"\r\b\f"})",
       {{"t", "\r\b\f"}}},
      {"keys are written by the text rules too",
       Record().set("a/b", 1).set("q\"\x01", 2).set("기", 3).set("\x7F", 4),
       "{\"a\\/b\":1,\"q\\\"\\u0001\":2,\"기\":3,\"\x7F\":4}",
       {{"a/b", 1}, {"q\"\x01", 2}, {"기", 3}, {"\x7F", 4}}},
      {"empty text and empty lists",
       Record().set("e", "").set("l", Record::TextList{}).set("r", Record::RecordList{}),
       R"({"e":"","l":[],"r":[]})",
       {{"e", ""}, {"l", json::array()}, {"r", json::array()}}},
      {"null keeps its key",
       Record().set("tx_power", nullptr),
       R"({"tx_power":null})",
       {{"tx_power", nullptr}}},
      {"booleans",
       Record().set("t", true).set("f", false),
       R"({"t":true,"f":false})",
       {{"t", true}, {"f", false}}},
      {"integers",
       Record()
           .set("n", -120)
           .set("max", std::numeric_limits<std::int64_t>::max())
           .set("min", std::numeric_limits<std::int64_t>::min()),
       R"({"n":-120,"max":9223372036854775807,"min":-9223372036854775808})",
       {{"n", -120},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()}}},
      {"real with fraction",
       Record().set("ts", 1766112323.25),
       R"({"ts":1766112323.25})",
       {{"ts", 1766112323.25}}},
      {"tiny real in decimal notation",
       Record().set("x", 1e-7),
       R"({"x":0.0000001})",
       {{"x", 1e-7}}},
      {"list of text",
       Record().set("services", Record::TextList{"180D", "180D", "a/b"}),
       R"({"services":["180D","180D","a\/b"]})",
       {{"services", {"180D", "180D", "a/b"}}}},
      {"list of records",
       Record().set("items", Record::RecordList{wifiItem, Record()}),
       R"({"items":[{"ssid":"Cafe","rssi":-60},{}]})",
       {{"items", {{{"ssid", "Cafe"}, {"rssi", -60}}, json::object()}}}},
      {"set replaces", Record().set("k", 1).set("k", "two"), R"({"k":"two"})", {{"k", "two"}}},
      {"four-byte UTF-8",
       Record().set("e", "\xF0\x9F\x93\xA1"),
       "{\"e\":\"\xF0\x9F\x93\xA1\"}",
       {{"e", "\xF0\x9F\x93\xA1"}}},
  };
  for (const LineCase& c : cases) {
    const std::optional<std::string> line = jsonLine(c.record);
    // ASSERT leaves the test here, since the lines below dereference the optional.
    ASSERT_TRUE(line.has_value()) << c.name;
    // The bytes settle what parsing cannot: key order, the escaped solidus, decimal notation and
    // the single line feed at the end.
    EXPECT_EQ(*line, c.line + "\n") << c.name;
    // The parser skips the final line feed as white space, and its objects compare without regard
    // to key order.
    EXPECT_EQ(json::parse(*line), c.parsed) << c.name;
  }
}

TEST(JsonLine, WritesNothingForWhatJsonCannotHold) {
  Record nested;
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. Used inside a list below,
  // this record shows that a failure deep down takes the whole line with it.
  nested.set("ssid", "\xC3\x28");
  const std::pair<const char*, Record> cases[] = {
      {"bad continuation", Record().set("t", "ok\xC3\x28")},
      {"lone continuation", Record().set("t", "\x80")},
      {"overlong solidus", Record().set("t", "\xC0\xAF")},
      {"surrogate", Record().set("t", "\xED\xA0\x80")},
      {"above U+10FFFF", Record().set("t", "\xF4\x90\x80\x80")},
      {"truncated sequence", Record().set("t", "\xE2\x82")},
      {"bad key", Record().set("\xFF", 1)},
      {"bad text in a list", Record().set("l", Record::TextList{"ok", "\xFE"})},
      {"bad text in a nested record", Record().set("items", Record::RecordList{nested})},
      {"NaN", Record().set("ts", std::nan(""))},
      {"infinity", Record().set("ts", std::numeric_limits<double>::infinity())},
      {"negative infinity", Record().set("ts", -std::numeric_limits<double>::infinity())},
  };
  // EXPECT rather than ASSERT, as nothing is dereferenced and one failing case need not hide the
  // rest.
  for (const auto& [name, record] : cases) EXPECT_FALSE(jsonLine(record).has_value()) << name;
}

TEST(JsonLine, RealsReadBackToTheSameDouble) {
  // Includes both ends of the positive doubles: 5e-324 is the smallest subnormal and
  // 1.7976931348623157e308 the largest finite value. In decimal notation each runs to more than
  // 300 characters.
  for (double d : {0.1, 1766112323.123456, 5e-324, 1.7976931348623157e308, -0.5, 3.0}) {
    const std::optional<std::string> line = jsonLine(Record().set("x", d));
    ASSERT_TRUE(line.has_value()) << d;
    // The key "x" holds no e, so one found in the line could only be an exponent.
    EXPECT_EQ(line->find_first_of("eE"), std::string::npos) << *line;
    // get<double>() converts, so 3.0 passes even if the line holds it as the integer 3.
    EXPECT_EQ(json::parse(*line)["x"].get<double>(), d) << *line;
  }
}

// "ts" has a formatter of its own (ts_format_test.cpp); in the line, the values it writes and
// those it leaves to the general formatter both come out as the shortest digits that read back.
TEST(JsonLine, TsIsTheShortestDigitsThatReadBack) {
  auto expected = [](double d) {
    char digits[400];
    // Given no precision, to_chars writes the fewest digits that read back as `d`. It adds no
    // terminator, so the string is built up to r.ptr.
    const auto r = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed);
    return "{\"ts\":" + std::string(digits, r.ptr) + "}\n";
  };
  // Values on both sides of each edge of formatTs()'s range. It declines 2^30, the double just
  // below it and 2^31, so the general formatter has to supply those; whole seconds and their
  // neighbours try the shortest and the longest fractions.
  const double values[] = {std::ldexp(1.0, 30),
                           std::nextafter(std::ldexp(1.0, 30), 0.0),
                           std::nextafter(std::ldexp(1.0, 30), 1e10),
                           std::nextafter(std::ldexp(1.0, 31), 0.0),
                           std::ldexp(1.0, 31),
                           1766112323.0,
                           std::nextafter(1766112323.0, 0.0),
                           std::nextafter(1766112323.0, 1e10),
                           1766112323.5,
                           1766112323.1,
                           1797000000.25};
  // One buffer goes into every call, so leftovers of a longer number would show in a shorter one:
  // 2147483648 follows 2147483647.9999998.
  std::string scratch;
  for (const double d : values) {
    const auto line = jsonLineInto(Record().set("ts", d), scratch);
    ASSERT_TRUE(line) << d;
    EXPECT_EQ(*line, expected(d)) << d;
  }
}

}  // namespace
}  // namespace korvale
