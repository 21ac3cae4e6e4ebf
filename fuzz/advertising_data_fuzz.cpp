// Raw advertising reports from the air: the first byte says how many of the rest are the
// advertising data, the remainder is the scan response. The values must keep their shapes, and
// once handed to the scanner as a device's advertisement, the record must always be writable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bluetooth/ble_scanner.hpp"
#include "output/record.hpp"
#include "base/utf8.hpp"
#include "platform/linux/bluez/advertising_data.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"

namespace {

using korvale::Record;

class NoCentral final : public korvale::platform::CentralManager {
 public:
  std::int64_t state() const override { return 0; }
  void scanForPeripherals(const korvale::platform::ScanRequest&) override {}
};

class Device final : public korvale::platform::Peripheral {
 public:
  std::string identifier() const override { return "00000000-0000-5000-8000-000000000000"; }
  std::optional<std::string> name() const override { return std::nullopt; }
};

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

Record lastRecord;
int records = 0;

korvale::BLEScanner& scanner() {
  static korvale::BLEScanner* s = new korvale::BLEScanner(
      [](korvale::platform::CentralManagerDelegate&,
         std::unique_ptr<korvale::platform::SerialQueue>) { return std::make_unique<NoCentral>(); },
      korvale::ProducerHooks{[](const Record& record) {
                               lastRecord = record;
                               ++records;
                             },
                             [] { return 0.0; }});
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
  for (const auto& entry : parsed.serviceData) {
    checkUuid(entry.uuid);
    if (entry.data.size() + (entry.uuid.size() == 36 ? 16 : entry.uuid.size() / 2) > 238)
      __builtin_trap();
  }
  for (const auto& entry : parsed.manufacturerData)
    if (entry.payload.size() > 236) __builtin_trap();

  // The values as the device cache holds them, through the scanner into a line.
  korvale::linux::BluezDevice device;
  device.name = parsed.name;
  if (parsed.txPower) device.txPower = *parsed.txPower;
  device.manufacturerData = parsed.manufacturerData;
  device.serviceUuids = parsed.serviceUuids;
  const korvale::linux::BluezAdvertisement advertisement(device, std::nullopt);
  NoCentral central;
  const int before = records;
  scanner().centralManagerDidDiscoverPeripheral(central, Device(), advertisement, -50);
  if (records != before + 1) __builtin_trap();
  if (!korvale::jsonLine(lastRecord)) __builtin_trap();
  return 0;
}
