#pragma once

#include <span>
#include <string>
#include <vector>

#include "model.hpp"

namespace korvale::view {

// The live screen as lines of styled text, computed from the model alone so that the terminal
// shell only copies it out.

enum class Tone { kPlain, kGood, kFair, kPoor };
struct Style {
  Tone tone = Tone::kPlain;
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

enum class Panel { kBluetooth, kWifi };
enum class Page { kMain, kHelp, kDetail };

// The selected row of a list. It follows its device or network as the list re-sorts; the keys
// move it by place.
struct Cursor {
  std::string id;      // the row's id, empty before the first frame
  int index = 0;       // its place in the list as last drawn
  int first = 0;       // the first row shown
  bool moved = false;  // a key set `index`: it wins over `id` in the next frame
};

struct UiState {
  std::string source;  // what is being read, as the header names it
  Panel focus = Panel::kBluetooth;
  Page page = Page::kMain;
  DeviceSort deviceSort = DeviceSort::kSignal;
  NetworkSort networkSort = NetworkSort::kSignal;
  bool deviceReversed = false, networkReversed = false;
  Cursor devices, networks;
  // Rows whose vendor, hint, name or id (a network's SSID, BSSID or id) hold this text, letters
  // matched in either case; empty for all.
  std::string filter;
  bool editingFilter = false;
  bool paused = false;
  bool inputEnded = false;
  bool waiting = false;  // the named file does not exist yet
  std::string waitingWhy;  // or why what holds its name cannot be read yet
  double quietFor = 0;   // > 0: a live stream has written nothing for this long (its clock holds)
  bool fleet = false;    // a fleet read over MQTT: the broker's state and the sensor panel
  double wall = 0;       // the wall clock: the broker's times, and whether a span is of today
  bool plain = false;    // frames of plain text, one after another: no keys but q Enter
};

struct Frame {
  std::vector<Line> lines;  // exactly `height`, each exactly `width` columns
  int deviceRows = 0;       // rows each list shows: a page
  int networkRows = 0;
  Cursor devices, networks;               // resolved against the lists as drawn (moved cleared)
  int deviceCount = 0, networkCount = 0;  // rows in each list, after the filter
  bool tooSmall = false;
};

// Below this the screen says "terminal too small" instead: the columns both tables always show
// need this much.
inline constexpr int kMinWidth = 35;
inline constexpr int kMinHeight = 10;

// Tone of a signal reading: kGood from -60 dBm, kFair from -75 dBm, kPoor below.
Tone signalTone(std::int64_t rssi);
// A bar of `cells` columns, filled in eighths from -100 dBm (empty) to -30 dBm (full).
std::string signalBar(std::int64_t rssi, int cells);
// One block character per reading, its height the reading on the same scale.
std::string sparkline(const std::vector<std::int64_t>& readings);
// "12s", "3m05s", "2h07m": how long ago, for a column five wide.
std::string ago(double seconds);
// The stream's time span in local time: "14:02:11–14:32:40" when it ends on the wall clock's day,
// with the date of each end that is not on the one before it otherwise. "" before any record.
std::string streamSpan(double first, double last, double wall);

// A column of a table, for fitColumns.
struct ColumnSpec {
  int min;             // narrowest it is drawn
  int want;            // what its content needs
  int drop = 0;        // 0: always shown; otherwise shown while it fits, the higher first
  int grow = 0;        // order in which columns get room towards `want`, lower first
  int soft = 0;        // with room short, first grown only this far (0: to `want`)
  bool extra = false;  // shown only with room to spare once every other column has its want
};
// Widths for `columns`, one space apart, within `width`: the columns that must be shown at their
// minimum, the others added by `drop` while they fit, then room handed out in `grow` order,
// first up to each column's `soft` width and then up to its want. What no column wants is left
// over at the end. 0 for a column left out.
std::vector<int> fitColumns(std::span<const ColumnSpec> columns, int width);

// Whether a row matches UiState::filter, given folded to lower case (ASCII) once for all rows.
bool matchesFilter(const Device& device, std::string_view foldedFilter);
bool matchesFilter(const NetworkInfo& network, std::string_view foldedFilter);

Frame layout(const Model& model, const UiState& ui, double now, int width, int height);

// The stream's own clock, which the screen ages devices by: "now" is the stream's time (see
// Model::streamTime), moved on by the wall clock while the stream is live, for at most kHold
// seconds after it was read, so that a stream that stops (a finished file, a stopped korvale)
// holds still. A stream is live while its time was read within kLive seconds of itself. A
// fleet's times are when its lines arrived, so its clock is the wall clock.
class StreamClock {
 public:
  static constexpr double kHold = 10;
  static constexpr double kLive = 30;
  explicit StreamClock(bool arrivals = false) : arrivals_(arrivals) {}
  // The stream's time is `latest`, as read at wall-clock time `wall`. A time a little earlier
  // than the one before is a line that left its writer late, and moves nothing; one more than
  // kHold earlier is a clock set back, which the stream's time follows.
  void update(double latest, double wall);
  double now(double wall) const;
  // How long a live stream has been quiet past kHold; 0 while it is not.
  double quietFor(double wall) const;

 private:
  bool arrivals_;
  bool any_ = false;
  double latest_ = 0;
  double readAt_ = 0;  // wall clock when `latest_` was first seen
  bool live_ = false;
};

}  // namespace korvale::view
