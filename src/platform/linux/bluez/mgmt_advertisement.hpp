#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/bluetooth_central.hpp"
#include "platform/linux/bluez/advertisement.hpp"
#include "platform/linux/bluez/advertising_data.hpp"
#include "platform/linux/bluez/bluez_identifier.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"
#include "platform/linux/bluez/mgmt_events.hpp"

namespace korvale::sys {

// One Device Found event as the model of its advertisement: its own advertising data and scan
// response, decoded into `decoded` (views into the event, and into `decoded`), and the kernel's
// word on whether it was connectable. `identify()` gives the device's identifier, `lookUp()` the
// device bluetoothd has made for it (null: not yet, or gone). A report with a name of its own
// gives the host that name, as bluetoothd takes it from the same report; only for one without
// is bluetoothd's device looked up.
template <typename Identify, typename LookUp>
void fillFromDeviceFound(Advertisement& model, const MgmtDeviceFound& found,
                         AdvertisingData& decoded, const Identify& identify, const LookUp& lookUp) {
  decoded.parse(found.eir);
  model.id = identify();
  model.localName = decoded.name();
  model.manufacturerData = decoded.manufacturerData();
  if (!decoded.serviceUuids().empty()) model.services = decoded.serviceUuids();
  if (decoded.txPower()) model.txPower = *decoded.txPower();
  model.connectable = found.connectable();
  if (model.localName) {
    model.knownName = model.localName;
  } else if (const BluezDevice* known = lookUp(); known != nullptr && known->name) {
    model.knownName = *known->name;
  }
}

// The devices heard on the management socket, each worked out once: its identifier, and the
// device bluetoothd has made for it, looked up again only once the cache has gained or lost a
// device. An address that rotates makes a new entry each time, so the table is emptied when it
// grows past a bound, and when the adapter's address is another.
class MgmtIdentifiers {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  struct Heard {
    std::string id;
    MgmtAddressText text{std::array<std::uint8_t, 6>{}};
    // bluetoothd's device as last looked up (null: none), and the cache's generation then.
    const BluezDevice* device = nullptr;
    std::optional<std::uint64_t> lookedUpAt;
  };

  explicit MgmtIdentifiers(DeviceIdentifiers& ids = perHostIdentifiers()) : made_(ids) {}
  // The identifier `ids` gives the device as Device1 names it: its address text and "public" or
  // "random" for `addressType`, which must be an LE one. Valid until the next call.
  const std::string& of(std::string_view adapterAddress, const std::array<std::uint8_t, 6>& address,
                        std::string_view addressType) {
    return heard(adapterAddress, address, addressType).id;
  }
  // The entry of that device, made now if it is new. Valid until the next call.
  Heard& heard(std::string_view adapterAddress, const std::array<std::uint8_t, 6>& address,
               std::string_view addressType);
  // Every device looked up is looked up again, as when the cache has changed.
  void forgetDevices();

 private:
  DeviceIdentifiers& made_;
  std::string adapter_;
  std::unordered_map<std::uint64_t, Heard> heard_;
};

// Device Found events handed to the survey as advertisements, as the bus path hands its devices:
// what the central and its benchmark both run for each event of the adapter in use.
class MgmtReports {
 public:
  explicit MgmtReports(DeviceIdentifiers& ids = perHostIdentifiers()) : ids_(ids) {}
  // One event of the adapter at `adapterPath`, whose cache is `objects`, through `view`; nothing
  // for a BR/EDR inquiry result, which is no LE advertisement.
  void deliver(const MgmtDeviceFound& found, const BluezObjects& objects,
               const std::string& adapterPath, const BluezAdapter& adapter, AdvertisementView& view,
               platform::CentralManager& central, platform::CentralManagerDelegate& delegate);

 private:
  MgmtIdentifiers ids_;
  // The cache and adapter the entries' devices were looked up in.
  const BluezObjects* objects_ = nullptr;
  std::string adapterPath_;
  AdvertisingData decoded_;  // the event being delivered, in storage kept from one to the next
};

}  // namespace korvale::sys
