#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth_central.hpp"

// The advertising-data structures of one LE advertising report (length byte, type byte, data),
// decoded into the values the survey's record reads. Pure: bytes in, values out. Everything here
// arrives over the air, so no input can make it read past the bytes it is given or fail; a
// structure it cannot use is skipped. The values come out as bluetoothd 5.66 would put them on
// its Device1 object for the same report, so a device reads the same on either path.
namespace korvale::sys {

// One report's values, decoded into storage that the next report reuses. Bytes and names are
// views into the report where it can be used as it came, so they are valid while it is.
class AdvertisingData {
 public:
  // Decodes the advertising data, then the scan response, over what the last report left. Each
  // ends at a zero length byte or at a structure whose length runs past its end. The kernel's
  // Device Found event carries both as one buffer; passing that whole as `advertising` reads it
  // as bluetoothd does. Only what the record reads is kept: flags, service data and the rest are
  // passed over.
  void parse(std::span<const std::uint8_t> advertising,
             std::span<const std::uint8_t> scanResponse = {});

  // Valid UTF-8 and never empty: the complete local name when there is one, else the shortened.
  std::optional<std::string_view> name() const { return name_; }
  // The manufacturer data as the bus would show it for a new device: the first entry of the
  // lowest company, its identifier in front (little-endian, as on the air).
  std::optional<std::span<const std::uint8_t>> manufacturerData() const { return manufacturer_; }
  // In the platform's text form, in order of first appearance, each UUID once.
  std::span<const platform::ServiceUuid> serviceUuids() const {
    return {uuids_.data(), uuidCount_};
  }
  std::optional<std::int8_t> txPower() const { return txPower_; }

 private:
  void decodeAll(std::span<const std::uint8_t> bytes);
  void decode(std::uint8_t type, std::span<const std::uint8_t> data);
  void addUuids(std::span<const std::uint8_t> data, std::size_t size);

  std::optional<std::string_view> name_;
  bool nameComplete_ = false;
  std::optional<std::span<const std::uint8_t>> manufacturer_;
  std::uint16_t manufacturerCompany_ = 0;
  std::vector<platform::ServiceUuid> uuids_;  // the first uuidCount_ are this report's
  std::size_t uuidCount_ = 0;
  std::optional<std::int8_t> txPower_;
  std::string mended_;  // the name in use, when it had to be mended
  std::string trial_;   // a later name being mended, until it wins
};

// A local-name structure's data as bluetoothd 5.66 makes it a device name: trailing NULs dropped;
// valid UTF-8 kept as it is; anything else cut at its first NUL, every non-ASCII byte made a
// space and the ends trimmed of ASCII white space. Then at most 248 bytes (its name buffer),
// cut back to whole characters. Nothing when that leaves it empty (bluetoothd then has no Name).
// A view into `data`, or into `mended` when the name had to be changed.
std::optional<std::string_view> advertisedName(std::span<const std::uint8_t> data,
                                               std::string& mended);

}  // namespace korvale::sys
