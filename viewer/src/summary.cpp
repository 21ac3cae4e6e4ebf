/*
 * Turns a finished model into one string of plain-text tables, top to bottom: input counts,
 * records by type, latest state, Bluetooth devices, Wi-Fi networks and networks per channel. Each
 * section follows the same path: its columns go into a Table, rows are added as ready-made
 * strings, and render() appends the result to the shared output. Rendering has to come after the
 * last row, because column widths keep growing until then. Stream texts pass through sanitize()
 * before they become cells, so widths are measured on the text that is printed.
 */
#include "summary.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "text.hpp"

namespace korvale::view {
namespace {

struct Column {
  std::string title;
  Align align;
};

// Columns two spaces apart, each as wide as its widest cell; no trailing spaces. Each cell's
// width is measured once, and rows are written straight into the output: a device table has
// thousands of rows.
class Table {
 public:
  // Widths start at those of the titles, so a column is never narrower than its heading. With all
  // titles empty, render() leaves the heading line out.
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {
    for (const Column& c : columns_) {
      widths_.push_back(displayWidth(c.title));
      anyTitle_ = anyTitle_ || !c.title.empty();
    }
  }
  // A row must have exactly as many cells as there are columns: one more would index past widths_,
  // and one fewer would shift every later row, since the cells lie in one flat vector.
  void add(std::vector<std::string> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const int width = displayWidth(cells[i]);
      widths_[i] = std::max(widths_[i], width);
      cells_.push_back({std::move(cells[i]), width});
    }
  }

  void render(std::string& out) const {
    const std::size_t n = columns_.size();
    if (anyTitle_) {
      std::vector<Cell> titles;
      for (const Column& c : columns_) titles.push_back({c.title, displayWidth(c.title)});
      line(titles.data(), out);
    }
    for (std::size_t at = 0; at < cells_.size(); at += n) line(&cells_[at], out);
  }

 private:
  struct Cell {
    std::string text;
    int width;
  };

  // `cells` points at the first of columns_.size() adjacent cells. The margin is two spaces, and
  // the gap between columns is one space after a cell plus one before the next.
  void line(const Cell* cells, std::string& out) const {
    const std::size_t start = out.size();
    out += ' ';
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      out += ' ';
      // As fit() would: the column is as wide as its widest cell, so nothing is cut, but a
      // column of zero width shows nothing of its cells.
      if (widths_[i] > 0) {
        // Never negative, because add() and the constructor raised the width to at least this
        // cell's. In a right-aligned column 8 wide, the cell "12" gets 6 spaces before it.
        const std::size_t pad = static_cast<std::size_t>(widths_[i] - cells[i].width);
        if (columns_[i].align == Align::kRight) out.append(pad, ' ');
        out += cells[i].text;
        if (columns_[i].align == Align::kLeft) out.append(pad, ' ');
      }
      if (i + 1 < columns_.size()) out += ' ';
    }
    // Trimming stops at `start`, so a row of blank cells becomes an empty line and cannot eat into
    // the text already in `out`.
    std::size_t end = out.size();
    while (end > start && out[end - 1] == ' ') --end;
    out.resize(end);
    out += '\n';
  }

  std::vector<Column> columns_;
  std::vector<int> widths_;
  bool anyTitle_ = false;
  std::vector<Cell> cells_;  // row after row
};

// Two overloads keep signed readings and unsigned counters exact; a plain int would be ambiguous
// between them.
std::string number(std::int64_t n) {
  return std::to_string(n);
}
std::string number(std::uint64_t n) {
  return std::to_string(n);
}

std::string orNone(const std::string& text) {
  return text.empty() ? std::string("no record") : sanitize(text);
}

}  // namespace

// The views point at string literals, so they stay valid for good. The final return is reached
// only by a value outside the enumeration.
std::string_view skipLabel(Skip why) {
  switch (why) {
    case Skip::kNotObject:
      return "not a JSON object";
    case Skip::kUnknownType:
      return "unknown type";
    case Skip::kBadKey:
      return "missing or mistyped key";
    case Skip::kTooLong:
      return "over-long line";
    case Skip::kPartial:
      return "partial line";
  }
  return "";
}

std::string summary(const Model& model) {
  std::string out;
  std::uint64_t records = 0;
  // Each line counts either as a record or as skipped, so 90 records and 10 skips are shown as 100
  // lines read.
  for (std::uint64_t n : model.typeCounts()) records += n;

  out += "Input\n";
  Table input({{"", Align::kLeft}, {"", Align::kRight}});
  input.add({"lines read", number(records + model.skippedTotal())});
  input.add({"records", number(records)});
  input.add({"skipped", number(model.skippedTotal())});
  // The index doubles as the Skip value, which needs the enumerators to run from 0 without gaps.
  for (std::size_t i = 0; i < kSkipKinds; ++i)
    input.add({"  " + std::string(skipLabel(static_cast<Skip>(i))), number(model.skips()[i])});
  input.render(out);

  out += "\nRecords by type\n";
  Table types({{"TYPE", Align::kLeft}, {"RECORDS", Align::kRight}});
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    types.add({std::string(kTypeNames[i]), number(model.typeCounts()[i])});
  types.render(out);

  out += "\nLatest state\n";
  Table state({{"", Align::kLeft}, {"", Align::kLeft}});
  state.add({"location", orNone(model.locState())});
  state.add({"bluetooth", orNone(model.bleState())});
  std::string wifi = "no record";
  // A failure is tested first, so it takes the place of the network count.
  if (model.haveWifi() && model.wifiFailed())
    wifi = "error: " + sanitize(model.wifiError());
  else if (model.haveWifi())
    wifi = "scan of " + std::to_string(model.networkCount()) + " networks";
  state.add({"wifi", wifi});
  state.render(out);

  // Strongest reading first, then by id: a device's best reading says how close it came.
  // Ids are unique, so this order is total.
  std::vector<const Device*> devices;
  devices.reserve(model.deviceCount());
  for (const Device& d : model.devices()) devices.push_back(&d);
  // `b` and `a` are swapped for the reading only, giving descending readings but ascending ids:
  // -48 comes before -71, and two devices at -60 are ordered by id.
  std::sort(devices.begin(), devices.end(), [](const Device* a, const Device* b) {
    return std::tie(b->bestRssi, a->id) < std::tie(a->bestRssi, b->id);
  });
  out += "\nBluetooth devices: " + std::to_string(devices.size()) + "\n";
  std::vector<Column> columns = {{"ID", Align::kLeft},    {"VENDOR", Align::kLeft},
                                 {"HINT", Align::kLeft},  {"NAME", Align::kLeft},
                                 {"ADVS", Align::kRight}, {"RSSI", Align::kRight},
                                 {"BEST", Align::kRight}};
  // A fleet's: the room the device is in at the end of the input.
  if (model.fleet()) columns.insert(columns.begin() + 4, {"SENSOR", Align::kLeft});
  Table ble(std::move(columns));
  for (const Device* device : devices) {
    const Device& d = *device;
    std::vector<std::string> cells = {sanitize(d.id),    sanitize(d.vendor), sanitize(d.hint),
                                      sanitize(d.name),  number(d.count),    number(d.rssi),
                                      number(d.bestRssi)};
    if (model.fleet()) {
      // Judged at the stream's own time, so the same input gives the same room whenever it is run.
      const Hearing* best = roomOf(d, model.streamTime());
      // Position 4 matches where SENSOR was inserted among the columns. Without a room an empty
      // cell still goes in, to keep the row complete.
      cells.insert(cells.begin() + 4, best ? sanitize(best->sensor) : std::string());
    }
    ble.add(std::move(cells));
  }
  ble.render(out);

  const auto networks = model.networksSeen();
  out += "\nWi-Fi networks: " + std::to_string(networks.size()) + "\n";
  Table net({{"SSID", Align::kLeft},
             {"BSSID", Align::kLeft},
             {"CH", Align::kRight},
             {"BAND", Align::kLeft},
             {"WIDTH", Align::kLeft},
             {"SECURITY", Align::kLeft},
             {"RSSI", Align::kRight},
             {"BEST", Align::kRight},
             {"SNR", Align::kRight},
             {"SCANS", Align::kRight},
             {"HOTSPOT", Align::kLeft}});
  // Gathers each network's last reading while the rows are built; the channel chart below counts
  // from these.
  std::vector<const NetworkInfo*> latest;
  for (const NetworkSeen* n : networks) {
    const NetworkInfo& i = n->last;
    latest.push_back(&i);
    net.add({i.ssid.empty() ? std::string("(hidden)") : sanitize(i.ssid), sanitize(i.bssid),
             number(i.channel), sanitize(i.band), sanitize(i.width), sanitize(i.security),
             number(i.rssi), number(n->bestRssi), number(i.snr), number(n->scans),
             i.hotspot ? "yes" : "no"});
  }
  net.render(out);

  out += "\nNetworks per channel\n";
  Table channels({{"BAND", Align::kLeft}, {"CH", Align::kRight}, {"NETWORKS", Align::kRight}});
  for (const BandChart& band : channelChart(latest))
    for (const ChannelCount& c : band.channels)
      channels.add({band.band.empty() ? std::string("?") : sanitize(band.band), number(c.channel),
                    number(c.networks)});
  channels.render(out);
  return out;
}

}  // namespace korvale::view
