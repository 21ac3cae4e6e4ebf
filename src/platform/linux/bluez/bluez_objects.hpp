#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/bluetooth_central.hpp"

// What bluetoothd tells over D-Bus, decoded into a cache of its adapters and devices. Pure: the
// messages are only read, so tests and the fuzzer drive it without a bus. A value of an
// unexpected D-Bus type counts as missing; nothing in a message can make decoding fail.
namespace korvale::sys {

inline constexpr const char* kBluezService = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";

struct BluezAdapter {
  std::optional<bool> powered;
  std::optional<std::string> powerState;  // only on newer bluetoothd
  std::optional<std::string> address;
};

// One ManufacturerData entry. bluetoothd strips the company identifier from the bytes; it is put
// back in front as it was on the air, so that the survey reads the entry as it is kept.
struct ManufacturerEntry {
  std::uint16_t company;
  std::vector<std::uint8_t> bytes;  // the company identifier, little-endian, then the entry's
  bool operator==(const ManufacturerEntry&) const = default;
};

struct BluezDevice {
  std::string adapterPath;  // the object the device hangs under
  std::optional<std::string> address;
  std::optional<std::string> addressType;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::optional<std::int16_t> txPower;
  std::vector<ManufacturerEntry> manufacturerData;                 // by company, ascending
  std::optional<std::vector<platform::ServiceUuid>> serviceUuids;  // already in their text form
  std::string identifier;  // made on first use; cleared when the address changes
};

// The raw central state an adapter is in: resetting, powered off or powered on.
platform::CentralState rawAdapterState(const BluezAdapter& adapter);

// What one signal did to the cache.
struct BluezUpdate {
  bool adaptersChanged = false;
  // The device the signal was about, when it carried an advertisement (RSSI, ManufacturerData,
  // ServiceData, TxPower, Name or UUIDs); valid until the cache next changes.
  BluezDevice* advertised = nullptr;
  // The manufacturer entry that signal brought (new or changed), if any.
  std::optional<std::uint16_t> company;
};

// Orders adapter paths so that hci2 comes before hci10.
struct AdapterPathOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const {
    return std::hash<std::string_view>{}(path);
  }
};

// The adapters and devices bluetoothd has announced, fed with its messages. Each method takes
// the message with its read position at the start of the body.
class BluezObjects {
 public:
  // Replaces the whole cache with a GetManagedObjects reply (a{oa{sa{sv}}}).
  void load(sd_bus_message* reply);
  // ObjectManager.InterfacesAdded (oa{sa{sv}}).
  BluezUpdate interfacesAdded(sd_bus_message* signal);
  // ObjectManager.InterfacesRemoved (oas); a removed adapter takes its devices along.
  BluezUpdate interfacesRemoved(sd_bus_message* signal);
  // Properties.PropertiesChanged (sa{sv}as) sent by the object at `path`.
  BluezUpdate propertiesChanged(std::string_view path, sd_bus_message* signal);
  void clear();

  // The adapter in use: the first in path order.
  const std::string* currentAdapterPath() const;
  const BluezAdapter* currentAdapter() const;
  const BluezDevice* device(std::string_view path) const;
  // The device with `address` ("AA:BB:CC:DD:EE:FF") under `adapterPath`, found at the path
  // bluetoothd gives it.
  const BluezDevice* device(std::string_view adapterPath, std::string_view address) const;
  // Changes whenever a device is added or removed: until it does, a device found (or not found)
  // at a path is still the one there, as the cache never moves a device it holds.
  std::uint64_t devicesGeneration() const { return devicesGeneration_; }

 private:
  void removeDevicesOf(const std::string& adapterPath);

  std::map<std::string, BluezAdapter, AdapterPathOrder> adapters_;
  std::unordered_map<std::string, BluezDevice, PathHash, std::equal_to<>> devices_;
  // Kept to spare allocations: decoding space, and the path a lookup by address builds.
  std::vector<ManufacturerEntry> scratch_;
  mutable std::string lookupPath_;
  std::uint64_t devicesGeneration_ = 0;
};

}  // namespace korvale::sys
