// Manufacturer data from the air, as bluetoothd hands it over (company identifier apart from its
// payload), through the advertisement data, the classifier and the scanner into a line: the
// labels must keep their shapes and the record must always be writable.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "bluetooth/ble_scanner.hpp"
#include "bluetooth/manufacturer.hpp"
#include "output/record.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"

namespace {

using korvale::ManufacturerInfo;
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

bool isUpperHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void checkLabels(const ManufacturerInfo& info, const uint8_t* data, size_t size) {
  if (size < 2) {
    if (info.vendor != "기타 BLE" || !info.hint.empty() || !info.companyHex.empty() ||
        !info.mfgHex.empty())
      __builtin_trap();
    return;
  }
  if (info.companyHex.size() != 6 || info.companyHex.compare(0, 2, "0x") != 0 ||
      !isUpperHex(info.companyHex.substr(2)))
    __builtin_trap();
  if (info.mfgHex.size() != 2 * std::min<size_t>(size, 12) || !isUpperHex(info.mfgHex))
    __builtin_trap();
  for (size_t i = 0; i < info.mfgHex.size() / 2; ++i)
    if (std::stoul(info.mfgHex.substr(2 * i, 2), nullptr, 16) != data[i]) __builtin_trap();
  if (info.vendor.empty() || info.hint.empty()) __builtin_trap();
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
  checkLabels(korvale::classifyManufacturer(std::span<const uint8_t>(data, size)), data, size);

  // The same bytes as bluetoothd delivers them: the first two are the company identifier.
  korvale::linux::BluezDevice device;
  if (size >= 2) {
    uint16_t company = static_cast<uint16_t>(data[0] | (data[1] << 8));
    device.manufacturerData.push_back({company, std::vector<uint8_t>(data + 2, data + size)});
  }
  const korvale::linux::BluezAdvertisement advertisement(device, std::nullopt);
  NoCentral central;
  const int before = records;
  scanner().centralManagerDidDiscoverPeripheral(central, Device(), advertisement, -50);
  if (records != before + 1) __builtin_trap();
  const auto* mfgHex = lastRecord.find("mfg_hex");
  const auto expected = korvale::classifyManufacturer(
      size >= 2 ? std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(data, size))
                : std::nullopt);
  if (mfgHex == nullptr || std::get<std::string>(*mfgHex) != expected.mfgHex) __builtin_trap();
  if (!korvale::jsonLine(lastRecord)) __builtin_trap();
  return 0;
}
