#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/bluetooth_central.hpp"
#include "platform/linux/bluez/advertising_data.hpp"
#include "platform/linux/bluez/bluez_identifier.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"
#include "platform/linux/bluez/mgmt_events.hpp"

namespace korvale::linux {

// One Device Found event as the advertisement the survey reads: its own advertising data and scan
// response, and the kernel's word on whether it was connectable. The data is decoded when first
// looked up, so a report the signal window turns away costs nothing more. Manufacturer data is
// the lowest company's entry with its identifier in front, as a new device reads on the bus.
class MgmtAdvertisement final : public platform::AdvertisementData {
 public:
  explicit MgmtAdvertisement(const MgmtDeviceFound& found) : found_(found) {}
  const platform::AdvertisementValue* find(platform::AdvertisementKey key) const override;

 private:
  void decode() const;

  const MgmtDeviceFound& found_;
  mutable bool decoded_ = false;
  mutable std::array<std::optional<platform::AdvertisementValue>, 5> values_;
};

// The device of a Device Found event: the identifier the bus path gives it, from `identify`, and
// the name bluetoothd knows for it, from the device `lookUp` finds (null: not made yet, or gone).
// Each is found only when asked for: after the survey's signal window, and the name only for a
// report without one of its own.
template <typename Identify, typename LookUp>
class MgmtPeripheral final : public platform::Peripheral {
 public:
  MgmtPeripheral(Identify identify, LookUp lookUp)
      : identify_(std::move(identify)), lookUp_(std::move(lookUp)) {}
  std::string identifier() const override { return std::string(identify_()); }
  void identifierInto(std::string& out) const override { out.assign(identify_()); }
  std::optional<std::string> name() const override {
    const BluezDevice* known = lookUp_();
    return known ? known->name : std::nullopt;
  }
  bool nameInto(std::string& out) const override {
    const BluezDevice* known = lookUp_();
    if (!known || !known->name) return false;
    out.assign(*known->name);
    return true;
  }

 private:
  Identify identify_;
  LookUp lookUp_;
};

// The identifiers of the devices heard on the management socket, each made once. An address that
// rotates makes a new entry each time, so the table is emptied when it grows past a bound, and
// when the adapter's address is another.
class MgmtIdentifiers {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  explicit MgmtIdentifiers(DeviceIdentifiers& ids = perHostIdentifiers()) : made_(ids) {}
  // The identifier `ids` gives the device as Device1 names it: its address text and "public" or
  // "random" for `addressType`, which must be an LE one. Valid until the next call.
  const std::string& of(std::string_view adapterAddress, const std::array<std::uint8_t, 6>& address,
                        std::string_view addressType);

 private:
  DeviceIdentifiers& made_;
  std::string adapter_;
  std::unordered_map<std::uint64_t, std::string> ids_;
};

// Device Found events handed to the survey as advertisements, as the bus path hands its devices:
// what the central and its benchmark both run for each event of the adapter in use.
class MgmtReports {
 public:
  explicit MgmtReports(DeviceIdentifiers& ids = perHostIdentifiers()) : ids_(ids) {}
  // One event of the adapter at `adapterPath`, whose cache is `objects`; nothing for a BR/EDR
  // inquiry result, which is no LE advertisement.
  void deliver(const MgmtDeviceFound& found, const BluezObjects& objects,
               const std::string& adapterPath, const BluezAdapter& adapter,
               platform::CentralManager& central, platform::CentralManagerDelegate& delegate);

 private:
  MgmtIdentifiers ids_;
};

}  // namespace korvale::linux
