#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A fleet's shared naming of devices: the fleet key, the identity resolving keys (IRKs) of known
// devices, and the name-based ids made from them. Pure but for reading the two files, so korvale,
// which makes the ids, and korvale-mqtt, which maps them back to labels, agree byte for byte.
namespace korvale {

// An identity resolving key, most significant byte first: the bytes are the AES key as they are.
using Irk = std::array<std::uint8_t, 16>;
// A device address, most significant byte first, as "AA:BB:CC:DD:EE:FF" writes it.
using DeviceAddress = std::array<std::uint8_t, 6>;
// A UUID's 16 bytes in their text order.
using UuidBytes = std::array<std::uint8_t, 16>;

// This application's id: ids are made under namespaces derived from it, never from a machine id or
// key as they are.
inline constexpr UuidBytes kApplicationId = {0x57, 0xc8, 0x78, 0xd8, 0x26, 0x84, 0x4a, 0x7f,
                                             0x8c, 0x73, 0x2a, 0x2e, 0xfd, 0xb0, 0x34, 0xaf};

// The fleet key: the secret every sensor of one fleet holds.
struct IdKey {
  std::vector<std::uint8_t> bytes;
};

// The key in `text`: hex digits (either case), at least 32 of them and an even count, with
// optional whitespace around them and nothing else. Nothing, with `error` set, otherwise.
std::optional<IdKey> parseIdKey(std::string_view text, std::string& error);

// The key in the file at `path`, which must be a regular file that neither group nor others may
// use. `error` names the file and never shows its content.
std::optional<IdKey> readIdKey(const std::string& path, std::string& error);

// One known device: a line of an IRK file.
struct IrkEntry {
  Irk irk;
  std::optional<DeviceAddress> identity;  // its public or static address, when given
  std::string label;                      // valid UTF-8, trimmed; may be empty
  int line = 0;                           // 1 for the file's first line
};

// One IRK token: "irk:<32 hex>" or bare 32 hex digits (most significant byte first),
// "bluez:<32 hex>" (BlueZ's storage, least significant first), "base64:<24 characters>" or a bare
// 24-character token ending in "==" (an Apple keychain's, least significant first).
std::optional<Irk> parseIrk(std::string_view token);

// The IRK list in `text`, one device per line: IRK [IDENTITY-ADDRESS] [LABEL...]; blank lines
// and lines whose first non-blank character is '#' are skipped. A bad line, or a second line with
// an IRK or identity address already listed, gives nothing and `error` = "SOURCE:LINE: reason".
std::optional<std::vector<IrkEntry>> parseIrkList(std::string_view text, std::string_view source,
                                                  std::string& error);

// The IRK list in the file at `path`, under the same rule as readIdKey's file. Errors name the
// file as their source.
std::optional<std::vector<IrkEntry>> readIrkFile(const std::string& path, std::string& error);

// "XX:XX:XX:XX:XX:XX" with hex digits of either case; nothing for anything else.
std::optional<DeviceAddress> parseDeviceAddress(std::string_view text);
// The address as Device1 names it: upper-case, with colons.
std::string deviceAddressText(const DeviceAddress& address);

// A resolved device's identity name: "irk:<32 lower-case hex>".
std::string irkIdentityName(const Irk& irk);
// An unresolved device's identity name: "<address>\n<type>", the address upper-cased.
std::string addressIdentityName(std::string_view address, std::string_view addressType);
// An IRK file line for a device: "irk:<hex> <ADDRESS> <label>", with what cannot stand in a
// label (line breaks and other control characters, text that is not UTF-8) made into spaces and
// replacement characters, so parseIrkList reads back the IRK and address.
std::string irkFileLine(const Irk& irk, const DeviceAddress& identity, std::string_view label);

// The namespace of a fleet's ids: the first 16 bytes of HMAC-SHA256 keyed with the fleet key over
// this application's id. The key cannot be read back from it.
UuidBytes fleetNamespace(const IdKey& key);

// The name-based (SHA-1, version 5) UUID of `name` under `ns`, as 36 upper-case characters.
std::string uuidV5Upper(const UuidBytes& ns, std::string_view name);

}  // namespace korvale
