#pragma once

#include <cstdint>
#include <optional>

#include "platform/linux/bluez/advertisement.hpp"
#include "platform/linux/bluez/bluez_identifier.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"

namespace korvale::sys {

// The advertisement a device of the cache just made, as the model of it: views into the cache.
// - manufacturer data: the entry this report brought (`company`) when it names one, else the
//   lowest identifier;
// - Name, both as the local name and as the name the host knows: bluetoothd keeps one (Alias
//   would fall back to the address);
// - TxPower and the UUIDs when bluetoothd has them;
// - no connectable flag: bluetoothd does not tell an unprivileged client.
// The identifier is made by `ids` on first use and kept with the device.
void fillFromDevice(Advertisement& model, BluezDevice& device, const BluezAdapter* adapter,
                    DeviceIdentifiers& ids, std::optional<std::uint16_t> company);

}  // namespace korvale::sys
