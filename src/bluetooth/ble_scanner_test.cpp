/*
 * Drives a BLEScanner through a fake central and compares what it writes and what it asks of the
 * central. A Fixture wires the scanner, the fake and a record capture to one call log, so a test
 * can deliver a state or an advertisement and then check records and central calls in the order
 * they happened. Expected advertisement records come from one table that lists only differences
 * from a default record. Two tests run that table: one gives each case a new scanner, the other
 * sends all cases through a single scanner to show that its reused record keeps nothing back.
 */
#include "bluetooth/ble_scanner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_central.hpp"
#include "support/failing_queue_wake.hpp"
#include "support/record_capture.hpp"

namespace korvale {
namespace {

using nlohmann::json;
using platform::AdvertisementKey;
using platform::ServiceUuid;
using testing::CallLog;
using testing::FakeAdvertisementData;
using testing::FakeCentral;
using testing::FakePeripheral;

constexpr const char* kId = "0E1F2A3B-4C5D-5E6F-8A9B-0C1D2E3F4A5B";

// A scanner on a fake central; every record it writes is kept, parsed, and noted in the log.
struct Fixture {
  // The scanner's initializer uses the log, the central pointer and the capture, so all of them
  // are declared before it. Destruction runs in reverse, which also removes the scanner while the
  // things it writes to still exist.
  CallLog log;
  // Filled in by the factory while `scanner` is being constructed. If it were declared after the
  // scanner, its own nullptr initializer would run later and erase the pointer.
  FakeCentral* central = nullptr;
  testing::RecordCapture capture;
  // A reference, so it shows records captured after the fixture was built, not a snapshot.
  std::vector<json>& records = capture.records;
  BLEScanner scanner{testing::fakeCentralFactory(central, log),
                     capture.hooks([this](const json& r) {
                       // A state record is noted by its word, as "record powered_on"; one without
                       // "state" is noted by its type, as "record ble". The fallback argument is
                       // evaluated in both cases, so a record must have a text "type" even when it
                       // has a "state".
                       log.note("record " + r.value("state", r["type"].get<std::string>()));
                     })};
};

TEST(BLEScanner, ConstructionMakesTheQueueAndCentralAndStartsNothing) {
  Fixture f;
  ASSERT_NE(f.central, nullptr);
  // Compared by address: the central must call back this very scanner.
  EXPECT_EQ(&f.central->delegate(), &f.scanner);
  EXPECT_EQ(f.central->queueThreadName(), "korvale.ble");
  EXPECT_EQ(f.log.events, std::vector<std::string>{"central created"});
  EXPECT_TRUE(f.records.empty());
}

// With no thread for its callbacks there is no central to ask: the stream hears "unsupported"
// once, at construction, rather than nothing ever.
TEST(BLEScanner, AQueueThatCannotStartGivesUnsupportedAtOnce) {
  // Must exist before the scanner does, because the queue is started inside the scanner's
  // constructor.
  testing::FailingQueueWake failing;
  CallLog log;
  FakeCentral* central = nullptr;
  testing::RecordCapture capture;
  // No callback goes to the hooks here, so records are not noted in the log and the log can be
  // expected to stay empty although one record is written.
  const BLEScanner scanner(testing::fakeCentralFactory(central, log), capture.hooks());
  EXPECT_EQ(central, nullptr);
  EXPECT_TRUE(log.events.empty());
  // Comparing the whole vector fixes the number of records, their keys and their values in one
  // step.
  EXPECT_EQ(capture.records, (std::vector<json>{{{"type", "ble_state"},
                                                 {"state", "unsupported"},
                                                 {"ts", testing::RecordCapture::kTime}}}));
}

TEST(BLEScanner, EachRawStateGivesItsWordAndScansOnlyWhenPoweredOn) {
  // Raw values 6 and -1 lie just outside the named range 0 to 5 and must give the same word as 0,
  // without a scan.
  const struct {
    std::int64_t raw;
    const char* word;
    bool scans;
  } cases[] = {
      {0, "unknown", false},      {1, "resetting", false},   {2, "unsupported", false},
      {3, "unauthorized", false}, {4, "powered_off", false}, {5, "powered_on", true},
      {6, "unknown", false},      {-1, "unknown", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The list holds the answers to successive readings of the state. The scanner reads it twice
    // per callback, and a single entry serves both readings.
    f.central->deliverState({c.raw});
    // ASSERT rather than EXPECT, because the lines below index element 0, which an empty vector
    // does not have. The scan count is asserted for the same reason.
    ASSERT_EQ(f.records.size(), 1u) << c.raw;
    const json& r = f.records[0];
    EXPECT_EQ(r.size(), 3u) << c.raw;
    EXPECT_EQ(r["type"], "ble_state") << c.raw;
    EXPECT_EQ(r["state"], c.word) << c.raw;
    EXPECT_EQ(r["ts"].get<double>(), testing::RecordCapture::kTime) << c.raw;
    ASSERT_EQ(f.log.scans.size(), c.scans ? 1u : 0u) << c.raw;
    if (c.scans) {
      EXPECT_TRUE(f.log.scans[0].services.empty()) << "no service filter";
      EXPECT_TRUE(f.log.scans[0].allowDuplicates);
    }
  }
}

TEST(BLEScanner, EveryPoweredOnCallbackScansAfterItsRecord) {
  Fixture f;
  // Covers switching off and on again, then a second 5 with no change between. The scanner does
  // not remember that it is already scanning: three deliveries of 5 give three scans. For 4 the
  // second reading still takes place, but no scan follows it.
  for (std::int64_t raw : {5, 4, 5, 5}) f.central->deliverState({raw});
  // clang-format off
  const std::vector<std::string> want{
      "central created",
      "state 5", "record powered_on", "state 5", "scan",
      "state 4", "record powered_off", "state 4",
      "state 5", "record powered_on", "state 5", "scan",
      "state 5", "record powered_on", "state 5", "scan",
  };
  // clang-format on
  EXPECT_EQ(f.log.events, want);
}

// The scanner reads the state once for the record and again before deciding to scan, and the
// adapter may change between the two. This pins which reading decides what.
TEST(BLEScanner, WordFollowsTheFirstReadingAndTheScanTheSecond) {
  Fixture on;
  // The first reading, 5, gives the word "powered_on"; the second, 4, prevents the scan.
  on.central->deliverState({5, 4});
  EXPECT_EQ(on.records.at(0)["state"], "powered_on");
  EXPECT_TRUE(on.log.scans.empty());

  Fixture off;
  // The reverse: the record says "powered_off", yet the second reading, 5, starts a scan.
  off.central->deliverState({4, 5});
  EXPECT_EQ(off.records.at(0)["state"], "powered_off");
  EXPECT_EQ(off.log.scans.size(), 1u);
}

TEST(BLEScanner, AdvertisementOutsideTheWindowIsDroppedUnread) {
  // The window is -120 to 0 with both ends included, as the table below shows, so 1 and -121 miss
  // it by one. The other values are far outside.
  for (std::int64_t rssi : {1, 127, -121, -32768, 32767}) {
    Fixture f;
    const FakePeripheral peripheral(kId, "Watch");
    // A local name is present so that a lookup would have something to find.
    const FakeAdvertisementData data{{AdvertisementKey::kLocalName, std::string("x")}};
    f.central->deliverAdvertisement(peripheral, data, rssi);
    EXPECT_TRUE(f.records.empty()) << rssi;
    // Zero reads and zero lookups mean the signal strength is tested before the peripheral or the
    // data is touched; checking the records alone would not show that order.
    EXPECT_EQ(peripheral.reads(), 0) << rssi;
    EXPECT_EQ(data.lookups(), 0) << rssi;
  }
}

// Advertisements and the record each must give, every field but "ts".
struct AdvertisementCases {
  using Bytes = std::vector<std::uint8_t>;
  // Equal to the same four fields in `defaults`, so merging it changes nothing. It spells out what
  // absent manufacturer data must give.
  const json absentMfg = {
      {"vendor", "기타 BLE"}, {"hint", ""}, {"company_id", ""}, {"mfg_hex", ""}};
  // What an empty advertisement gives for a nameless peripheral with id kId at -60. Missing texts
  // are "", a missing power level is null, and missing services are an empty array rather than a
  // missing key.
  const json defaults = {
      {"type", "ble"},       {"id", kId},        {"name", ""},          {"vendor", "기타 BLE"},
      {"hint", ""},          {"company_id", ""}, {"mfg_hex", ""},       {"services", json::array()},
      {"tx_power", nullptr}, {"rssi", -60},      {"connectable", false}};
  struct Case {
    const char* name;
    FakeAdvertisementData data;
    std::optional<std::string> peripheralName;
    std::int64_t rssi;
    json want;  // the fields that differ from `defaults`
    // Comes last so that most rows can omit it. A few rows set their own id, which lets the
    // single-scanner test notice an identifier left over from the previous advertisement.
    const char* id = kId;
  };
  // A value of the wrong kind counts as absent: an integer local name falls back to the
  // peripheral's "Band", and connectable given as the text "1" stays false. A local name that is
  // text wins even when empty. The manufacturer data given as a string passes its length, 3,
  // because its second byte is zero and would otherwise end it.
  const std::vector<Case> cases = {
      {"empty data, nameless peripheral", {}, std::nullopt, -60, json::object()},
      {"rssi 0 is inside", {}, std::nullopt, 0, {{"rssi", 0}}},
      {"rssi -120 is inside", {}, std::nullopt, -120, {{"rssi", -120}}},
      {"peripheral name", {}, "Band", -60, {{"name", "Band"}}, "AA:BB:CC:DD:EE:FF"},
      {"local name beats the peripheral's",
       {{AdvertisementKey::kLocalName, std::string("Local")}},
       "Band",
       -60,
       {{"name", "Local"}}},
      {"empty local name beats the peripheral's",
       {{AdvertisementKey::kLocalName, std::string()}},
       "Band",
       -60,
       {{"name", ""}}},
      {"non-text local name falls back to the peripheral's",
       {{AdvertisementKey::kLocalName, std::int64_t{7}}},
       "Band",
       -60,
       {{"name", "Band"}}},
      {"non-text local name and no peripheral name",
       {{AdvertisementKey::kLocalName, Bytes{0x41}}},
       std::nullopt,
       -60,
       {{"name", ""}}},
      {"Apple phone",
       {{AdvertisementKey::kManufacturerData, Bytes{0x4C, 0x00, 0x10, 0x05, 0x01}}},
       std::nullopt,
       -60,
       {{"vendor", "Apple"},
        {"hint", "iPhone/iPad/Watch"},
        {"company_id", "0x004C"},
        {"mfg_hex", "4C00100501"}},
       "7D3C9E21-0B4A-4F6E-9C2D-81A5E6F0B3C7"},
      {"manufacturer data that is not bytes is absent",
       {{AdvertisementKey::kManufacturerData, std::string("\x4C\x00\x10", 3)}},
       std::nullopt,
       -60,
       absentMfg},
      {"connectable 0",
       {{AdvertisementKey::kIsConnectable, std::int64_t{0}}},
       std::nullopt,
       -60,
       {{"connectable", false}}},
      {"connectable 1",
       {{AdvertisementKey::kIsConnectable, std::int64_t{1}}},
       std::nullopt,
       -60,
       {{"connectable", true}}},
      {"connectable any non-zero",
       {{AdvertisementKey::kIsConnectable, std::int64_t{-2}}},
       std::nullopt,
       -60,
       {{"connectable", true}}},
      {"connectable as text",
       {{AdvertisementKey::kIsConnectable, std::string("1")}},
       std::nullopt,
       -60,
       {{"connectable", false}}},
      {"negative tx power",
       {{AdvertisementKey::kTxPowerLevel, std::int64_t{-12}}},
       std::nullopt,
       -60,
       {{"tx_power", -12}}},
      {"tx power of another kind",
       {{AdvertisementKey::kTxPowerLevel, platform::OtherValue{}}},
       std::nullopt,
       -60,
       json::object()},
      {"services in order, duplicates kept",
       {{AdvertisementKey::kServiceUUIDs,
         std::vector<ServiceUuid>{
             {"180D"}, {"FE2C1234"}, {"180D"}, {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"}}}},
       std::nullopt,
       -60,
       {{"services", {"180D", "FE2C1234", "180D", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"}}},
       "12:34:56:78:9A:BC"},
      {"services of another kind",
       {{AdvertisementKey::kServiceUUIDs, std::string("180D")}},
       std::nullopt,
       -60,
       json::object()},
  };

  json record(const Case& c) const {
    json want = defaults;
    // Replaces top-level keys only, so a row's "services" array takes the place of the default one
    // instead of being merged with it.
    want.update(c.want);
    want["id"] = c.id;
    return want;
  }
};

TEST(BLEScanner, AdvertisementBecomesOneRecordOfTwelveKeys) {
  const AdvertisementCases table;
  for (const auto& c : table.cases) {
    Fixture f;
    const FakePeripheral peripheral(c.id, c.peripheralName);
    f.central->deliverAdvertisement(peripheral, c.data, c.rssi);
    ASSERT_EQ(f.records.size(), 1u) << c.name;
    json got = f.records[0];
    // The type is checked separately because json compares an integer and a float of equal value
    // as equal.
    ASSERT_TRUE(got.contains("ts") && got["ts"].is_number_float()) << c.name;
    EXPECT_EQ(got["ts"].get<double>(), testing::RecordCapture::kTime) << c.name;
    // The time is not part of the table. With it gone, comparing whole objects also catches a
    // missing or an extra key among the other eleven.
    got.erase("ts");
    EXPECT_EQ(got, table.record(c)) << c.name;
  }
}

// One scanner takes them one after another, forwards then backwards: nothing of an advertisement
// may stay in the next one's record, its identifier included.
TEST(BLEScanner, EachRecordHoldsOnlyItsOwnAdvertisement) {
  const AdvertisementCases table;
  // Pointers into `table.cases`, which must outlive this vector and must not be resized while it
  // is in use.
  std::vector<const AdvertisementCases::Case*> order;
  for (const auto& c : table.cases) order.push_back(&c);
  // Going back through the table puts each neighbouring pair in both orders, so a field set by one
  // case and left unset by the next is tested whichever of the two comes first.
  for (auto c = table.cases.rbegin(); c != table.cases.rend(); ++c) order.push_back(&*c);
  Fixture f;
  for (const AdvertisementCases::Case* c : order) {
    const FakePeripheral peripheral(c->id, c->peripheralName);
    f.central->deliverAdvertisement(peripheral, c->data, c->rssi);
    ASSERT_FALSE(f.records.empty()) << c->name;
    json got = f.records.back();
    got.erase("ts");
    EXPECT_EQ(got, table.record(*c)) << c->name;
  }
  // back() alone could miss a dropped record where the order turns: the last case runs twice in a
  // row, and its earlier record would match again. The total rules that out.
  EXPECT_EQ(f.records.size(), order.size());
}

// The scanner does not merge repeats, even when the identifier, data and signal strength are all
// equal.
TEST(BLEScanner, TheSameAdvertisementTwiceGivesTwoRecords) {
  Fixture f;
  const FakePeripheral peripheral(kId, "Tag");
  const FakeAdvertisementData data{
      {AdvertisementKey::kManufacturerData, std::vector<std::uint8_t>{0x4C, 0x00, 0x12}}};
  f.central->deliverAdvertisement(peripheral, data, -70);
  f.central->deliverAdvertisement(peripheral, data, -70);
  ASSERT_EQ(f.records.size(), 2u);
  for (json& r : f.records) r.erase("ts");
  EXPECT_EQ(f.records[0], f.records[1]);
  EXPECT_EQ(f.records[0]["hint"], "FindMy/AirTag");
}

}  // namespace
}  // namespace korvale
