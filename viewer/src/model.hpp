#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"

namespace korvale::view {

// Everything the screen and the summary show, built from the records alone. Times are the
// records' own "ts" values; whoever asks for rows passes `now` on the same clock, so the model
// never reads a clock and its tests are plain tables.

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

// The strongest reading in the last kSeconds seconds of event time, in one-second buckets.
class PeakWindow {
 public:
  static constexpr int kSeconds = 10;
  void add(double ts, std::int64_t rssi);
  // Nothing when no reading falls in the kSeconds seconds up to `now`.
  std::optional<std::int64_t> peak(double now) const;
  void merge(const PeakWindow& later);

 private:
  struct Bucket {
    std::int64_t second = INT64_MIN;
    std::int64_t best = 0;
  };
  std::array<Bucket, kSeconds> buckets_{};
};

// Not heard for this long: drawn dimmed; for the second: dropped.
inline constexpr double kStaleAfter = 60;
inline constexpr double kDropAfter = 120;
// RSSI readings kept per device for its sparkline.
inline constexpr std::size_t kHistory = 16;

// One sensor's hearing of a device, in a fleet read over MQTT.
struct Hearing {
  std::string sensor;
  std::int64_t rssi = 0;  // its latest reading
  double lastSeen = 0;
  PeakWindow peak;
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

// The sensor that hears a device best at `now` (the room it is in): of the sensors that heard it
// in the last PeakWindow::kSeconds seconds, the one with the strongest reading in that time (a
// tie goes to the later heard, then to the smaller name); when none did, the one that heard it
// last. Nothing for a device heard by no named sensor.
const Hearing* bestHearing(const Device& device, double now);

struct DeviceRow {
  const Device* device;
  std::vector<std::int64_t> history;  // oldest first
  double perSecond;
  double age;  // seconds since last heard, never negative
  bool stale;
  const Hearing* best = nullptr;  // see bestHearing
};

struct NetworkInfo {
  std::string id, ssid, bssid, width, band, security;
  std::int64_t rssi = 0, snr = 0, channel = 0;
  bool hotspot = false;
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
  // `sensor` names the fleet's sensor the record came from, empty for a single stream.
  void add(const Record& record, std::string_view sensor = {});
  void skipped(Skip why) { ++skips_[static_cast<std::size_t>(why)]; }
  // For a record that waits a few lines before add(): its key, worked out once, with which to load
  // ahead what adding it will touch (see DeviceTable::prefetch) and then to add it.
  static std::uint64_t keyOf(const Record& record);
  void prefetch(std::uint64_t key, int step) const { devices_.prefetch(key, step); }
  void addWithKey(const Record& record, std::uint64_t key);
  // Forgets devices not heard for kDropAfter seconds before `now`.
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

  const std::array<std::uint64_t, kTypeNames.size()>& typeCounts() const { return types_; }
  const SkipCounts& skips() const { return skips_; }
  std::uint64_t skippedTotal() const;
  // The latest of all "ts" values read, or 0 before the first record.
  double lastTs() const { return lastTs_; }

 private:
  void addRecord(const Record& record, std::string_view sensor, std::uint64_t key);
  void addBle(const Ble& r, std::string_view sensor, std::uint64_t key);
  void addWifi(const Wifi& r);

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
  double lastTs_ = 0;
  bool anyTs_ = false;
  bool fleet_ = false;
};

// Channel counts per band ("2.4GHz", "5GHz", "6GHz", then any other band text, "" last),
// bands without networks left out.
std::vector<BandChart> channelChart(const std::vector<const NetworkInfo*>& networks);

}  // namespace korvale::view
