#include "view.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "text.hpp"

namespace korvale::view {
namespace {

constexpr int kBarCells = 10;
constexpr std::string_view kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
constexpr std::string_view kLevels[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
// With fewer rows than this for the two lists, the channel chart gives its rows up.
constexpr int kRowsBeforeChart = 12;

// Where a reading stands between -100 dBm and -30 dBm, from 0 to 1.
double signalFraction(std::int64_t rssi) {
  return std::clamp((static_cast<double>(rssi) + 100.0) / 70.0, 0.0, 1.0);
}

std::string fixed1(double value) {
  char text[32];
  if (!(value < 1e12)) return ">1e12";
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Builds one line column by column; texts are sanitized on the way in.
class LineBuilder {
 public:
  explicit LineBuilder(int width) : width_(width) {}

  // A cell of exactly `columns` columns (cut if it is longer), then `gap` spaces.
  LineBuilder& cell(std::string_view text, int columns, Style style = {}, Align align = Align::Left,
                    int gap = 1) {
    raw(fit(sanitize(text), columns, align), style);
    if (gap > 0) raw(std::string(static_cast<std::size_t>(gap), ' '), {});
    return *this;
  }
  // Text added as it is: the screen's own words and numbers, or text sanitized already.
  LineBuilder& raw(std::string text, Style style) {
    if (!line_.empty() && line_.back().style == style)
      line_.back().text += text;
    else
      line_.push_back({std::move(text), style});
    return *this;
  }
  // The line cut or padded to the full width, every span in `fill` where it has no style.
  Line done(Style fill = {}) {
    Line out;
    int used = 0;
    for (Span& span : line_) {
      const int w = displayWidth(span.text);
      if (used + w > width_) {
        span.text = clip(span.text, width_ - used);
        used += displayWidth(span.text);
        out.push_back(std::move(span));
        break;
      }
      used += w;
      out.push_back(std::move(span));
    }
    if (used < width_)
      out.push_back({std::string(static_cast<std::size_t>(width_ - used), ' '), {}});
    if (fill != Style{})
      for (Span& span : out)
        if (span.style == Style{}) span.style = fill;
    return out;
  }

 private:
  int width_;
  Line line_;
};

Line blank(int width) {
  return LineBuilder(width).done();
}

// A panel's title rule: "─ Bluetooth: 3 devices  sort: signal ───…", reversed when focused.
Line titleLine(std::string text, bool focused, int width) {
  LineBuilder b(width);
  b.raw("─ ", {}).raw(sanitize(text), {.bold = true}).raw(" ", {});
  const int used = displayWidth("─ " + sanitize(text) + " ");
  std::string rule;
  for (int i = used; i < width; ++i) rule += "─";
  b.raw(rule, {});
  return b.done(focused ? Style{.bold = true, .reverse = true} : Style{});
}

std::string rangeText(int first, int shown, std::size_t total) {
  if (static_cast<std::size_t>(shown) >= total) return "";
  return "  rows " + std::to_string(total == 0 ? 0 : first + 1) + "-" +
         std::to_string(first + shown) + " of " + std::to_string(total);
}

// A line of segments: while they do not fit, the lowest priority goes first (the later of
// equals). The last one is cut, down to kCutTo columns, rather than dropped or rather than
// anything above it dropped.
struct Segment {
  std::string text;  // sanitized
  Style style;
  int priority;
};
constexpr int kCutTo = 16;
Line segmentLine(const std::vector<Segment>& given, int width, std::string_view gap) {
  struct Placed : Segment {
    std::size_t order;
  };
  std::vector<Placed> segments, dropped;
  for (std::size_t i = 0; i < given.size(); ++i) segments.push_back({given[i], i});
  auto total = [&](std::size_t count) {
    int sum = 1;  // the leading space
    for (std::size_t i = 0; i < count; ++i)
      sum += displayWidth(segments[i].text) + (i ? displayWidth(gap) : 0);
    return sum;
  };
  auto lowest = [&](bool belowLast) {
    std::optional<std::size_t> at;
    const std::size_t n = segments.size() - (belowLast ? 1 : 0);
    for (std::size_t i = 0; i < n; ++i)
      if ((!belowLast || segments[i].priority < segments.back().priority) &&
          (!at || segments[i].priority <= segments[*at].priority))
        at = i;
    return at;
  };
  while (segments.size() > 1 && total(segments.size()) > width) {
    auto drop = lowest(true);
    if (!drop) {
      const std::size_t n = segments.size();
      if (total(n - 1) + displayWidth(gap) + std::min(kCutTo, displayWidth(segments.back().text)) <=
          width)
        break;
      drop = lowest(false);
    }
    dropped.push_back(segments[*drop]);
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(*drop));
  }
  // A shorter segment dropped on the way may fit again in what a longer one left.
  std::stable_sort(dropped.begin(), dropped.end(),
                   [](const Placed& a, const Placed& b) { return a.priority > b.priority; });
  for (const Placed& d : dropped) {
    const auto at = std::find_if(segments.begin(), segments.end(),
                                 [&](const Placed& s) { return s.order > d.order; });
    if (at == segments.end()) continue;  // the last place is the cut one's
    const auto inserted = segments.insert(at, d);
    if (total(segments.size()) > width) segments.erase(inserted);
  }
  LineBuilder b(width);
  b.raw(" ", {});
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) b.raw(std::string(gap), {});
    b.raw(segments[i].text, segments[i].style);
  }
  return b.done();
}

std::string wifiStatus(const Model& model, double now, Tone& tone) {
  tone = Tone::Plain;
  if (!model.haveWifi()) return "Wi-Fi: no record yet";
  const std::string when = ago(now - model.wifiTs());
  if (model.wifiFailed()) {
    tone = Tone::Poor;
    return "Wi-Fi: error " + when + " ago: " + model.wifiError();
  }
  return "Wi-Fi: scan " + when + " ago, " + std::to_string(model.networkCount()) + " networks";
}

// The short forms of the skip reasons, for the header.
constexpr std::string_view kSkipShort[kSkipKinds] = {"not JSON", "unknown type", "bad key",
                                                     "too long", "partial"};

std::string brokerText(const BrokerState& broker, double wall, Tone& tone) {
  tone = Tone::Plain;
  if (!broker.known) return "broker: connecting";
  if (broker.up) {
    std::string text = "broker: connected";
    if (broker.losses) text += " (lost " + std::to_string(broker.losses) + "x)";
    return text;
  }
  tone = Tone::Poor;
  std::string text = "broker: DOWN " + ago(wall - broker.since) + ", reconnecting";
  if (!broker.why.empty()) text += " (" + sanitize(broker.why) + ")";
  return text;
}

void header(const Model& model, const UiState& ui, double now, int width, std::vector<Line>& out) {
  {  // Title bar: what is read, and the two states, at least two columns apart.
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
    const int name = room >= 15 ? 15 : 0;
    const int flagged = std::min(std::max(0, room - name), displayWidth(flags));
    b.cell(" korvale-view  ", name, {.bold = true, .reverse = true}, Align::Left, 0);
    // The flags stand out of the reversed bar in normal video.
    b.cell(flags, flagged, {.bold = true}, Align::Left, 0);
    const int source = room - name - flagged;
    if (source >= 3)
      b.cell(ui.source, source - 2, {}, Align::Left, 2);
    else
      b.raw(std::string(static_cast<std::size_t>(std::max(0, source)), ' '), {});
    b.cell(states, statesWidth, {}, Align::Left, 0);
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
  if (const std::uint64_t skipped = model.skippedTotal()) {
    std::string detail;
    for (std::size_t i = 0; i < kSkipKinds; ++i) {
      if (!model.skips()[i]) continue;
      if (!detail.empty()) detail += ", ";
      detail += std::string(kSkipShort[i]) + " " + std::to_string(model.skips()[i]);
    }
    segments.push_back({"skipped: " + std::to_string(skipped) + " (" + detail + ")",
                        {.tone = Tone::Fair},
                        3});
  } else {
    segments.push_back({"skipped: 0", {}, 1});
  }
  segments.push_back({sanitize(wifiStatus(model, now, tone)), {.tone = tone}, 5});
  out.push_back(segmentLine(std::move(segments), width, "  "));
}

// The widest a column's content is, at least its title, at most `cap`.
int contentWidth(std::string_view title, int cap, std::initializer_list<std::string_view> texts) {
  int w = displayWidth(title);
  for (std::string_view t : texts) w = std::max(w, displayWidth(sanitize(t)));
  return std::min(w, cap);
}

std::string deviceName(const Device& d) {
  return d.name.empty() ? "id " + d.id.substr(0, 8) : d.name;
}

struct DeviceColumns {
  int marker = 1, vendor = 0, hint = 0, name = 0, sensor = 0, rssi = 4, bar = 0, history = 0,
      rate = 0, seen = 0, id = 0;
};

DeviceColumns deviceColumns(const std::vector<const DeviceRow*>& shown, bool fleet, int width) {
  int vendor = 6, hint = 4, name = 8, sensor = 6, history = 8;
  for (const DeviceRow* row : shown) {
    const Device& d = *row->device;
    history = std::max(history, static_cast<int>(row->history.size()));
    vendor = std::max(vendor, contentWidth("VENDOR", 16, {d.vendor}));
    hint = std::max(hint, contentWidth("HINT", 22, {d.hint}));
    name = std::max(name, contentWidth("NAME", 32, {deviceName(d)}));
    if (row->best) sensor = std::max(sensor, contentWidth("SENSOR", 16, {row->best->sensor}));
  }
  // In screen order: marker, vendor, hint, name, sensor, rssi, bar, history, rate, seen, id. The
  // history goes first, then the bar, the rate, the hint; a fleet's sensor last of all. Room goes
  // to the short texts first, and what is left to the name, which can be as long as anything.
  const ColumnSpec columns[] = {
      {1, 1},
      {6, vendor, 0, 1, 10},
      {std::min(hint, 8), hint, 4, 3, 12},
      {8, name, 0, 4, 16},
      {fleet ? 6 : 0, fleet ? sensor : 0, 5, 2, 10},
      {4, 4},
      {kBarCells, kBarCells, 2},
      {8, history, 1, 5},
      {5, 5, 3},
      {5, 5},
      {37, 37, 0, 0, 0, true},  // the id and a second space before it
  };
  const std::vector<int> w = fitColumns(columns, width);
  return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
}

void deviceHeader(const DeviceColumns& c, int width, std::vector<Line>& out) {
  LineBuilder b(width);
  const Style s{.bold = true};
  b.cell("", c.marker, s);
  b.cell("VENDOR", c.vendor, s);
  if (c.hint) b.cell("HINT", c.hint, s);
  b.cell("NAME", c.name, s);
  if (c.sensor) b.cell("SENSOR", c.sensor, s);
  b.cell("RSSI", c.rssi, s, Align::Right);
  if (c.bar) b.cell("SIGNAL", c.bar, s);
  if (c.history) b.cell("HISTORY", c.history, s);
  if (c.rate) b.cell("ADV/S", c.rate, s, Align::Right);
  b.cell("SEEN", c.seen, s, Align::Right, c.id ? 1 : 0);
  if (c.id) b.cell(" ID", c.id, s, Align::Left, 0);
  out.push_back(b.done());
}

// The selected row: marked, and in reverse video while its panel has the focus.
Style rowStyle(Style base, bool selected, bool focused) {
  if (selected && focused) base.reverse = true;
  return base;
}

void deviceLine(const DeviceRow& row, const DeviceColumns& c, int width, bool selected,
                bool focused, std::vector<Line>& out) {
  const Device& d = *row.device;
  const Style base = rowStyle({.dim = row.stale}, selected, focused);
  Style signal = base;
  if (!row.stale) signal.tone = signalTone(row.rssi);
  LineBuilder b(width);
  b.cell(selected ? "▸" : "", c.marker, base);
  b.cell(d.vendor, c.vendor, base);
  if (c.hint) b.cell(d.hint, c.hint, base);
  if (d.name.empty())
    b.cell(deviceName(d), c.name, rowStyle({.dim = true}, selected, focused));
  else
    b.cell(d.name, c.name, base);
  if (c.sensor) b.cell(row.best ? row.best->sensor : "", c.sensor, base);
  b.cell(std::to_string(row.rssi), c.rssi, signal, Align::Right);
  if (c.bar) b.raw(signalBar(row.rssi, c.bar), signal).raw(" ", base);
  if (c.history) {
    const std::size_t fits = std::min(row.history.size(), static_cast<std::size_t>(c.history));
    for (std::size_t i = row.history.size() - fits; i < row.history.size(); ++i) {
      Style tone = base;
      if (!row.stale) tone.tone = signalTone(row.history[i]);
      b.raw(sparkline({row.history[i]}), tone);
    }
    b.raw(std::string(static_cast<std::size_t>(c.history) - fits + 1, ' '), base);
  }
  if (c.rate) b.cell(fixed1(row.perSecond), c.rate, base, Align::Right);
  b.cell(ago(row.age), c.seen, base, Align::Right, c.id ? 1 : 0);
  if (c.id) b.cell(" " + d.id, c.id, base, Align::Left, 0);
  out.push_back(b.done(base));
}

struct NetworkColumns {
  int marker = 1, ssid = 0, bssid = 0, channel = 3, band = 6, width = 0, security = 0, rssi = 4,
      bar = 0, snr = 0, hotspot = 0;
};

NetworkColumns networkColumns(const std::vector<const NetworkInfo*>& shown, int width) {
  int ssid = 8, widthCol = 5, security = 8;
  for (const NetworkInfo* n : shown) {
    ssid = std::max(ssid, contentWidth("SSID", 32, {n->ssid.empty() ? "(hidden)" : n->ssid}));
    widthCol = std::max(widthCol, contentWidth("WIDTH", 9, {n->width}));
    security = std::max(security, contentWidth("SECURITY", 16, {n->security}));
  }
  // The bar goes first, then the hotspot flag, the BSSID, the width, the SNR.
  const ColumnSpec columns[] = {
      {1, 1},
      {8, ssid, 0, 3, 16},
      {17, 17, 3},
      {3, 3},
      {6, 6},
      {5, widthCol, 4, 2},
      {std::min(security, 8), security, 0, 1},
      {4, 4},
      {kBarCells, kBarCells, 1},
      {3, 3, 5},
      {7, 7, 2},
  };
  const std::vector<int> w = fitColumns(columns, width);
  return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
}

void networkHeader(const NetworkColumns& c, int width, std::vector<Line>& out) {
  LineBuilder b(width);
  const Style s{.bold = true};
  b.cell("", c.marker, s).cell("SSID", c.ssid, s);
  if (c.bssid) b.cell("BSSID", c.bssid, s);
  b.cell("CH", c.channel, s, Align::Right).cell("BAND", c.band, s);
  if (c.width) b.cell("WIDTH", c.width, s);
  b.cell("SECURITY", c.security, s).cell("RSSI", c.rssi, s, Align::Right);
  if (c.bar) b.cell("SIGNAL", c.bar, s);
  if (c.snr) b.cell("SNR", c.snr, s, Align::Right);
  if (c.hotspot) b.cell("HOTSPOT", c.hotspot, s, Align::Left, 0);
  out.push_back(b.done());
}

void networkLine(const NetworkInfo& n, const NetworkColumns& c, int width, bool selected,
                 bool focused, std::vector<Line>& out) {
  const Style base = rowStyle({}, selected, focused);
  Style signal = base;
  signal.tone = signalTone(n.rssi);
  LineBuilder b(width);
  b.cell(selected ? "▸" : "", c.marker, base);
  if (n.ssid.empty())
    b.cell("(hidden)", c.ssid, rowStyle({.dim = true}, selected, focused));
  else
    b.cell(n.ssid, c.ssid, base);
  if (c.bssid) b.cell(n.bssid, c.bssid, base);
  b.cell(std::to_string(n.channel), c.channel, base, Align::Right).cell(n.band, c.band, base);
  if (c.width) b.cell(n.width, c.width, base);
  b.cell(n.security, c.security, base).cell(std::to_string(n.rssi), c.rssi, signal, Align::Right);
  if (c.bar) b.raw(signalBar(n.rssi, c.bar), signal).raw(" ", base);
  if (c.snr) b.cell(std::to_string(n.snr), c.snr, base, Align::Right);
  if (c.hotspot) b.cell(n.hotspot ? "yes" : "", c.hotspot, base, Align::Left, 0);
  out.push_back(b.done(base));
}

Line chartLine(const BandChart& band, int width) {
  LineBuilder b(width);
  b.cell("", 1).cell(band.band.empty() ? "?" : band.band, 7);
  for (const ChannelCount& c : band.channels) {
    std::string label = std::to_string(c.channel);
    label += ' ';
    std::string bar;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(c.networks, 10); ++i) bar += "█";
    std::string count = " ";
    count += std::to_string(c.networks);
    count += "   ";
    b.raw(std::move(label), {}).raw(std::move(bar), {.bold = true}).raw(std::move(count), {});
  }
  return b.done();
}

std::string optionalNumber(const std::optional<std::uint64_t>& n) {
  return n ? std::to_string(*n) : "-";
}

void sensorPanel(const Model& model, double now, int rows, int width, std::vector<Line>& out) {
  const std::vector<Sensor>& sensors = model.sensors();
  const auto online = std::count_if(sensors.begin(), sensors.end(),
                                    [](const Sensor& s) { return s.status == "online"; });
  out.push_back(titleLine("Sensors: " + std::to_string(sensors.size()) + ", " +
                              std::to_string(online) + " online" +
                              rangeText(0, rows, sensors.size()),
                          false, width));
  int name = 6;
  for (const Sensor& s : sensors) name = std::max(name, contentWidth("SENSOR", 24, {s.name}));
  const ColumnSpec specs[] = {{1, 1},    {6, name, 0, 1}, {7, 7}, {11, 11},
                              {5, 5, 4}, {7, 7, 2},       {7, 7, 3}, {7, 7, 1}};
  const std::vector<int> w = fitColumns(specs, width);
  const Style bold{.bold = true};
  LineBuilder h(width);
  h.cell("", w[0], bold).cell("SENSOR", w[1], bold).cell("STATUS", w[2], bold);
  h.cell("LAST RECORD", w[3], bold, Align::Right);
  if (w[4]) h.cell("REC/S", w[4], bold, Align::Right);
  if (w[5]) h.cell("RECORDS", w[5], bold, Align::Right);
  if (w[6]) h.cell("DROPPED", w[6], bold, Align::Right);
  if (w[7]) h.cell("SKIPPED", w[7], bold, Align::Right);
  out.push_back(h.done());
  if (sensors.empty()) {
    LineBuilder b(width);
    out.push_back(b.raw("  no sensor heard yet", {.dim = true}).done());
    return;
  }
  // Offline sensors first: a panel short of rows must not hide the ones that need a look.
  std::vector<const Sensor*> order;
  for (const Sensor& s : sensors) order.push_back(&s);
  std::stable_partition(order.begin(), order.end(),
                        [](const Sensor* s) { return s->status == "offline"; });
  for (int i = 0; i < rows && i < static_cast<int>(order.size()); ++i) {
    const Sensor& s = *order[static_cast<std::size_t>(i)];
    const Style status{.tone = s.status == "online"    ? Tone::Good
                               : s.status == "offline" ? Tone::Poor
                                                       : Tone::Plain};
    const Style dropped{.tone = s.dropped.value_or(0) > 0 ? Tone::Fair : Tone::Plain};
    LineBuilder b(width);
    b.cell("", w[0]).cell(s.name, w[1]).cell(s.status.empty() ? "-" : s.status, w[2], status);
    b.cell(s.heard ? ago(now - s.lastTs) + " ago" : "-", w[3], {}, Align::Right);
    if (w[4]) b.cell(fixed1(s.rate.perSecond(now)), w[4], {}, Align::Right);
    if (w[5]) b.cell(std::to_string(s.records), w[5], {}, Align::Right);
    if (w[6]) b.cell(optionalNumber(s.dropped), w[6], dropped, Align::Right);
    if (w[7]) b.cell(optionalNumber(s.skipped), w[7], {}, Align::Right);
    out.push_back(b.done());
  }
}

bool localTime(double t, tm& out) {
  if (!(t > -1e11 && t < 1e11)) return false;
  const auto seconds = static_cast<time_t>(std::floor(t));
  return localtime_r(&seconds, &out) != nullptr;
}

// "14:32:40 (1m05 ago)": a record time in local time, and how long before `now` it was.
std::string whenText(double ts, double now) {
  tm local{};
  char clock[40] = "?";
  if (localTime(ts, local)) strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(clock) + " (" + ago(now - ts) + " ago)";
}

// A field of a detail view takes at most this many lines; a longer value ends in "…" there.
constexpr int kFieldLines = 3;

// The first `budget` columns' worth of whole characters of sanitized `text`, measured as they
// are taken, and the last space among them.
std::size_t takeColumns(std::string_view text, int budget, std::size_t& lastSpace) {
  std::size_t take = 0;
  int used = 0;
  lastSpace = std::string_view::npos;
  while (take < text.size()) {
    std::size_t next = take + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const int w = displayWidth(text.substr(take, next - take));
    if (used + w > budget) break;
    if (text[take] == ' ') lastSpace = take;
    used += w;
    take = next;
  }
  return take;
}

// One field of a detail view; a long value wraps onto the lines below it, up to `lines`.
// Only what those lines can show is looked at, so that a value of a megabyte (a stranger's
// manufacturer data) costs a frame no more than a short one.
void field(std::string_view key, std::string_view value, int width, std::vector<Line>& out,
           Style style = {}, int lines = kFieldLines) {
  constexpr int kKey = 14;
  const int room = std::max(1, width - kKey - 3);
  // Up to 4 bytes a column, and one more to tell that the value goes on.
  std::size_t most = std::min(
      value.size(), static_cast<std::size_t>(lines) * static_cast<std::size_t>(room) * 4 + 1);
  while (most < value.size() && most > 0 &&
         (static_cast<unsigned char>(value[most]) & 0xC0) == 0x80)
    --most;
  const bool cutShort = most < value.size();
  const std::string text = sanitize(value.substr(0, most));
  std::string_view rest = text;
  for (int n = 0; n < lines; ++n) {
    std::size_t space = 0;
    std::size_t take = takeColumns(rest, room, space);
    std::string piece;
    if (n + 1 == lines && (take < rest.size() || cutShort)) {
      piece = std::string(rest.substr(0, takeColumns(rest, room - 1, space))) + "…";
      take = rest.size();
    } else {
      // A character wider than the room still goes on a line of its own.
      if (take == 0 && !rest.empty()) {
        take = 1;
        while (take < rest.size() && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80)
          ++take;
      }
      // Prose breaks after a space; a run of hex or an id where it must.
      if (take < rest.size() && space != std::string_view::npos && space > 0) take = space + 1;
      piece = std::string(rest.substr(0, take));
    }
    LineBuilder b(width);
    b.raw("  ", {}).cell(n == 0 ? key : "", kKey, {.bold = n == 0}).raw(piece, style);
    out.push_back(b.done());
    rest.remove_prefix(take);
    if (rest.empty()) break;
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "-" : out;
}

void deviceDetail(const DeviceRow& row, double now, int width, std::vector<Line>& out) {
  const Device& d = *row.device;
  out.push_back(titleLine("Device " + deviceName(d), true, width));
  const DeviceDetails* x = d.details.get();
  field("id", d.id, width, out);
  field("name", d.name.empty() ? "-" : d.name, width, out);
  field("vendor", d.vendor, width, out);
  field("hint", d.hint.empty() ? "-" : d.hint, width, out);
  field("company_id", x && !x->companyId.empty() ? x->companyId : "-", width, out);
  field("mfg_hex", x && !x->mfgHex.empty() ? x->mfgHex : "-", width, out);
  field("services", x ? joined(x->services) : "-", width, out);
  field("tx_power", x && x->txPower ? std::to_string(*x->txPower) + " dBm" : "-", width, out);
  field("connectable", x && x->connectable ? (*x->connectable ? "true" : "false") : "-", width, out);
  field("rssi", std::to_string(row.rssi) + " dBm   " + signalBar(row.rssi, kBarCells), width, out,
        {.tone = signalTone(row.rssi)});
  field("best rssi", std::to_string(d.bestRssi) + " dBm", width, out);
  field("history", sparkline(row.history), width, out);
  field("records", std::to_string(d.count) + ", " + fixed1(row.perSecond) + "/s", width, out);
  field("first seen", whenText(d.firstSeen, now), width, out);
  field("last seen", whenText(d.lastSeen, now), width, out);
  if (d.hearings.empty()) return;
  field("room", row.best ? row.best->sensor : "-", width, out, {.bold = true});
  for (const Hearing& h : d.hearings) {
    const auto level = h.peak.peak(now);
    field(&h == row.best ? "  ▸ " + h.sensor : "    " + h.sensor,
          std::to_string(h.rssi) + " dBm, strongest of 10 s " +
              (level ? std::to_string(*level) + " dBm" : std::string("-")) + ", " +
              whenText(h.lastSeen, now) + "  " + sparkline(h.history.readings()),
          width, out);
  }
}

void networkDetail(const NetworkInfo& n, const Model& model, int width, std::vector<Line>& out) {
  out.push_back(titleLine("Network " + (n.ssid.empty() ? std::string("(hidden)") : n.ssid), true,
                          width));
  field("id", n.id, width, out);
  field("ssid", n.ssid.empty() ? "(hidden)" : n.ssid, width, out);
  field("bssid", n.bssid, width, out);
  field("rssi", std::to_string(n.rssi) + " dBm   " + signalBar(n.rssi, kBarCells), width, out,
        {.tone = signalTone(n.rssi)});
  field("noise", n.noise ? std::to_string(*n.noise) + " dBm" : "-", width, out);
  field("snr", std::to_string(n.snr) + " dB", width, out);
  field("channel", std::to_string(n.channel), width, out);
  field("band", n.band, width, out);
  field("width", n.width, width, out);
  field("security", n.security, width, out);
  field("is_hotspot", n.hotspot ? "true" : "false", width, out);
  if (const NetworkSeen* seen = model.networkSeen(n.id)) {
    field("best rssi", std::to_string(seen->bestRssi) + " dBm", width, out);
    field("scans", std::to_string(seen->scans), width, out);
  }
}

void helpPage(int width, int height, std::vector<Line>& out) {
  out.push_back(titleLine("Keys", true, width));
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"? F1", "this help (any key goes back)"},
      {"q", "quit"},
      {"Tab", "focus the other panel"},
      {"↑ ↓", "move the selection"},
      {"PgUp PgDn", "a page up or down"},
      {"Home End", "the first or the last row"},
      {"Enter", "every field of the selected device or network (Esc goes back)"},
      {"/", "filter by vendor, hint, name, SSID or id (Enter keeps it, Esc clears it)"},
      {"s", "change the sort of the focused panel"},
      {"r", "reverse the sort"},
      {"p", "pause the screen; records are still read"},
  };
  for (const auto& [key, what] : keys) field(key, what, width, out);
  out.push_back(blank(width));
  const std::string_view notes[] = {
      "Ages count on the stream's own clock: the time of its latest records (one or two far from "
      "the rest are not believed), moved on by the wall clock for up to 10 s while the stream is "
      "live. A finished file stands still at its end. In a fleet, ages count from when each "
      "record arrived, on this machine's clock.",
      "Devices not heard for 60 s are dimmed, and dropped after 120 s.",
  };
  // Our own words, whole: the page ends where the terminal does.
  for (std::string_view note : notes) field("", note, width, out, {}, height);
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
  } else if (ui.page == Page::Help) {
    keys = {{"any key: back", {}, 1}};
  } else if (ui.page == Page::Detail) {
    keys = {{"Esc back", {}, 3}, {"↑↓ previous/next", {}, 2}, {"? help", {}, 1}};
  } else {
    keys = {{"? help", {}, 9},   {"q quit", {}, 8},   {"Tab focus", {}, 6},
            {"/ filter", {}, 5}, {"Enter details", {}, 4}, {"s sort", {}, 3},
            {"r reverse", {}, 2}, {"p pause", {}, 1}};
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
  out.index = std::clamp(in.index, 0, n - 1);
  if (!in.moved && !in.id.empty())
    if (const auto at = std::find(ids.begin(), ids.end(), in.id); at != ids.end())
      out.index = static_cast<int>(at - ids.begin());
  out.first = in.first;
  if (out.index < out.first) out.first = out.index;
  if (shown > 0 && out.index >= out.first + shown) out.first = out.index - shown + 1;
  out.first = std::clamp(out.first, 0, std::max(0, n - std::max(shown, 1)));
  out.id = ids[static_cast<std::size_t>(out.index)];
  return out;
}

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
      b.raw(std::string(static_cast<std::size_t>(std::max(0, (width - displayWidth(text)) / 2)),
                        ' '),
            {});
      b.raw(text, {});
    }
    frame.lines.push_back(b.done());
  }
  return frame;
}

}  // namespace

Tone signalTone(std::int64_t rssi) {
  if (rssi >= -60) return Tone::Good;
  if (rssi >= -75) return Tone::Fair;
  return Tone::Poor;
}

std::string signalBar(std::int64_t rssi, int cells) {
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
  for (std::int64_t r : readings) line += kLevels[std::lround(signalFraction(r) * 7)];
  return line;
}

std::string ago(double seconds) {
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
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return columns[a].grow < columns[b].grow; });
  for (const bool soft : {true, false}) {
    for (std::size_t i : order) {
      if (w[i] == 0) continue;
      const int target = soft && columns[i].soft ? std::min(columns[i].soft, columns[i].want)
                                                 : columns[i].want;
      const int more = std::clamp(target - w[i], 0, std::max(0, width - used));
      w[i] += more;
      used += more;
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].extra && columns[i].min > 0 && used + columns[i].min + 1 <= width)
      add(i, columns[i].min);
  return w;
}

bool matchesFilter(const Device& d, std::string_view filter) {
  if (filter.empty()) return true;
  const std::string needle = folded(filter);
  return containsFolded(d.vendor, needle) || containsFolded(d.hint, needle) ||
         containsFolded(d.name, needle) || containsFolded(d.id, needle);
}

bool matchesFilter(const NetworkInfo& n, std::string_view filter) {
  if (filter.empty()) return true;
  const std::string needle = folded(filter);
  return containsFolded(n.ssid, needle) || containsFolded(n.bssid, needle) ||
         containsFolded(n.id, needle);
}

void StreamClock::update(double latest, double wall) {
  if (any_ && latest <= latest_ && latest_ - latest <= kHold) return;
  any_ = true;
  latest_ = latest;
  readAt_ = wall;
  live_ = arrivals_ || std::abs(wall - latest) <= kLive;
}

double StreamClock::now(double wall) const {
  if (!any_ || arrivals_) return wall;
  if (!live_) return latest_;
  return latest_ + std::clamp(wall - readAt_, 0.0, kHold);
}

double StreamClock::quietFor(double wall) const {
  if (arrivals_) return any_ && wall - latest_ > kHold ? wall - latest_ : 0;
  return any_ && live_ && wall - readAt_ > kHold ? wall - readAt_ : 0;
}

Frame layout(const Model& model, const UiState& ui, double now, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  if (width < kMinWidth || height < kMinHeight) return tooSmall(width, height);
  Frame frame;
  std::vector<Line>& out = frame.lines;
  header(model, ui, now, width, out);

  std::vector<DeviceRow> devices = model.deviceRows(now, ui.deviceSort);
  std::erase_if(devices, [&](const DeviceRow& r) { return !matchesFilter(*r.device, ui.filter); });
  if (ui.deviceReversed) std::reverse(devices.begin(), devices.end());
  const std::vector<const NetworkInfo*> all = model.networkRows(ui.networkSort);
  std::vector<const NetworkInfo*> networks = all;
  std::erase_if(networks, [&](const NetworkInfo* n) { return !matchesFilter(*n, ui.filter); });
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
  const bool sensorsShown = ui.fleet && avail - 3 >= listFloor;
  if (sensorsShown) {
    const int sensors = std::max<int>(1, static_cast<int>(model.sensors().size()));
    sensorRows = std::min({sensors, avail - 2 - listFloor, std::max(3, avail / 4)});
    avail -= 2 + sensorRows;
  }
  const std::vector<BandChart> chart = channelChart(all);
  const int chartLines = 1 + std::max<int>(1, static_cast<int>(chart.size()));
  const bool chartShown =
      avail - chartLines >= std::min(needDevices + needNetworks, kRowsBeforeChart);
  if (chartShown) avail -= chartLines;
  const int listRows = std::max(0, avail);
  int deviceRows = std::min(needDevices, std::max(listRows - needNetworks, (listRows + 1) / 2));
  const int networkRows = std::min(needNetworks, listRows - deviceRows);
  deviceRows = std::min(needDevices, listRows - networkRows);
  frame.deviceRows = deviceRows;
  frame.networkRows = networkRows;

  std::vector<std::string_view> ids;
  ids.reserve(devices.size());
  for (const DeviceRow& r : devices) ids.push_back(r.device->id);
  frame.devices = place(ui.devices, ids, deviceRows);
  ids.clear();
  for (const NetworkInfo* n : networks) ids.push_back(n->id);
  frame.networks = place(ui.networks, ids, networkRows);

  const bool onDevices = ui.focus == Panel::Bluetooth;
  if (ui.page == Page::Help) {
    helpPage(width, height, out);
  } else if (ui.page == Page::Detail) {
    if (onDevices && needDevices > 0)
      deviceDetail(devices[static_cast<std::size_t>(frame.devices.index)], now, width, out);
    else if (!onDevices && needNetworks > 0)
      networkDetail(*networks[static_cast<std::size_t>(frame.networks.index)], model, width, out);
    else
      out.push_back(titleLine(onDevices ? "No device to show" : "No network to show", true, width));
  } else {
    if (sensorsShown) sensorPanel(model, now, sensorRows, width, out);
    const std::string filter = ui.filter.empty() ? "" : "   filter: " + ui.filter;
    auto counted = [&](int shown, std::size_t total, std::string_view what) {
      return (ui.filter.empty() ? "" : std::to_string(shown) + " of ") + std::to_string(total) +
             " " + std::string(what);
    };
    const std::string deviceTitle =
        "Bluetooth: " + counted(needDevices, model.deviceCount(), "devices") +
        "   sort: " + std::string(sortName(ui.deviceSort)) + (ui.deviceReversed ? ", reversed" : "") +
        filter + rangeText(frame.devices.first, deviceRows, devices.size());
    out.push_back(titleLine(deviceTitle, onDevices, width));
    std::vector<const DeviceRow*> shownDevices;
    for (int i = 0; i < deviceRows; ++i)
      shownDevices.push_back(&devices[static_cast<std::size_t>(frame.devices.first + i)]);
    const DeviceColumns dc = deviceColumns(shownDevices, model.fleet() || ui.fleet, width);
    deviceHeader(dc, width, out);
    for (int i = 0; i < deviceRows; ++i)
      deviceLine(*shownDevices[static_cast<std::size_t>(i)], dc, width,
                 frame.devices.first + i == frame.devices.index, onDevices, out);

    const std::string networkTitle =
        "Wi-Fi: " + counted(needNetworks, all.size(), "networks") +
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
  if (static_cast<int>(out.size()) >= height) out.resize(static_cast<std::size_t>(height - 1));
  out.push_back(keyLine(ui, width));
  return frame;
}

}  // namespace korvale::view
