#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/record_schema.hpp"

namespace korvale::view {

// Why a line of the stream was not used. Every such line is counted, never fatal.
enum class Skip : std::uint8_t {
  kNotObject,    // not JSON, or JSON that is not an object
  kUnknownType,  // a "type" this reader does not know
  kBadKey,       // a key it needs is missing or of the wrong kind
  kTooLong,      // longer than the line limit
  kPartial,      // the input ended, or was emptied, in the middle of the line
};
inline constexpr std::size_t kSkipKinds = 5;
using SkipCounts = std::array<std::uint64_t, kSkipKinds>;

// The fields of each record type that the viewer uses. Text views stay valid only until the next
// line is parsed.
struct Ready {
  double ts;
};
struct LocState {
  std::string_view state;
  double ts;
};
struct BleState {
  std::string_view state;
  double ts;
};
// What a ble record says beyond what the tables show, for its detail view. A key that is missing
// or of the wrong kind is left empty.
struct BleDetails {
  std::string_view companyId, mfgHex;
  std::span<const std::string_view> services;
  std::optional<std::int64_t> txPower;
  std::optional<bool> connectable;
};
struct Ble {
  std::string_view id, name, vendor, hint;
  std::int64_t rssi;
  double ts;
  const BleDetails* details = nullptr;  // only when the parser was asked for them
};
struct Network {
  std::string_view id, ssid, bssid, width, band, security;
  std::int64_t rssi, snr, channel;
  bool hotspot;
  std::optional<std::int64_t> noise = std::nullopt;
};
struct Wifi {
  std::span<const Network> items;
  double ts;
};
struct WifiError {
  std::string_view error;
  double ts;
};
// One alternative for each of the schema's types, in the order of schema::Type.
using Record = std::variant<Ready, LocState, BleState, Ble, Wifi, WifiError>;
static_assert(std::variant_size_v<Record> == schema::kTypeCount);
template <schema::Type kType, typename T>
inline constexpr bool kAlternativeIs =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kType), Record>, T>;
static_assert(kAlternativeIs<schema::Type::kReady, Ready> &&
              kAlternativeIs<schema::Type::kLocState, LocState> &&
              kAlternativeIs<schema::Type::kBleState, BleState> &&
              kAlternativeIs<schema::Type::kBle, Ble> &&
              kAlternativeIs<schema::Type::kWifi, Wifi> &&
              kAlternativeIs<schema::Type::kWifiError, WifiError>);

using schema::kTypeNames;

}  // namespace korvale::view
