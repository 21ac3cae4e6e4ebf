#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The record stream's schema: the records' types, the keys each type carries and the kind of
// value under each key. korvale's producers name their keys from here, and the readers
// (korvale-view's parser, korvale-mqtt's router and room maker) look them up here, so that each
// key is spelled once for all three programs.
namespace korvale::schema {

// The kinds of value under a key, as the line writer writes them.
enum class Kind : std::uint8_t {
  kText,
  kInteger,
  kReal,
  kBoolean,
  kIntegerOrNull,  // an integer, or null when there is none
  kTextList,
  kRecordList,
};

struct Key {
  std::string_view name;
  Kind kind;
};

// Every record's.
inline constexpr Key kType{"type", Kind::kText};
inline constexpr Key kTs{"ts", Kind::kReal};
// loc_state and ble_state.
inline constexpr Key kState{"state", Kind::kText};
// ble; id and rssi are also a network's.
inline constexpr Key kId{"id", Kind::kText};
inline constexpr Key kName{"name", Kind::kText};
inline constexpr Key kVendor{"vendor", Kind::kText};
inline constexpr Key kHint{"hint", Kind::kText};
inline constexpr Key kCompanyId{"company_id", Kind::kText};
inline constexpr Key kMfgHex{"mfg_hex", Kind::kText};
inline constexpr Key kServices{"services", Kind::kTextList};
inline constexpr Key kTxPower{"tx_power", Kind::kIntegerOrNull};
inline constexpr Key kRssi{"rssi", Kind::kInteger};
inline constexpr Key kConnectable{"connectable", Kind::kBoolean};
// wifi: its networks, each a record of the network keys, and how many.
inline constexpr Key kItems{"items", Kind::kRecordList};
inline constexpr Key kCount{"count", Kind::kInteger};
// A network of a wifi record.
inline constexpr Key kSsid{"ssid", Kind::kText};
inline constexpr Key kBssid{"bssid", Kind::kText};
inline constexpr Key kNoise{"noise", Kind::kInteger};
inline constexpr Key kSnr{"snr", Kind::kInteger};
inline constexpr Key kChannel{"channel", Kind::kInteger};
inline constexpr Key kWidth{"width", Kind::kText};
inline constexpr Key kBand{"band", Kind::kText};
inline constexpr Key kSecurity{"security", Kind::kText};
inline constexpr Key kIsHotspot{"is_hotspot", Kind::kBoolean};
// wifi_error.
inline constexpr Key kError{"error", Kind::kText};

enum class Type : std::uint8_t { kReady, kLocState, kBleState, kBle, kWifi, kWifiError };
inline constexpr std::size_t kTypeCount = 6;
// The "type" word of each, in the order of Type.
inline constexpr std::array<std::string_view, kTypeCount> kTypeNames = {
    "ready", "loc_state", "ble_state", "ble", "wifi", "wifi_error"};

constexpr std::string_view typeName(Type type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}
// The type whose word is `name`; nothing for a word this schema does not know.
constexpr std::optional<Type> typeNamed(std::string_view name) {
  for (std::size_t i = 0; i < kTypeCount; ++i)
    if (kTypeNames[i] == name) return static_cast<Type>(i);
  return std::nullopt;
}

// Each type's keys, in the order korvale writes them; every one is always there.
inline constexpr Key kReadyKeys[] = {kType, kTs};
inline constexpr Key kStateKeys[] = {kType, kState, kTs};
inline constexpr Key kBleKeys[] = {kType,   kId,       kName,    kVendor, kHint,        kCompanyId,
                                   kMfgHex, kServices, kTxPower, kRssi,   kConnectable, kTs};
inline constexpr Key kWifiKeys[] = {kType, kItems, kCount, kTs};
inline constexpr Key kNetworkKeys[] = {kId,      kSsid,  kBssid, kRssi,     kNoise,    kSnr,
                                       kChannel, kWidth, kBand,  kSecurity, kIsHotspot};
inline constexpr Key kWifiErrorKeys[] = {kType, kError, kTs};

constexpr std::span<const Key> keysOf(Type type) {
  switch (type) {
    case Type::kReady:
      return kReadyKeys;
    case Type::kLocState:
    case Type::kBleState:
      return kStateKeys;
    case Type::kBle:
      return kBleKeys;
    case Type::kWifi:
      return kWifiKeys;
    case Type::kWifiError:
      return kWifiErrorKeys;
  }
  return {};
}

}  // namespace korvale::schema
