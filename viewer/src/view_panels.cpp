/*
 * Turns the model's rows into the lines of the main page's tables, the channel chart and the
 * sensor panel. For a table, the columns function measures the rows it is given and lets
 * fitColumns share out the width; the header and line functions then draw with that same set of
 * widths. A width of 0 means the column was dropped, and both sides must skip it alike or the
 * headings no longer stand over their values. Finished lines are appended to `out`, so the order
 * of the calls is the order on the screen.
 */
#include "view_panels.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "text.hpp"
#include "view_lines.hpp"

namespace korvale::view {
namespace {

// The selected row: marked, and in reverse video while its panel has the focus.
Style rowStyle(Style base, bool selected, bool focused) {
  if (selected && focused) base.reverse = true;
  return base;
}

// A count that was not given shows as "-", which keeps it apart from a reported 0.
std::string optionalNumber(const std::optional<std::uint64_t>& n) {
  return n ? std::to_string(*n) : "-";
}

}  // namespace

// The starting widths are floors that hold even when no row is shown. Outside a fleet the sensor
// column asks for 0 columns, so the header and the lines leave it out.
DeviceColumns deviceColumns(const std::vector<const DeviceRow*>& shown, bool fleet, int width) {
  int vendor = 6, hint = 4, name = 8, sensor = 6, history = 8;
  for (const DeviceRow* row : shown) {
    const Device& d = *row->device;
    // A reading takes one column, so the column wants as many columns as the longest history among
    // the rows, and at least 8.
    history = std::max(history, static_cast<int>(row->history.size()));
    vendor = std::max(vendor, contentWidth("VENDOR", 16, {d.vendor}));
    // The hint's minimum below is the smaller of 8 and this width: a 5-column hint is never
    // squeezed, while one of 20 may shrink to 8 before the column is dropped.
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
  // fitColumns answers in the order of `columns`, and the result is filled by position. All the
  // fields are ints, so a column added or moved must change in the specs, here and in
  // DeviceColumns together; the compiler would not notice a mix-up.
  const std::vector<int> w = fitColumns(columns, width);
  return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
}

void deviceHeader(const DeviceColumns& c, int width, std::vector<Line>& out) {
  LineBuilder b(width);
  const Style s{.bold = true};
  b.cell("", c.marker, s);
  b.cell("VENDOR", c.vendor, s);
  // A dropped column skips its cell altogether: a cell of 0 columns would still add its one-space
  // gap and push the rest of the line to the right.
  if (c.hint) b.cell("HINT", c.hint, s);
  b.cell("NAME", c.name, s);
  if (c.sensor) b.cell("SENSOR", c.sensor, s);
  b.cell("RSSI", c.rssi, s, Align::kRight);
  if (c.bar) b.cell("SIGNAL", c.bar, s);
  if (c.history) b.cell("HISTORY", c.history, s);
  if (c.rate) b.cell("ADV/S", c.rate, s, Align::kRight);
  // SEEN is followed by a gap only if the id comes after it; as the last column it ends the line,
  // just as in deviceLine.
  b.cell("SEEN", c.seen, s, Align::kRight, c.id ? 1 : 0);
  if (c.id) b.cell(" ID", c.id, s, Align::kLeft, 0);
  out.push_back(b.done());
}

// Draws one device with the same cells, widths and gaps as deviceHeader. The row's base style
// carries the dimming of a stale device and the reverse video of the selection, and the other
// styles of the row build on those.
void deviceLine(const DeviceRow& row, const DeviceColumns& c, int width, bool selected,
                bool focused, std::vector<Line>& out) {
  const Device& d = *row.device;
  const Style base = rowStyle({.dim = row.stale}, selected, focused);
  Style signal = base;
  // A stale row keeps its signal untoned, so that an old reading does not stand out in colour from
  // its dimmed row.
  if (!row.stale) signal.tone = signalTone(row.rssi);
  LineBuilder b(width);
  b.cell(selected ? "▸" : "", c.marker, base);
  b.cell(d.vendor, c.vendor, base);
  if (c.hint) b.cell(d.hint, c.hint, base);
  // A device without a name gets the text of deviceName, dimmed even when the row is fresh.
  if (d.name.empty())
    b.cell(deviceName(d), c.name, rowStyle({.dim = true}, selected, focused));
  else
    b.cell(d.name, c.name, base);
  if (c.sensor) b.cell(row.best ? row.best->sensor : "", c.sensor, base);
  b.cell(std::to_string(row.rssi), c.rssi, signal, Align::kRight);
  // The bar comes already padded to its width, so it is added raw and its gap by hand.
  if (c.bar) b.raw(signalBar(row.rssi, c.bar), signal).raw(" ", base);
  if (c.history) {
    // When the column is narrower than the history, the oldest readings are left out: of 20
    // readings in 8 columns, the loop draws numbers 12 to 19. They are drawn one by one because
    // each has a tone of its own.
    const std::size_t fits = std::min(row.history.size(), static_cast<std::size_t>(c.history));
    for (std::size_t i = row.history.size() - fits; i < row.history.size(); ++i) {
      Style tone = base;
      if (!row.stale) tone.tone = signalTone(row.history[i]);
      b.raw(sparkline({row.history[i]}), tone);
    }
    // Pads a short history and adds the gap, the extra 1: three readings in 8 columns are followed
    // by 6 spaces.
    b.raw(std::string(static_cast<std::size_t>(c.history) - fits + 1, ' '), base);
  }
  if (c.rate) b.cell(fixed1(row.perSecond), c.rate, base, Align::kRight);
  b.cell(ago(row.age), c.seen, base, Align::kRight, c.id ? 1 : 0);
  if (c.id) b.cell(" " + d.id, c.id, base, Align::kLeft, 0);
  // The gaps that cell() leaves are unstyled; passing `base` fills them and the padding, so
  // reverse video runs unbroken across the row.
  out.push_back(b.done(base));
}

NetworkColumns networkColumns(const std::vector<const NetworkInfo*>& shown, int width) {
  int ssid = 8, widthCol = 5, security = 8;
  for (const NetworkInfo* n : shown) {
    // A hidden network is measured by the text networkLine draws in its place, not by its empty
    // SSID.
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
  // As with the devices, the specs, these indexes and the fields of NetworkColumns must keep one
  // order.
  const std::vector<int> w = fitColumns(columns, width);
  return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
}

void networkHeader(const NetworkColumns& c, int width, std::vector<Line>& out) {
  LineBuilder b(width);
  const Style s{.bold = true};
  b.cell("", c.marker, s).cell("SSID", c.ssid, s);
  if (c.bssid) b.cell("BSSID", c.bssid, s);
  b.cell("CH", c.channel, s, Align::kRight).cell("BAND", c.band, s);
  if (c.width) b.cell("WIDTH", c.width, s);
  b.cell("SECURITY", c.security, s).cell("RSSI", c.rssi, s, Align::kRight);
  if (c.bar) b.cell("SIGNAL", c.bar, s);
  if (c.snr) b.cell("SNR", c.snr, s, Align::kRight);
  if (c.hotspot) b.cell("HOTSPOT", c.hotspot, s, Align::kLeft, 0);
  out.push_back(b.done());
}

// Follows networkHeader cell by cell. Networks have no stale state, so the base style is plain
// unless the row is selected in the focused panel.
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
  b.cell(std::to_string(n.channel), c.channel, base, Align::kRight).cell(n.band, c.band, base);
  if (c.width) b.cell(n.width, c.width, base);
  b.cell(n.security, c.security, base).cell(std::to_string(n.rssi), c.rssi, signal, Align::kRight);
  if (c.bar) b.raw(signalBar(n.rssi, c.bar), signal).raw(" ", base);
  if (c.snr) b.cell(std::to_string(n.snr), c.snr, base, Align::kRight);
  if (c.hotspot) b.cell(n.hotspot ? "yes" : "", c.hotspot, base, Align::kLeft, 0);
  out.push_back(b.done(base));
}

Line chartLine(const BandChart& band, int width) {
  LineBuilder b(width);
  b.cell("", 1).cell(band.band.empty() ? "?" : band.band, 7);
  for (const ChannelCount& c : band.channels) {
    std::string label = std::to_string(c.channel);
    label += ' ';
    std::string bar;
    // The bar stops at 10 blocks while the number after it stays exact: 12 networks draw ten
    // blocks and "12". Channels past the width are cut by done().
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(c.networks, 10); ++i) bar += "█";
    std::string count = " ";
    count += std::to_string(c.networks);
    count += "   ";
    b.raw(std::move(label), {}).raw(std::move(bar), {.bold = true}).raw(std::move(count), {});
  }
  return b.done();
}

// Appends the title, the column heads and up to `rows` sensors. With fewer sensors it adds fewer
// lines and does not pad, so the caller cannot count on a fixed height.
void sensorPanel(const Model& model, double now, int rows, int width, std::vector<Line>& out) {
  const std::vector<Sensor>& sensors = model.sensors();
  const auto online = std::count_if(sensors.begin(), sensors.end(),
                                    [](const Sensor& s) { return s.status == "online"; });
  out.push_back(titleLine("Sensors: " + std::to_string(sensors.size()) + ", " +
                              std::to_string(online) + " online" +
                              rangeText(0, rows, sensors.size()),
                          false, width));
  int name = 6;
  // Measured over all sensors, not just those that fit, so the width does not depend on which rows
  // are shown.
  for (const Sensor& s : sensors) name = std::max(name, contentWidth("SENSOR", 24, {s.name}));
  const ColumnSpec specs[] = {{1, 1},    {6, name, 0, 1}, {7, 7},    {11, 11},
                              {5, 5, 4}, {7, 7, 2},       {7, 7, 3}, {7, 7, 1}};
  // The last four columns can be dropped: SKIPPED goes first, then RECORDS, DROPPED and REC/S.
  const std::vector<int> w = fitColumns(specs, width);
  const Style bold{.bold = true};
  LineBuilder h(width);
  h.cell("", w[0], bold).cell("SENSOR", w[1], bold).cell("STATUS", w[2], bold);
  h.cell("LAST RECORD", w[3], bold, Align::kRight);
  if (w[4]) h.cell("REC/S", w[4], bold, Align::kRight);
  if (w[5]) h.cell("RECORDS", w[5], bold, Align::kRight);
  if (w[6]) h.cell("DROPPED", w[6], bold, Align::kRight);
  if (w[7]) h.cell("SKIPPED", w[7], bold, Align::kRight);
  out.push_back(h.done());
  if (sensors.empty()) {
    LineBuilder b(width);
    out.push_back(b.raw("  no sensor heard yet", {.dim = true}).done());
    return;
  }
  // Offline sensors first: a panel short of rows must not hide the ones that need a look.
  std::vector<const Sensor*> order;
  for (const Sensor& s : sensors) order.push_back(&s);
  // The stable partition keeps the model's order within the offline group and within the rest. It
  // moves pointers into the model's own list, which stays as it is.
  std::stable_partition(order.begin(), order.end(),
                        [](const Sensor* s) { return s->status == "offline"; });
  for (int i = 0; i < rows && i < static_cast<int>(order.size()); ++i) {
    const Sensor& s = *order[static_cast<std::size_t>(i)];
    const Style status{.tone = s.status == "online"    ? Tone::kGood
                               : s.status == "offline" ? Tone::kPoor
                                                       : Tone::kPlain};
    const Style dropped{.tone = s.dropped.value_or(0) > 0 ? Tone::kFair : Tone::kPlain};
    LineBuilder b(width);
    b.cell("", w[0]).cell(s.name, w[1]).cell(s.status.empty() ? "-" : s.status, w[2], status);
    // A sensor not heard yet has no record time to count from, so it shows "-" instead of an age.
    b.cell(s.heard ? ago(now - s.lastTs) + " ago" : "-", w[3], {}, Align::kRight);
    if (w[4]) b.cell(fixed1(s.rate.perSecond(now)), w[4], {}, Align::kRight);
    if (w[5]) b.cell(std::to_string(s.records), w[5], {}, Align::kRight);
    if (w[6]) b.cell(optionalNumber(s.dropped), w[6], dropped, Align::kRight);
    if (w[7]) b.cell(optionalNumber(s.skipped), w[7], {}, Align::kRight);
    out.push_back(b.done());
  }
}

}  // namespace korvale::view
