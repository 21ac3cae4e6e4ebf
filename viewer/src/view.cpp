/*
 * Turns the model and the user's view state into one frame of styled lines. layout() draws the
 * header, filters and orders both lists, divides the height among the panels, resolves each cursor
 * against the rows that are left and then draws the chosen page, with the key line last. The row
 * split has to come before the cursors, as scrolling depends on how many rows a list shows.
 * StreamClock stands apart from the drawing: it supplies a stream time that stops advancing when
 * the stream does.
 */
#include "view.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "text.hpp"
#include "view_lines.hpp"
#include "view_pages.hpp"
#include "view_panels.hpp"

namespace korvale::view {
namespace {

constexpr std::string_view kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
constexpr std::string_view kLevels[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
// With fewer rows than this for the two lists, the channel chart gives its rows up.
constexpr int kRowsBeforeChart = 12;

// Where a reading stands between -100 dBm and -30 dBm, from 0 to 1.
double signalFraction(std::int64_t rssi) {
  // -65 dBm gives 35 / 70 = 0.5. The clamp matters to the callers: signalBar() and sparkline()
  // turn the result into a count of blocks and a table index, which a reading outside the scale
  // would overrun.
  return std::clamp((static_cast<double>(rssi) + 100.0) / 70.0, 0.0, 1.0);
}

// Sets `tone` on every path, so the caller can pass a variable that already holds another
// segment's tone. The error text is returned as it came; header() sanitizes the whole result.
std::string wifiStatus(const Model& model, double now, Tone& tone) {
  tone = Tone::kPlain;
  if (!model.haveWifi()) return "Wi-Fi: no record yet";
  const std::string when = ago(now - model.wifiTs());
  if (model.wifiFailed()) {
    tone = Tone::kPoor;
    return "Wi-Fi: error " + when + " ago: " + model.wifiError();
  }
  return "Wi-Fi: scan " + when + " ago, " + std::to_string(model.networkCount()) + " networks";
}

// The short forms of the skip reasons, for the header.
constexpr std::string_view kSkipShort[kSkipKinds] = {"not JSON", "unknown type", "bad key",
                                                     "too long", "partial"};

// An outage is measured on the wall clock, because `since` is a wall-clock time and the stream's
// own time may be standing still.
std::string brokerText(const BrokerState& broker, double wall, Tone& tone) {
  tone = Tone::kPlain;
  if (!broker.known) return "broker: connecting";
  if (broker.up) {
    std::string text = "broker: connected";
    if (broker.losses) text += " (lost " + std::to_string(broker.losses) + "x)";
    return text;
  }
  tone = Tone::kPoor;
  std::string text = "broker: DOWN " + ago(wall - broker.since) + ", reconnecting";
  if (!broker.why.empty()) text += " (" + sanitize(broker.why) + ")";
  return text;
}

void header(const Model& model, const UiState& ui, double now, int width, std::vector<Line>& out) {
  {  // Title bar: what is read, and the two states, at least two columns apart.
    // The four parts are sized to add up to `width`: the states first, then the program name, the
    // flags, and the source with what remains. At 80 columns with states 28 wide, room is 52; the
    // name takes 15, and without flags the source gets 37, two of them the gap.
    LineBuilder b(width);
    const std::string loc = model.locState().empty() ? "-" : sanitize(model.locState());
    const std::string ble = model.bleState().empty() ? "-" : sanitize(model.bleState());
    std::string states = "location: " + loc + "  bluetooth: " + ble + " ";
    // A narrow terminal keeps the states, in short, before the program's name.
    if (width - displayWidth(states) < 15) states = "loc: " + loc + "  bt: " + ble + " ";
    // What the user must not miss comes before the source name, which may be long.
    std::string flags;
    if (ui.paused) flags += "PAUSED  ";
    if (ui.inputEnded) flags += "input ended  ";
    if (ui.waiting)
      flags += ui.waitingWhy.empty() ? "waiting for the file  "
                                     : "waiting for the file (" + sanitize(ui.waitingWhy) + ")  ";
    if (ui.quietFor > 0) flags += "no record for " + ago(ui.quietFor) + "  ";
    if (ui.fleet && model.brokerState().known && !model.brokerState().up) flags += "BROKER DOWN  ";
    const int statesWidth = std::min(width, displayWidth(states));
    const int room = width - statesWidth;
    // The name is shown whole or not at all, so on a narrow terminal its columns go to the flags.
    const int name = room >= 15 ? 15 : 0;
    const int flagged = std::min(std::max(0, room - name), displayWidth(flags));
    b.cell(" korvale-view  ", name, {.bold = true, .reverse = true}, Align::kLeft, 0);
    // The flags stand out of the reversed bar in normal video.
    b.cell(flags, flagged, {.bold = true}, Align::kLeft, 0);
    const int source = room - name - flagged;
    if (source >= 3)
      b.cell(ui.source, source - 2, {}, Align::kLeft, 2);
    else
      b.raw(std::string(static_cast<std::size_t>(std::max(0, source)), ' '), {});
    b.cell(states, statesWidth, {}, Align::kLeft, 0);
    out.push_back(b.done({.reverse = true}));
  }
  // Status line: the broker, the stream's span, rate, skipped lines, and Wi-Fi last, as its
  // error can be long.
  std::vector<Segment> segments;
  Tone tone;
  if (ui.fleet) {
    std::string broker = brokerText(model.brokerState(), ui.wall, tone);
    segments.push_back({std::move(broker), {.tone = tone}, 6});
  }
  if (const std::string span = streamSpan(model.firstTs(), model.lastTs(), ui.wall); !span.empty())
    segments.push_back({span, {}, 4});
  segments.push_back({"records: " + fixed1(model.recordsPerSecond(now)) + "/s", {}, 2});
  // A non-zero count is given priority 3 instead of 1, so on a narrow line it outlasts the record
  // rate, while "skipped: 0" is the first to go.
  if (const std::uint64_t skipped = model.skippedTotal()) {
    std::string detail;
    for (std::size_t i = 0; i < kSkipKinds; ++i) {
      if (!model.skips()[i]) continue;
      if (!detail.empty()) detail += ", ";
      detail += std::string(kSkipShort[i]) + " " + std::to_string(model.skips()[i]);
    }
    segments.push_back(
        {"skipped: " + std::to_string(skipped) + " (" + detail + ")", {.tone = Tone::kFair}, 3});
  } else {
    segments.push_back({"skipped: 0", {}, 1});
  }
  // Braced initializers are evaluated left to right, so wifiStatus() has set `tone` before the
  // style reads it. Moving the style ahead of the text would pick up the broker's tone.
  segments.push_back({sanitize(wifiStatus(model, now, tone)), {.tone = tone}, 5});
  out.push_back(segmentLine(std::move(segments), width, "  "));
}

Line keyLine(const UiState& ui, int width) {
  if (ui.editingFilter) {
    LineBuilder b(width);
    b.raw(" / ", {.bold = true}).raw(sanitize(ui.filter), {}).raw("▏", {});
    b.raw("    Enter keep   Esc clear", {});
    return b.done({.reverse = true});
  }
  std::vector<Segment> keys;
  if (ui.plain) {
    keys = {{"q Enter: quit", {}, 1}};
  } else if (ui.page == Page::kHelp) {
    keys = {{"any key: back", {}, 1}};
  } else if (ui.page == Page::kDetail) {
    keys = {{"Esc back", {}, 3}, {"↑↓ previous/next", {}, 2}, {"? help", {}, 1}};
  } else {
    // The priorities fall from left to right, so segmentLine() drops keys from the right end and
    // help stays longest. All eight take 79 columns; at 70, "p pause" goes and the rest fit
    // exactly.
    keys = {{"? help", {}, 9},        {"q quit", {}, 8}, {"Tab focus", {}, 6}, {"/ filter", {}, 5},
            {"Enter details", {}, 4}, {"s sort", {}, 3}, {"r reverse", {}, 2}, {"p pause", {}, 1}};
  }
  Line line = segmentLine(std::move(keys), width, "  ");
  for (Span& span : line)
    if (span.style == Style{}) span.style = {.reverse = true};
  return line;
}

// The cursor placed on `ids`, the list's rows in order, with `shown` of them on screen.
Cursor place(const Cursor& in, const std::vector<std::string_view>& ids, int shown) {
  Cursor out;
  const int n = static_cast<int>(std::min<std::size_t>(ids.size(), 1 << 24));
  if (n == 0) return out;
  // The old index is the fallback: if the row's id has left the list, the cursor stays at the same
  // place, or on the last row when the list became shorter. The id is looked up only when no key
  // moved the cursor, otherwise the move would be undone.
  out.index = std::clamp(in.index, 0, n - 1);
  if (!in.moved && !in.id.empty())
    if (const auto at = std::find(ids.begin(), ids.end(), in.id); at != ids.end())
      out.index = static_cast<int>(at - ids.begin());
  out.first = in.first;
  // Scrolls no further than needed to bring the cursor into view: with 5 rows shown from 0, index
  // 7 gives first = 3. The clamp after it pulls the window back when the list has shrunk, so that
  // rows are not left blank below its end.
  if (out.index < out.first) out.first = out.index;
  if (shown > 0 && out.index >= out.first + shown) out.first = out.index - shown + 1;
  out.first = std::clamp(out.first, 0, std::max(0, n - std::max(shown, 1)));
  out.id = ids[static_cast<std::size_t>(out.index)];
  return out;
}

// Only `text` is folded here, so a needle with a capital ASCII letter cannot match; layout()
// passes it through folded() once per frame. Other bytes, such as those of Korean text, are
// compared as they are.
bool containsFolded(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > text.size()) return false;
  for (std::size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lowerNeedle.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowerNeedle[k]) break;
      ++k;
    }
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Frame tooSmall(int width, int height) {
  Frame frame;
  frame.tooSmall = true;
  for (int y = 0; y < height; ++y) {
    LineBuilder b(width);
    if (y == (height - 1) / 2) {
      const std::string text = "terminal too small";
      b.raw(std::string(static_cast<std::size_t>(std::max(0, (width - 18) / 2)), ' '), {});
      b.raw(text, {.bold = true});
    } else if (y == (height - 1) / 2 + 1) {
      const std::string text = std::to_string(width) + "x" + std::to_string(height) + ", needs " +
                               std::to_string(kMinWidth) + "x" + std::to_string(kMinHeight);
      b.raw(
          std::string(static_cast<std::size_t>(std::max(0, (width - displayWidth(text)) / 2)), ' '),
          {});
      b.raw(text, {});
    }
    frame.lines.push_back(b.done());
  }
  return frame;
}

}  // namespace

Tone signalTone(std::int64_t rssi) {
  if (rssi >= -60) return Tone::kGood;
  if (rssi >= -75) return Tone::kFair;
  return Tone::kPoor;
}

std::string signalBar(std::int64_t rssi, int cells) {
  // For -60 dBm in 10 cells, 40 / 70 of 80 eighths rounds to 46: five full blocks, one block of
  // six eighths and four spaces. The padding is counted in cells, not bytes, because a block takes
  // three bytes in UTF-8. At full scale the remainder is 0, which adds the empty string.
  const int eighths = static_cast<int>(std::lround(signalFraction(rssi) * cells * 8));
  std::string bar;
  for (int i = 0; i < eighths / 8; ++i) bar += "█";
  bar += kEighths[eighths % 8];
  const int drawn = eighths / 8 + (eighths % 8 ? 1 : 0);
  bar.append(static_cast<std::size_t>(cells - drawn), ' ');
  return bar;
}

std::string sparkline(const std::vector<std::int64_t>& readings) {
  std::string line;
  // Scaling by 7 keeps the index within the eight levels, and the weakest reading still draws the
  // lowest block. -65 dBm gives 3.5, which rounds to index 4.
  for (std::int64_t r : readings) line += kLevels[std::lround(signalFraction(r) * 7)];
  return line;
}

std::string ago(double seconds) {
  // Written as a negated test so that NaN becomes 0 along with negative ages. The upper limit is
  // tested before the conversion to an integer, which would be undefined for infinity or a huge
  // value. 185 seconds gives "3m05", and 7620 gives "2h07".
  if (!(seconds >= 0)) seconds = 0;
  if (seconds >= 100 * 3600) return ">99h";
  const auto s = static_cast<long long>(seconds);
  char text[48];
  if (s < 60)
    std::snprintf(text, sizeof text, "%llds", s);
  else if (s < 3600)
    std::snprintf(text, sizeof text, "%lldm%02lld", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lldh%02lld", s / 3600, (s % 3600) / 60);
  return text;
}

std::string streamSpan(double first, double last, double wall) {
  if (first == 0 && last == 0) return "";
  tm a{}, b{}, today{};
  if (!localTime(first, a) || !localTime(last, b)) return "?";
  const bool haveToday = localTime(wall, today);
  auto sameDay = [](const tm& x, const tm& y) {
    return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
  };
  char from[40], to[40];
  // `dated` means that the end is not today, or that today is unknown, and puts a full date on the
  // start. `newYear` compares the two ends with each other and does the same. A span from
  // yesterday to today within one year is neither, so its start is first written as a bare time
  // and then rewritten with month and day.
  const bool dated = !haveToday || !sameDay(b, today);
  const bool newYear = a.tm_year != b.tm_year;
  constexpr const char* kFull = "%Y-%m-%d %H:%M:%S";
  strftime(from, sizeof from, dated || newYear ? kFull : "%H:%M:%S", &a);
  // The end's date when it is not the start's day; its year too when that is not the start's
  // and not this year either.
  strftime(to, sizeof to,
           sameDay(a, b)      ? "%H:%M:%S"
           : newYear && dated ? kFull
                              : "%m-%d %H:%M:%S",
           &b);
  if (!dated && !newYear && !sameDay(a, b)) strftime(from, sizeof from, "%m-%d %H:%M:%S", &a);
  return std::string(from) + "–" + to;
}

std::vector<int> fitColumns(std::span<const ColumnSpec> columns, int width) {
  // Works in passes over one running total, `used`, which counts a gap with each column added and
  // starts at -1 to cancel the first. Columns with drop 0 are added without a test, even if they
  // exceed `width`; the growth below is then held at zero. A column whose `min` is not positive
  // keeps width 0.
  std::vector<int> w(columns.size(), 0);
  int used = -1;  // no gap before the first column
  auto add = [&](std::size_t i, int cells) {
    used += cells + 1;
    w[i] = cells;
  };
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].min > 0 && columns[i].drop == 0 && !columns[i].extra) add(i, columns[i].min);
  std::vector<std::size_t> order(columns.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return columns[a].drop > columns[b].drop; });
  for (std::size_t i : order)
    if (columns[i].min > 0 && columns[i].drop > 0 && !columns[i].extra &&
        used + columns[i].min + 1 <= width)
      add(i, columns[i].min);
  // The sort is stable and starts from the drop order, so columns with equal `grow` get room in
  // that order, the higher `drop` first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return columns[a].grow < columns[b].grow; });
  // Take width 40 and two columns, min 10, soft 15, want 30 and min 5, want 10. Their minimums use
  // 16. The first round grows them to 15 and 10, using 26, and the second gives the first column
  // the remaining 14, for 29 + 1 + 10 = 40.
  for (const bool soft : {true, false}) {
    for (std::size_t i : order) {
      if (w[i] == 0) continue;
      const int target =
          soft && columns[i].soft ? std::min(columns[i].soft, columns[i].want) : columns[i].want;
      const int more = std::clamp(target - w[i], 0, std::max(0, width - used));
      w[i] += more;
      used += more;
    }
  }
  // Runs after the growth, so an extra column takes only space that the others left, and it stays
  // at its minimum.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].extra && columns[i].min > 0 && used + columns[i].min + 1 <= width)
      add(i, columns[i].min);
  return w;
}

bool matchesFilter(const Device& d, std::string_view needle) {
  if (needle.empty()) return true;
  return containsFolded(d.vendor, needle) || containsFolded(d.hint, needle) ||
         containsFolded(d.name, needle) || containsFolded(d.id, needle);
}

bool matchesFilter(const NetworkInfo& n, std::string_view needle) {
  if (needle.empty()) return true;
  return containsFolded(n.ssid, needle) || containsFolded(n.bssid, needle) ||
         containsFolded(n.id, needle);
}

void StreamClock::update(double latest, double wall) {
  // Returning early leaves `readAt_` at the moment `latest_` was first seen, so repeated calls
  // with an unchanged time do not restart the hold or hide a quiet stream. After 100, a time of 95
  // is ignored, while 80 is more than kHold earlier and is taken over.
  if (any_ && latest <= latest_ && latest_ - latest <= kHold) return;
  any_ = true;
  latest_ = latest;
  readAt_ = wall;
  live_ = arrivals_ || std::abs(wall - latest) <= kLive;
}

double StreamClock::now(double wall) const {
  // For a live stream whose time 1000 was read at wall time 1002, wall 1007 gives 1005 and wall
  // 1020 gives 1010, the limit. A stream that is not live stays at its last time, and the lower
  // clamp keeps the result from going back when the wall clock does.
  if (!any_ || arrivals_) return wall;
  if (!live_) return latest_;
  return latest_ + std::clamp(wall - readAt_, 0.0, kHold);
}

double StreamClock::quietFor(double wall) const {
  // With arrival times `latest_` is itself on the wall clock and can be subtracted directly;
  // otherwise the silence counts from `readAt_`. The result is the whole silence, not the part
  // past kHold, so it jumps from 0 to just over 10.
  if (arrivals_) return any_ && wall - latest_ > kHold ? wall - latest_ : 0;
  return any_ && live_ && wall - readAt_ > kHold ? wall - readAt_ : 0;
}

Frame layout(const Model& model, const UiState& ui, double now, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  if (width < kMinWidth || height < kMinHeight) return tooSmall(width, height);
  Frame frame;
  std::vector<Line>& out = frame.lines;
  header(model, ui, now, width, out);

  const std::string needle = folded(ui.filter);
  std::vector<DeviceRow> devices = model.deviceRows(now, ui.deviceSort);
  std::erase_if(devices, [&](const DeviceRow& r) { return !matchesFilter(*r.device, needle); });
  if (ui.deviceReversed) std::reverse(devices.begin(), devices.end());
  // `all` stays unfiltered because the channel chart and the total in the title cover every
  // network; only the copy is filtered and reversed.
  const std::vector<const NetworkInfo*> all = model.networkRows(ui.networkSort);
  std::vector<const NetworkInfo*> networks = all;
  std::erase_if(networks, [&](const NetworkInfo* n) { return !matchesFilter(*n, needle); });
  if (ui.networkReversed) std::reverse(networks.begin(), networks.end());
  const int needDevices = static_cast<int>(std::min<std::size_t>(devices.size(), 1 << 20));
  const int needNetworks = static_cast<int>(std::min<std::size_t>(networks.size(), 1 << 20));
  frame.deviceCount = needDevices;
  frame.networkCount = needNetworks;

  // Rows: the header, the two panels' titles and column heads, and the key line are always
  // there. A fleet's sensor panel comes next, while the lists keep two rows each; then the
  // channel chart, while the lists keep kRowsBeforeChart; the rest is halved between the lists,
  // and what one does not need goes to the other.
  int avail = height - 2 - 4 - 1;
  const int listFloor = std::min(needDevices, 2) + std::min(needNetworks, 2);
  int sensorRows = 0;
  // The 3 is the smallest panel: its title, its column heads and one row.
  const bool sensorsShown = ui.fleet && avail - 3 >= listFloor;
  if (sensorsShown) {
    const int sensors = std::max<int>(1, static_cast<int>(model.sensors().size()));
    // At height 30, avail is 23. With 8 sensors and a list floor of 4, this is the least of 8, 17
    // and 5, so the panel shows 5 rows and 16 lines remain.
    sensorRows = std::min({sensors, avail - 2 - listFloor, std::max(3, avail / 4)});
    avail -= 2 + sensorRows;
  }
  const std::vector<BandChart> chart = channelChart(all);
  // Counts the title and one line per band, with at least one for the "no scan yet" line. This
  // must match what is drawn below, or the rows given to the lists would be wrong.
  const int chartLines = 1 + std::max<int>(1, static_cast<int>(chart.size()));
  const bool chartShown =
      avail - chartLines >= std::min(needDevices + needNetworks, kRowsBeforeChart);
  if (chartShown) avail -= chartLines;
  const int listRows = std::max(0, avail);
  // Devices get half, rounded up, or more when the networks need less than their half. With 12
  // rows, 20 devices and 3 networks get 9 and 3; 3 devices and 20 networks get 3 and 9; 20 of each
  // get 6 and 6. The sum stays within `listRows`.
  int deviceRows = std::min(needDevices, std::max(listRows - needNetworks, (listRows + 1) / 2));
  const int networkRows = std::min(needNetworks, listRows - deviceRows);
  deviceRows = std::min(needDevices, listRows - networkRows);
  frame.deviceRows = deviceRows;
  frame.networkRows = networkRows;

  std::vector<std::string_view> ids;
  ids.reserve(devices.size());
  for (const DeviceRow& r : devices) ids.push_back(r.device->id);
  // Resolved against the filtered and ordered rows, so the index can be used directly on `devices`
  // below whenever that list is not empty. The detail page relies on this to follow its device as
  // the list re-sorts.
  frame.devices = place(ui.devices, ids, deviceRows);
  ids.clear();
  for (const NetworkInfo* n : networks) ids.push_back(n->id);
  frame.networks = place(ui.networks, ids, networkRows);

  const bool onDevices = ui.focus == Panel::kBluetooth;
  if (ui.page == Page::kHelp) {
    helpPage(width, height, out);
  } else if (ui.page == Page::kDetail) {
    if (onDevices && needDevices > 0)
      deviceDetail(devices[static_cast<std::size_t>(frame.devices.index)], now, width, out);
    else if (!onDevices && needNetworks > 0)
      networkDetail(*networks[static_cast<std::size_t>(frame.networks.index)], model, width, out);
    else
      out.push_back(titleLine(onDevices ? "No device to show" : "No network to show", true, width));
  } else {
    if (sensorsShown) sensorPanel(model, now, sensorRows, width, out);
    // The filter goes in as typed, since titleLine() sanitizes the whole title.
    const std::string filter = ui.filter.empty() ? "" : "   filter: " + ui.filter;
    auto counted = [&](int shown, std::size_t total, std::string_view what) {
      return (ui.filter.empty() ? "" : std::to_string(shown) + " of ") + std::to_string(total) +
             " " + std::string(what);
    };
    const std::string deviceTitle =
        "Bluetooth: " + counted(needDevices, model.deviceCount(), "devices") +
        "   sort: " + std::string(sortName(ui.deviceSort)) +
        (ui.deviceReversed ? ", reversed" : "") + filter +
        rangeText(frame.devices.first, deviceRows, devices.size());
    out.push_back(titleLine(deviceTitle, onDevices, width));
    // place() keeps `first` at or below the row count less the rows shown, so first + i stays
    // inside the list. Only the rows on screen are passed on to size the columns.
    std::vector<const DeviceRow*> shownDevices;
    for (int i = 0; i < deviceRows; ++i)
      shownDevices.push_back(&devices[static_cast<std::size_t>(frame.devices.first + i)]);
    const DeviceColumns dc = deviceColumns(shownDevices, model.fleet() || ui.fleet, width);
    deviceHeader(dc, width, out);
    for (int i = 0; i < deviceRows; ++i)
      deviceLine(*shownDevices[static_cast<std::size_t>(i)], dc, width,
                 frame.devices.first + i == frame.devices.index, onDevices, out);

    const std::string networkTitle = "Wi-Fi: " + counted(needNetworks, all.size(), "networks") +
                                     "   sort: " + std::string(sortName(ui.networkSort)) +
                                     (ui.networkReversed ? ", reversed" : "") + filter +
                                     rangeText(frame.networks.first, networkRows, networks.size());
    out.push_back(titleLine(networkTitle, !onDevices, width));
    std::vector<const NetworkInfo*> shownNetworks;
    for (int i = 0; i < networkRows; ++i)
      shownNetworks.push_back(networks[static_cast<std::size_t>(frame.networks.first + i)]);
    const NetworkColumns nc = networkColumns(shownNetworks, width);
    networkHeader(nc, width, out);
    for (int i = 0; i < networkRows; ++i)
      networkLine(*shownNetworks[static_cast<std::size_t>(i)], nc, width,
                  frame.networks.first + i == frame.networks.index, !onDevices, out);

    if (chartShown) {
      out.push_back(titleLine("Channels: networks per channel", false, width));
      if (chart.empty()) {
        LineBuilder b(width);
        out.push_back(b.raw("  no scan yet", {.dim = true}).done());
      }
      for (const BandChart& band : chart) out.push_back(chartLine(band, width));
    }
  }

  // Blank lines down to the key line at the bottom.
  while (static_cast<int>(out.size()) < height - 1) out.push_back(blank(width));
  // A page may have produced more lines than fit. Cutting to height - 1 leaves the bottom row for
  // the key line and keeps the frame at exactly `height` lines.
  if (static_cast<int>(out.size()) >= height) out.resize(static_cast<std::size_t>(height - 1));
  out.push_back(keyLine(ui, width));
  return frame;
}

}  // namespace korvale::view
