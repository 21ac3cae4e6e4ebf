#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/bluetooth_central.hpp"
#include "platform/linux/bluez/advertising_data.hpp"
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

// The device of a Device Found event: the identifier the bus path gives it, and the name
// bluetoothd knows for it (`known`, its Device1, may be null: not made yet, or gone).
class MgmtPeripheral final : public platform::Peripheral {
 public:
  MgmtPeripheral(const std::string& identifier, const BluezDevice* known)
      : identifier_(identifier), known_(known) {}
  std::string identifier() const override { return identifier_; }
  void identifierInto(std::string& out) const override { out.assign(identifier_); }
  std::optional<std::string> name() const override { return known_ ? known_->name : std::nullopt; }
  bool nameInto(std::string& out) const override {
    if (!known_ || !known_->name) return false;
    out.assign(*known_->name);
    return true;
  }

 private:
  const std::string& identifier_;
  const BluezDevice* known_;
};

// The identifiers of the devices heard on the management socket, each made once. An address that
// rotates makes a new entry each time, so the table is emptied when it grows past a bound, and
// when the adapter's address is another.
class MgmtIdentifiers {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  // peripheralIdentifier of the device as Device1 names it: its address text and "public" or
  // "random" for `addressType`, which must be an LE one. Valid until the next call.
  const std::string& of(std::string_view adapterAddress, const std::array<std::uint8_t, 6>& address,
                        std::string_view addressType);

 private:
  std::string adapter_;
  std::unordered_map<std::uint64_t, std::string> ids_;
};

}  // namespace korvale::linux
