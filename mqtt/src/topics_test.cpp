/*
 * Checks which input lines get a route and which names can stand in a topic. The tests are mostly
 * tables: each row carries a name that is printed on failure, an input and the expected outcome,
 * and one loop runs them all. Router cases go through routeOf, which supplies the padding the
 * parser needs, while the level and prefix cases call the validators directly. The level table
 * also runs against validMqttText, so that the two checks cannot drift apart unnoticed.
 */
#include "topics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/line_reader.hpp"
#include "broker/mqtt_text.hpp"

namespace korvale::mqtt {
namespace {

// The router needs padding after each line, as the line reader gives it.
std::variant<Route, Bad> routeOf(LineRouter& router, const std::string& line, std::string& keep) {
  // The padding is appended to the caller's string, and the view handed to the router stops before
  // it. The caller owns the buffer, so it outlives this call and the checks made on the result.
  keep = line + std::string(kPadding, '\0');
  return router.route(std::string_view(keep).substr(0, line.size()));
}

TEST(LineRouter, RoutesRecordsAndRefusesWhatCouldInjectTopicLevels) {
  struct Case {
    const char* name;
    std::string line;
    // An empty type marks a row that must be refused; the loop picks its branch by it.
    std::string type, id;  // the route, when valid
    // Read only in refused rows. The {} in valid rows is the enum's zero value, kNotObject, and is
    // never compared.
    Bad bad;
  };
  // The raw strings keep the backslashes, so it is the JSON parser that decodes them: "a\/b"
  // reaches the level check as a/b and must fail there. An escaped solidus in a field that is not
  // part of the topic does no harm. A lone surrogate fails earlier, in the parse itself, and so
  // counts as kNotObject rather than kBadTopic.
  const Case cases[] = {
      {"ble", R"({"type":"ble","id":"5B1F-0A","rssi":-61,"ts":1})", "ble", "5B1F-0A", {}},
      {"state", R"({"type":"loc_state","state":"denied","ts":1})", "loc_state", "", {}},
      {"unknown type still a record", R"({"type":"future","ts":1})", "future", "", {}},
      {"escaped solidus in a text", R"({"type":"ble","id":"A","name":"a\/b"})", "ble", "A", {}},
      {"not JSON", "hello", "", "", Bad::kNotObject},
      {"array", R"([{"type":"ble"}])", "", "", Bad::kNotObject},
      {"empty line", "", "", "", Bad::kNotObject},
      {"trailing garbage", R"({"type":"x"} {})", "", "", Bad::kNotObject},
      {"no type", R"({"id":"A"})", "", "", Bad::kNoType},
      {"type not text", R"({"type":7})", "", "", Bad::kNoType},
      {"type twice", R"({"type":"wifi","type":"ble","id":"A"})", "", "", Bad::kNoType},
      {"type with solidus", R"({"type":"a\/b"})", "", "", Bad::kBadTopic},
      {"type with plus", R"({"type":"+"})", "", "", Bad::kBadTopic},
      {"type empty", R"({"type":""})", "", "", Bad::kBadTopic},
      {"type with NUL", R"({"type":"a\u0000b"})", "", "", Bad::kBadTopic},
      {"the relay's own status topic", R"({"type":"status","ts":1})", "", "", Bad::kBadTopic},
      {"the relay's own stats topic", R"({"type":"stats","records":0})", "", "", Bad::kBadTopic},
      {"ble without id", R"({"type":"ble","rssi":-1})", "", "", Bad::kBadTopic},
      {"ble id not text", R"({"type":"ble","id":5})", "", "", Bad::kBadTopic},
      {"ble id with solidus", R"({"type":"ble","id":"x\/#"})", "", "", Bad::kBadTopic},
      {"ble id with hash", R"({"type":"ble","id":"#"})", "", "", Bad::kBadTopic},
      {"ble id with line feed", R"({"type":"ble","id":"a\nb"})", "", "", Bad::kBadTopic},
      {"ble id twice", R"({"type":"ble","id":"A","id":"B"})", "", "", Bad::kBadTopic},
      {"type with an escaped C1 control", R"({"type":"x\u009b"})", "", "", Bad::kBadTopic},
      {"type with U+0085 as itself", "{\"type\":\"x\xC2\x85\"}", "", "", Bad::kBadTopic},
      {"ble id with a noncharacter", R"({"type":"ble","id":"A\ufffe"})", "", "", Bad::kBadTopic},
      {"ble id with an escaped DEL", R"({"type":"ble","id":"A\u007f"})", "", "", Bad::kBadTopic},
      {"type with a lone surrogate", R"({"type":"\ud800"})", "", "", Bad::kNotObject},
      {"ble id too long", R"({"type":"ble","id":")" + std::string(kMaxLevel + 1, 'a') + "\"}", "",
       "", Bad::kBadTopic},
  };
  // One router serves all rows, so valid lines are also parsed after failed ones and a type or id
  // left over from an earlier row would show.
  LineRouter router;
  for (const Case& c : cases) {
    std::string keep;
    const auto routed = routeOf(router, c.line, keep);
    if (c.type.empty()) {
      // ASSERT, not EXPECT: std::get on the other alternative would throw and hide the row's name.
      ASSERT_TRUE(std::holds_alternative<Bad>(routed)) << c.name;
      EXPECT_EQ(std::get<Bad>(routed), c.bad) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Route>(routed)) << c.name;
      EXPECT_EQ(std::get<Route>(routed).type, c.type) << c.name;
      EXPECT_EQ(std::get<Route>(routed).id, c.id) << c.name;
    }
  }
}

TEST(Topics, LevelsAreWhatTheBrokerTakes) {
  // mosquitto closes the connection on a topic that breaks MQTT's UTF-8 rules; each refusal
  // below is one it closes on, and each valid case sits next to a refused range.
  const struct {
    const char* name;
    // A std::string with an explicit length where needed: from a plain literal, "a\0b" would end
    // at the NUL and become the valid level "a".
    std::string level;
    // Refused rows cover both kinds of rule, topic syntax and text encoding. The overlong solidus
    // C0 AF holds no '/' byte, so the search for separators misses it and only the UTF-8 check can
    // refuse it.
    bool valid;
  } cases[] = {
      {"ASCII", "kitchen-1", true},
      {"Korean", "갤럭시 버즈", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"U+00A0, just past C1", "\xC2\xA0", true},
      {"U+FDCF, before the noncharacters", "\xEF\xB7\x8F", true},
      {"U+FDF0, after them", "\xEF\xB7\xB0", true},
      {"U+FFFD", "\xEF\xBF\xBD", true},
      {"U+10FFFD", "\xF4\x8F\xBF\xBD", true},
      {"$ inside a topic", "a$", true},
      {"the longest", std::string(kMaxLevel, 'a'), true},
      {"empty", "", false},
      {"too long", std::string(kMaxLevel + 1, 'a'), false},
      {"solidus", "a/b", false},
      {"plus", "+", false},
      {"hash", "a#", false},
      {"NUL", std::string("a\0b", 3), false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"DEL", "\x7F", false},
      {"U+0080", "\xC2\x80", false},
      {"U+0085 (NEL)", "a\xC2\x85", false},
      {"U+009B (CSI)", "\xC2\x9B", false},
      {"U+009F", "\xC2\x9F", false},
      {"U+FDD0", "\xEF\xB7\x90", false},
      {"U+FDEF", "\xEF\xB7\xAF", false},
      {"U+FFFE", "\xEF\xBF\xBE", false},
      {"U+FFFF", "\xEF\xBF\xBF", false},
      {"U+1FFFE", "\xF0\x9F\xBF\xBE", false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong solidus", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"cut short", "a\xC3", false},
      {"lone continuation", "\x80", false},
      {"lead past F4", "\xF5\x80\x80\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    // The length limit is inclusive: 256 bytes pass and 257 do not.
    EXPECT_EQ(validLevel(c.level), c.valid) << c.name;
    // The same text rules hold for a client id, where / + # are allowed.
    if (c.level.find_first_of("/+#") == std::string::npos && !c.level.empty() &&
        c.level.size() <= kMaxLevel) {
      // Rows refused for being empty, too long or holding a separator are left out above, since
      // those are rules for levels and not for text: 257 times 'a' is no level, yet its text is
      // well formed.
      EXPECT_EQ(validMqttText(c.level), c.valid) << c.name;
    }
  }
  EXPECT_TRUE(validMqttText("a/+/#"));
}

TEST(Topics, Prefixes) {
  EXPECT_TRUE(validPrefix("korvale"));
  EXPECT_TRUE(validPrefix("site/floor-2"));
  // Empty levels are tried at the start, the end and in the middle. The last two rows have a good
  // first level, so they fail only if the later levels are checked too.
  for (const char* bad : {"", "/korvale", "korvale/", "a//b", "$SYS", "a/+/b", "a/\xC2\x85"})
    EXPECT_FALSE(validPrefix(bad)) << bad;
  for (const char* retained : {"loc_state", "ble_state", "wifi"}) {
    const int slot = retainedSlot(retained);
    // Stops the test before -1 is cast to an unsigned index far outside the array.
    ASSERT_GE(slot, 0) << retained;
    EXPECT_EQ(kRetainedTypes[static_cast<std::size_t>(slot)], retained);
  }
  // The match is on the whole name: "ble" begins "ble_state" and "wifi " only adds a space, but
  // neither has a slot.
  for (const char* other : {"ble", "wifi_error", "ready", "", "wifi "})
    EXPECT_EQ(retainedSlot(other), -1) << other;
}

}  // namespace
}  // namespace korvale::mqtt
