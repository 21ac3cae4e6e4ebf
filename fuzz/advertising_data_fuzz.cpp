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
#include "platform/linux/bluez/bluez_objects.hpp"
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
  std::string bus;
  if (!korvale::sys::serviceUuidText(lower, bus) || bus != uuid) __builtin_trap();
}

korvale::testing::ScannerSink& sink() {
  static auto* s = new korvale::testing::ScannerSink;
  return *s;
}

bool inside(std::span<const uint8_t> part, const uint8_t* data, size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], rest.size());
  // One parser for every input, as the management path keeps one: nothing of an earlier report
  // may leak into this one's values.
  static auto* parsed = new korvale::sys::AdvertisingData;
  parsed->parse(rest.first(split), rest.subspan(split));

  if (const auto name = parsed->name())
    if (name->empty() || name->size() > 248 || !korvale::isValidUtf8(*name)) __builtin_trap();
  const auto uuids = parsed->serviceUuids();
  for (const auto& uuid : uuids) checkUuid(uuid.text);
  for (std::size_t i = 0; i < uuids.size(); ++i)
    for (std::size_t j = i + 1; j < uuids.size(); ++j)
      if (uuids[i].text == uuids[j].text) __builtin_trap();
  // Manufacturer data is a view of this input, its company identifier in front.
  if (const auto bytes = parsed->manufacturerData())
    if (bytes->size() < 2 || bytes->size() > 238 || !inside(*bytes, data, size)) __builtin_trap();

  // The values as the device cache would hold them, through the scanner into a line.
  korvale::sys::BluezDevice device;
  if (const auto name = parsed->name()) device.name.emplace(*name);
  if (parsed->txPower()) device.txPower = *parsed->txPower();
  if (const auto bytes = parsed->manufacturerData())
    device.manufacturerData.push_back(
        {static_cast<uint16_t>((*bytes)[0] | ((*bytes)[1] << 8)), {bytes->begin(), bytes->end()}});
  device.serviceUuids.emplace(uuids.begin(), uuids.end());
  const std::optional<Record> record = sink().advertise(device);
  if (!record) __builtin_trap();
  if (!korvale::jsonLine(*record)) __builtin_trap();
  return 0;
}
