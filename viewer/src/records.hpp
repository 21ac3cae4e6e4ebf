#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace korvale::view {

// Why a line of the stream was not used. Every such line is counted, never fatal.
enum class Skip : std::uint8_t {
  NotObject,    // not JSON, or JSON that is not an object
  UnknownType,  // a "type" this reader does not know
  BadKey,       // a key it needs is missing or of the wrong kind
  TooLong,      // longer than the line limit
  Partial,      // the input ended, or was emptied, in the middle of the line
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
using Record = std::variant<Ready, LocState, BleState, Ble, Wifi, WifiError>;

// Type words in the order of the Record alternatives.
inline constexpr std::array<std::string_view, std::variant_size_v<Record>> kTypeNames = {
    "ready", "loc_state", "ble_state", "ble", "wifi", "wifi_error"};

}  // namespace korvale::view
