// Manufacturer data from the air, as the device cache keeps it (the company identifier bluetoothd
// strips put back in front), through the advertisement model, the classifier and the scanner into
// a line: the labels must keep their shapes and the record must always be writable.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/record.hpp"
#include "bluetooth/manufacturer.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"
#include "support/scanner_sink.hpp"

namespace {

using korvale::ManufacturerInfo;
using korvale::Record;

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

korvale::testing::ScannerSink& sink() {
  static auto* s = new korvale::testing::ScannerSink;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkLabels(korvale::classifyManufacturer(std::span<const uint8_t>(data, size)), data, size);

  // The same bytes as the cache keeps them: the first two are the company identifier.
  korvale::sys::BluezDevice device;
  if (size >= 2) {
    uint16_t company = static_cast<uint16_t>(data[0] | (data[1] << 8));
    device.manufacturerData.push_back({company, std::vector<uint8_t>(data, data + size)});
  }
  const std::optional<Record> record = sink().advertise(device);
  if (!record) __builtin_trap();
  const auto* mfgHex = record->find("mfg_hex");
  const auto expected = korvale::classifyManufacturer(
      size >= 2 ? std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(data, size))
                : std::nullopt);
  if (mfgHex == nullptr || std::get<std::string>(*mfgHex) != expected.mfgHex) __builtin_trap();
  if (!korvale::jsonLine(*record)) __builtin_trap();
  return 0;
}
