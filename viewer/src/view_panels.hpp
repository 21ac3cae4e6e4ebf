#pragma once

#include <optional>
#include <vector>

#include "model.hpp"
#include "view.hpp"

namespace korvale::view {

// The panels of the main page: the Bluetooth and Wi-Fi tables, each with columns as wide as
// what they show, the channel chart, and a fleet's sensors.

struct DeviceColumns {
  int marker = 1, vendor = 0, hint = 0, name = 0, sensor = 0, rssi = 4, bar = 0, history = 0,
      rate = 0, seen = 0, id = 0;
};
DeviceColumns deviceColumns(const std::vector<const DeviceRow*>& shown, bool fleet, int width);
void deviceHeader(const DeviceColumns& c, int width, std::vector<Line>& out);
void deviceLine(const DeviceRow& row, const DeviceColumns& c, int width, bool selected,
                bool focused, std::vector<Line>& out);

struct NetworkColumns {
  int marker = 1, ssid = 0, bssid = 0, channel = 3, band = 6, width = 0, security = 0, rssi = 4,
      bar = 0, snr = 0, hotspot = 0;
};
NetworkColumns networkColumns(const std::vector<const NetworkInfo*>& shown, int width);
void networkHeader(const NetworkColumns& c, int width, std::vector<Line>& out);
void networkLine(const NetworkInfo& n, const NetworkColumns& c, int width, bool selected,
                 bool focused, std::vector<Line>& out);

Line chartLine(const BandChart& band, int width);
// The sensor panel: `rows` sensors at most, after its title and column heads.
void sensorPanel(const Model& model, double now, int rows, int width, std::vector<Line>& out);

}  // namespace korvale::view
