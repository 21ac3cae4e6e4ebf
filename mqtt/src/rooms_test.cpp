/*
 * Checks how bluetooth records become distance payloads for a room, and how the rooms file that
 * tunes this is parsed. The lower tests call the distance and smoothing functions directly. The
 * others feed JSON lines to a RoomMaker whose wall clock is a plain variable, so time passes only
 * when a test moves it. A maker remembers its devices between lines, so the order of the steps
 * matters within a test, and a story that needs a clean start builds a new Maker. The parser tests
 * check both the values read and the start of each error message, with its line number.
 */
#include "rooms.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvale::mqtt {
namespace {

// The hand-written lines in PayloadAsMqttRoomReadsIt repeat this number as their ts. Change both
// together, or those records may be refused for their age and no longer for the fault they are
// meant to show.
constexpr double kNow = 1766112323;

// A ble record's line as korvale writes it.
std::string ble(const std::string& id, int rssi, double ts, const std::string& name = "",
                const std::string& txPower = "null") {
  // 512 bytes leave room for the fixed text and the numbers; id and name are added because one
  // test passes a name of 768 KiB. Both go in unescaped, so a caller writes JSON escapes itself,
  // and txPower is text so that it can be null.
  std::string text(512 + id.size() + name.size(), '\0');
  const int n =
      std::snprintf(text.data(), text.size(),
                    R"({"type":"ble","id":"%s","name":"%s","vendor":"기타 BLE","tx_power":%s,)"
                    R"("rssi":%d,"connectable":false,"ts":%.4f})",
                    id.c_str(), name.c_str(), txPower.c_str(), rssi, ts);
  // snprintf returns the length without its terminating NUL; cutting there drops the zero padding,
  // which would otherwise follow the JSON.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// A maker on a wall clock the test sets.
struct Maker {
  // The clock lambda holds `this`, so a Maker must stay where it was built: a copy or a move would
  // go on reading the first object's wall.
  explicit Maker(RoomSettings settings = {}, Labels labels = {})
      : maker(std::move(settings), std::move(labels), [this] { return wall; }) {}
  // The payload published for `line`, read back; null when none.
  nlohmann::json feed(const std::string& line) {
    std::string out;
    // A null JSON value stands for "not published", which callers test with is_null(). A payload
    // that is not valid JSON makes parse throw, and the test fails.
    if (!maker.make(line, out)) return nullptr;
    return nlohmann::json::parse(out);
  }
  // Declared before maker, so it is initialised by the time the maker receives a clock that reads
  // it.
  double wall = kNow;
  RoomMaker maker;
};

// The expected values follow 10^((power - rssi) / 20). With tx_power -10 the power at 1 m is -10 -
// 41 = -51, so -71 dBm gives 10^(20/20) = 10 m. The last two cases hit the limits: -127 dBm
// against a power of -21 would come to some 200 km and is held to 1000 m.
TEST(Rooms, DistanceFromRssiAndThePowerAt1m) {
  const struct {
    const char* name;
    double rssi;
    std::optional<std::int64_t> tx;
    double metres;
  } cases[] = {
      {"the reference power at 1 m", -59, std::nullopt, 1.0},
      {"20 dB weaker: 10 times as far", -79, std::nullopt, 10.0},
      {"20 dB stronger: a tenth", -39, std::nullopt, 0.1},
      {"advertised -10 dBm: 1 m at -51", -51, -10, 1.0},
      {"advertised -10 dBm, 20 dB weaker", -71, -10, 10.0},
      {"6 dB: about twice", -65, std::nullopt, 2.0},
      {"half a dB", -59.5, std::nullopt, 1.06},
      {"no closer than 1 cm", 20, std::nullopt, 0.01},
      {"no further than 1 km", -127, 20, 1000.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(distanceAt(c.rssi, defaultPower1m(c.tx)), c.metres, 0.005) << c.name;
}

// Readings far from the median are left out and the rest are averaged. In the 4.5 dB case the
// median of the six is -60.5, so -65 falls past the 4 dB cut and the other five average -300 / 5 =
// -60. The cut widens with the spread, which is why -50 to -90 loses nothing.
TEST(Rooms, SmoothingSetsFadesAndSpikesAsideAndAveragesTheRest) {
  const struct {
    const char* name;
    std::vector<double> readings;
    double rssi;
    // How many readings went into the mean. It tells a reading set aside from one that was
    // averaged in with little effect.
    std::size_t kept;
  } cases[] = {
      {"one reading", {-60}, -60, 1},
      {"two far apart: both", {-60, -70}, -65, 2},
      {"a fade among steady readings", {-60, -61, -59, -60, -80}, -60, 4},
      {"a spike among steady readings", {-70, -71, -69, -50, -70}, -70, 4},
      // Whole-dB readings: a median would stay at -60; the mean sees the move begin.
      {"within the floor, kept: sub-dB", {-60, -60, -60, -63}, -60.75, 4},
      // The median -59.5 or -60.5, sigma 2.2 dB: the weak side is cut at 4 dB, the strong at 6.7.
      {"5.5 dB stronger: kept", {-60, -62, -58, -61, -59, -54}, -59, 6},
      {"4.5 dB weaker: a fade", {-60, -62, -58, -61, -59, -65}, -60, 5},
      {"widely spread: nothing stands out", {-50, -60, -70, -80, -90}, -70, 5},
  };
  for (const auto& c : cases) {
    const auto s = smoothRssi(c.readings);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NEAR(s->rssi, c.rssi, 1e-9) << c.name;
    EXPECT_EQ(s->kept, c.kept) << c.name;
  }
  // No readings give no value, so a caller has to test the result before using it.
  EXPECT_FALSE(smoothRssi({}));
}

// Each story feeds one device's readings in order; each step says whether it is published and,
// if so, at what distance.
struct Step {
  const char* what;
  double ts;  // seconds after kNow
  int rssi;
  double distance;  // < 0: not published
};

// Runs one story on a new Maker. The record's ts and the wall clock move together, so no step is
// refused as stale. A failed ASSERT leaves this function only: the rest of that story is skipped,
// and the test goes on with the next.
void tell(const char* story, RoomSettings settings, const std::vector<Step>& steps) {
  Maker m(std::move(settings));
  for (const Step& s : steps) {
    m.wall = kNow + s.ts;
    const nlohmann::json got = m.feed(ble("A1", s.rssi, kNow + s.ts));
    if (s.distance < 0) {
      EXPECT_TRUE(got.is_null()) << story << ": " << s.what << ": " << got.dump();
    } else {
      ASSERT_FALSE(got.is_null()) << story << ": " << s.what;
      EXPECT_NEAR(got["distance"].get<double>(), s.distance, 0.005) << story << ": " << s.what;
    }
  }
}

TEST(Rooms, OnceEveryIntervalAtMost) {
  RoomSettings onlyTheInterval;
  // A step of 10 is 1000%. The largest move in these stories, from 1 m to 10 m, is 900%, so it
  // cannot cause a publication and only the interval decides.
  onlyTheInterval.step = 10;
  tell("every 2 s", onlyTheInterval,
       {
           {"the first reading: at once", 0, -59, 1.00},
           {"half a second on: held", 0.5, -59, -1},
           {"a reading 11 dB weaker, held", 1.0, -70, -1},
           {"1.9 s on: held", 1.9, -59, -1},
           // The -70 lies 11 dB from the median: set aside.
           {"2 s after the last publication", 2.0, -59, 1.00},
           {"1 s on: held", 3.0, -59, -1},
           {"2.1 s on", 4.1, -59, 1.00},
           // The window is 5 s: at 10 s only this reading is left in it.
           {"gone quiet, then heard 20 dB weaker", 10.0, -79, 10.00},
       });
  RoomSettings everyHalfMinute;
  // Longer than the 5 s window, so at 30 s the reading of 10 s has dropped out and the distance
  // comes from the last one alone.
  everyHalfMinute.every = 30;
  everyHalfMinute.step = 10;
  tell("every 30 s", everyHalfMinute,
       {
           {"first", 0, -59, 1.00},
           {"10 s on, moved far: held", 10, -79, -1},
           {"30 s on", 30, -79, 10.00},
       });
}

TEST(Rooms, SoonerWhenTheDistanceMovesByTheStep) {
  RoomSettings onlyTheStep;
  // An hour between publications leaves the step as the only cause after the first. Moves are
  // measured from the last published distance, not the last reading: -59, -61, -62 and -63 average
  // -61.25, or 1.30 m, which is 30% from 1.00; the next mean gives 1.17 m, which is compared with
  // 1.30.
  onlyTheStep.every = 3600;
  tell("25%", onlyTheStep,
       {
           {"first", 0, -59, 1.00},
           {"mean -60: 1.12 m, 12% on: held", 0.5, -61, -1},
           {"mean -60.7: 1.21 m, 21% on: held", 1.0, -62, -1},
           {"mean -61.25: 1.30 m, 30% on", 1.5, -63, 1.30},
           {"mean -60.4: 1.17 m, 10% back: held", 2.0, -57, -1},
           {"one strong reading, set aside: held", 2.5, -45, -1},
           {"two: still set aside", 3.0, -45, -1},
           // Three of eight readings at -45: within the spread now, the mean moves to -54.6.
           {"three: the device came closer", 3.5, -45, 0.60},
       });
  // With a step of zero an unchanged distance must still be held, or each reading would be
  // published. The mean of -59, -59 and -60 is -59.33, which gives 1.04 m.
  onlyTheStep.step = 0;
  tell("0%", onlyTheStep,
       {
           {"first", 0, -59, 1.00},
           {"the same: held", 0.5, -59, -1},
           {"any move: mean -59.3", 1.0, -60, 1.04},
       });
}

TEST(Rooms, OnlyLiveReadingsEachOnce) {
  Maker m;
  const struct {
    const char* what;
    // Set apart here, unlike in tell(), since the gap between them is what makes a record live or
    // stale. The accepted steps lie at most 9 s from the wall clock, the refused ones 11 s.
    double wall, ts;  // seconds after kNow
    bool published;
  } steps[] = {
      {"heard 11 s before the wall clock: stale", 0, -11, false},
      {"11 s after it: a clock that is off", 0, 11, false},
      {"9 s before it: live", 0, -9, true},
      {"the same record again (a reconnection sent it twice)", 0, -9, false},
      {"an older one", 0, -9.5, false},
      {"newer, 2 s on", 2, -7, true},
      // An hour back: every reading is older than the last one heard, which must not silence
      // the device for an hour.
      {"the clock set back an hour", -3600, -3600, true},
      {"and on from there", -3598, -3598, true},
  };
  for (const auto& s : steps) {
    m.wall = kNow + s.wall;
    EXPECT_EQ(!m.feed(ble("A1", -59, kNow + s.ts)).is_null(), s.published) << s.what;
  }
}

TEST(Rooms, PayloadAsMqttRoomReadsIt) {
  RoomSettings settings;
  // Added to the rssi before smoothing, while the payload's "rssi" stays as heard: -62 is
  // reported, and -59 is used for the distance.
  settings.offset = 3;
  // Replaces the power derived from tx_power. For CAL, -88 + 3 = -85 is 20 dB below -65, hence 10
  // m; the advertised -10 would have given -51.
  settings.power1m["CAL"] = -65;
  Maker m(settings, {{"LABELLED", "Jin's iPhone"}, {"NAMED", "a label"}});
  const struct {
    const char* what;
    std::string line;
    const char* payload;  // nullptr: none
  } cases[] = {
      {"no tx_power: -59 dBm at 1 m; the offset added", ble("A1", -62, kNow, "tag"),
       R"({"id":"A1","name":"tag","distance":1.00,"rssi":-62,"raw_distance":1.00,)"
       R"("smoothed_rssi":-59.0,"power_1m":-59.0,"readings":1})"},
      {"tx_power less 41 dB", ble("A2", -54, kNow, "", "-10"),
       R"({"id":"A2","name":"","distance":1.00,"rssi":-54,"raw_distance":1.00,)"
       R"("smoothed_rssi":-51.0,"power_1m":-51.0,"readings":1})"},
      {"the rooms file's power over tx_power", ble("CAL", -88, kNow, "", "-10"),
       R"({"id":"CAL","name":"","distance":10.00,"rssi":-88,"raw_distance":10.00,)"
       R"("smoothed_rssi":-85.0,"power_1m":-65.0,"readings":1})"},
      {"a name to escape", ble("A3", -62, kNow, R"(a\"b\\c\/d\u0001é)"),
       R"({"id":"A3","name":"a\"b\\c\/d\u0001é","distance":1.00,"rssi":-62,)"
       R"("raw_distance":1.00,"smoothed_rssi":-59.0,"power_1m":-59.0,"readings":1})"},
      {"no advertised name: the IRK label", ble("LABELLED", -62, kNow),
       R"({"id":"LABELLED","name":"Jin's iPhone","distance":1.00,"rssi":-62,)"
       R"("raw_distance":1.00,"smoothed_rssi":-59.0,"power_1m":-59.0,"readings":1})"},
      {"an advertised name over the label", ble("NAMED", -62, kNow, "Forerunner"),
       R"({"id":"NAMED","name":"Forerunner","distance":1.00,"rssi":-62,)"
       R"("raw_distance":1.00,"smoothed_rssi":-59.0,"power_1m":-59.0,"readings":1})"},
      // 2 s on: the smoothed value is of both readings, the raw one of this one.
      {"a name advertised before stays", ble("NAMED", -82, kNow + 2),
       R"({"id":"NAMED","name":"Forerunner","distance":3.16,"rssi":-82,)"
       R"("raw_distance":10.00,"smoothed_rssi":-69.0,"power_1m":-59.0,"readings":2})"},
      {"tx_power out of range: none", ble("A4", -62, kNow, "", "99"),
       R"({"id":"A4","name":"","distance":1.00,"rssi":-62,"raw_distance":1.00,)"
       R"("smoothed_rssi":-59.0,"power_1m":-59.0,"readings":1})"},
      {"no rssi", R"({"type":"ble","id":"B1","ts":1766112323})", nullptr},
      {"rssi out of range", ble("B2", 1000, kNow), nullptr},
      {"rssi not a number", R"({"type":"ble","id":"B3","rssi":"-50","ts":1766112323})", nullptr},
      {"no ts", R"({"type":"ble","id":"B4","rssi":-50})", nullptr},
      {"ts not a number", R"({"type":"ble","id":"B5","rssi":-50,"ts":"1766112323"})", nullptr},
      {"id not a text", R"({"type":"ble","id":7,"rssi":-50,"ts":1766112323})", nullptr},
      {"id not a topic level", ble("B6\\/#", -50, kNow), nullptr},
      {"not JSON", "{", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    // Called directly rather than through feed(), because parsing would hide the field order, the
    // number of decimals and the spelling of escapes such as \/, all of which are compared as
    // text.
    const bool made = m.maker.make(c.line, out);
    EXPECT_EQ(made, c.payload != nullptr) << c.what;
    if (made && c.payload) {
      EXPECT_EQ(out, c.payload) << c.what;
    }
  }
}

// The twenty jitter values add up to zero, so without the fades the mean is -65 dBm, or 2 m. The
// raw readings run from -60 to -84 dBm; 24 dB is a ratio of 10^1.2, about 16, well over the 5
// asked for below.
TEST(Rooms, AJitteryDeviceGivesFewSteadyPublications) {
  // 12 s of a device 2 m away (-65 dBm) at 5 readings a second: jitter of up to 5 dB and a deep
  // fade every seventh reading, as a body or a door gives.
  const int jitter[] = {0, 3, -2, -4, 1, 4, -3, 2, -1, -5, 5, 0, -2, 3, 1, -4, 2, -3, 4, -1};
  Maker m;
  int published = 0;
  double rawLow = 1e9, rawHigh = 0, low = 1e9, high = 0;
  for (int i = 0; i < 60; ++i) {
    const int rssi = -65 + jitter[i % 20] - (i % 7 == 6 ? 15 : 0);
    const double ts = kNow + i * 0.2;
    m.wall = ts;
    rawLow = std::min(rawLow, distanceAt(rssi, kReferencePower1m));
    rawHigh = std::max(rawHigh, distanceAt(rssi, kReferencePower1m));
    const nlohmann::json got = m.feed(ble("A1", rssi, ts));
    if (got.is_null()) continue;
    ++published;
    if (published == 1) continue;  // the first reading alone
    low = std::min(low, got["distance"].get<double>());
    high = std::max(high, got["distance"].get<double>());
  }
  EXPECT_GT(rawHigh / rawLow, 5);  // what publishing every reading would show
  // One publication every 2 s makes six in 12 s; two more are allowed for moves past the step.
  EXPECT_LE(published, 12 / 2 + 2);
  // The band is one default step of 25% to either side of 2 m: 1.6 m to 2.5 m.
  EXPECT_GT(low, 2 / 1.25);
  EXPECT_LT(high, 2 * 1.25);
}

TEST(Rooms, MemoryIsBounded) {
  // Addresses rotate: every one is a new id. The longest unheard goes past kMaxDevices, and
  // all go once unheard for kForgetAfter.
  Maker m;
  std::string out;
  // One millisecond apart, so the whole run lasts about 4.2 s and it is the cap, not age, that
  // removes devices. The ids 0R to 99R are the ones pushed out.
  for (std::size_t i = 0; i < kMaxDevices + 100; ++i) {
    const double ts = kNow + static_cast<double>(i) * 0.001;
    m.wall = ts;
    ASSERT_TRUE(m.maker.make(ble(std::to_string(i) + "R", -70, ts), out)) << i;
  }
  EXPECT_EQ(m.maker.tracked(), kMaxDevices);
  // The oldest was forgotten: heard again, it is a new device, published at once.
  m.wall = kNow + 5;
  EXPECT_TRUE(m.maker.make(ble("0R", -70, kNow + 5), out));
  // 4195R is the last id of the loop when kMaxDevices is 4096; a new cap needs a new id here. Its
  // distance has not changed and its interval has not passed, so a remembered device is held,
  // whereas a forgotten one would be published.
  EXPECT_FALSE(m.maker.make(ble("4195R", -70, kNow + 5.1), out));  // 1 s ago: remembered
  m.wall = kNow + 5.1 + kForgetAfter;
  EXPECT_TRUE(m.maker.make(ble("NEW", -70, kNow + 5.1 + kForgetAfter), out));
  EXPECT_EQ(m.maker.tracked(), 1u);
  // The clock set back an hour: what was heard "after" now goes too.
  m.wall = kNow;
  EXPECT_TRUE(m.maker.make(ble("BACK", -70, kNow), out));
  EXPECT_EQ(m.maker.tracked(), 1u);
  // A forged name of 768 KiB is kept as Bluetooth's longest, 248 bytes, cut between its
  // three-byte characters: 246.
  std::string huge;
  for (int i = 0; i < (1 << 18); ++i) huge += "한";
  const auto named = m.feed(ble("HUGE", -70, kNow + 0.5, huge));
  ASSERT_FALSE(named.is_null());
  // 82 characters of three bytes make 246. A cut at 248 would leave two bytes of the next
  // character, and the parse in feed() would throw on the broken UTF-8.
  EXPECT_EQ(named["name"], huge.substr(0, 246));
}

TEST(RoomsFile, SettingsAndCalibration) {
  const Labels labels = {{"ID-PHONE", "Jin's iPhone"}, {"ID-WATCH", "watch = a=b"}};
  std::string error;
  // The input also covers leading blanks, a CRLF ending, a space before the percent sign and an
  // explicit plus. The label "watch = a=b" contains " = " itself, so the value must be what
  // follows the last equals sign.
  const auto s = parseRoomSettings(
      "# korvale-mqtt rooms\n"
      "every = 1.5\n"
      "  step = 40 %\r\n"
      "\n"
      "sensor kitchen = +3\n"
      "sensor hall = -2.5\n"
      "device 5B1F0A3E-2C47-5E0B-9A61-2F4C8D0E7A13 = -62\n"
      "label Jin's iPhone = -65.5\n"
      "label watch = a=b = -70\n",
      "hall", labels, error);
  ASSERT_TRUE(s) << error;
  EXPECT_DOUBLE_EQ(s->every, 1.5);
  EXPECT_DOUBLE_EQ(s->step, 0.4);
  EXPECT_DOUBLE_EQ(s->offset, -2.5);  // this sensor's line only
  // Labels are resolved to device ids while parsing, so the map is keyed by id whichever way a
  // device was named.
  EXPECT_EQ(
      s->power1m,
      (std::unordered_map<std::string, double>{
          {"5B1F0A3E-2C47-5E0B-9A61-2F4C8D0E7A13", -62}, {"ID-PHONE", -65.5}, {"ID-WATCH", -70}}));

  const auto defaults = parseRoomSettings("# nothing set\n", "hall", {}, error);
  ASSERT_TRUE(defaults) << error;
  EXPECT_DOUBLE_EQ(defaults->every, kDefaultEvery);
  EXPECT_DOUBLE_EQ(defaults->step, kDefaultStep);
  EXPECT_DOUBLE_EQ(defaults->offset, 0);

  // Blank lines and comments count towards the line numbers. A device given once by id and once by
  // label is a duplicate too, since both lead to the same id.
  const struct {
    const char* text;
    const char* error;  // its start
  } bad[] = {
      {"every 2\n", "1: expected KEY [NAME] = VALUE"},
      {"\n# fine\nevery = 0\n", "3: every takes seconds"},
      {"every = 2s\n", "1: every takes seconds"},
      {"every = 2\nevery = 3\n", "2: every is given already, on line 1"},
      {"every kitchen = 2\n", "1: every takes no name"},
      {"step = 25\n", "1: step takes a percentage"},
      {"step = -5%\n", "1: step takes a percentage"},
      {"sensor = 3\n", "1: sensor takes a sensor's name"},
      {"sensor a/b = 3\n", "1: sensor takes a sensor's name"},
      {"sensor hall = 61\n", "1: a sensor's offset is in dB"},
      {"sensor hall = +-3\n", "1: a sensor's offset is in dB"},
      {"sensor hall = 1\nsensor hall = 2\n", "2: sensor hall is given already, on line 1"},
      {"device = -60\n", "1: device takes a device's id"},
      {"device A/# = -60\n", "1: device takes a device's id"},
      {"device Jin's iPhone = -60\n", "1: device takes a device's id, one word"},
      {"device A = -128\n", "1: a device's power at 1 m is in dBm"},
      {"device A = nan\n", "1: a device's power at 1 m is in dBm"},
      {"device ID-PHONE = -60\nlabel Jin's iPhone = -61\n",
       "2: the power at 1 m of device ID-PHONE is given already, on line 1"},
      {"label Nobody = -60\n", "1: no device of the IRK file has this label"},
      {"label = -60\n", "1: label takes a label of the IRK file"},
      {"rssi A = -60\n", "1: unknown setting"},
  };
  for (const auto& c : bad) {
    // Cleared so that a message left by the case before cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(parseRoomSettings(c.text, "hall", labels, error)) << c.text;
    // rfind from position 0 matches only at the start, so the wording after the quoted part may
    // change without breaking the test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave " << error;
  }
  error.clear();
  // Without any labels the error names the missing options; with labels loaded, an unknown one
  // gets a message of its own, as in the table above.
  EXPECT_FALSE(parseRoomSettings("label Jin's iPhone = -60\n", "hall", {}, error));
  EXPECT_EQ(error, "1: a label needs the IRK file and key (--irk-file, --id-key)");
}

TEST(RoomsFile, ReadFromAFileNamedInItsErrors) {
  const testing::TempDir dir;
  const std::string path = dir.write("rooms.conf", "every = 3\nstep = 1\n");
  std::string error;
  EXPECT_FALSE(readRoomSettings(path, "hall", {}, error));
  EXPECT_EQ(error, path + ":2: step takes a percentage from 0% to 1000%, such as 25%");
  dir.write("rooms.conf", "every = 3\n");
  const auto s = readRoomSettings(path, "hall", {}, error);
  ASSERT_TRUE(s) << error;
  EXPECT_DOUBLE_EQ(s->every, 3);
  // A directory can be opened for reading on Linux, so a successful open alone would not tell it
  // from a file.
  EXPECT_FALSE(readRoomSettings(dir.path(), "hall", {}, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // With the file gone the same path must fail at opening, with a different message from the
  // directory's.
  unlink(path.c_str());
  EXPECT_FALSE(readRoomSettings(path, "hall", {}, error));
  EXPECT_NE(error.find("cannot open the rooms file"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvale::mqtt
