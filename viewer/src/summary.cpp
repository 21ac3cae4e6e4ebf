#include "summary.hpp"

#include <algorithm>
#include <vector>

#include "text.hpp"

namespace korvale::view {
namespace {

struct Column {
  std::string title;
  Align align;
};

// Columns two spaces apart, each as wide as its widest cell; no trailing spaces.
class Table {
 public:
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
  void add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

  void render(std::string& out) const {
    std::vector<int> widths;
    for (const Column& c : columns_) widths.push_back(displayWidth(c.title));
    for (const auto& row : rows_)
      for (std::size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], displayWidth(row[i]));
    std::vector<std::string> titles;
    bool anyTitle = false;
    for (const Column& c : columns_) {
      titles.push_back(c.title);
      anyTitle = anyTitle || !c.title.empty();
    }
    if (anyTitle) line(titles, widths, out);
    for (const auto& row : rows_) line(row, widths, out);
  }

 private:
  void line(const std::vector<std::string>& cells, const std::vector<int>& widths,
            std::string& out) const {
    std::string text = " ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      text += ' ';
      text += fit(cells[i], widths[i], columns_[i].align);
      if (i + 1 < cells.size()) text += ' ';
    }
    text.erase(text.find_last_not_of(' ') + 1);
    out += text;
    out += '\n';
  }

  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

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

std::string_view skipLabel(Skip why) {
  switch (why) {
    case Skip::NotObject:
      return "not a JSON object";
    case Skip::UnknownType:
      return "unknown type";
    case Skip::BadKey:
      return "missing or mistyped key";
    case Skip::TooLong:
      return "over-long line";
    case Skip::Partial:
      return "partial line";
  }
  return "";
}

std::string summary(const Model& model) {
  std::string out;
  std::uint64_t records = 0;
  for (std::uint64_t n : model.typeCounts()) records += n;

  out += "Input\n";
  Table input({{"", Align::Left}, {"", Align::Right}});
  input.add({"lines read", number(records + model.skippedTotal())});
  input.add({"records", number(records)});
  input.add({"skipped", number(model.skippedTotal())});
  for (std::size_t i = 0; i < kSkipKinds; ++i)
    input.add({"  " + std::string(skipLabel(static_cast<Skip>(i))), number(model.skips()[i])});
  input.render(out);

  out += "\nRecords by type\n";
  Table types({{"TYPE", Align::Left}, {"RECORDS", Align::Right}});
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    types.add({std::string(kTypeNames[i]), number(model.typeCounts()[i])});
  types.render(out);

  out += "\nLatest state\n";
  Table state({{"", Align::Left}, {"", Align::Left}});
  state.add({"location", orNone(model.locState())});
  state.add({"bluetooth", orNone(model.bleState())});
  std::string wifi = "no record";
  if (model.haveWifi() && model.wifiFailed())
    wifi = "error: " + sanitize(model.wifiError());
  else if (model.haveWifi())
    wifi = "scan of " + std::to_string(model.networkCount()) + " networks";
  state.add({"wifi", wifi});
  state.render(out);

  // Strongest reading first, then by id: a device's best reading says how close it came.
  std::vector<DeviceRow> devices = model.deviceRows(model.lastTs(), DeviceSort::Signal);
  std::stable_sort(devices.begin(), devices.end(), [](const DeviceRow& a, const DeviceRow& b) {
    return std::tie(b.device->bestRssi, a.device->id) < std::tie(a.device->bestRssi, b.device->id);
  });
  out += "\nBluetooth devices: " + std::to_string(devices.size()) + "\n";
  std::vector<Column> columns = {
      {"ID", Align::Left},    {"VENDOR", Align::Left}, {"HINT", Align::Left}, {"NAME", Align::Left},
      {"ADVS", Align::Right}, {"RSSI", Align::Right},  {"BEST", Align::Right}};
  // A fleet's: the sensor that hears the device best at the end of the input.
  if (model.fleet()) columns.insert(columns.begin() + 4, {"SENSOR", Align::Left});
  Table ble(std::move(columns));
  for (const DeviceRow& row : devices) {
    const Device& d = *row.device;
    std::vector<std::string> cells = {sanitize(d.id),    sanitize(d.vendor), sanitize(d.hint),
                                      sanitize(d.name),  number(d.count),    number(d.rssi),
                                      number(d.bestRssi)};
    if (model.fleet())
      cells.insert(cells.begin() + 4, row.best ? sanitize(row.best->sensor) : std::string());
    ble.add(std::move(cells));
  }
  ble.render(out);

  const auto networks = model.networksSeen();
  out += "\nWi-Fi networks: " + std::to_string(networks.size()) + "\n";
  Table net({{"SSID", Align::Left},
             {"BSSID", Align::Left},
             {"CH", Align::Right},
             {"BAND", Align::Left},
             {"WIDTH", Align::Left},
             {"SECURITY", Align::Left},
             {"RSSI", Align::Right},
             {"BEST", Align::Right},
             {"SNR", Align::Right},
             {"SCANS", Align::Right},
             {"HOTSPOT", Align::Left}});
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
  Table channels({{"BAND", Align::Left}, {"CH", Align::Right}, {"NETWORKS", Align::Right}});
  for (const BandChart& band : channelChart(latest))
    for (const ChannelCount& c : band.channels)
      channels.add({band.band.empty() ? std::string("?") : sanitize(band.band), number(c.channel),
                    number(c.networks)});
  channels.render(out);
  return out;
}

}  // namespace korvale::view
