#pragma once

#include <string>
#include <vector>

#include "model.hpp"

namespace korvale::view {

// The live screen as lines of styled text, computed from the model alone so that the terminal
// shell only copies it out.

enum class Tone { Plain, Good, Fair, Poor };
struct Style {
  Tone tone = Tone::Plain;
  bool bold = false;
  bool dim = false;
  bool reverse = false;
  bool operator==(const Style&) const = default;
};
struct Span {
  std::string text;  // sanitized
  Style style;
};
using Line = std::vector<Span>;

enum class Panel { Bluetooth, Wifi };

struct UiState {
  std::string source;  // what is being read, as the header names it
  Panel focus = Panel::Bluetooth;
  DeviceSort deviceSort = DeviceSort::Signal;
  NetworkSort networkSort = NetworkSort::Signal;
  int deviceScroll = 0;  // first row shown
  int networkScroll = 0;
  bool paused = false;
  bool inputEnded = false;
};

struct Frame {
  std::vector<Line> lines;  // at most `height`, each at most `width` columns
  int deviceRows = 0;       // rows the Bluetooth panel could show
  int networkRows = 0;
};

// Tone of a signal reading: Good from -60 dBm, Fair from -75 dBm, Poor below.
Tone signalTone(std::int64_t rssi);
// A bar of `cells` columns, filled in eighths from -100 dBm (empty) to -30 dBm (full).
std::string signalBar(std::int64_t rssi, int cells);
// One block character per reading, its height the reading on the same scale.
std::string sparkline(const std::vector<std::int64_t>& readings);
// "12s", "3m05s", "2h07m": how long ago, for a column five wide.
std::string ago(double seconds);

Frame layout(const Model& model, const UiState& ui, double now, int width, int height);

}  // namespace korvale::view
