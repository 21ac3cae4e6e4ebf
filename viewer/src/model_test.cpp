/*
 * Feeds the viewer's model hand-made records and checks the rows, rates and summaries it reports
 * back. Some tests add records directly; others push raw text through a LineReader into a Feed,
 * which fills the model it was built on, so line splitting, parsing and merging are checked
 * together. Time is a plain number passed in as `now`, so no result depends on the real clock.
 * Fleet tests name a sensor with the record or in front of the line, and that makes the model
 * choose a best sensor for a device. The text tests finish the reader before they look at the
 * model, so that a last line without a newline is counted too.
 */
#include "model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed.hpp"
#include "support/push_lines.hpp"

namespace korvale::view {
namespace {

// The defaults describe an advertisement that says nothing about itself: no name, no hint and the
// catch-all vendor. The texts are passed on as views, so whatever they point to must live until
// the add call has returned.
Ble adv(std::string_view id, std::int64_t rssi, double ts, std::string_view name = "",
        std::string_view vendor = "기타 BLE", std::string_view hint = "") {
  return Ble{id, name, vendor, hint, rssi, ts};
}

// Fails the test unless the model holds exactly one device. EXPECT_EQ does not stop the test, so
// `at(0)` is there to throw on an empty list instead of reading past it. The row list is static
// and overwritten by the next call.
const Device& only(const Model& model, double now) {
  static std::vector<DeviceRow> rows;
  rows = model.deviceRows(now, DeviceSort::kSignal);
  EXPECT_EQ(rows.size(), 1u);
  return *rows.at(0).device;
}

TEST(Model, MergesAdvertisementsByDeviceId) {
  Model model;
  model.add(adv("A", -70, 100, "", "기타 BLE", ""));
  model.add(adv("A", -50, 101, "Jin's iPhone", "Apple", "iPhone/iPad/Watch"));
  // A scan response without manufacturer data or name says less; it must not erase either.
  model.add(adv("A", -60, 102, "", "기타 BLE", ""));
  const Device& d = only(model, 102);
  // All three advertisements count, even those that add no text. The reading is the last one to
  // arrive, -60, while the best reading stays at the peak of -50.
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.rssi, -60);
  EXPECT_EQ(d.bestRssi, -50);
  EXPECT_EQ(d.name, "Jin's iPhone");
  EXPECT_EQ(d.vendor, "Apple");
  EXPECT_EQ(d.hint, "iPhone/iPad/Watch");
  EXPECT_DOUBLE_EQ(d.firstSeen, 100);
  EXPECT_DOUBLE_EQ(d.lastSeen, 102);

  // New manufacturer data and a new name do replace the old.
  model.add(adv("A", -55, 103, "Watch", "Apple", "Handoff"));
  EXPECT_EQ(only(model, 103).hint, "Handoff");
  EXPECT_EQ(only(model, 103).name, "Watch");

  // A "ts" that goes backwards (lines leave in lock order) does not move last-seen back.
  model.add(adv("A", -58, 102.5));
  // Only the time is held at its maximum. The reading goes by arrival, so the record stamped 102.5
  // still replaces -55 with -58.
  EXPECT_DOUBLE_EQ(only(model, 103).lastSeen, 103);
  EXPECT_EQ(only(model, 103).rssi, -58);
}

TEST(Model, KeepsTheLatestReadingsOldestFirst) {
  Model model;
  // Twenty readings from -100 up to -81, a tenth of a second apart.
  for (int i = 0; i < 20; ++i) model.add(adv("A", -100 + i, 100 + i * 0.1));
  const auto rows = model.deviceRows(102, DeviceSort::kSignal);
  ASSERT_EQ(rows[0].history.size(), kHistory);
  // With the last kHistory readings kept, the oldest survivor is the one at index 20 - kHistory.
  // The cast keeps the sum signed, since the expected value is negative.
  EXPECT_EQ(rows[0].history.front(), -100 + 20 - static_cast<int>(kHistory));
  EXPECT_EQ(rows[0].history.back(), -81);

  // B at -40 is stronger than A's latest -81, so it becomes row 0, and its history must hold its
  // own single reading and none of A's.
  model.add(adv("B", -40, 101));
  EXPECT_EQ(model.deviceRows(102, DeviceSort::kSignal)[0].history,
            (std::vector<std::int64_t>{-40}));
}

// The count is divided by the time since the oldest event still in the window, but by no less than
// one second. Five events within 0.4 s therefore give 5, and four events whose oldest is at 93
// give 4 / 7 at time 100, whatever order they came in.
TEST(RateWindow, CountsEventsOverTheLastTenSeconds) {
  struct Case {
    const char* name;
    std::vector<double> events;
    double now;
    double perSecond;
  } cases[] = {
      {"nothing yet", {}, 100, 0},
      {"a burst just now is per one second", {100.0, 100.1, 100.2, 100.3, 100.4}, 100.5, 5},
      {"young counter: over its own age", {100, 101, 102, 103}, 104.0, 1},
      {"steady 10/s",
       [] {
         std::vector<double> v;
         // Events run from 70.0 to 99.9. At time 100 the 90 events from 91 on are counted over
         // nine seconds, which gives 10 per second.
         for (int i = 0; i < 300; ++i) v.push_back(70 + i * 0.1);
         return v;
       }(),
       100.0, 10},
      {"gone quiet ten seconds ago", {89.5, 89.9}, 100.0, 0},
      {"just inside the window", {91.2}, 100.2, 1.0 / 9.0},
      {"ts in the future is not counted", {105}, 100, 0},
      {"out of order", {95, 93, 99, 94}, 100, 4.0 / 7.0},
      {"absurd times are ignored", {1e300, -1e300, 99.5}, 100, 1},
  };
  for (const auto& c : cases) {
    RateWindow window;
    for (double t : c.events) window.add(t);
    // The tolerance absorbs the rounding in sums such as 70 + i * 0.1 and in the divisions.
    EXPECT_NEAR(window.perSecond(c.now), c.perSecond, 1e-9) << c.name;
  }
}

// The device is heard once at 100, so `now` minus 100 is its age. It is dimmed past 60 seconds and
// removed past 120; the cases sit one second to either side of each limit.
TEST(Model, DimsThenDropsDevicesNotHeard) {
  struct Case {
    const char* name;
    double now;
    bool kept, stale;
  } cases[] = {
      {"just heard", 100, true, false},        {"a minute less a second", 159, true, false},
      {"just over a minute", 161, true, true}, {"two minutes less a second", 219, true, true},
      {"over two minutes", 221, false, false},
  };
  for (const auto& c : cases) {
    Model model;
    model.add(adv("A", -50, 100));
    model.expire(c.now);
    const auto rows = model.deviceRows(c.now, DeviceSort::kSignal);
    // A fatal check, because the row is indexed right after it. A dropped device leaves no row to
    // look at.
    ASSERT_EQ(rows.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      EXPECT_EQ(rows[0].stale, c.stale) << c.name;
    }
  }
  // At 230, "old" is 130 seconds old and goes, while "new" is 30 seconds old and stays although
  // its signal is the weakest. A time far in the future has to be dropped too, or that device
  // would sit on the screen for a year.
  Model model;
  model.add(adv("old", -40, 100));
  model.add(adv("new", -90, 200));
  model.add(adv("wild", -50, 200 + 365 * 86400));  // a "ts" a year ahead
  model.expire(230);
  ASSERT_EQ(model.deviceCount(), 1u);
  EXPECT_EQ(model.deviceRows(230, DeviceSort::kSignal)[0].device->id, "new");
}

// The screen's clock follows the stream's time, which one or two wild "ts" values must not move
// (a year ahead, they aged every device out at once) and a clock set back must (or every new
// device is aged out).
TEST(Model, TheStreamsTimeIsTheNewestThatOthersAgreeWith) {
  // Both ends are included: run(100, 130) gives 31 times. Whole steps add up exactly in a double,
  // so the last one is not lost to rounding.
  auto run = [](double from, double to, double step = 1) {
    std::vector<double> times;
    for (double t = from; t <= to; t += step) times.push_back(t);
    return times;
  };
  // Takes `a` by value, so each case extends its own copy.
  auto then = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const double year = 365 * 86400.0;
  // The latest arrival backed by others wins, not the largest value: 129.5 after 130 gives 129.5.
  // Two stray records agreeing with each other are not enough, so two a year ahead leave the time
  // at 130, and so do the first two after a clock is set back. The third moves it to 132 - 3600.
  // When no times agree the median is used, the upper one for an even count: 5000 out of 100,
  // 1000, 5000 and 9000.
  const struct {
    const char* name;
    std::vector<double> times;
    double time;
  } cases[] = {
      {"in order", run(100, 130), 130},
      {"a line that left its writer late", then(run(100, 130), {129.5}), 129.5},
      {"one a year ahead", then(run(100, 130), {130 + year}), 130},
      {"two a year ahead", then(run(100, 130), {130 + year, 131 + year}), 130},
      {"and one behind", then(run(100, 130), {130 + year, 5, 131}), 131},
      {"a clock set back an hour", then(run(100, 130), run(130 - 3600, 132 - 3600)), 132 - 3600},
      {"a clock set back, two records in", then(run(100, 130), run(130 - 3600, 131 - 3600)), 130},
      {"a quiet stream, a record every 30 s", run(100, 1000, 30), 1000},
      {"a record", {100}, 100},
      {"none agree: the median", {100, 1000, 5000, 9000}, 5000},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    Model model;
    for (double t : c.times) model.add(Ready{t});
    EXPECT_DOUBLE_EQ(model.streamTime(), c.time) << c.name;
    // Read in two pieces, the same.
    if (c.times.size() < 2) continue;
    // The last three times go to the later piece and the rest to the first. The shortest case that
    // gets here has four times, so the unsigned subtraction does not wrap and neither piece is
    // empty.
    Model first, later;
    for (std::size_t i = 0; i < c.times.size(); ++i)
      (i < c.times.size() - 3 ? first : later).add(Ready{c.times[i]});
    // The receiver must be the earlier piece, since the stream's time depends on the order of
    // arrival. `later` is given up by the move.
    first.merge(std::move(later));
    EXPECT_DOUBLE_EQ(first.streamTime(), c.time) << c.name << ", merged";
  }
}

TEST(Model, SortsDevicesByTheChosenKey) {
  Model model;
  // Records are added out of order on every key, so no expected order can come from insertion
  // alone. A and C share a signal of -60 to exercise the tie-breaks.
  model.add(adv("C", -60, 100, "carol"));
  model.add(adv("A", -60, 101, ""));
  model.add(adv("B", -40, 99, "bob"));
  for (int i = 0; i < 5; ++i) model.add(adv("D", -80, 100 + i * 0.1, "dave"));
  // Ids are single letters, so the joined string spells the row order.
  auto order = [&](DeviceSort sort) {
    std::string ids;
    for (const auto& row : model.deviceRows(101, sort)) ids += row.device->id;
    return ids;
  };
  EXPECT_EQ(order(DeviceSort::kSignal), "BACD");  // strongest first, equal readings by id
  EXPECT_EQ(order(DeviceSort::kRate), "DACB");    // 5/s, then 1/s twice (by signal, id), then 0.5/s
  // By last time heard: A at 101, D at 100.4, C at 100, B at 99.
  EXPECT_EQ(order(DeviceSort::kRecent), "ADCB");
  EXPECT_EQ(order(DeviceSort::kName), "BCDA");  // unnamed last
}

// The id doubles as the BSSID. The value after the signal is its distance above a noise floor of
// -95, so a signal of -50 gives 45.
Network net(std::string_view id, std::string_view ssid, std::int64_t rssi, std::int64_t channel,
            std::string_view band) {
  return Network{id, ssid, id, "20MHz", band, "WPA2", rssi, rssi + 95, channel, false};
}

TEST(Model, TheLatestScanReplacesThePrevious) {
  Model model;
  const std::vector<Network> first = {net("a", "Cafe", -50, 6, "2.4GHz"),
                                      net("b", "Lab", -70, 36, "5GHz"),
                                      net("c", "", -60, 1, "2.4GHz")};
  const std::vector<Network> second = {net("b", "Lab", -65, 36, "5GHz")};
  model.add(Wifi{first, 10});
  ASSERT_EQ(model.networkRows(NetworkSort::kSignal).size(), 3u);
  EXPECT_EQ(model.networkRows(NetworkSort::kSignal)[0]->id, "a");
  // Channels sort upwards, so c on channel 1 comes before a on 6 and b on 36.
  EXPECT_EQ(model.networkRows(NetworkSort::kChannel)[0]->id, "c");
  EXPECT_EQ(model.networkRows(NetworkSort::kName)[2]->id, "c");  // hidden last

  // A scan is a full picture and not an update: a and c are missing from the second one, so they
  // leave the panel, and b shows its new reading of -65.
  model.add(Wifi{second, 14});
  const auto rows = model.networkRows(NetworkSort::kSignal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->rssi, -65);
  EXPECT_FALSE(model.wifiFailed());
  EXPECT_DOUBLE_EQ(model.wifiTs(), 14);

  // Everything ever seen stays for the summary, with its latest reading.
  const auto seen = model.networksSeen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]->last.id, "a");
  EXPECT_EQ(seen[2]->last.id, "b");
  // b was in both scans, and the second raised its best from -70 to -65. It still comes last,
  // behind a at -50 and c at -60.
  EXPECT_EQ(seen[2]->scans, 2u);
  EXPECT_EQ(seen[2]->bestRssi, -65);

  // An error becomes the Wi-Fi status; the panel keeps the last scan it had.
  model.add(WifiError{"Wi-Fi 인터페이스를 찾을 수 없습니다.", 18});
  EXPECT_TRUE(model.wifiFailed());
  EXPECT_EQ(model.wifiError(), "Wi-Fi 인터페이스를 찾을 수 없습니다.");
  EXPECT_EQ(model.networkRows(NetworkSort::kSignal).size(), 1u);
  // An empty scan is a success that found nothing. Unlike an error it clears the failure and
  // empties the panel.
  model.add(Wifi{{}, 22});
  EXPECT_FALSE(model.wifiFailed());
  EXPECT_TRUE(model.networkRows(NetworkSort::kSignal).empty());
}

TEST(Model, ChartsNetworksPerChannelByBand) {
  Model model;
  // Every signal is equal, so the order of the chart cannot come from strength. Channel 5 of the
  // 6GHz band must stay apart from the neighbouring numbers at 2.4GHz, and the network with no
  // band gets a group of its own at the end.
  const std::vector<Network> scan = {
      net("a", "x", -50, 6, "2.4GHz"), net("b", "x", -50, 36, "5GHz"),
      net("c", "x", -50, 1, "2.4GHz"), net("d", "x", -50, 6, "2.4GHz"),
      net("e", "x", -50, 5, "6GHz"),   net("f", "x", -50, 0, "")};
  model.add(Wifi{scan, 1});
  const auto chart = channelChart(model.networkRows(NetworkSort::kSignal));
  ASSERT_EQ(chart.size(), 4u);
  EXPECT_EQ(chart[0].band, "2.4GHz");
  ASSERT_EQ(chart[0].channels.size(), 2u);
  EXPECT_EQ(chart[0].channels[0].channel, 1);
  EXPECT_EQ(chart[0].channels[1].channel, 6);
  // Networks a and d share channel 6 and fall into one bar, though c was listed between them.
  EXPECT_EQ(chart[0].channels[1].networks, 2u);
  EXPECT_EQ(chart[1].band, "5GHz");
  EXPECT_EQ(chart[2].band, "6GHz");
  EXPECT_EQ(chart[3].band, "");
}

TEST(Model, CountsBadLinesByReasonAndRecordsByType) {
  Model model;
  Feed feed(model);
  // Lines over 256 bytes are too long for this reader, so the run of 300 x's is skipped as one
  // line and the ready record after it is still read.
  LineReader reader(256, 64);
  testing::pushLines(reader,
                     "{\"type\":\"loc_state\",\"state\":\"denied\",\"ts\":1}\n"
                     "not json\n"
                     "[]\n"
                     "{\"type\":\"gps\",\"ts\":1}\n"
                     "{\"type\":\"ble_state\",\"ts\":1}\n"
                     "{\"type\":\"ble_state\",\"state\":\"powered_on\",\"ts\":2}\n" +
                         std::string(300, 'x') + "\n{\"type\":\"ready\",\"ts\":3}\n{\"type\":\"rea",
                     feed);
  // The last line has no newline, so it is only known to be cut off once the input ends. Without
  // this call the total would be five.
  reader.finish(feed);
  // The two are the lines that are no JSON object, "not json" and "[]". The ones are the unknown
  // type, the ble_state without a state, the overlong line and the cut-off tail.
  EXPECT_EQ(model.skips(), (SkipCounts{2, 1, 1, 1, 1}));
  EXPECT_EQ(model.skippedTotal(), 6u);
  EXPECT_EQ(model.typeCounts(), (std::array<std::uint64_t, 6>{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(model.locState(), "denied");
  EXPECT_EQ(model.bleState(), "powered_on");
  EXPECT_DOUBLE_EQ(model.lastTs(), 3);
  // Only accepted records count towards the rate: three, at 1, 2 and 3, over the 2.5 seconds since
  // the first.
  EXPECT_NEAR(model.recordsPerSecond(3.5), 3.0 / 2.5, 1e-9);
}

TEST(Fleet, TheBestSensorHasTheStrongestReadingOfTheLastTenSeconds) {
  struct Heard {
    const char* sensor;
    std::int64_t rssi;
    double ts;
  };
  // Sensors are compared by their peak inside the window, so the kitchen's -60 at 95 beats the
  // hall's -70 although its latest reading is -85. The window is cut at whole seconds: at 100.2 it
  // starts at 91, so a reading at 90.5 is out although it is only 9.7 seconds old. When both peak
  // and time are equal, the name that sorts first wins.
  const struct {
    const char* name;
    std::vector<Heard> heard;
    double now;
    const char* best;
  } cases[] = {
      {"stronger wins", {{"kitchen", -45, 100}, {"hall", -75, 100}}, 101, "kitchen"},
      {"a peak a moment ago beats the latest reading elsewhere",
       {{"kitchen", -60, 95}, {"kitchen", -85, 99}, {"hall", -70, 100}},
       100,
       "kitchen"},
      {"a strong reading out of the window does not count",
       {{"kitchen", -40, 80}, {"hall", -65, 99}},
       100,
       "hall"},
      {"the window is ten whole seconds",
       {{"kitchen", -40, 90.5}, {"hall", -65, 99}},
       100.2,
       "hall"},
      {"nobody recent: the last heard", {{"kitchen", -40, 50}, {"hall", -80, 60}}, 100, "hall"},
      {"a tie: the later heard", {{"kitchen", -50, 97}, {"hall", -50, 98}}, 100, "hall"},
      {"a tie at the same time: the name", {{"kitchen", -50, 98}, {"hall", -50, 98}}, 100, "hall"},
      {"one sensor", {{"hall", -90, 10}}, 100, "hall"},
  };
  for (const auto& c : cases) {
    Model model;
    // Passing a sensor name is what makes the model a fleet. The single model below gets none, so
    // its row has no best sensor at all.
    for (const Heard& h : c.heard) model.add(adv("A", h.rssi, h.ts), h.sensor);
    EXPECT_TRUE(model.fleet()) << c.name;
    const auto rows = model.deviceRows(c.now, DeviceSort::kSignal);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    ASSERT_NE(rows[0].best, nullptr) << c.name;
    EXPECT_EQ(rows[0].best->sensor, c.best) << c.name;
    // The device is merged across sensors, so its count is the sum of what all of them heard.
    EXPECT_EQ(rows[0].device->count, c.heard.size()) << c.name;
  }
  Model single;
  single.add(adv("A", -50, 1));
  EXPECT_FALSE(single.fleet());
  EXPECT_EQ(single.deviceRows(1, DeviceSort::kSignal).at(0).best, nullptr);
}

TEST(Fleet, MergedPiecesKeepEachSensorsHearing) {
  // The later piece alone would put the hall ahead, -60 against -80. The kitchen wins only if the
  // merge keeps its -40 from the first piece.
  Model first, later;
  first.add(adv("A", -40, 95), "kitchen");
  first.add(adv("A", -70, 95), "hall");
  later.add(adv("A", -60, 99), "hall");
  later.add(adv("A", -80, 99), "kitchen");
  first.merge(std::move(later));
  const auto rows = first.deviceRows(100, DeviceSort::kSignal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device->hearings.size(), 2u);
  EXPECT_EQ(rows[0].best->sensor, "kitchen");  // -40 at 95 is still in the window
  // The peak picks the sensor, but the reading shown is that sensor's latest.
  EXPECT_EQ(rows[0].best->rssi, -80);
}

TEST(Fleet, TheFeedSplitsTheSensorAndTheArrivalOffEachLine) {
  Model model;
  // The flag makes the feed expect a sensor name and an arrival time in front of the record,
  // separated by tabs.
  Feed feed(model, true);
  LineReader reader(512, 64);
  const std::string ble =
      R"({"type":"ble","id":"A","name":"","vendor":"v","hint":"","rssi":-50,"ts":1})";
  testing::pushLines(reader,
                     "kitchen\t5000.25\t" + ble + "\n" +
                         "{\"type\":\"ready\",\"ts\":1}\n"  // no sensor
                         "hall\tnot json\n"                 // no arrival
                         "hall\t" +
                         ble +
                         "\n"  // no arrival either
                         "hall\t12x\t" +
                         ble +
                         "\n"  // an arrival that is no number
                         "hall\tnan\t" +
                         ble +
                         "\n"
                         "hall\t5001\tnot json\n",
                     feed);
  reader.finish(feed);
  // Each of the six malformed lines is counted once under the same reason, whether the prefix or
  // the record behind it is at fault.
  EXPECT_EQ(model.skips(), (SkipCounts{6, 0, 0, 0, 0}));
  const auto rows = model.deviceRows(5001, DeviceSort::kSignal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].best->sensor, "kitchen");
  EXPECT_DOUBLE_EQ(rows[0].device->lastSeen, 5000.25);  // when it came, not its "ts"
  // A rejected line must not register its sensor, so "hall" does not appear.
  EXPECT_EQ(model.sensors().size(), 1u);
}

// Each sensor writes "ts" on its own clock. A fleet's rooms, rates and ages go by when each line
// arrived, so a sensor whose clock runs ahead takes nothing from the others; a retained record is
// as old as it says, but never newer than its arrival.
TEST(Fleet, SensorsAreComparedOnWhenTheirLinesArrivedNotOnTheirClocks) {
  Model model;
  Feed feed(model, true);
  LineReader reader(1024, 64);
  // The sensor's own timestamp goes into the record here, while `at` puts the arrival time in
  // front of it, so the two clocks can be set apart.
  auto ble = [](const char* id, int rssi, double ts) {
    return R"({"type":"ble","id":")" + std::string(id) + R"(","name":"","vendor":"v","hint":"",)" +
           R"("rssi":)" + std::to_string(rssi) + R"(,"ts":)" + std::to_string(ts) + "}";
  };
  auto at = [](const char* sensor, double arrival, const std::string& record) {
    return std::string(sensor) + "\t" + std::to_string(arrival) + "\t" + record + "\n";
  };
  // Going by "ts", the hall's last line would be at 130, ten seconds after everything from the
  // kitchen. By arrival both are last heard at 120 and the kitchen's -50 beats -75.
  for (double t = 100; t <= 120; ++t) {
    testing::pushLines(reader, at("kitchen", t, ble("A", -50, t)), feed);
    testing::pushLines(reader, at("hall", t, ble("A", -75, t + 10)),
                       feed);  // hall's clock is 10 s ahead
    testing::pushLines(reader, at("kitchen", t, ble("B", -60, t)), feed);
  }
  // Retained states: one written long ago, one on a clock that runs ahead of ours.
  testing::pushLines(reader,
                     "hall\tr120\t"
                     R"({"type":"wifi","items":[],"count":0,"ts":50})"
                     "\n",
                     feed);
  // The "r" before the arrival marks a retained record. Its own time of 900 lies after the
  // arrival, so the stream's time takes 120 for it.
  testing::pushLines(reader,
                     "kitchen\tr120\t"
                     R"({"type":"ble_state","state":"powered_on","ts":900})"
                     "\n",
                     feed);
  reader.finish(feed);

  const auto rows = model.deviceRows(120, DeviceSort::kSignal);
  ASSERT_EQ(rows.size(), 2u);
  for (const DeviceRow& row : rows) {
    ASSERT_NE(row.best, nullptr) << row.device->id;
    EXPECT_EQ(row.best->sensor, "kitchen") << row.device->id;
    EXPECT_DOUBLE_EQ(row.age, 0) << row.device->id;
  }
  // Row 0 is A, at -50 stronger than B at -60, and the only one both sensors hear.
  EXPECT_EQ(rows[0].device->hearings.size(), 2u);
  model.expire(120);
  EXPECT_EQ(model.deviceCount(), 2u);
  // The sensor panel: each last heard now; the hall's ten records of the rate window's nine
  // seconds are its rate.
  for (const Sensor& s : model.sensors()) EXPECT_DOUBLE_EQ(s.lastTs, 120) << s.name;
  ASSERT_EQ(model.sensors()[0].name, "hall");
  // The retained wifi record came from the hall as well, yet it does not raise the rate: only the
  // live lines from 111 to 120 count.
  EXPECT_NEAR(model.sensors()[0].rate.perSecond(120), 10.0 / 9, 1e-9);
  // A retained scan keeps the age it claims, since 50 lies before its arrival at 120.
  EXPECT_DOUBLE_EQ(model.wifiTs(), 50);
  EXPECT_DOUBLE_EQ(model.streamTime(), 120);
  EXPECT_DOUBLE_EQ(model.lastTs(), 900);  // the records' own times stay for the span
}

// The room holds still at a boundary: it moves only when another sensor has been clearly closer
// (the weakest of its last kRoomHold seconds kRoomMargin dB above the room's peak) for kRoomHold
// seconds, or at once when the room's sensor no longer hears the device; in its first kRoomHold
// seconds it follows the best sensor.
TEST(Fleet, TheRoomChangesOnlyWhenAnotherSensorIsClearlyCloserForAFewSeconds) {
  struct Heard {
    const char* sensor;
    std::int64_t rssi;
    double ts;
  };
  // Two sensors hearing the device once a second from `from` to `to`.
  auto both = [](double from, double to, std::int64_t kitchen, std::int64_t hall) {
    // The kitchen's reading comes first within each second, so the order of arrival is the same in
    // all cases built from this.
    std::vector<Heard> heard;
    for (double t = from; t <= to; ++t) {
      heard.push_back({"kitchen", kitchen, t});
      heard.push_back({"hall", hall, t});
    }
    return heard;
  };
  auto then = [](std::vector<Heard> a, const std::vector<Heard>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The hall clearly closer once a second from 116 to 120: the weakest of its last 3 s is
  // clearly above the kitchen's peak from 118 on.
  std::vector<Heard> closer;
  for (double t = 116; t <= 120; ++t) closer.push_back({"hall", -40, t});
  // In the boundary case the hall leads by 3 dB, -61 against -64, which is too little to move. In
  // the lapse case the kitchen's -48 at 107 overtakes the hall's -50, so the count restarts and
  // two readings at -40 by 109 are not enough. When the kitchen falls silent after 104, it is out
  // of the window at 116 and the hall takes over at -80 without any margin.
  const struct {
    const char* name;
    std::vector<Heard> heard;
    // May be later than the last reading. The hall's clear lead starts at 118: at 120 it has
    // lasted two seconds and the room stays, at 121.5 it has lasted 3.5 and the room moves, with
    // nothing heard in between.
    double now;
    const char* room;
  } cases[] = {
      {"at a boundary, a few dB either way: it stays",
       then(both(100, 104, -60, -70), both(105, 130, -64, -61)), 130, "kitchen"},
      {"clearly closer for long enough: it moves",
       then(both(100, 104, -60, -70), both(105, 130, -80, -50)), 130, "hall"},
      {"clearly closer, but not for long enough yet",
       then(both(100, 115, -60, -70), closer), 120, "kitchen"},
      {"and once the time has passed, on the clock alone",
       then(both(100, 115, -60, -70), closer), 121.5, "hall"},
      {"one stray reading moves nothing",
       then(then(both(100, 109, -60, -70), {{"kitchen", -60, 110}, {"hall", -40, 110}}),
            both(111, 115, -60, -70)),
       115, "kitchen"},
      {"nor does a challenger heard once since its stronger readings",
       then(both(100, 110, -60, -70), {{"hall", -40, 111}, {"hall", -40, 112}, {"hall", -40, 116}}),
       116.5, "kitchen"},
      {"a lead that lapses starts the count again",
       then(both(100, 104, -60, -70),
            {{"hall", -50, 105}, {"hall", -50, 106}, {"kitchen", -48, 107}, {"hall", -40, 108},
             {"hall", -40, 109}}),
       109, "kitchen"},
      {"the room stops hearing it: the one that does, at once",
       {{"kitchen", -50, 100}, {"kitchen", -50, 104}, {"hall", -80, 116}}, 116, "hall"},
      {"nobody hears it any more: the room stays",
       {{"kitchen", -50, 100}, {"hall", -80, 100}, {"kitchen", -50, 105}}, 200, "kitchen"},
      {"while it settles, the best so far", {{"hall", -70, 100}, {"kitchen", -60, 101}}, 101,
       "kitchen"},
  };
  for (const auto& c : cases) {
    Model model;
    // Readings are added in time order, because the model tracks how long a lead has lasted as
    // they come in.
    for (const Heard& h : c.heard) model.add(adv("A", h.rssi, h.ts), h.sensor);
    const auto rows = model.deviceRows(c.now, DeviceSort::kSignal);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    ASSERT_NE(rows[0].best, nullptr) << c.name;
    EXPECT_EQ(rows[0].best->sensor, c.room) << c.name;
    // The row's reading and sparkline are the room's own, never another sensor's.
    EXPECT_EQ(rows[0].rssi, rows[0].best->rssi) << c.name;
    EXPECT_EQ(rows[0].history, rows[0].best->history.readings()) << c.name;
  }
}

TEST(Fleet, TheFeedKeepsEachSensorsStatusStatsAndTheBrokersState) {
  Model model;
  Feed feed(model, true);
  LineReader reader(512, 64);
  // The object is left open after "ts", so each line below adds its own number and the closing
  // brace.
  const std::string ble =
      R"({"type":"ble","id":"A","name":"","vendor":"v","hint":"","rssi":-50,"ts":)";
  // A line that starts with a tab has an empty sensor name and carries news: a broker state, a
  // sensor's status or its statistics. The hall's status arrives before its first record, and must
  // survive it.
  testing::pushLines(
      reader,
      "\tbroker\tup\t1000.5\n"
      "\tstatus\thall\tonline\n"
      "hall\t100\t" +
          ble +
          "100}\n"
          "hall\t101\t" +
          ble +
          "101}\n"
          "kitchen\t99\t" +
          ble +
          "99}\n"
          "\tstats\thall\t{\"type\":\"stats\",\"dropped\":4,\"skipped\":1,\"ts\":1}\n"
          "\tstatus\tkitchen\toffline\n"
          "\tbroker\tdown\t1010.25\tThe connection was lost.\n"
          "\tbroker\tsideways\t1011\n"
          "\tstats\thall\tnot json\n",
      feed);
  reader.finish(feed);
  // News the feed cannot use, such as the broker state "sideways" or the stats that are no JSON,
  // is passed over without counting as a skipped line.
  EXPECT_EQ(model.skippedTotal(), 0u);
  EXPECT_EQ(model.typeCounts()[3], 3u);  // news lines are not records
  const auto& sensors = model.sensors();
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(sensors[0].name, "hall");  // by name
  EXPECT_EQ(sensors[0].status, "online");
  EXPECT_EQ(sensors[0].records, 2u);
  EXPECT_DOUBLE_EQ(sensors[0].lastTs, 101);
  // The unreadable stats that came last did not wipe these numbers.
  EXPECT_EQ(sensors[0].dropped, 4u);
  EXPECT_EQ(sensors[0].skipped, 1u);
  EXPECT_GT(sensors[0].rate.perSecond(101), 0);
  EXPECT_EQ(sensors[1].name, "kitchen");
  EXPECT_EQ(sensors[1].status, "offline");
  // No stats came for the kitchen, so there is no count of dropped records to show.
  EXPECT_FALSE(sensors[1].dropped);
  const BrokerState& broker = model.brokerState();
  EXPECT_TRUE(broker.known);
  EXPECT_FALSE(broker.up);
  // The time of the last valid change. The "sideways" line at 1011 moves neither this nor the
  // state.
  EXPECT_DOUBLE_EQ(broker.since, 1010.25);
  EXPECT_EQ(broker.why, "The connection was lost.");
  EXPECT_EQ(broker.losses, 1u);
}

TEST(Model, KeepsWhatTheDetailViewShows) {
  Model model;
  const std::vector<std::string_view> heart = {"180D"}, none;
  const BleDetails first{"0x004C", "4C0010", heart, -8, true};
  const BleDetails response{"", "", none, std::nullopt, false};  // a scan response says less
  Ble a = adv("A", -50, 1);
  // The record only points at its details, so `first` and `response` have to outlive the add
  // calls.
  a.details = &first;
  model.add(a);
  a.details = &response;
  model.add(a);
  // The scan response left four fields empty, and each keeps the value it had. Being connectable
  // was stated both times, so there the later false wins.
  const DeviceDetails* d = only(model, 2).details.get();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->companyId, "0x004C");
  EXPECT_EQ(d->mfgHex, "4C0010");
  EXPECT_EQ(d->services, std::vector<std::string>{"180D"});
  EXPECT_EQ(d->txPower, -8);
  EXPECT_EQ(d->connectable, false);  // the latest record's
  // A paused screen shows a copy, which must not share them.
  const Model copy = model;
  // `d` still points into `model`, which has not changed since, so comparing the two addresses
  // shows that the copy has details of its own.
  EXPECT_NE(only(copy, 2).details.get(), d);
  EXPECT_EQ(only(copy, 2).details.get()->mfgHex, "4C0010");
}

// Ids of every length around the hash's 8- and 16-byte steps, some differing only in their last
// byte, others only in length, through several growths of the index and a removal.
TEST(DeviceTable, FindsEveryIdThroughGrowthAndRemoval) {
  // 2000 numbered ids, 41 runs of x including the empty id, and 40 runs ending in y: 2081 in all,
  // with no duplicates.
  std::vector<std::string> ids;
  for (int n = 0; n < 2000; ++n) ids.push_back("AA:BB:" + std::to_string(n));
  for (std::size_t len = 0; len <= 40; ++len) {
    ids.push_back(std::string(len, 'x'));
    if (len > 0) ids.push_back(std::string(len - 1, 'x') + 'y');
  }
  DeviceTable table;
  for (const std::string& id : ids) {
    ASSERT_EQ(table.find(id), nullptr) << id;
    Device d;
    d.id = id;
    // The count serves as a label here: it holds the place at which the device was inserted, so a
    // lookup that lands on the wrong entry is noticed.
    d.count = table.size();
    table.insert(std::move(d));
  }
  ASSERT_EQ(table.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Device* d = table.find(ids[i]);
    ASSERT_NE(d, nullptr) << ids[i];
    EXPECT_EQ(d->count, i) << ids[i];
  }
  // Near misses: this id extends a stored one, and the next is one byte longer than the longest
  // run of x.
  EXPECT_EQ(table.find("AA:BB:20000"), nullptr);
  EXPECT_EQ(table.find(std::string(41, 'x')), nullptr);

  table.eraseIf([](const Device& d) { return d.count % 2 == 1; });
  // Places 0 to 2080 hold 1041 even numbers, which is (2081 + 1) / 2.
  ASSERT_EQ(table.size(), (ids.size() + 1) / 2);
  std::uint64_t expected = 0;
  for (const Device& d : table) {  // the survivors, still in the order first seen
    EXPECT_EQ(d.count, expected) << d.id;
    expected += 2;
  }
  // Removal shifts the survivors, so the index has to follow them: each even id must be found and
  // each odd one must be gone.
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(table.find(ids[i]) != nullptr, i % 2 == 0) << ids[i];
  // ids[1] was among those removed. Its old place in the index must not stop the same id from
  // being inserted and found again.
  Device again;
  again.id = ids[1];
  table.insert(std::move(again));
  EXPECT_NE(table.find(ids[1]), nullptr);
}

}  // namespace
}  // namespace korvale::view
