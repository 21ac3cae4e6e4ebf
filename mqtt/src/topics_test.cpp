#include "topics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parse.hpp"

namespace korvale::mqtt {
namespace {

// The router needs padding after each line, as the line reader gives it.
std::variant<Route, Bad> routeOf(LineRouter& router, const std::string& line, std::string& keep) {
  keep = line + std::string(view::kPadding, '\0');
  return router.route(std::string_view(keep).substr(0, line.size()));
}

TEST(LineRouter, RoutesRecordsAndRefusesWhatCouldInjectTopicLevels) {
  struct Case {
    const char* name;
    std::string line;
    std::string type, id;  // the route, when valid
    Bad bad;
  };
  const Case cases[] = {
      {"ble", R"({"type":"ble","id":"5B1F-0A","rssi":-61,"ts":1})", "ble", "5B1F-0A", {}},
      {"state", R"({"type":"loc_state","state":"denied","ts":1})", "loc_state", "", {}},
      {"unknown type still a record", R"({"type":"future","ts":1})", "future", "", {}},
      {"escaped solidus in a text", R"({"type":"ble","id":"A","name":"a\/b"})", "ble", "A", {}},
      {"not JSON", "hello", "", "", Bad::NotObject},
      {"array", R"([{"type":"ble"}])", "", "", Bad::NotObject},
      {"empty line", "", "", "", Bad::NotObject},
      {"trailing garbage", R"({"type":"x"} {})", "", "", Bad::NotObject},
      {"no type", R"({"id":"A"})", "", "", Bad::NoType},
      {"type not text", R"({"type":7})", "", "", Bad::NoType},
      {"type twice", R"({"type":"wifi","type":"ble","id":"A"})", "", "", Bad::NoType},
      {"type with solidus", R"({"type":"a\/b"})", "", "", Bad::BadTopic},
      {"type with plus", R"({"type":"+"})", "", "", Bad::BadTopic},
      {"type empty", R"({"type":""})", "", "", Bad::BadTopic},
      {"type with NUL", R"({"type":"a\u0000b"})", "", "", Bad::BadTopic},
      {"ble without id", R"({"type":"ble","rssi":-1})", "", "", Bad::BadTopic},
      {"ble id not text", R"({"type":"ble","id":5})", "", "", Bad::BadTopic},
      {"ble id with solidus", R"({"type":"ble","id":"x\/#"})", "", "", Bad::BadTopic},
      {"ble id with hash", R"({"type":"ble","id":"#"})", "", "", Bad::BadTopic},
      {"ble id with line feed", R"({"type":"ble","id":"a\nb"})", "", "", Bad::BadTopic},
      {"ble id twice", R"({"type":"ble","id":"A","id":"B"})", "", "", Bad::BadTopic},
      {"ble id too long", R"({"type":"ble","id":")" + std::string(kMaxLevel + 1, 'a') + "\"}", "",
       "", Bad::BadTopic},
  };
  LineRouter router;
  for (const Case& c : cases) {
    std::string keep;
    const auto routed = routeOf(router, c.line, keep);
    if (c.type.empty()) {
      ASSERT_TRUE(std::holds_alternative<Bad>(routed)) << c.name;
      EXPECT_EQ(std::get<Bad>(routed), c.bad) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Route>(routed)) << c.name;
      EXPECT_EQ(std::get<Route>(routed).type, c.type) << c.name;
      EXPECT_EQ(std::get<Route>(routed).id, c.id) << c.name;
    }
  }
}

TEST(Topics, LevelsAndPrefixes) {
  EXPECT_TRUE(validLevel("kitchen-1"));
  EXPECT_TRUE(validLevel("갤럭시 버즈"));
  for (const char* bad : {"", "a/b", "+", "a#", "a\tb", "\x7f"})
    EXPECT_FALSE(validLevel(bad)) << bad;
  EXPECT_TRUE(validPrefix("korvale"));
  EXPECT_TRUE(validPrefix("site/floor-2"));
  for (const char* bad : {"", "/korvale", "korvale/", "a//b", "$SYS", "a/+/b"})
    EXPECT_FALSE(validPrefix(bad)) << bad;
  EXPECT_TRUE(retainedType("wifi"));
  EXPECT_FALSE(retainedType("ble"));
  EXPECT_FALSE(retainedType("wifi_error"));
}

}  // namespace
}  // namespace korvale::mqtt
