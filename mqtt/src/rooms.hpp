#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fleet_identity.hpp"

namespace korvale::mqtt {

// Room presence, as Home Assistant's mqtt_room reads it. The distance in metres of a BLE
// advertiser heard at `rssi` dBm, by the log-distance model with path-loss exponent 2 (free
// space): 10^((P1 - rssi) / 20), P1 being the power heard at 1 m. Two decimals; kept within
// [0.01, 1000] m.
double distanceAt(double rssi, double power1m);

// P1 when the rooms file names none for the device: the advertised transmit power less kLossAt1m
// (the free-space loss over 1 m at 2.4 GHz), or kReferencePower1m when it states none.
inline constexpr double kLossAt1m = 41;
inline constexpr double kReferencePower1m = -59;
double defaultPower1m(std::optional<std::int64_t> txPower);

// What the rate rule and the smoothing take by default.
inline constexpr double kDefaultEvery = 2;    // seconds between one device's publications
inline constexpr double kDefaultStep = 0.25;  // a move that is published at once
// A device's distance is smoothed over its readings of the last kSmoothingWindow seconds, the
// newest kMaxReadings of them at most.
inline constexpr double kSmoothingWindow = 5;
inline constexpr std::size_t kMaxReadings = 64;
// A device unheard for kForgetAfter seconds is forgotten, and past kMaxDevices so is the one
// unheard the longest.
inline constexpr double kForgetAfter = 60;
inline constexpr std::size_t kMaxDevices = 4096;
// A reading further than this from the wall clock is not live, and gives no presence.
inline constexpr double kStaleAfter = 10;

// The signal of a device over its window, in dBm: the mean of its readings, less those more than
// max(kWeakCut sigma, kOutlierFloor) below their median (fades) or max(kStrongCut sigma,
// kOutlierFloor) above it, sigma being estimated from the median absolute deviation. Nothing for
// no readings.
inline constexpr double kWeakCut = 1.5;
inline constexpr double kStrongCut = 3;
inline constexpr double kOutlierFloor = 4;
struct Smoothed {
  double rssi;
  std::size_t kept;  // readings the mean is of
};
std::optional<Smoothed> smoothRssi(std::span<const double> readings);

// The label of each device that has one, by its id.
using Labels = std::unordered_map<std::string, std::string>;

// The rooms file: settings and calibration, one "KEY [NAME] = VALUE" per line.
struct RoomSettings {
  double every = kDefaultEvery;
  double step = kDefaultStep;
  double offset = 0;                                // dB added to every reading of this sensor
  std::unordered_map<std::string, double> power1m;  // per device id, dBm
};
// The text of a rooms file, for the sensor named `sensor`; `labels` resolves its label lines.
// Nothing, with `error` as "LINE: reason", for a line that is not understood.
std::optional<RoomSettings> parseRoomSettings(std::string_view text, std::string_view sensor,
                                              const Labels& labels, std::string& error);
// The same from a file; `error` as "PATH:LINE: reason" or why it cannot be read.
std::optional<RoomSettings> readRoomSettings(const std::string& path, std::string_view sensor,
                                             const Labels& labels, std::string& error);

// Turns ble records' lines into <prefix>/rooms/<sensor> payloads, per device:
// {"id","name","distance",...}, the distance smoothed over the device's recent readings, at most
// one every `every` seconds of the records' own time unless it moved by more than `step` (a
// fraction of the distance last published). A record gives nothing without a text id, an rssi
// in -127..20 dBm and a numeric ts; nor when it is stale by `wallClock`, or not newer than the
// device's last reading (the same record again, after a reconnection).
class RoomMaker {
 public:
  using Clock = std::function<double()>;  // seconds since 1970
  explicit RoomMaker(RoomSettings settings = {}, Labels labels = {}, Clock wallClock = {});
  ~RoomMaker();
  RoomMaker(const RoomMaker&) = delete;
  RoomMaker& operator=(const RoomMaker&) = delete;

  // Whether `line` is published now; its payload in `out`.
  bool make(std::string_view line, std::string& out);
  // The devices remembered now.
  std::size_t tracked() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The ids korvale gives the devices of an IRK file under a fleet key (the same on every sensor,
// whatever address a device uses), with their labels.
Labels irkLabels(const IdKey& key, const std::vector<IrkEntry>& irks);

struct Options;
// The maker that --rooms asks for, with the files its options name (--rooms-file, --id-key and
// --irk-file); nothing, with `error`, when one of them cannot be used.
std::unique_ptr<RoomMaker> roomMakerFor(const Options& options, std::string& error);

}  // namespace korvale::mqtt
