#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth_central.hpp"

// What bluetoothd keeps of the devices paired with this host, under /var/lib/bluetooth: one
// directory per adapter, and in it one per device, named by the device's identity address, whose
// "info" file (a GLib key file) holds the device's name and keys.
namespace korvale::sys {

inline constexpr const char* kBluezStorage = "/var/lib/bluetooth";

// The paired device an info file describes, if it holds [IdentityResolvingKey] Key= (32 hex
// digits, least significant byte first, optionally after "0x"): the key, `identity`, and
// [General] Name= unescaped (empty when absent).
std::optional<platform::PairedDevice> parseDeviceInfo(std::string_view text,
                                                      const DeviceAddress& identity);

// Every paired device with an IRK under `root`, adapters and devices in name order; a key or an
// identity address met a second time (one device paired with two adapters) is left out. Nothing,
// with `error` set, when `root` or a directory or info file in it cannot be read.
std::optional<std::vector<platform::PairedDevice>> readPairedDevices(const std::string& root,
                                                                     std::string& error);

}  // namespace korvale::sys
