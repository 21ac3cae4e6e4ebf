/*
 * Fills the model from a cached device in one pass; apart from the identifier, a field the device
 * has no value for keeps what the model held before.
 */
#include "platform/linux/bluez/bluez_advertisement.hpp"

#include <algorithm>
#include <string>

namespace korvale::sys {

void fillFromDevice(Advertisement& model, BluezDevice& device, const BluezAdapter* adapter,
                    DeviceIdentifiers& ids, std::optional<std::uint16_t> company) {
  if (device.identifier.empty()) {
    // Has to outlive the reference bound to it on the next line.
    const std::string none;
    const std::string& adapterAddress = adapter && adapter->address ? *adapter->address : none;
    device.identifier =
        ids.identify(adapterAddress, device.address.value_or(""), device.addressType.value_or(""));
  }
  model.id = device.identifier;

  const std::vector<ManufacturerEntry>& entries = device.manufacturerData;
  if (!entries.empty()) {
    // Entries must be in ascending order: with 0x0006 and 0x004C held, company 0x0059 is not found
    // and 0x0006 stays chosen.
    auto chosen = entries.begin();
    if (company) {
      const auto named =
          std::find_if(entries.begin(), entries.end(),
                       [&](const ManufacturerEntry& e) { return e.company == *company; });
      if (named != entries.end()) chosen = named;
    }
    model.manufacturerData = chosen->bytes;
  }
  if (device.name) model.localName = model.knownName = *device.name;
  if (device.txPower) model.txPower = *device.txPower;
  if (device.serviceUuids) model.services = *device.serviceUuids;
}

}  // namespace korvale::sys
