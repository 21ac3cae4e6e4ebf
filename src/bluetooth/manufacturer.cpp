#include "bluetooth/manufacturer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"

namespace korvale {
namespace {

constexpr std::uint16_t kApple = 0x004C;
constexpr std::size_t kDumpBytes = 12;

struct Company {
  std::uint16_t id;
  std::string_view vendor;
  std::string_view hint;
};

// Apple's row takes its hint from the sub-type rules instead.
constexpr std::array<Company, 10> kCompanies{{
    {0x0006, "Microsoft", "PC/주변기기"},
    {0x0059, "Nordic", "비콘/센서"},
    {0x0075, "Samsung", "갤럭시/워치/버즈"},
    {0x0087, "Garmin", "스마트워치"},
    {0x00C4, "LG", "기기"},
    {0x00E0, "Google", "Android/FastPair"},
    {0x012D, "Sony", "오디오/기기"},
    {0x0157, "Xiaomi", "워치/밴드/폰"},
    {0x02E5, "Espressif", "ESP32/IoT"},
    {0x038F, "Xiaomi", "워치/밴드/폰"},
}};

struct AppleType {
  std::uint8_t type;
  std::string_view hint;
};

constexpr std::array<AppleType, 8> kAppleTypes{{
    {0x02, "iBeacon"},
    {0x05, "AirDrop"},
    {0x07, "AirPods/오디오"},
    {0x09, "AirPlay"},
    {0x0C, "Handoff"},
    {0x0F, "Nearby Action"},
    {0x10, "iPhone/iPad/Watch"},
    {0x12, "FindMy/AirTag"},
}};

constexpr std::string_view kOtherVendor = "기타 BLE";
constexpr std::string_view kUnlistedVendor = "BLE";
constexpr std::string_view kAppleShortHint = "기기";

void appendHexByte(std::string& out, std::uint8_t byte) {
  char digits[2];
  writeHexByte(digits, byte, HexCase::kUpper);
  out.append(digits, 2);
}

// `payload`: the manufacturer data after the company identifier.
void appleHint(ByteCursor payload, std::string& hint) {
  const std::optional<std::uint8_t> type = payload.u8();
  if (!type) return void(hint.assign(kAppleShortHint));
  for (const AppleType& row : kAppleTypes)
    if (row.type == *type) return void(hint.assign(row.hint));
  hint.assign("Continuity(0x");
  appendHexByte(hint, *type);
  hint.push_back(')');
}

}  // namespace

void classifyManufacturer(std::optional<std::span<const std::uint8_t>> data,
                          ManufacturerInfo& info) {
  info.companyHex.clear();
  info.mfgHex.clear();
  const std::span<const std::uint8_t> bytes = data.value_or(std::span<const std::uint8_t>());
  ByteCursor in(bytes);
  const std::optional<std::uint16_t> company = in.le16();
  if (!company) {
    info.vendor.assign(kOtherVendor);
    info.hint.clear();
    return;
  }
  const std::uint16_t id = *company;

  info.companyHex.assign("0x");
  appendHexByte(info.companyHex, static_cast<std::uint8_t>(id >> 8));
  appendHexByte(info.companyHex, static_cast<std::uint8_t>(id & 0xFF));

  const std::size_t dumped = std::min(bytes.size(), kDumpBytes);
  info.mfgHex.resize(2 * dumped);
  for (std::size_t i = 0; i < dumped; ++i)
    writeHexByte(&info.mfgHex[2 * i], bytes[i], HexCase::kUpper);

  if (id == kApple) {
    info.vendor.assign("Apple");
    appleHint(in, info.hint);
    return;
  }
  for (const Company& row : kCompanies) {
    if (row.id != id) continue;
    info.vendor.assign(row.vendor);
    info.hint.assign(row.hint);
    return;
  }
  info.vendor.assign(kUnlistedVendor);
  info.hint.assign(info.companyHex);
}

ManufacturerInfo classifyManufacturer(std::optional<std::span<const std::uint8_t>> data) {
  ManufacturerInfo info;
  classifyManufacturer(data, info);
  return info;
}

}  // namespace korvale
