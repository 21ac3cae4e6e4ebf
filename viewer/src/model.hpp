#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device.hpp"
#include "records.hpp"
#include "windows.hpp"

namespace korvale::view {

// Everything the screen and the summary show, built from the records alone. Times are the
// records' own "ts" values, except in a fleet, where they are the times the lines arrived (see
// Model::add); whoever asks for rows passes `now` on the same clock, so the model never reads a
// clock and its tests are plain tables.

// Not heard for this long: drawn dimmed; for the second: dropped.
inline constexpr double kStaleAfter = 60;
inline constexpr double kDropAfter = 120;

struct DeviceRow {
  const Device* device;
  std::vector<std::int64_t> history;  // oldest first; in a fleet, the room's readings
  double perSecond;
  double age;  // seconds since last heard, never negative
  bool stale;
  const Hearing* best = nullptr;  // the room (see roomOf)
  std::int64_t rssi = 0;          // the latest reading, in a fleet the room's
};

struct NetworkInfo {
  std::string id, ssid, bssid, width, band, security;
  std::int64_t rssi = 0, snr = 0, channel = 0;
  bool hotspot = false;
  std::optional<std::int64_t> noise;
};

// A sensor of a fleet, from its records and its status and stats topics.
struct Sensor {
  std::string name;
  std::string status;  // "online", "offline", or "" until its status topic came
  bool heard = false;  // any record from it
  double lastTs = 0;   // when its latest record came (the model's time, see Model::add)
  std::uint64_t records = 0;
  RateWindow rate;
  std::optional<std::uint64_t> dropped, skipped;  // from its latest stats
};

// The fleet's connection to its broker, as its subscriber told it.
struct BrokerState {
  bool known = false;
  bool up = false;
  double since = 0;  // when it last came up or went down (wall clock)
  std::string why;   // why it went down
  unsigned losses = 0;
};

// A network as seen over the whole input.
struct NetworkSeen {
  NetworkInfo last;  // from the latest scan that held it
  std::int64_t bestRssi = 0;
  std::uint64_t scans = 0;
};

struct ChannelCount {
  std::int64_t channel;
  std::uint64_t networks;
};
struct BandChart {
  std::string band;
  std::vector<ChannelCount> channels;  // ascending
};

enum class DeviceSort { kSignal, kRate, kRecent, kName };
enum class NetworkSort { kSignal, kChannel, kName };
inline constexpr int kDeviceSorts = 4;
inline constexpr int kNetworkSorts = 3;
std::string_view sortName(DeviceSort sort);
std::string_view sortName(NetworkSort sort);

class Model {
 public:
  // `sensor` names the fleet's sensor the record came from, empty for a single stream. `at` is
  // the time the record is filed under for ages, rates and rooms: a fleet's sensors each write
  // "ts" on their own clock, so there it is when the line arrived; without it, the record's "ts".
  void add(const Record& record, std::string_view sensor = {}, std::optional<double> at = {});
  void skipped(Skip why) { ++skips_[static_cast<std::size_t>(why)]; }
  // A fleet's other news (see FleetSubscriber): a sensor's status and stats, the broker's state.
  void sensorStatus(std::string_view sensor, std::string_view status);
  void sensorStats(std::string_view sensor, std::optional<std::uint64_t> dropped,
                   std::optional<std::uint64_t> skipped);
  void broker(bool up, double ts, std::string_view why);
  // For a record that waits a few lines before add(): its key, worked out once, with which to load
  // ahead what adding it will touch and then to add it.
  static std::uint64_t keyOf(const Record& record);
  // Asks for what adding the record of `key` will read, in steps a line of input apart, as each
  // step reads what the one before asked for: 0 the index slot, 1 the device, 2 its texts.
  void prefetch(std::uint64_t key, int step) const {
    if (step < 2) return devices_.prefetch(key, step);
    if (const Device* d = devices_.peek(key))
      for (const std::string* text : {&d->id, &d->name, &d->vendor, &d->hint})
        __builtin_prefetch(text->data());
  }
  void addWithKey(const Record& record, std::uint64_t key);
  // Forgets devices not heard for kDropAfter seconds before `now`, and those heard more than that
  // after it: what a clock set back, or a record's wild "ts", left behind.
  void expire(double now);
  // Takes in `later`, built from the lines that follow this model's, so that a long input can be
  // read in pieces side by side: the result is as if one model had read it all in order.
  void merge(Model&& later);

  std::vector<DeviceRow> deviceRows(double now, DeviceSort sort) const;
  // The latest scan, sorted.
  std::vector<const NetworkInfo*> networkRows(NetworkSort sort) const;
  // The number of networks in the latest scan, without building its rows.
  std::size_t networkCount() const { return scan_.size(); }
  // Every network any scan held, strongest (latest reading) first.
  std::vector<const NetworkSeen*> networksSeen() const;
  const NetworkSeen* networkSeen(std::string_view id) const;
  double recordsPerSecond(double now) const { return rate_.perSecond(now); }

  const std::string& locState() const { return locState_; }
  const std::string& bleState() const { return bleState_; }
  // Whether the latest Wi-Fi record was a scan or an error, and its time.
  bool haveWifi() const { return haveWifi_; }
  bool wifiFailed() const { return wifiFailed_; }
  double wifiTs() const { return wifiTs_; }
  const std::string& wifiError() const { return wifiError_; }
  std::size_t deviceCount() const { return devices_.size(); }
  // Every device, in no useful order; deviceRows() gives them sorted, with their rates.
  const DeviceTable& devices() const { return devices_; }
  // Whether any record came from a named sensor: the tables get a SENSOR column.
  bool fleet() const { return fleet_; }
  // By name.
  const std::vector<Sensor>& sensors() const { return sensors_; }
  const BrokerState& brokerState() const { return broker_; }

  const std::array<std::uint64_t, kTypeNames.size()>& typeCounts() const { return types_; }
  const SkipCounts& skips() const { return skips_; }
  std::uint64_t skippedTotal() const;
  // The latest and the earliest of all "ts" values read, or 0 before the first record.
  double lastTs() const { return lastTs_; }
  double firstTs() const { return firstTs_; }
  // The stream's time by its latest records: of the last kRecent records' times, the newest
  // read that kAgreeing others lie within kAgreeWithin seconds of (else their median), so that
  // a record or two with a wild "ts" moves nothing, while a clock that was set is followed
  // within a few records. 0 before the first record.
  static constexpr std::size_t kRecent = 16;
  static constexpr std::size_t kAgreeing = 2;
  static constexpr double kAgreeWithin = 60;
  double streamTime() const;

 private:
  void addRecord(const Record& record, std::string_view sensor, std::uint64_t key,
                 std::optional<double> at);
  void addBle(const Ble& r, std::string_view sensor, std::uint64_t key, double t);
  void addWifi(const Wifi& r, double t);
  Sensor& sensor(std::string_view name);

  std::string locState_, bleState_;
  bool haveLoc_ = false, haveBle_ = false, haveScan_ = false, haveError_ = false;
  bool haveWifi_ = false, wifiFailed_ = false;
  double wifiTs_ = 0;
  std::string wifiError_;
  std::vector<NetworkInfo> scan_;
  std::map<std::string, NetworkSeen, std::less<>> seen_;
  DeviceTable devices_;
  RateWindow rate_;
  std::array<std::uint64_t, kTypeNames.size()> types_{};
  SkipCounts skips_{};
  double lastTs_ = 0, firstTs_ = 0;
  bool anyTs_ = false;
  std::array<double, kRecent> recent_{};  // ring of the records' times, as streamTime() reads
  std::uint64_t recentCount_ = 0;
  bool fleet_ = false;
  std::vector<Sensor> sensors_;
  BrokerState broker_;
};

// Channel counts per band ("2.4GHz", "5GHz", "6GHz", then any other band text, "" last),
// bands without networks left out.
std::vector<BandChart> channelChart(const std::vector<const NetworkInfo*>& networks);

}  // namespace korvale::view
