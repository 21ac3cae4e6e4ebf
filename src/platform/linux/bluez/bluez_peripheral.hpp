#pragma once

#include <optional>
#include <string>

#include "platform/bluetooth_central.hpp"
#include "platform/linux/bluez/bluez_identifier.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"

namespace korvale::linux {

// The device as the survey sees it; the identifier is made by `ids` once per device and address.
class BluezPeripheral final : public platform::Peripheral {
 public:
  BluezPeripheral(BluezDevice& device, const BluezAdapter* adapter,
                  DeviceIdentifiers& ids = perHostIdentifiers())
      : device_(device), adapter_(adapter), ids_(ids) {}

  std::string identifier() const override { return made(); }
  void identifierInto(std::string& out) const override { out.assign(made()); }
  // Name stands for both the advertised and the known name; Alias would fall back to the address.
  std::optional<std::string> name() const override { return device_.name; }
  bool nameInto(std::string& out) const override {
    if (device_.name) out.assign(*device_.name);
    return device_.name.has_value();
  }

 private:
  const std::string& made() const {
    if (device_.identifier.empty()) {
      const std::string none;
      const std::string& adapterAddress = adapter_ && adapter_->address ? *adapter_->address : none;
      device_.identifier = ids_.identify(adapterAddress, device_.address.value_or(""),
                                         device_.addressType.value_or(""));
    }
    return device_.identifier;
  }

  BluezDevice& device_;
  const BluezAdapter* adapter_;
  DeviceIdentifiers& ids_;
};

}  // namespace korvale::linux
