#include "view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.hpp"

namespace korvale::view {
namespace {

constexpr int kBarCells = 10;
constexpr std::string_view kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
constexpr std::string_view kLevels[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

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

// A panel's title rule: "─ Bluetooth: 3 devices  sort: signal ───…", reversed when focused.
Line titleLine(std::string text, bool focused, int width) {
  LineBuilder b(width);
  b.raw("─ ", {}).raw(sanitize(text), {.bold = true}).raw(" ", {});
  const int used = displayWidth("─ " + text + " ");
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

struct DeviceColumns {
  int vendor = 10, hint = 18, name = 0, history = static_cast<int>(kHistory), rate = 6, seen = 6;
  int sensor = 0;  // a fleet's: the sensor that hears the device best
};

DeviceColumns deviceColumns(int width, bool fleet) {
  DeviceColumns c;
  if (fleet) c.sensor = 12;
  // marker, vendor, hint, name, sensor, rssi, bar, history, rate, seen, each with a gap
  auto fixedWidth = [&] {
    return 2 + (c.vendor + 1) + (c.hint ? c.hint + 1 : 0) + (c.sensor ? c.sensor + 1 : 0) +
           (4 + 1) + (kBarCells + 1) + (c.history ? c.history + 1 : 0) + (c.rate + 1) + c.seen;
  };
  if (width - fixedWidth() - 1 < 12) c.history = 0;
  if (width - fixedWidth() - 1 < 12) c.hint = 0;
  c.name = std::max(4, width - fixedWidth() - 1);
  return c;
}

void deviceHeader(const DeviceColumns& c, int width, std::vector<Line>& out) {
  LineBuilder b(width);
  const Style s{.bold = true};
  b.cell("", 1, s).cell("VENDOR", c.vendor, s);
  if (c.hint) b.cell("HINT", c.hint, s);
  b.cell("NAME", c.name, s);
  if (c.sensor) b.cell("SENSOR", c.sensor, s);
  b.cell("RSSI", 4, s, Align::Right).cell("SIGNAL", kBarCells, s);
  if (c.history) b.cell("HISTORY", c.history, s);
  b.cell("ADV/S", c.rate, s, Align::Right).cell("SEEN", c.seen, s, Align::Right, 0);
  out.push_back(b.done());
}

void deviceLine(const DeviceRow& row, const DeviceColumns& c, int width, std::vector<Line>& out) {
  const Device& d = *row.device;
  const Style base{.dim = row.stale};
  const Style signal{.tone = row.stale ? Tone::Plain : signalTone(d.rssi), .dim = row.stale};
  LineBuilder b(width);
  b.cell("", 1, base).cell(d.vendor, c.vendor, base);
  if (c.hint) b.cell(d.hint, c.hint, base);
  if (d.name.empty())
    b.cell("id " + d.id.substr(0, 8), c.name, {.dim = true});
  else
    b.cell(d.name, c.name, base);
  if (c.sensor) b.cell(row.best ? row.best->sensor : "", c.sensor, base);
  b.cell(std::to_string(d.rssi), 4, signal, Align::Right);
  b.raw(signalBar(d.rssi, kBarCells), signal).raw(" ", {});
  if (c.history) {
    int used = 0;
    for (std::int64_t reading : row.history) {
      const Style tone{.tone = row.stale ? Tone::Plain : signalTone(reading), .dim = row.stale};
      b.raw(sparkline({reading}), tone);
      ++used;
    }
    b.raw(std::string(static_cast<std::size_t>(c.history - used + 1), ' '), {});
  }
  b.cell(fixed1(row.perSecond), c.rate, base, Align::Right);
  b.cell(ago(row.age), c.seen, base, Align::Right, 0);
  out.push_back(b.done(base));
}

struct NetworkColumns {
  int ssid = 0, bssid = 17, channel = 3, band = 6, widthCol = 6, security = 10, snr = 4,
      hotspot = 7;
};

NetworkColumns networkColumns(int width) {
  NetworkColumns c;
  auto fixedWidth = [&] {
    return 2 + (c.bssid ? c.bssid + 1 : 0) + (c.channel + 1) + (c.band + 1) + (c.widthCol + 1) +
           (c.security + 1) + (4 + 1) + (kBarCells + 1) + (c.snr + 1) + c.hotspot;
  };
  if (width - fixedWidth() - 1 < 10) c.bssid = 0;
  c.ssid = std::max(4, width - fixedWidth() - 1);
  return c;
}

void networkHeader(const NetworkColumns& c, int width, std::vector<Line>& out) {
  LineBuilder b(width);
  const Style s{.bold = true};
  b.cell("", 1, s).cell("SSID", c.ssid, s);
  if (c.bssid) b.cell("BSSID", c.bssid, s);
  b.cell("CH", c.channel, s, Align::Right)
      .cell("BAND", c.band, s)
      .cell("WIDTH", c.widthCol, s)
      .cell("SECURITY", c.security, s)
      .cell("RSSI", 4, s, Align::Right)
      .cell("SIGNAL", kBarCells, s)
      .cell("SNR", c.snr, s, Align::Right)
      .cell("HOTSPOT", c.hotspot, s, Align::Left, 0);
  out.push_back(b.done());
}

void networkLine(const NetworkInfo& n, const NetworkColumns& c, int width, std::vector<Line>& out) {
  const Style signal{.tone = signalTone(n.rssi)};
  LineBuilder b(width);
  b.cell("", 1);
  if (n.ssid.empty())
    b.cell("(hidden)", c.ssid, {.dim = true});
  else
    b.cell(n.ssid, c.ssid);
  if (c.bssid) b.cell(n.bssid, c.bssid);
  b.cell(std::to_string(n.channel), c.channel, {}, Align::Right)
      .cell(n.band, c.band)
      .cell(n.width, c.widthCol)
      .cell(n.security, c.security)
      .cell(std::to_string(n.rssi), 4, signal, Align::Right);
  b.raw(signalBar(n.rssi, kBarCells), signal).raw(" ", {});
  b.cell(std::to_string(n.snr), c.snr, {}, Align::Right)
      .cell(n.hotspot ? "yes" : "", c.hotspot, {}, Align::Left, 0);
  out.push_back(b.done());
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

Frame layout(const Model& model, const UiState& ui, double now, int width, int height) {
  Frame frame;
  if (width <= 0 || height <= 0) return frame;
  std::vector<Line>& out = frame.lines;

  {  // Title bar: what is read, and the two states.
    LineBuilder b(width);
    const std::string states =
        "location: " + (model.locState().empty() ? "-" : model.locState()) +
        "   bluetooth: " + (model.bleState().empty() ? "-" : model.bleState()) + " ";
    // What the user must not miss comes before the source name, which may be long.
    std::string flags;
    if (ui.paused) flags += "PAUSED  ";
    if (ui.inputEnded) flags += "input ended  ";
    const int room = std::max(0, width - displayWidth(sanitize(states)));
    // The flags stand out of the reversed bar in normal video.
    b.cell(" korvale-view  ", std::min(room, 15), {.bold = true, .reverse = true}, Align::Left, 0);
    b.cell(flags, std::min(std::max(0, room - 15), displayWidth(flags)), {.bold = true},
           Align::Left, 0);
    b.cell(ui.source, std::max(0, room - 15 - displayWidth(flags)), {}, Align::Left, 0);
    b.cell(states, width - room, {}, Align::Left, 0);
    out.push_back(b.done({.reverse = true}));
  }
  {  // Status line: Wi-Fi, rate, skipped lines.
    LineBuilder b(width);
    Tone tone;
    const std::string wifi = wifiStatus(model, now, tone);
    b.raw(" ", {}).raw(sanitize(wifi), {.tone = tone});
    b.raw("   records: " + fixed1(model.recordsPerSecond(now)) + "/s", {});
    if (const std::uint64_t skipped = model.skippedTotal()) {
      std::string detail;
      for (std::size_t i = 0; i < kSkipKinds; ++i) {
        if (!model.skips()[i]) continue;
        if (!detail.empty()) detail += ", ";
        detail += std::string(kSkipShort[i]) + " " + std::to_string(model.skips()[i]);
      }
      b.raw("   skipped: " + std::to_string(skipped) + " (" + detail + ")", {.tone = Tone::Fair});
    } else {
      b.raw("   skipped: 0", {});
    }
    out.push_back(b.done());
  }

  const std::vector<DeviceRow> devices = model.deviceRows(now, ui.deviceSort);
  const std::vector<const NetworkInfo*> networks = model.networkRows(ui.networkSort);
  const std::vector<BandChart> chart = channelChart(networks);

  // Rows for the two lists: what is left after the fixed lines, halved, and what one list does
  // not need goes to the other.
  const int chartLines = 1 + std::max<int>(1, static_cast<int>(chart.size()));
  const int fixedLines = 2 + 2 + 2 + chartLines + 1;
  const int listRows = std::max(0, height - fixedLines);
  const int needDevices = static_cast<int>(std::min<std::size_t>(devices.size(), 1 << 20));
  const int needNetworks = static_cast<int>(std::min<std::size_t>(networks.size(), 1 << 20));
  int deviceRows = std::min(needDevices, std::max(listRows - needNetworks, (listRows + 1) / 2));
  const int networkRows = std::min(needNetworks, listRows - deviceRows);
  deviceRows = std::min(needDevices, listRows - networkRows);
  frame.deviceRows = deviceRows;
  frame.networkRows = networkRows;

  const int firstDevice = std::clamp(ui.deviceScroll, 0, std::max(0, needDevices - deviceRows));
  const int firstNetwork = std::clamp(ui.networkScroll, 0, std::max(0, needNetworks - networkRows));

  out.push_back(titleLine("Bluetooth: " + std::to_string(devices.size()) +
                              " devices   sort: " + std::string(sortName(ui.deviceSort)) +
                              rangeText(firstDevice, deviceRows, devices.size()),
                          ui.focus == Panel::Bluetooth, width));
  const DeviceColumns dc = deviceColumns(width, model.fleet());
  deviceHeader(dc, width, out);
  for (int i = 0; i < deviceRows; ++i)
    deviceLine(devices[static_cast<std::size_t>(firstDevice + i)], dc, width, out);

  out.push_back(titleLine("Wi-Fi: " + std::to_string(networks.size()) +
                              " networks   sort: " + std::string(sortName(ui.networkSort)) +
                              rangeText(firstNetwork, networkRows, networks.size()),
                          ui.focus == Panel::Wifi, width));
  const NetworkColumns nc = networkColumns(width);
  networkHeader(nc, width, out);
  for (int i = 0; i < networkRows; ++i)
    networkLine(*networks[static_cast<std::size_t>(firstNetwork + i)], nc, width, out);

  out.push_back(titleLine("Channels: networks per channel", false, width));
  if (chart.empty()) {
    LineBuilder b(width);
    out.push_back(b.raw("  no scan yet", {.dim = true}).done());
  }
  for (const BandChart& band : chart) out.push_back(chartLine(band, width));

  // Blank lines down to the key help on the last line.
  while (static_cast<int>(out.size()) < height - 1) out.push_back(LineBuilder(width).done());
  if (static_cast<int>(out.size()) >= height) out.resize(static_cast<std::size_t>(height - 1));
  LineBuilder keys(width);
  keys.raw(" q quit   Tab focus   s sort   p pause   ↑↓ PgUp PgDn scroll", {});
  out.push_back(keys.done({.reverse = true}));
  return frame;
}

}  // namespace korvale::view
