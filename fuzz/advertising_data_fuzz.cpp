// Raw advertising reports from the air: the first byte says how many of the rest are the
// advertising data, the remainder is the scan response. The values must keep their shapes, and
// once handed to the scanner as a device's advertisement, the record must always be writable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "platform/linux/bluez/advertising_data.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"
#include "support/scanner_sink.hpp"

namespace {

using korvale::Record;

bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The platform's text form: 4 or 8 upper-case digits, or 36 characters off the base UUID. A
// short form that could have been shorter, or a long one on the base, is a defect.
void checkUuid(const std::string& uuid) {
  if (uuid.size() == 4 || uuid.size() == 8) {
    for (char c : uuid)
      if (!isUpperHex(c)) __builtin_trap();
    if (uuid.size() == 8 && uuid.compare(0, 4, "0000") == 0) __builtin_trap();
    return;
  }
  if (uuid.size() != 36) __builtin_trap();
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !isUpperHex(uuid[i])) __builtin_trap();
  }
  if (uuid.compare(8, 28, "-0000-1000-8000-00805F9B34FB") == 0) __builtin_trap();
  // The bus path reads the same UUID into the same text.
  std::string lower = uuid;
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (korvale::linux::serviceUuidText(lower) != uuid) __builtin_trap();
}

korvale::testing::ScannerSink& sink() {
  static auto* s = new korvale::testing::ScannerSink;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], rest.size());
  const auto parsed = korvale::linux::parseAdvertisingData(rest.first(split), rest.subspan(split));

  if (parsed.name) {
    if (parsed.name->empty() || parsed.name->size() > 248 || !korvale::isValidUtf8(*parsed.name))
      __builtin_trap();
  } else if (parsed.nameComplete) {
    __builtin_trap();
  }
  for (const std::string& uuid : parsed.serviceUuids) checkUuid(uuid);
  for (std::size_t i = 0; i < parsed.serviceUuids.size(); ++i)
    for (std::size_t j = i + 1; j < parsed.serviceUuids.size(); ++j)
      if (parsed.serviceUuids[i] == parsed.serviceUuids[j]) __builtin_trap();
  for (const auto& entry : parsed.manufacturerData)
    if (entry.payload.size() > 236) __builtin_trap();

  // The values as the device cache holds them, through the scanner into a line.
  korvale::linux::BluezDevice device;
  device.name = parsed.name;
  if (parsed.txPower) device.txPower = *parsed.txPower;
  device.manufacturerData = parsed.manufacturerData;
  device.serviceUuids = parsed.serviceUuids;
  const std::optional<Record> record = sink().advertise(device);
  if (!record) __builtin_trap();
  if (!korvale::jsonLine(*record)) __builtin_trap();
  return 0;
}
