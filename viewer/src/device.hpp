#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "id_table.hpp"
#include "windows.hpp"

namespace korvale::view {

// A Bluetooth device as the model keeps it, and in a fleet the sensors that hear it and the room
// it is in.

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
  std::string companyId, mfgHex;        // from the latest record that had manufacturer data
  std::vector<std::string> services;    // from the latest record that listed any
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

// Devices by id, in the order first seen.
using DeviceTable = IdTable<Device>;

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

// After a record of `device` from a named sensor: the room rule looked at with it, at its time.
void updateRoom(Device& device);

}  // namespace korvale::view
