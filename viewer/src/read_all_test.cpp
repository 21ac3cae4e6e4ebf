#include "read_all.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "feed.hpp"
#include "summary.hpp"
#include "support/push_lines.hpp"
#include "support/temp_dir.hpp"
#include "view.hpp"

namespace korvale::view {
namespace {

// A survey of a few minutes: devices heard again and again (more often than the sparkline
// holds), some only without manufacturer data or name (one never with any), scans, errors, state
// changes, bad lines.
std::vector<std::string> surveyLines(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  double ts = 1700000000;
  lines.push_back(R"({"type":"loc_state","state":"not_determined","ts":1700000000.0})");
  for (int i = 0; i < 3000; ++i) {
    ts += 0.05;
    const std::string t = std::to_string(ts);
    const unsigned pick = rng() % 100;
    if (pick < 80) {
      const unsigned dev = rng() % 41;
      const bool data = dev < 40 && rng() % 4 != 0;
      const std::string name = rng() % 3 == 0 ? "" : "dev" + std::to_string(dev);
      lines.push_back(R"({"type":"ble","id":"ID)" + std::to_string(dev) + R"(","name":")" + name +
                      R"(","vendor":")" + (data ? "Apple" : "기타 BLE" + std::to_string(i % 3)) +
                      R"(","hint":")" + (data ? (dev % 2 ? "AirDrop" : "Handoff") : "") +
                      R"(","rssi":)" + std::to_string(-30 - static_cast<int>(rng() % 70)) +
                      R"(,"ts":)" + t + "}");
    } else if (pick < 84) {
      std::string items;
      const unsigned n = rng() % 6;
      for (unsigned k = 0; k < n; ++k) {
        const unsigned net = rng() % 10;
        if (!items.empty()) items += ",";
        items += R"({"id":"N)" + std::to_string(net) + R"(","ssid":"s)" + std::to_string(net) +
                 R"(","bssid":"N)" + std::to_string(net) + R"(","rssi":)" +
                 std::to_string(-40 - static_cast<int>(rng() % 50)) + R"(,"snr":20,"channel":)" +
                 std::to_string(1 + net) + R"(,"width":"20MHz","band":")" +
                 (net % 2 ? "5GHz" : "2.4GHz") + R"(","security":"WPA2","is_hotspot":false})";
      }
      lines.push_back(R"({"type":"wifi","items":[)" + items + R"(],"ts":)" + t + "}");
    } else if (pick < 86) {
      lines.push_back(R"({"type":"wifi_error","error":"e)" + std::to_string(i) + R"(","ts":)" + t +
                      "}");
    } else if (pick < 88) {
      lines.push_back(R"({"type":"ble_state","state":"s)" + std::to_string(i) + R"(","ts":)" + t +
                      "}");
    } else if (pick < 89) {
      lines.push_back(R"({"type":"loc_state","state":"l)" + std::to_string(i) + R"(","ts":)" + t +
                      "}");
    } else if (pick < 92) {
      lines.push_back("not json " + std::to_string(i));
    } else if (pick < 94) {
      lines.push_back(R"({"type":"gps","ts":1})");
    } else {
      lines.push_back(R"({"type":"ble","id":"x","ts":)" + t + "}");
    }
  }
  lines.push_back(R"({"type":"wifi","items":[{"id":"L","ssid":"last","bssid":"L","rssi":-50,)"
                  R"("snr":20,"channel":11,"width":"","band":"2.4GHz","security":"Open",)"
                  R"("is_hotspot":true}],"ts":1700000199})");
  lines.push_back(R"({"type":"wifi_error","error":"last","ts":1700000200})");
  lines.push_back(R"({"type":"ready","ts":)");  // cut short, no line feed
  return lines;
}

// Lines `from` to `to` of the stream, each with its line feed but the stream's last.
std::string join(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  return out;
}

Model readLines(const std::string& text) {
  Model model;
  Feed feed(model);
  LineReader reader;
  testing::pushLines(reader, text, feed);
  reader.finish(feed);
  return model;
}

// What a reader can see of a model: the summary, and the screen with rates and sparklines.
std::string seen(const Model& model) {
  std::string out = summary(model);
  const double now = model.lastTs() + 1;
  for (DeviceSort sort : {DeviceSort::kSignal, DeviceSort::kRate}) {
    UiState ui;
    ui.deviceSort = sort;
    for (const Line& line : layout(model, ui, now, 140, 80).lines) {
      for (const Span& span : line) out += span.text;
      out += "\n";
    }
  }
  out += std::to_string(model.recordsPerSecond(model.lastTs())) + model.wifiError();
  return out;
}

// Empty when equal; else the first line that differs, both ways (the texts are long).
std::string difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::size_t line = 0, at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) line += a[at++] == '\n';
  const auto lineOf = [&](const std::string& s) {
    const std::size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return s.substr(from, s.find('\n', from) - from);
  };
  return "line " + std::to_string(line + 1) + ":\n  " + lineOf(a) + "\n  " + lineOf(b);
}

TEST(ModelMerge, PiecesMergedInOrderEqualOnePass) {
  const std::vector<std::string> lines = surveyLines(1);
  const std::string whole = seen(readLines(join(lines, 0, lines.size())));
  // The last piece has a Wi-Fi error and no scan: it must not take the scan away.
  const std::size_t lastScan = lines.size() - 3;
  const std::vector<std::vector<std::size_t>> cuts = {
      {0},           {1}, {17}, {1500}, {lines.size() - 1}, {lines.size()}, {5, 400, 401, 2500},
      {lastScan + 1}};
  for (const auto& at : cuts) {
    Model merged;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= at.size(); ++i) {
      const std::size_t to = i < at.size() ? at[i] : lines.size();
      merged.merge(readLines(join(lines, from, to)));
      from = to;
    }
    EXPECT_EQ(difference(seen(merged), whole), "")
        << "cut at " << at[0] << " (" << at.size() << " cuts)";
  }
}

// Records handed over lines late, each device's memory loaded meanwhile, give the model the
// plain feed gives: inputs shorter than the wait, and one with bad lines, scans and the same
// devices again, all of it handed over once drained.
TEST(AheadFeed, GivesWhatTheFeedGives) {
  const std::vector<std::string> lines = surveyLines(3);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, AheadFeed::kAhead, AheadFeed::kAhead + 1,
                        std::size_t{40}, lines.size()}) {
    const std::string text = join(lines, 0, n);
    Model model;
    AheadFeed feed(model);
    LineReader reader;
    testing::pushLines(reader, text, feed);
    reader.finish(feed);
    feed.drain();
    EXPECT_EQ(difference(seen(model), seen(readLines(text))), "") << n << " lines";
  }
}

TEST(ReadAll, AFileReadInPiecesOnThreadsEqualsOnePass) {
  const std::vector<std::string> lines = surveyLines(2);
  std::string text = join(lines, 0, lines.size());
  // A line longer than a piece, so that a cut has to look past the next nominal one.
  text.insert(text.find('\n', text.size() / 3) + 1, std::string(20000, 'y') + "\n");
  const testing::TempDir dir;
  const std::string path = dir.write("survey.jsonl", text);

  auto read = [&](unsigned threads) {
    std::string error;
    auto input = Input::open(path, error);
    EXPECT_TRUE(input) << error;
    const Model model = readAll(*input, threads, error, 4096);
    EXPECT_EQ(error, "");
    return seen(model);
  };
  const std::string one = read(1);
  EXPECT_NE(one.find("not a JSON object"), std::string::npos);
  for (unsigned threads : {2u, 7u, 64u})
    EXPECT_EQ(difference(read(threads), one), "") << threads << " threads";

  // A stop (SIGINT, in the program) ends every piece at its next chunk, the line it was in the
  // middle of not counted as partial. Given before the reading starts, nothing is read.
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  for (unsigned threads : {1u, 7u}) {
    std::string error;
    auto input = Input::open(path, error);
    ASSERT_TRUE(input) << error;
    const Model model = readAll(*input, threads, error, 4096, stop[0]);
    EXPECT_EQ(error, "") << threads;
    std::uint64_t records = 0;
    for (std::uint64_t n : model.typeCounts()) records += n;
    EXPECT_EQ(records + model.skippedTotal(), 0u) << threads << " threads";
  }
  close(stop[0]);
  close(stop[1]);
}

}  // namespace
}  // namespace korvale::view

namespace korvale::view {
namespace {

// A pipe whose writer is still there: the stop (a signal, in the program) ends the reading, and
// what the pipe held by then is in the model, a half-written last line counted as partial.
TEST(ReadUntil, AStopEndsAPipeThatDoesNotEndWithWhatItHeld) {
  int data[2], stop[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(stop), 0);
  const std::string lines =
      R"({"type":"ready","ts":5})"
      "\n"
      R"({"type":"ble","id":"A","name":"","vendor":"","hint":"","rssi":-40,"ts":6})"
      "\n{\"type\":";
  ASSERT_EQ(write(data[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  const int saved = dup(0);
  ASSERT_EQ(dup2(data[0], 0), 0);
  std::string error;
  auto input = Input::open("-", error);
  const Model model = readUntil(*input, 0, stop[0], error);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(error, "");
  EXPECT_EQ(model.deviceCount(), 1u);
  EXPECT_EQ(model.typeCounts()[0], 1u);
  EXPECT_EQ(model.skips()[static_cast<std::size_t>(Skip::kPartial)], 1u);
  for (int fd : {data[0], data[1], stop[0], stop[1]}) close(fd);
}

}  // namespace
}  // namespace korvale::view
