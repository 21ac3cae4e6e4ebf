#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/bluez/bluez_properties.hpp"

// The advertising-data structures of one LE advertising report (length byte, type byte, data),
// decoded into the values the survey's record reads. Pure: bytes in, values out. Everything here
// arrives over the air, so no input can make it read past the bytes it is given or fail; a
// structure it cannot use is skipped. The values come out as bluetoothd 5.66 would put them on
// its Device1 object for the same report, so a device reads the same on either path.
namespace korvale::linux {

// What the record reads of an advertisement; the structures nothing reads (flags, service data
// and the rest) are passed over.
struct AdvertisingData {
  // Valid UTF-8 and never empty; the complete local name when there is one, else the shortened.
  std::optional<std::string> name;
  bool nameComplete = false;
  // In the platform's text form, in order of first appearance, each UUID once.
  std::vector<std::string> serviceUuids;
  std::vector<ManufacturerEntry> manufacturerData;  // every entry, in order of appearance
  std::optional<std::int8_t> txPower;
  bool operator==(const AdvertisingData&) const = default;
};

// Decodes the advertising data, then the scan response. Each ends at a zero length byte or at a
// structure whose length runs past its end. The kernel's Device Found event carries both as one
// buffer; passing that whole as `advertising` reads it as bluetoothd does.
AdvertisingData parseAdvertisingData(std::span<const std::uint8_t> advertising,
                                     std::span<const std::uint8_t> scanResponse = {});

// A local-name structure's data as bluetoothd 5.66 makes it a device name: trailing NULs dropped;
// valid UTF-8 kept as it is; anything else cut at its first NUL, every non-ASCII byte made a
// space and the ends trimmed of ASCII white space. Then at most 248 bytes (its name buffer),
// cut back to whole characters. Nothing when that leaves it empty (bluetoothd then has no Name).
std::optional<std::string> advertisedName(std::span<const std::uint8_t> data);

}  // namespace korvale::linux
