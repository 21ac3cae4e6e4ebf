/*
 * Feeds single JSON lines to RecordParser and checks what comes back: the decoded record with its
 * field values, or the Skip reason for a line that gives none. Record tests go through parseLine,
 * which lays the line in a padded buffer, while the stats test pads its own strings. Within a test
 * one parser usually takes line after line, and a record's views last only until its next call, so
 * each result is checked before the next line goes in.
 */
#include "parse.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvale::view {
namespace {

// The parser reads past the end of a line; give it the padding the reader guarantees.
std::variant<Record, Skip> parseLine(RecordParser& parser, const std::string& line) {
  // Static, so the bytes outlive this call; the next call overwrites them, whichever parser it is
  // given.
  static std::vector<char> buffer;
  buffer.assign(line.begin(), line.end());
  // After assign the vector is exactly as long as the line, so only the kPadding bytes added here
  // become 'x'. Being neither blank nor zero, they would spoil the JSON if the parser took them as
  // part of the line.
  buffer.resize(line.size() + kPadding, 'x');
  return parser.parse({buffer.data(), line.size()});
}

// Serves two tests: one checks the plain fields, the other the details. It has escaped slashes,
// text outside ASCII, a null tx_power and a ts whose .25 a double holds exactly.
const std::string kBle =
    R"({"type":"ble","id":"A1","name":"Jin's \/ phone","vendor":"Apple","hint":"AirPods\/오디오",)"
    R"("company_id":"0x004C","mfg_hex":"4C0007","services":[],"tx_power":null,"rssi":-48,)"
    R"("connectable":false,"ts":1700000000.25})";
// One element for a wifi record's items list, not a line of its own: it has neither type nor ts.
const std::string kItem =
    R"({"id":"aa:bb","ssid":"Cafe","bssid":"aa:bb","rssi":-55,"noise":-95,"snr":40,"channel":6,)"
    R"("width":"20MHz","band":"2.4GHz","security":"WPA2","is_hotspot":false})";

// Bad JSON outranks the rest: the line cut short has a readable type and ts, yet counts as no
// object. A wifi record is all or nothing, so one bad item discards the good one before it.
TEST(RecordParser, SkipsWhatItCannotUse) {
  struct Case {
    const char* name;
    std::string line;
    Skip why;
  } cases[] = {
      {"not json", "hello", Skip::kNotObject},
      {"empty line", "", Skip::kNotObject},
      {"array", "[1,2]", Skip::kNotObject},
      {"number", "42", Skip::kNotObject},
      {"cut short", R"({"type":"ready","ts":1)", Skip::kNotObject},
      {"trailing garbage", R"({"type":"ready","ts":1} x)", Skip::kNotObject},
      {"invalid utf-8", "{\"type\":\"loc_state\",\"state\":\"\xFF\",\"ts\":1}", Skip::kNotObject},
      {"no type", R"({"ts":1})", Skip::kBadKey},
      {"type not text", R"({"type":5,"ts":1})", Skip::kBadKey},
      {"unknown type", R"({"type":"gps","ts":1})", Skip::kUnknownType},
      {"type case matters", R"({"type":"BLE","ts":1})", Skip::kUnknownType},
      {"no ts", R"({"type":"ready"})", Skip::kBadKey},
      {"ts as text", R"({"type":"ready","ts":"1"})", Skip::kBadKey},
      {"state missing", R"({"type":"loc_state","ts":1})", Skip::kBadKey},
      {"state null", R"({"type":"ble_state","state":null,"ts":1})", Skip::kBadKey},
      {"ble without rssi", R"({"type":"ble","id":"A","name":"","vendor":"","hint":"","ts":1})",
       Skip::kBadKey},
      {"ble rssi as text",
       R"({"type":"ble","id":"A","name":"","vendor":"","hint":"","rssi":"-5","ts":1})",
       Skip::kBadKey},
      {"ble rssi with fraction",
       R"({"type":"ble","id":"A","name":"","vendor":"","hint":"","rssi":-5.5,"ts":1})",
       Skip::kBadKey},
      {"ble name null",
       R"({"type":"ble","id":"A","name":null,"vendor":"","hint":"","rssi":-5,"ts":1})",
       Skip::kBadKey},
      {"wifi items not a list", R"({"type":"wifi","items":{},"count":0,"ts":1})", Skip::kBadKey},
      {"wifi item not an object", R"({"type":"wifi","items":[1],"count":1,"ts":1})", Skip::kBadKey},
      {"wifi item without snr",
       R"({"type":"wifi","items":[{"id":"x","ssid":"","bssid":"","rssi":-5,"channel":1,)"
       R"("width":"","band":"","security":"Open","is_hotspot":false}],"ts":1})",
       Skip::kBadKey},
      {"wifi one bad item of two",
       R"({"type":"wifi","items":[)" + kItem + R"(,{"id":"y"}],"ts":1})", Skip::kBadKey},
      {"wifi_error without text", R"({"type":"wifi_error","ts":1})", Skip::kBadKey},
  };
  // Shared by all the cases, so a line that fails must leave the parser fit for the next one.
  RecordParser parser;
  for (const auto& c : cases) {
    const auto result = parseLine(parser, c.line);
    // Must hold before std::get below, which throws when the variant has a Record.
    ASSERT_TRUE(std::holds_alternative<Skip>(result)) << c.name;
    EXPECT_EQ(std::get<Skip>(result), c.why) << c.name;
  }
}

TEST(RecordParser, ReadsEachRecordType) {
  RecordParser parser;

  auto r = parseLine(parser, kBle);
  ASSERT_TRUE(std::holds_alternative<Record>(r));
  // Copies the struct but not its text: the views still point into the parser, so the checks come
  // before the next parse.
  const Ble ble = std::get<Ble>(std::get<Record>(r));
  EXPECT_EQ(ble.id, "A1");
  EXPECT_EQ(ble.name, "Jin's / phone");
  EXPECT_EQ(ble.vendor, "Apple");
  EXPECT_EQ(ble.hint, "AirPods/오디오");
  EXPECT_EQ(ble.rssi, -48);
  EXPECT_DOUBLE_EQ(ble.ts, 1700000000.25);

  // Here type follows count and ts, so the parser cannot count on seeing it first.
  r = parseLine(parser,
                R"({"count":2,"ts":5,"type":"wifi","items":[)" + kItem + "," + kItem + "]}");
  const Wifi wifi = std::get<Wifi>(std::get<Record>(r));
  ASSERT_EQ(wifi.items.size(), 2u);
  // Checks the second item, which shows that reading goes on past the first.
  EXPECT_EQ(wifi.items[1].ssid, "Cafe");
  EXPECT_EQ(wifi.items[1].snr, 40);
  EXPECT_EQ(wifi.items[1].channel, 6);
  EXPECT_EQ(wifi.items[1].band, "2.4GHz");
  EXPECT_FALSE(wifi.items[1].hotspot);

  // An empty scan is a record, not a reason to skip.
  r = parseLine(parser, R"({"type":"wifi","items":[],"count":0,"ts":5})");
  EXPECT_TRUE(std::get<Wifi>(std::get<Record>(r)).items.empty());

  // A whole-number ts is still a number; keys nobody reads are ignored.
  r = parseLine(parser, R"({"state":"authorized","type":"loc_state","ts":1700000000,"x":[1]})");
  EXPECT_EQ(std::get<LocState>(std::get<Record>(r)).state, "authorized");
  EXPECT_DOUBLE_EQ(std::get<LocState>(std::get<Record>(r)).ts, 1700000000);

  r = parseLine(parser, R"({"type":"ble_state","state":"powered_off","ts":2.5})");
  EXPECT_EQ(std::get<BleState>(std::get<Record>(r)).state, "powered_off");

  r = parseLine(parser,
                R"({"type":"wifi_error","error":"Wi-Fi 인터페이스를 찾을 수 없습니다.","ts":3})");
  EXPECT_EQ(std::get<WifiError>(std::get<Record>(r)).error, "Wi-Fi 인터페이스를 찾을 수 없습니다.");

  r = parseLine(parser, R"({"type":"ready","ts":7.5})");
  EXPECT_DOUBLE_EQ(std::get<Ready>(std::get<Record>(r)).ts, 7.5);

  // Escapes decode to the characters themselves; drawing them safely is the screen's job.
  r = parseLine(parser, R"({"type":"ble_state","state":"a\u001b[2Jb\n","ts":1})");
  EXPECT_EQ(std::get<BleState>(std::get<Record>(r)).state, "a\x1b[2Jb\n");
}

// The detail view's keys, read only when asked for, each left empty when it is missing or of
// another kind; the record itself is still good.
TEST(RecordParser, ReadsTheDetailsOfABleRecordWhenAsked) {
  // kBle has the detail keys, so the null pointer comes from the parser's default setting, not
  // from the line.
  EXPECT_EQ(std::get<Ble>(std::get<Record>(parseLine(*std::make_unique<RecordParser>(), kBle)))
                .details,
            nullptr);
  RecordParser parser(true);
  const struct {
    const char* name;
    std::string line;
    std::string_view companyId, mfgHex;
    // Filtered element by element: ["180F",7,null] keeps "180F" and drops the other two.
    std::vector<std::string_view> services;
    std::optional<std::int64_t> txPower;
    // Optional, to tell a false that was sent (kBle) from a value of the wrong kind (1) or a
    // missing key.
    std::optional<bool> connectable;
  } cases[] = {
      {"korvale's record", kBle, "0x004C", "4C0007", {}, std::nullopt, false},
      {"services and power",
       R"({"type":"ble","id":"A","name":"","vendor":"","hint":"","company_id":"","mfg_hex":"",)"
       R"("services":["180D","0000FEAA-0000-1000-8000-00805F9B34FB"],"tx_power":-8,"rssi":-60,)"
       R"("connectable":true,"ts":1})",
       "",
       "",
       {"180D", "0000FEAA-0000-1000-8000-00805F9B34FB"},
       -8,
       true},
      {"wrong kinds and a mixed list",
       R"({"type":"ble","id":"A","name":"","vendor":"","hint":"","company_id":76,"mfg_hex":[],)"
       R"("services":["180F",7,null],"tx_power":"-8","rssi":-60,"connectable":1,"ts":1})",
       "",
       "",
       {"180F"},
       std::nullopt,
       std::nullopt},
      {"none of them",
       R"({"type":"ble","id":"A","name":"","vendor":"","hint":"","rssi":-60,"ts":1})",
       "",
       "",
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parseLine(parser, c.line);
    ASSERT_TRUE(std::holds_alternative<Record>(r)) << c.name;
    const BleDetails* d = std::get<Ble>(std::get<Record>(r)).details;
    // Set even when the line has none of the detail keys; the checks below dereference it.
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->companyId, c.companyId) << c.name;
    EXPECT_EQ(d->mfgHex, c.mfgHex) << c.name;
    EXPECT_EQ(std::vector<std::string_view>(d->services.begin(), d->services.end()), c.services)
        << c.name;
    EXPECT_EQ(d->txPower, c.txPower) << c.name;
    EXPECT_EQ(d->connectable, c.connectable) << c.name;
  }
  // This line has no count key and still gives a record.
  const auto wifi = parseLine(parser, R"({"type":"wifi","items":[)" + kItem + R"(],"ts":5})");
  EXPECT_EQ(std::get<Wifi>(std::get<Record>(wifi)).items[0].noise, -95);
}

TEST(RecordParser, ReadsTheCountsOfASensorsStats) {
  RecordParser parser;
  // The padded string dies on return, which is fine because Stats holds numbers and no views.
  auto stats = [&](const std::string& payload) {
    std::string padded = payload;
    padded.append(kPadding, '\0');
    // The length is the payload's own, so the zero bytes appended stay outside the view.
    return parser.parseStats(std::string_view(padded.data(), payload.size()));
  };
  const auto full = stats(R"({"type":"stats","records":9,"dropped":3,"skipped":2,"ts":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->dropped, 3u);
  EXPECT_EQ(full->skipped, 2u);
  // A negative number and a number sent as text are not counts, but the payload is an object, so a
  // Stats still comes back.
  const auto odd = stats(R"({"dropped":-1,"skipped":"2"})");
  ASSERT_TRUE(odd);
  // Tests presence, not value: a count of 0 would be a filled optional and fail here.
  EXPECT_FALSE(odd->dropped);
  EXPECT_FALSE(odd->skipped);
  EXPECT_FALSE(stats("online"));
  // Valid JSON, but an array, so there is no Stats at all rather than one with empty counts.
  EXPECT_FALSE(stats("[1,2]"));
}

}  // namespace
}  // namespace korvale::view
