#pragma once

#include <systemd/sd-bus.h>

#include <array>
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
// messages are read, never sent, so tests and the fuzzer drive it without a bus. A value of an
// unexpected D-Bus type counts as missing; nothing in a message can make decoding fail.
namespace korvale::linux {

inline constexpr const char* kBluezService = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";

struct BluezAdapter {
  std::optional<bool> powered;
  std::optional<std::string> powerState;  // only on newer bluetoothd
  std::optional<std::string> address;
};

struct ManufacturerEntry {
  std::uint16_t company;
  std::vector<std::uint8_t> payload;  // the bytes after the company identifier
  bool operator==(const ManufacturerEntry&) const = default;
};

struct BluezDevice {
  std::string adapterPath;  // the object the device hangs under
  std::optional<std::string> address;
  std::optional<std::string> addressType;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::optional<std::int16_t> txPower;
  std::vector<ManufacturerEntry> manufacturerData;       // by company, ascending
  std::optional<std::vector<std::string>> serviceUuids;  // already in their text form
  std::string identifier;  // made on first use; cleared when the address changes
};

// The raw central state an adapter is in: resetting, powered off or powered on.
platform::CentralState rawAdapterState(const BluezAdapter& adapter);

// A service UUID in the platform's text form: a UUID on the Bluetooth base as its short upper-case
// form ("180D", "FE2C1234"), any other as 36 upper-case characters; nothing if it is not a UUID.
std::optional<std::string> serviceUuidText(std::string_view uuid);

// The RSSI threshold of the discovery filter: the lowest that bluetoothd takes (HCI reports
// -127..20), below the signal window's -120, so that every report that could make a record passes.
inline constexpr std::int16_t kDiscoveryRssiThreshold = -127;

// Appends the a{sv} of Adapter1.SetDiscoveryFilter for `request`: LE only, DuplicateData as
// asked, RSSI kDiscoveryRssiThreshold, and the service UUIDs when there are any. Any filter makes
// bluetoothd keep advertisers without the discoverable flags. The RSSI entry is a proximity
// condition, and bluetoothd after 5.87 (upstream commit e004414a1) signals RSSI at every report
// only while a client's filter has one (otherwise only after an 8 dBm change), so without it a
// steady advertiser with neither manufacturer nor service data would give no record at all. Its
// price: the kernel drops every report whose RSSI is 127 ("not available") under a threshold,
// before bluetoothd sees it, and the signal window would turn those away anyway.
int appendDiscoveryFilter(sd_bus_message* m, const platform::ScanRequest& request);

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
  std::size_t deviceCount() const { return devices_.size(); }
  const BluezDevice* device(std::string_view path) const;
  // The device with `address` ("AA:BB:CC:DD:EE:FF") under `adapterPath`, found at the path
  // bluetoothd gives it.
  const BluezDevice* device(std::string_view adapterPath, std::string_view address) const;

 private:
  void removeDevicesOf(const std::string& adapterPath);

  std::map<std::string, BluezAdapter, AdapterPathOrder> adapters_;
  std::unordered_map<std::string, BluezDevice, PathHash, std::equal_to<>> devices_;
  std::vector<ManufacturerEntry> scratch_;  // decoding space, kept to spare allocations
};

// A device's cached state as the advertisement data the survey reads. Values are made when first
// looked up. The manufacturer data is the chosen entry with its company identifier put back in
// front, little-endian: `company` when it names an entry, else the lowest identifier. One object
// can be pointed at device after device: the values' storage is kept, so no lookup allocates
// once it has grown.
class BluezAdvertisement final : public platform::AdvertisementData {
 public:
  BluezAdvertisement() = default;
  BluezAdvertisement(const BluezDevice& device, std::optional<std::uint16_t> company) {
    describe(device, company);
  }
  // From now on the data of `device`; what was looked up before is forgotten.
  void describe(const BluezDevice& device, std::optional<std::uint16_t> company) {
    device_ = &device;
    company_ = company;
    looked_ = {};
  }
  const platform::AdvertisementValue* find(platform::AdvertisementKey key) const override;

 private:
  const BluezDevice* device_ = nullptr;
  std::optional<std::uint16_t> company_;
  mutable std::array<platform::AdvertisementValue, 5> values_;
  mutable std::array<bool, 5> present_{};
  mutable std::array<bool, 5> looked_{};
};

}  // namespace korvale::linux
