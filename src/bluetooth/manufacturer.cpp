/*
 * Turns one advertisement's manufacturer bytes into four display labels, written over strings the
 * caller owns. The first two bytes give a company id; both hex labels are formatted from the
 * bytes, then the vendor and hint come from the Apple sub-type rules, the company table or a
 * fallback. The overload taking ManufacturerLabels does the work, and the other two only choose
 * where the strings live. Each path writes all four strings, which is what lets a caller reuse
 * them.
 */
#include "bluetooth/manufacturer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"

namespace korvale {
namespace {

constexpr std::uint16_t kApple = 0x004C;
// Limits the hex label to 24 digits, two for each byte.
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

// Three different fallbacks: this one when no company id could be read, kUnlistedVendor for an id
// outside the table, and kAppleShortHint for Apple data that ends right after the id.
constexpr std::string_view kOtherVendor = "기타 BLE";
constexpr std::string_view kUnlistedVendor = "BLE";
constexpr std::string_view kAppleShortHint = "기기";

// `payload`: the manufacturer data after the company identifier.
void appleHint(ByteCursor payload, std::string& hint) {
  const std::optional<std::uint8_t> type = payload.u8();
  if (!type) return void(hint.assign(kAppleShortHint));
  for (const AppleType& row : kAppleTypes)
    if (row.type == *type) return void(hint.assign(row.hint));
  constexpr std::string_view kPrefix = "Continuity(0x";
  // Room for the prefix, two digits and the closing bracket. The prefix has 13 characters, so type
  // 0x1E puts "1E" at 13 and 14 and ")" at 15, giving "Continuity(0x1E)".
  hint.resize(kPrefix.size() + 3);
  kPrefix.copy(hint.data(), kPrefix.size());
  writeHexByte(&hint[kPrefix.size()], *type, HexCase::kUpper);
  hint.back() = ')';
}

}  // namespace

void classifyManufacturer(std::optional<std::span<const std::uint8_t>> data,
                          const ManufacturerLabels& out) {
  // Absent data becomes an empty span, so it fails the two-byte read below just as empty or
  // one-byte data does.
  const std::span<const std::uint8_t> bytes = data.value_or(std::span<const std::uint8_t>());
  ByteCursor in(bytes);
  const std::optional<std::uint16_t> company = in.le16();
  // The strings may still hold the previous advertisement's labels, so they are cleared here and
  // not merely left alone.
  if (!company) {
    out.companyHex.clear();
    out.mfgHex.clear();
    out.vendor.assign(kOtherVendor);
    out.hint.clear();
    return;
  }
  const std::uint16_t id = *company;

  // Both hex labels written in place over strings sized first: appending digit by digit
  // checked the capacity for every one.
  out.companyHex.resize(6);
  out.companyHex[0] = '0';
  out.companyHex[1] = 'x';
  // High byte first, the reverse of the order received: bytes 2D 01 are id 0x012D and print as
  // "0x012D".
  writeHexByte(&out.companyHex[2], static_cast<std::uint8_t>(id >> 8), HexCase::kUpper);
  writeHexByte(&out.companyHex[4], static_cast<std::uint8_t>(id & 0xFF), HexCase::kUpper);

  const std::size_t dumped = std::min(bytes.size(), kDumpBytes);
  out.mfgHex.resize(2 * dumped);
  for (std::size_t i = 0; i < dumped; ++i)
    writeHexByte(&out.mfgHex[2 * i], bytes[i], HexCase::kUpper);

  if (id == kApple) {
    out.vendor.assign("Apple");
    // Reading the id has moved `in` past bytes 0 and 1, so the hint rules start at byte 2.
    appleHint(in, out.hint);
    return;
  }
  for (const Company& row : kCompanies) {
    if (row.id != id) continue;
    out.vendor.assign(row.vendor);
    out.hint.assign(row.hint);
    return;
  }
  out.vendor.assign(kUnlistedVendor);
  // Copies the label written above, so the hex step has to come before this one.
  out.hint.assign(out.companyHex);
}

void classifyManufacturer(std::optional<std::span<const std::uint8_t>> data,
                          ManufacturerInfo& info) {
  classifyManufacturer(data, {info.vendor, info.hint, info.companyHex, info.mfgHex});
}

ManufacturerInfo classifyManufacturer(std::optional<std::span<const std::uint8_t>> data) {
  ManufacturerInfo info;
  classifyManufacturer(data, info);
  return info;
}

}  // namespace korvale
