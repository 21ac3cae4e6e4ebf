#include "view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.hpp"

namespace korvale::view {
namespace {

std::string text(const Line& line) {
  std::string out;
  for (const Span& span : line) out += span.text;
  return out;
}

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
  model.add(Ble{"A1", "Jin's iPhone", "Apple", "iPhone/iPad/Watch", -48, now - 1});
  model.add(Ble{"A2", "갤럭시 버즈2", "Samsung", "갤럭시/워치/버즈", -67, now - 2});
  model.add(Ble{"A3", "evil\x1b[31mred\x07\xC2\x9B", "Espressif", "ESP32/IoT", -85, now - 3});
  model.add(Ble{"A4", "old", "Nordic", "비콘/센서", -90, now - 90});
  const std::vector<Network> scan = {
      {"n1", "내아이폰", "aa:01", "20MHz", "2.4GHz", "WPA2", -40, 55, 1, true},
      {"n2", "", "aa:02", "80MHz", "5GHz", "WPA3", -70, 25, 36, false},
      {"n3", "tab\there", "aa:03", "20MHz", "2.4GHz", "Open", -55, 40, 6, false}};
  model.add(Wifi{scan, now - 3});
  model.skipped(Skip::NotObject);
  model.skipped(Skip::BadKey);
  model.skipped(Skip::BadKey);
  return model;
}

TEST(Layout, FillsAnyTerminalExactlyAndDrawsNoControlCharacter) {
  const double now = 1000;
  const Model model = sample(now);
  UiState ui;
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
        const auto b = static_cast<unsigned char>(t[i]);
        EXPECT_FALSE(b < 0x20 || b == 0x7F) << width << "x" << height << ": " << t;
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
    EXPECT_NE(line, nullptr) << name;
    if (!line) return -1;
    const std::string t = text(*line);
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
  EXPECT_FALSE((*fresh)[0].style.dim);
  EXPECT_TRUE((*old)[0].style.dim);
  EXPECT_LT(fresh, lineWith(frame, "갤럭시 버즈2"));
  EXPECT_LT(lineWith(frame, "갤럭시 버즈2"), old);
  EXPECT_NE(lineWith(frame, "2.4GHz  1 █ 1   6 █ 1"), nullptr);

  ui.paused = ui.inputEnded = true;
  Model failing = sample(now);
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
  for (int i = 0; i < 50; ++i) {
    std::string id = "D";
    id += std::to_string(100 + i);
    model.add(Ble{id, id, "BLE", "0xFFFF", -30 - i, 999});
  }
  UiState ui;
  ui.devices = {.id = "", .index = 10, .first = 10, .moved = true};
  const Frame frame = layout(model, ui, 1000, 100, 24);
  ASSERT_GT(frame.deviceRows, 0);
  EXPECT_EQ(lineWith(frame, "D109"), nullptr);
  EXPECT_NE(lineWith(frame, "D110"), nullptr);
  std::string range = "rows 11-";
  range += std::to_string(10 + frame.deviceRows);
  range += " of 50";
  EXPECT_NE(lineWith(frame, range), nullptr);
  ui.devices = {.id = "", .index = 1000, .first = 0, .moved = true};  // past the end: the last row, on the last page
  const Frame last = layout(model, ui, 1000, 100, 24);
  ASSERT_NE(lineWith(last, "D149"), nullptr);
  EXPECT_NE(text(*lineWith(last, "D149")).find("▸"), std::string::npos);
  EXPECT_EQ(last.devices.id, "D149");
}

TEST(Widgets, DrawSignalAndTime) {
  struct Bar {
    std::int64_t rssi;
    std::string bar;
  } bars[] = {{-100, "          "},      {-200, "          "},     {-30, "██████████"},
              {0, "██████████"},         {-65, "█████     "},      {-64, "█████▏    "},
              {INT64_MIN, "          "}, {INT64_MAX, "██████████"}};
  for (const auto& b : bars) EXPECT_EQ(signalBar(b.rssi, 10), b.bar) << b.rssi;
  EXPECT_EQ(sparkline({-100, -65, -30, -10, -120}), "▁▅██▁");
  EXPECT_EQ(signalTone(-60), Tone::Good);
  EXPECT_EQ(signalTone(-61), Tone::Fair);
  EXPECT_EQ(signalTone(-75), Tone::Fair);
  EXPECT_EQ(signalTone(-76), Tone::Poor);

  struct Ago {
    double seconds;
    const char* text;
  } agos[] = {{-5, "0s"},     {0.9, "0s"},    {59.9, "59s"},   {60, "1m00"},     {3599, "59m59"},
              {3600, "1h00"}, {7325, "2h02"}, {1e300, ">99h"}, {0.0 / 0.0, "0s"}};
  for (const auto& a : agos) EXPECT_EQ(ago(a.seconds), a.text) << a.seconds;
}

}  // namespace
}  // namespace korvale::view
