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

#include "records.hpp"

namespace korvale::view {

// Everything the screen and the summary show, built from the records alone. Times are the
// records' own "ts" values, except in a fleet, where they are the times the lines arrived (see
// Model::add); whoever asks for rows passes `now` on the same clock, so the model never reads a
// clock and its tests are plain tables.

// Events per second over the last kSeconds seconds of event time, counted in one-second buckets.
class RateWindow {
 public:
  static constexpr int kSeconds = 10;
  void add(double ts);
  double perSecond(double now) const;
  // As if `later`'s events had been added after this window's.
  void merge(const RateWindow& later);

 private:
  struct Bucket {
    std::int64_t second = INT64_MIN;
    std::uint32_t count = 0;
  };
  std::array<Bucket, kSeconds> buckets_{};
  double first_ = 0;
  bool any_ = false;
};

// The strongest reading in the last kSeconds seconds of event time, in one-second buckets, and
// the weakest of a shorter time.
class PeakWindow {
 public:
  static constexpr int kSeconds = 10;
  void add(double ts, std::int64_t rssi);
  // Nothing when no reading falls in the kSeconds seconds up to `now`.
  std::optional<std::int64_t> peak(double now) const;
  // The weakest reading in the `seconds` whole seconds up to `now` (at most kSeconds), when at
  // least `readings` readings fall in them: a level that one stray reading cannot lift.
  std::optional<std::int64_t> floor(double now, int seconds, std::uint32_t readings) const;
  void merge(const PeakWindow& later);

 private:
  struct Bucket {
    std::int64_t second = INT64_MIN;
    std::int64_t best = 0;
    std::int64_t worst = 0;
    std::uint32_t count = 0;
  };
  std::array<Bucket, kSeconds> buckets_{};
};

// Not heard for this long: drawn dimmed; for the second: dropped.
inline constexpr double kStaleAfter = 60;
inline constexpr double kDropAfter = 120;
// RSSI readings kept per device for its sparkline.
inline constexpr std::size_t kHistory = 16;

// A ring of the latest kHistory readings.
struct History {
  std::array<std::int64_t, kHistory> ring{};  // the last min(count, kHistory) are valid
  std::uint64_t count = 0;
  void add(std::int64_t rssi) { ring[count++ % kHistory] = rssi; }
  // Oldest first.
  std::vector<std::int64_t> readings() const;
};

// One sensor's hearing of a device, in a fleet read over MQTT.
struct Hearing {
  std::string sensor;
  std::int64_t rssi = 0;  // its latest reading
  double lastSeen = 0;
  PeakWindow peak;
  History history;  // this sensor's readings alone
  // Since when this sensor has been clearly closer than the device's room (see roomOf); NaN
  // while it is not.
  double aheadSince = std::numeric_limits<double>::quiet_NaN();
};

// A value kept out of line, copied with its owner: it costs a pointer where it is absent.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T* get() const { return value_.get(); }
  T& make() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }

 private:
  std::unique_ptr<T> value_;
};

// What the detail view shows of a device beyond the table's columns, from its records.
struct DeviceDetails {
  std::string companyId, mfgHex;  // from the latest record that had manufacturer data
  std::vector<std::string> services;  // from the latest record that listed any
  std::optional<std::int64_t> txPower;  // the latest one given
  std::optional<bool> connectable;      // the latest record's
};

struct Device {
  std::string id, name, vendor, hint;
  std::int64_t rssi = 0;
  std::int64_t bestRssi = 0;
  double firstSeen = 0;
  double lastSeen = 0;
  std::uint64_t count = 0;
  std::array<std::int64_t, kHistory> history{};  // ring; the last min(count, kHistory) are valid
  RateWindow rate;
  bool hintSeen = false;          // vendor and hint come from a record that had manufacturer data
  std::vector<Hearing> hearings;  // per sensor, in the order first heard; empty for one stream
  // The room: an index into hearings (-1 before the first), and until when it follows the
  // strongest sensor freely (see roomOf).
  std::int32_t room = -1;
  double settleUntil = 0;
  Boxed<DeviceDetails> details;  // only when the records carried them
};

// Devices by id, kept in the order first seen and found through an open-addressing index of
// their ids' hashes: a lookup reads one 8-byte slot and the device it names, with no node to
// chase and no key built. The hash is seeded per process, as ids come over the air.
class DeviceTable {
 public:
  // The seeded hash the table files `id` under.
  static std::uint64_t hash(std::string_view id);
  Device* find(std::string_view id) { return find(id, hash(id)); }
  Device* find(std::string_view id, std::uint64_t hash);
  // Asks for what find(id, hash) and the update after it will read, in steps a line of input
  // apart, as each step reads what the one before asked for: 0 the index slot, 1 the device, 2 its
  // texts. Changes nothing.
  void prefetch(std::uint64_t hash, int step) const;
  // Adds `device`, whose id the table must not hold yet.
  Device& insert(Device&& device);
  // Removes the devices `drop` picks; the rest keep their order.
  template <typename Drop>
  void eraseIf(Drop drop) {
    if (std::erase_if(devices_, drop) > 0) reindex(slots_.size());
  }
  std::size_t size() const { return devices_.size(); }
  auto begin() { return devices_.begin(); }
  auto end() { return devices_.end(); }
  auto begin() const { return devices_.begin(); }
  auto end() const { return devices_.end(); }

 private:
  struct Slot {
    std::uint32_t tag = 0;    // the hash's high half
    std::uint32_t index = 0;  // 1 + the device's place in devices_, 0 when free
  };
  void reindex(std::size_t slots);
  void place(std::uint64_t hash, std::uint32_t index);

  std::vector<Device> devices_;
  std::vector<Slot> slots_;  // a power of two of them, at most half in use
};

// The sensor that hears a device best at `now`: of the sensors that heard it in the last
// PeakWindow::kSeconds seconds, the one with the strongest reading in that time (its level; a tie
// goes to the later heard, then to the smaller name); when none did, the one that heard it last.
// Nothing for a device heard by no named sensor.
const Hearing* bestHearing(const Device& device, double now);

// The room rule: a room changes only when another sensor has been clearly closer for a while.
inline constexpr double kRoomMargin = 6;  // dB above the room's level: clearly closer
inline constexpr double kRoomHold = 3;    // seconds it must stay so
inline constexpr std::uint32_t kRoomReadings = 2;  // readings a challenger needs in that time
// The room a device is in at `now` (a time no earlier than its records'): at first the best
// sensor (bestHearing), and so for kRoomHold seconds after the device was first heard, while
// the room settles. Then the room moves to another sensor only once that sensor has been
// clearly closer for kRoomHold seconds (looked at with each of the device's records and at
// `now`), or at once when the room's sensor has not heard the device for PeakWindow::kSeconds
// and another has. Clearly closer: the weakest of the challenger's readings in the last
// kRoomHold seconds, of which there are at least kRoomReadings, is at least kRoomMargin above
// the room's level (its strongest of PeakWindow::kSeconds), so that one stray reading moves
// nothing. Nothing for a device heard by no named sensor.
const Hearing* roomOf(const Device& device, double now);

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

enum class DeviceSort { Signal, Rate, Recent, Name };
enum class NetworkSort { Signal, Channel, Name };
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
  // ahead what adding it will touch (see DeviceTable::prefetch) and then to add it.
  static std::uint64_t keyOf(const Record& record);
  void prefetch(std::uint64_t key, int step) const { devices_.prefetch(key, step); }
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
