#include "bluetooth/manufacturer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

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

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendHexByte(std::string& out, std::uint8_t byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

std::string appleHint(std::span<const std::uint8_t> data) {
  if (data.size() < 3) return std::string(kAppleShortHint);
  const std::uint8_t type = data[2];
  for (const AppleType& row : kAppleTypes)
    if (row.type == type) return std::string(row.hint);
  std::string hint = "Continuity(0x";
  appendHexByte(hint, type);
  hint.push_back(')');
  return hint;
}

}  // namespace

ManufacturerInfo classifyManufacturer(std::optional<std::span<const std::uint8_t>> data) {
  ManufacturerInfo info;
  if (!data || data->size() < 2) {
    info.vendor = kOtherVendor;
    return info;
  }
  const std::span<const std::uint8_t> bytes = *data;
  const std::uint16_t id = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));

  info.companyHex.reserve(6);
  info.companyHex = "0x";
  appendHexByte(info.companyHex, static_cast<std::uint8_t>(id >> 8));
  appendHexByte(info.companyHex, static_cast<std::uint8_t>(id & 0xFF));

  const std::size_t dumped = std::min(bytes.size(), kDumpBytes);
  info.mfgHex.reserve(2 * dumped);
  for (std::size_t i = 0; i < dumped; ++i) appendHexByte(info.mfgHex, bytes[i]);

  if (id == kApple) {
    info.vendor = "Apple";
    info.hint = appleHint(bytes);
    return info;
  }
  for (const Company& row : kCompanies) {
    if (row.id != id) continue;
    info.vendor = row.vendor;
    info.hint = row.hint;
    return info;
  }
  info.vendor = kUnlistedVendor;
  info.hint = info.companyHex;
  return info;
}

}  // namespace korvale
