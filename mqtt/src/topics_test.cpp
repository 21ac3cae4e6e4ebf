#include "topics.hpp"

#include <gtest/gtest.h>

#include <optional>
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

TEST(Rooms, DistanceFromRssiAndTheAdvertisedPower) {
  const struct {
    const char* name;
    std::int64_t rssi;
    std::optional<std::int64_t> tx;
    double metres;
  } cases[] = {
      {"the reference power at 1 m", -59, std::nullopt, 1.0},
      {"20 dB weaker: 10 times as far", -79, std::nullopt, 10.0},
      {"20 dB stronger: a tenth", -39, std::nullopt, 0.1},
      {"advertised -10 dBm: 1 m at -51", -51, -10, 1.0},
      {"advertised -10 dBm, 20 dB weaker", -71, -10, 10.0},
      {"6 dB: about twice", -65, std::nullopt, 2.0},
      {"no closer than 1 cm", 20, std::nullopt, 0.01},
      {"no further than 1 km", -127, 20, 1000.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(bleDistance(c.rssi, c.tx), c.metres, 0.005) << c.name;
}

TEST(Rooms, PayloadAsMqttRoomReadsIt) {
  const struct {
    const char* name;
    std::string line;
    const char* payload;  // nullptr: none
  } cases[] = {
      {"no tx_power", R"({"type":"ble","id":"A1","name":"tag","tx_power":null,"rssi":-79,"ts":1})",
       R"({"id":"A1","name":"tag","rssi":-79,"distance":10.00})"},
      {"tx_power", R"({"type":"ble","id":"A1","name":"","tx_power":-10,"rssi":-51,"ts":1})",
       R"({"id":"A1","name":"","rssi":-51,"distance":1.00})"},
      {"a name to escape", R"({"type":"ble","id":"A1","name":"a\"b\\c\/d\u0001é","rssi":-59})",
       R"({"id":"A1","name":"a\"b\\c\/d\u0001é","rssi":-59,"distance":1.00})"},
      {"tx_power out of range: none", R"({"type":"ble","id":"A1","tx_power":99,"rssi":-59})",
       R"({"id":"A1","name":"","rssi":-59,"distance":1.00})"},
      {"no rssi", R"({"type":"ble","id":"A1","name":"x"})", nullptr},
      {"rssi out of range", R"({"type":"ble","id":"A1","rssi":1000})", nullptr},
      {"rssi not a number", R"({"type":"ble","id":"A1","rssi":"-50"})", nullptr},
      {"id not a text", R"({"type":"ble","id":7,"rssi":-50})", nullptr},
      {"not JSON", "{", nullptr},
  };
  RoomMaker maker;
  for (const auto& c : cases) {
    std::string out;
    const bool made = maker.make(c.line, out);
    EXPECT_EQ(made, c.payload != nullptr) << c.name;
    if (made && c.payload) {
      EXPECT_EQ(out, c.payload) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvale::mqtt
