/*
 * Checks the screen without a terminal: a Model is filled in code, layout() turns it with a
 * UiState, a time and a size into a Frame, and the tests search the frame's lines for text, order
 * and style. Times are fixed numbers passed in, so ages come out exact. What layout() settles
 * about the selection comes back in the frame, and a test that goes on from there copies it into
 * the next UiState. The stream clock and the small widgets are checked directly, mostly with
 * tables of inputs and expected results.
 */
#include "view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "text.hpp"

namespace korvale::view {
namespace {

// Joins the spans and drops their styles, so a search can match across a change of style, such as
// a plain channel number followed by its bold bar.
std::string text(const Line& line) {
  std::string out;
  for (const Span& span : line) out += span.text;
  return out;
}

// Finds the first match from the top, or null. The pointer leads into `frame.lines`: it is good
// only while that frame lives unchanged, and two pointers from one frame can be compared to tell
// which line is higher.
const Line* lineWith(const Frame& frame, std::string_view needle) {
  for (const Line& line : frame.lines)
    if (text(line).find(needle) != std::string::npos) return &line;
  return nullptr;
}

// A model with a bit of everything, heard at `now`.
Model sample(double now) {
  Model model;
  model.add(LocState{"authorized", now - 30});
  model.add(BleState{"powered_on", now - 30});
  // The signal strengths differ across both tables, so a test can find a row by its RSSI alone and
  // knows the order of the devices: A1, A2, A3, A4.
  model.add(Ble{"A1", "Jin's iPhone", "Apple", "iPhone/iPad/Watch", -48, now - 1});
  model.add(Ble{"A2", "갤럭시 버즈2", "Samsung", "갤럭시/워치/버즈", -67, now - 2});
  // The name holds an escape, a bell and the two-byte UTF-8 form of a C1 control; the screen must
  // show a replacement character for each of the three.
  model.add(Ble{"A3", "evil\x1b[31mred\x07\xC2\x9B", "Espressif", "ESP32/IoT", -85, now - 3});
  // At 90 s this device is past the 60 s after which a row is dimmed, but short of the 120 s after
  // which it is dropped.
  model.add(Ble{"A4", "old", "Nordic", "비콘/센서", -90, now - 90});
  // A Korean SSID, a hidden network and an SSID with a tab in it. Two of them are on 2.4GHz, on
  // channels 1 and 6, which the chart test relies on.
  const std::vector<Network> scan = {
      {"n1", "내아이폰", "aa:01", "20MHz", "2.4GHz", "WPA2", -40, 55, 1, true},
      {"n2", "", "aa:02", "80MHz", "5GHz", "WPA3", -70, 25, 36, false},
      {"n3", "tab\there", "aa:03", "20MHz", "2.4GHz", "Open", -55, 40, 6, false}};
  model.add(Wifi{scan, now - 3});
  model.skipped(Skip::kNotObject);
  model.skipped(Skip::kBadKey);
  model.skipped(Skip::kBadKey);
  return model;
}

// Sizes too small for the tables, down to 0x0, must also give exactly `height` lines of `width`
// columns.
TEST(Layout, FillsAnyTerminalExactlyAndDrawsNoControlCharacter) {
  const double now = 1000;
  const Model model = sample(now);
  UiState ui;
  // The source name reaches the screen too, so it carries a terminal title sequence that must not
  // come out as control bytes.
  ui.source = "scan\x1b]0;x\x07.jsonl";
  const std::pair<int, int> sizes[] = {{120, 40}, {80, 24}, {40, 10}, {20, 5},
                                       {1, 1},    {200, 3}, {9, 60},  {0, 0}};
  for (auto [width, height] : sizes) {
    const Frame frame = layout(model, ui, now, width, height);
    EXPECT_EQ(frame.lines.size(), static_cast<std::size_t>(height)) << width << "x" << height;
    for (const Line& line : frame.lines) {
      const std::string t = text(line);
      EXPECT_EQ(displayWidth(t), width) << width << "x" << height << ": " << t;
      for (std::size_t i = 0; i < t.size(); ++i) {
        // Without the cast, a byte of a Korean letter would be negative where char is signed, and
        // would fail the check for values below 0x20.
        const auto b = static_cast<unsigned char>(t[i]);
        EXPECT_FALSE(b < 0x20 || b == 0x7F) << width << "x" << height << ": " << t;
        // The C1 controls are C2 80 to C2 9F in UTF-8. The second byte is looked at only after C2,
        // because the same values occur inside ordinary characters.
        EXPECT_FALSE(b == 0xC2 && i + 1 < t.size() &&
                     static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                     static_cast<unsigned char>(t[i + 1]) <= 0x9F)
            << t;
      }
    }
  }
}

TEST(Layout, LinesUpColumnsByDisplayWidth) {
  const double now = 1000;
  const Frame frame = layout(sample(now), UiState{}, now, 120, 40);
  // The RSSI column starts at the same column whether the name is Korean or not.
  auto column = [&](std::string_view name, std::string_view rssi) {
    const Line* line = lineWith(frame, name);
    // An ASSERT would not compile here, as it returns nothing from a lambda that returns an int;
    // hence the check and the early -1.
    EXPECT_NE(line, nullptr) << name;
    if (!line) return -1;
    const std::string t = text(*line);
    // Measures the text before the RSSI in columns. A byte offset would differ between the rows,
    // since a Korean letter takes three bytes but two columns.
    return displayWidth(t.substr(0, t.find(rssi)));
  };
  EXPECT_EQ(column("Jin's iPhone", "-48"), column("갤럭시 버즈2", "-67"));
  EXPECT_EQ(column("Jin's iPhone", "-48"), column("evil", "-85"));
  EXPECT_EQ(column("내아이폰", "-40"), column("(hidden)", "-70"));
}

TEST(Layout, ShowsStateCountsAndStaleness) {
  const double now = 1000;
  const Model model = sample(now);
  UiState ui;
  Frame frame = layout(model, ui, now, 120, 40);
  // The first two lines are searched as one, so the test does not depend on which of them holds a
  // given item.
  const std::string header = text(frame.lines[0]) + text(frame.lines[1]);
  EXPECT_NE(header.find("location: authorized"), std::string::npos) << header;
  EXPECT_NE(header.find("bluetooth: powered_on"), std::string::npos) << header;
  EXPECT_NE(header.find("Wi-Fi: scan 3s ago, 3 networks"), std::string::npos) << header;
  EXPECT_NE(header.find("skipped: 3 (not JSON 1, bad key 2)"), std::string::npos) << header;
  EXPECT_EQ(header.find("PAUSED"), std::string::npos);

  // Strongest first; the device not heard for 90 s is dimmed, the others are not.
  const Line* fresh = lineWith(frame, "Jin's iPhone");
  const Line* old = lineWith(frame, " old ");
  ASSERT_TRUE(fresh && old);
  // The first span is the marker cell, which is drawn in the row's base style and so shows whether
  // the row is dimmed.
  EXPECT_FALSE((*fresh)[0].style.dim);
  EXPECT_TRUE((*old)[0].style.dim);
  EXPECT_LT(fresh, lineWith(frame, "갤럭시 버즈2"));
  EXPECT_LT(lineWith(frame, "갤럭시 버즈2"), old);
  // The band fills a cell of 7 columns plus a gap, hence the two spaces after "2.4GHz"; then each
  // channel gives its number, its bar and its count.
  EXPECT_NE(lineWith(frame, "2.4GHz  1 █ 1   6 █ 1"), nullptr);

  ui.paused = ui.inputEnded = true;
  Model failing = sample(now);
  // The error is added after the scan although its time is earlier, and the status line is
  // expected to show the error. Its age of 65 s reads 1m05.
  failing.add(WifiError{"Wi-Fi 인터페이스를 찾을 수 없습니다.", now - 65});
  frame = layout(failing, ui, now, 120, 40);
  const std::string title = text(frame.lines[0]);
  const std::string status = text(frame.lines[1]);
  EXPECT_NE(status.find("Wi-Fi: error 1m05 ago: Wi-Fi 인터페이스를 찾을 수 없습니다."),
            std::string::npos)
      << status;
  EXPECT_NE(title.find("PAUSED  input ended"), std::string::npos) << title;
}

TEST(Layout, ScrollsTheListThatDoesNotFit) {
  Model model;
  // Each device is 1 dB weaker than the one before, so the strongest-first order is D100 to D149
  // and a row's index is its number less 100.
  for (int i = 0; i < 50; ++i) {
    std::string id = "D";
    id += std::to_string(100 + i);
    model.add(Ble{id, id, "BLE", "0xFFFF", -30 - i, 999});
  }
  UiState ui;
  ui.devices = {.id = "", .index = 10, .first = 10, .moved = true};
  const Frame frame = layout(model, ui, 1000, 100, 24);
  ASSERT_GT(frame.deviceRows, 0);
  // With `first` at 10, rows 0 to 9 are scrolled off: D109 is the last one hidden and D110 the
  // first one shown.
  EXPECT_EQ(lineWith(frame, "D109"), nullptr);
  EXPECT_NE(lineWith(frame, "D110"), nullptr);
  // The title counts rows from one, so index 10 reads as row 11, and the last row shown is 10 plus
  // the number of rows that fit.
  std::string range = "rows 11-";
  range += std::to_string(10 + frame.deviceRows);
  range += " of 50";
  EXPECT_NE(lineWith(frame, range), nullptr);
  ui.devices = {.id = "",
                .index = 1000,
                .first = 0,
                .moved = true};  // past the end: the last row, on the last page
  const Frame last = layout(model, ui, 1000, 100, 24);
  ASSERT_NE(lineWith(last, "D149"), nullptr);
  EXPECT_NE(text(*lineWith(last, "D149")).find("▸"), std::string::npos);
  // The index of 1000 was brought back to the last row, and the frame names the device it ended
  // on.
  EXPECT_EQ(last.devices.id, "D149");
}

// Ages count on the stream's own clock: a finished file stands at its last record, a live stream
// moves on with the wall clock, but for no more than kHold after its latest record.
TEST(StreamClock, RunsWithTheWallClockOnlyWhileTheStreamIsLive) {
  // `latest` is a record's own time, `readAt` the wall clock when it was read, `wall` the moment
  // of asking. A live stream adds the time since the reading: 5000 read at 5000.2 and asked at
  // 5003 gives 5002.8. Yesterday's file was read 86400 s after its last record, so its clock stays
  // at 1000.
  const struct {
    const char* name;
    double latest, readAt, wall;
    double now, quiet;
  } cases[] = {
      {"yesterday's file", 1000, 1000 + 86400, 1000 + 86400 + 500, 1000, 0},
      {"live, between records", 5000, 5000.2, 5003, 5002.8, 0},
      {"live, read a little late", 5000, 5020, 5025, 5005, 0},
      {"live, then quiet", 5000, 5000, 5100, 5000 + StreamClock::kHold, 100},
      {"a writer whose clock runs ahead", 5010, 5000, 5001, 5011, 0},
  };
  for (const auto& c : cases) {
    StreamClock clock;
    // Before the first record there is nothing to count from, and the clock gives the wall time.
    EXPECT_DOUBLE_EQ(clock.now(c.wall), c.wall) << c.name << ": no record yet";
    clock.update(c.latest, c.readAt);
    EXPECT_DOUBLE_EQ(clock.now(c.wall), c.now) << c.name;
    EXPECT_DOUBLE_EQ(clock.quietFor(c.wall), c.quiet) << c.name;
  }
  // A record a moment older read later moves nothing; a clock set back is followed.
  StreamClock clock;
  clock.update(5000, 5000);
  clock.update(4995, 5005);
  // The record of 4995 is ignored, so the time is still 5000 plus the 6 s since it was read;
  // following the older record would give 4996.
  EXPECT_DOUBLE_EQ(clock.now(5006), 5006);
  clock.update(4000, 4000.5);  // this machine's clock, set back an hour and more
  // The step back to 4000 is followed: 4000 plus the 0.5 s since that record was read.
  EXPECT_DOUBLE_EQ(clock.now(4001), 4000.5);
  // A fleet's times are when its lines arrived: its clock is the wall clock, and it is quiet
  // once nothing has arrived for kHold.
  StreamClock fleet(true);
  fleet.update(5000, 5000.1);
  // The limit of kHold does not apply to a fleet's time, which is still the wall clock 300 s after
  // the last line.
  EXPECT_DOUBLE_EQ(fleet.now(5300), 5300);
  EXPECT_DOUBLE_EQ(fleet.quietFor(5005), 0);
  // The quiet time runs from the line's time of 5000, not from the reading at 5000.1.
  EXPECT_DOUBLE_EQ(fleet.quietFor(5020), 20);
}

TEST(Widgets, TheSpanOfTheStreamInLocalTime) {
  // streamSpan prints local time, so the zone is fixed to get the same text on any machine. tzset
  // makes the C library take up the change, which then stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  const double day = 1766102400;  // 2025-12-19 00:00:00 UTC
  // The expected texts leave out what the reader can tell: the date if the whole span is today,
  // the second date if both ends share a day, the first year if the stream ends today in that same
  // year. Over new year the start, 12 days after `day`, is 2025-12-31 and keeps its year.
  const struct {
    const char* name;
    double first, last, wall;
    const char* span;
  } cases[] = {
      {"today", day + 3600, day + 5400, day + 6000, "01:00:00–01:30:00"},
      {"yesterday's", day - 7200, day - 3600, day + 6000, "2025-12-18 22:00:00–23:00:00"},
      {"over midnight, ending today", day - 600, day + 600, day + 700,
       "12-18 23:50:00–12-19 00:10:00"},
      {"over midnight, long ago", day - 600, day + 600, day + 86400 * 3,
       "2025-12-18 23:50:00–12-19 00:10:00"},
      {"over new year, long ago", day + 12 * 86400, day + 14 * 86400, day + 20 * 86400,
       "2025-12-31 00:00:00–2026-01-02 00:00:00"},
      {"over new year, ending today", day + 12 * 86400, day + 14 * 86400, day + 14 * 86400 + 60,
       "2025-12-31 00:00:00–01-02 00:00:00"},
      {"nothing read", 0, 0, day, ""},
      {"absurd times", 1e300, 1e300, day, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(streamSpan(c.first, c.last, c.wall), c.span) << c.name;
}

TEST(Widgets, ColumnsGetTheRoomTheirContentNeedsInOrder) {
  // marker, two texts, an optional wide one, a fixed number, an extra that needs spare room.
  const ColumnSpec columns[] = {{1, 1},      {6, 9, 0, 1, 8}, {8, 30, 0, 2, 12},
                                {10, 10, 1}, {4, 4},          {36, 36, 0, 0, 0, true}};
  // At 30 columns the minimums 1, 6, 8, 10 and 4 with four gaps need 33, so the optional 10 goes.
  // That leaves 8 spare: 2 and 4 bring the texts to their soft widths of 8 and 12, and the last 2
  // give one more to each, 9 and 13.
  const struct {
    int width;
    std::vector<int> widths;
  } cases[] = {
      {30, {1, 9, 13, 0, 4}},        // the optional column does not fit at its minimum
      {40, {1, 9, 12, 10, 4}},       // each to its soft width before any grows past it
      {60, {1, 9, 30, 10, 4}},       // then to what the content needs
      {200, {1, 9, 30, 10, 4, 36}},  // and the extra only once all have theirs
  };
  for (const auto& c : cases) {
    // The table leaves out trailing zeros, while fitColumns returns a width for every column, 0
    // for a dropped one.
    std::vector<int> want = c.widths;
    want.resize(std::size(columns), 0);
    const std::vector<int> got = fitColumns(columns, c.width);
    EXPECT_EQ(got, want) << c.width;
    // Starting at -1 takes back the gap counted after the last column, as gaps stand only between
    // columns.
    int used = -1;
    for (int w : got) used += w ? w + 1 : 0;
    EXPECT_LE(used, c.width) << c.width;
  }
}

TEST(Layout, AWideTerminalGivesRoomToWhatNeedsItAndANarrowOneKeepsRows) {
  const double now = 1000;
  const Model model = sample(now);
  // At 200 columns the name column is no wider than the longest name, and the full ids show.
  Frame frame = layout(model, UiState{}, now, 200, 40);
  const std::string head = text(*lineWith(frame, "VENDOR"));
  const std::string row = text(*lineWith(frame, "Jin's iPhone"));
  EXPECT_NE(head.find("ID"), std::string::npos) << head;
  // The slice runs from one heading to the next and so includes the gap, which the 3 extra columns
  // allow for. The longest name is measured as it is drawn, with its control characters replaced.
  EXPECT_LT(displayWidth(head.substr(head.find("NAME"), head.find("RSSI") - head.find("NAME"))),
            displayWidth("evil\ufffd[31mred\ufffd\ufffd") + 3)
      << head;
  EXPECT_NE(row.find("A1"), std::string::npos) << row;

  // Small terminals keep rows of both lists, and the chart goes before they do.
  struct Size {
    int width, height;
    bool chart;
  } sizes[] = {{40, 10, false}, {80, 16, false}, {80, 24, true}};
  for (const Size& size : sizes) {
    frame = layout(model, UiState{}, now, size.width, size.height);
    EXPECT_FALSE(frame.tooSmall) << size.width << "x" << size.height;
    EXPECT_GT(frame.deviceRows, 0) << size.width << "x" << size.height;
    EXPECT_GT(frame.networkRows, 0) << size.width << "x" << size.height;
    // The chart must be there at 80x24 and gone at the two smaller sizes, where its lines are
    // needed for rows.
    EXPECT_EQ(lineWith(frame, "Channels") != nullptr, size.chart)
        << size.width << "x" << size.height;
  }
  // From the narrowest it draws, every row of both tables has its RSSI.
  for (int width = kMinWidth; width < kMinWidth + 8; ++width) {
    frame = layout(model, UiState{}, now, width, 40);
    ASSERT_FALSE(frame.tooSmall) << width;
    // The space before the number makes sure that the RSSI has not run into the column on its
    // left.
    for (const char* row : {"-48", "-67", "-85", "-90", "-40", "-70", "-55"})
      EXPECT_NE(lineWith(frame, std::string(" ") + row), nullptr) << width << ": " << row;
    int heads = 0;
    // Adds 1 for each line with an RSSI heading; the two expected are the device table's and the
    // network table's.
    for (const Line& line : frame.lines) heads += text(line).find(" RSSI") != std::string::npos;
    EXPECT_EQ(heads, 2) << width;
  }
  // One size is too narrow, one too short, and one has the least height but is a single column
  // below the least width.
  for (auto [width, height] : {std::pair{29, 24}, {80, 9}, {kMinWidth - 1, kMinHeight}}) {
    frame = layout(model, UiState{}, now, width, height);
    EXPECT_TRUE(frame.tooSmall) << width << "x" << height;
    EXPECT_NE(lineWith(frame, "terminal too small"), nullptr) << width << "x" << height;
  }
}

TEST(Layout, TheFilterTheReversedSortAndTheSelection) {
  const double now = 1000;
  const Model model = sample(now);
  UiState ui;
  const struct {
    const char* filter;
    std::vector<std::string> devices, hidden;
  } filters[] = {
      {"apple", {"Jin's iPhone"}, {"갤럭시 버즈2", " old "}},     // vendor, either case
      {"워치", {"갤럭시 버즈2"}, {"Jin's iPhone"}},               // hint
      {"A4", {" old "}, {"Jin's iPhone"}},                        // id
      {"내아이", {}, {"Jin's iPhone", "갤럭시 버즈2", " old "}},  // an SSID: no device
  };
  for (const auto& f : filters) {
    ui.filter = f.filter;
    const Frame frame = layout(model, ui, now, 120, 40);
    for (const std::string& d : f.devices) EXPECT_NE(lineWith(frame, d), nullptr) << f.filter;
    for (const std::string& d : f.hidden) EXPECT_EQ(lineWith(frame, d), nullptr) << f.filter;
    // The frame's count is of the devices that pass the filter, so it is 0 for the SSID, which
    // matches a network only.
    EXPECT_EQ(frame.deviceCount, static_cast<int>(f.devices.size())) << f.filter;
  }
  ui.filter = "내아이";
  EXPECT_EQ(layout(model, ui, now, 120, 40).networkCount, 1);
  // The title keeps the total next to the filtered count. The temporary frame lives to the end of
  // the statement, long enough to compare the pointer with null.
  EXPECT_NE(lineWith(layout(model, ui, now, 120, 40), "Bluetooth: 0 of 4 devices"), nullptr);

  ui.filter.clear();
  ui.deviceReversed = true;
  Frame frame = layout(model, ui, now, 120, 40);
  EXPECT_LT(lineWith(frame, " old "), lineWith(frame, "Jin's iPhone"));
  EXPECT_NE(lineWith(frame, "sort: signal, reversed"), nullptr);
  // The selection follows its device when the order changes under it.
  ui.devices = frame.devices;
  EXPECT_EQ(ui.devices.id, "A4");
  ui.deviceReversed = false;
  frame = layout(model, ui, now, 120, 40);
  EXPECT_EQ(frame.devices.id, "A4");
  // In the normal order A4, the weakest of the four, is last, at index 3; the selection was found
  // by its id and not by its old index of 0.
  EXPECT_EQ(frame.devices.index, 3);
  EXPECT_NE(text(*lineWith(frame, " old ")).find("▸"), std::string::npos);
}

TEST(Layout, TheDetailAndHelpPages) {
  const double now = 1000;
  Model model;
  const std::vector<std::string_view> services = {"180D", "180F"};
  const std::string hexData(80, 'A');
  const BleDetails details{"0x004C", hexData, services, -8, true};
  Ble ble{"3F2A9C1B-7D4E-5A60-8B1C-2D3E4F5A6B70",
          "Jin's iPhone",
          "Apple",
          "iPhone/iPad/Watch",
          -52,
          now - 2};
  // The record only points to the details, so they and the strings behind them must live at least
  // until the model has taken the record in.
  ble.details = &details;
  model.add(ble);
  // The second argument names the sensor that heard the device, which gives its detail page a
  // room.
  model.add(Ble{"B", "kitchen tag", "BLE", "", -70, now - 1}, "kitchen");
  UiState ui;
  ui.page = Page::kDetail;
  const Frame frame = layout(model, ui, now, 60, 30);
  for (const char* field :
       {"id             3F2A9C1B-7D4E-5A60-8B1C-2D3E4F5A6B70", "company_id     0x004C",
        "services       180D, 180F", "tx_power       -8 dBm", "connectable    true",
        "rssi           -52 dBm"})
    EXPECT_NE(lineWith(frame, field), nullptr) << field;
  // The manufacturer data wraps whole onto the next line.
  const Line* hex = lineWith(frame, "mfg_hex");
  ASSERT_NE(hex, nullptr);
  // At 60 columns a value has 60 - 14 - 3 = 43 columns of room, so the 80 digits split into 43 and
  // 37 on two neighbouring lines.
  const std::string wrapped = text(*hex) + text(*(hex + 1));
  EXPECT_EQ(std::count(wrapped.begin(), wrapped.end(), 'A'), 80) << wrapped;

  // The id decides: B is the weaker device and would stand at index 1, yet its page opens although
  // the index says 0.
  ui.devices = {.id = "B", .index = 0, .first = 0, .moved = false};
  const Frame fleet = layout(model, ui, now, 60, 30);
  EXPECT_NE(lineWith(fleet, "room           kitchen"), nullptr);

  ui.page = Page::kHelp;
  const Frame help = layout(model, ui, now, 80, 30);
  for (const char* key : {"? F1", "Home End", "Enter", "/ ", "r ", "Ages count on the stream"})
    EXPECT_NE(lineWith(help, key), nullptr) << key;
}

// A stranger's manufacturer data or name can be as long as a line may be: each takes a few lines
// of the detail page, ending in "…", and the fields after it still show.
TEST(Layout, ALongFieldTakesAFewLinesOfTheDetailPage) {
  const double now = 1000;
  const std::string hex(100'000, 'A');
  std::string name;
  // The letter takes two columns and three bytes, so a wrong cut could split a character as well
  // as miss the width.
  for (int i = 0; i < 20'000; ++i) name += "갤";
  const BleDetails details{"0x004C", hex, {}, -8, true};
  Ble ble{"ID", name, "Apple", "", -52, now - 2};
  ble.details = &details;
  Model model;
  model.add(ble);
  UiState ui;
  ui.page = Page::kDetail;
  // The room for a value is 63, 18 and 183 columns. The two odd ones cannot be filled by
  // two-column letters, so a line ends one column short there and must be padded.
  for (auto [width, height] : {std::pair{80, 24}, {35, 30}, {200, 24}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const Frame frame = layout(model, ui, now, width, height);
    for (const Line& line : frame.lines) {
      const std::string t = text(line);
      EXPECT_EQ(displayWidth(t), width) << size << ": " << t;
      EXPECT_EQ(sanitize(t), t) << size << ": no character cut in two";
    }
    for (auto [key, next] : {std::pair{"  name ", "  vendor "}, {"  mfg_hex ", "  services "}}) {
      const Line* first = lineWith(frame, key);
      ASSERT_NE(first, nullptr) << size << ": " << key;
      const auto at = static_cast<std::size_t>(first - frame.lines.data());
      ASSERT_LT(at + 3, frame.lines.size()) << size << ": " << key;
      // A field takes three lines at most: the mark is on the third, and the fourth already starts
      // the next field.
      EXPECT_NE(text(frame.lines[at + 2]).find("…"), std::string::npos) << size << ": " << key;
      EXPECT_TRUE(text(frame.lines[at + 3]).starts_with(next)) << size << ": " << key;
    }
    EXPECT_NE(lineWith(frame, "last seen"), nullptr) << size;
  }
}

// A panel of many sensors, short of rows, shows the offline ones first.
TEST(Layout, TheSensorPanelListsOfflineSensorsFirst) {
  Model model;
  // The offline sensor comes last by name, so only the reordering can bring it to the top.
  for (const char* name : {"attic", "bath", "cellar", "den", "hall", "kitchen", "zeta"}) {
    model.add(Ble{"A", "", "BLE", "", -50, 999}, name);
    model.sensorStatus(name, std::string_view(name) == "zeta" ? "offline" : "online");
  }
  UiState ui;
  ui.fleet = true;
  const Frame frame = layout(model, ui, 1000, 100, 24);
  const Line* title = lineWith(frame, "Sensors: 7, 6 online");
  ASSERT_NE(title, nullptr);
  const Line* zeta = lineWith(frame, "zeta");
  ASSERT_NE(zeta, nullptr);
  // The title is followed by the heads and then the first sensor, hence two lines down.
  EXPECT_EQ(zeta, title + 2);                      // right under the column heads
  EXPECT_EQ(lineWith(frame, "kitchen"), nullptr);  // the panel is short of rows
  EXPECT_NE(lineWith(frame, "attic"), nullptr);    // the rest by name
}

TEST(Widgets, DrawSignalAndTime) {
  struct Bar {
    std::int64_t rssi;
    std::string bar;
  } bars[] = {{-100, "          "},      {-200, "          "},     {-30, "██████████"},
              {0, "██████████"},         {-65, "█████     "},      {-64, "█████▏    "},
              {INT64_MIN, "          "}, {INT64_MAX, "██████████"}};
  // The bar spans -100 to -30 dBm, 7 dB a cell: -65 fills 5 cells, and the 1 dB more of -64 adds
  // an eighth of a block. The extreme integers must end up as an empty and a full bar.
  for (const auto& b : bars) EXPECT_EQ(signalBar(b.rssi, 10), b.bar) << b.rssi;
  // The scale is the same fixed one, whatever the other readings are: -10 draws like -30 and -120
  // like -100.
  EXPECT_EQ(sparkline({-100, -65, -30, -10, -120}), "▁▅██▁");
  EXPECT_EQ(signalTone(-60), Tone::kGood);
  EXPECT_EQ(signalTone(-61), Tone::kFair);
  EXPECT_EQ(signalTone(-75), Tone::kFair);
  EXPECT_EQ(signalTone(-76), Tone::kPoor);

  struct Ago {
    double seconds;
    const char* text;
  } agos[] = {{-5, "0s"},     {0.9, "0s"},    {59.9, "59s"},   {60, "1m00"},     {3599, "59m59"},
              {3600, "1h00"}, {7325, "2h02"}, {1e300, ">99h"}, {0.0 / 0.0, "0s"}};
  // Parts of a second are cut, not rounded, and from an hour on the seconds are dropped: 7325 s is
  // 2h02. A negative age and a NaN both read as 0s.
  for (const auto& a : agos) EXPECT_EQ(ago(a.seconds), a.text) << a.seconds;
}

}  // namespace
}  // namespace korvale::view
