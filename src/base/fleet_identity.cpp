#include "base/fleet_identity.hpp"

#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <string.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"
#include "base/small_file.hpp"
#include "base/text_fields.hpp"
#include "base/utf8.hpp"

namespace korvale {
namespace {

constexpr std::size_t kMinKeyDigits = 32;

bool allHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

std::optional<Irk> hexIrk(std::string_view hex) {
  Irk irk;
  if (hex.size() != 2 * irk.size() || !readHex(hex, irk)) return std::nullopt;
  return irk;
}

// 16 bytes as 24 characters of padded base64; nothing for any other token.
std::optional<Irk> base64Irk(std::string_view text) {
  if (text.size() != 24 || !text.ends_with("==")) return std::nullopt;
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::uint8_t bytes[BASE64_DECODE_LENGTH(24)];
  std::size_t length = sizeof bytes;
  if (!base64_decode_update(&ctx, &length, bytes, text.size(), text.data()) ||
      !base64_decode_final(&ctx) || length != 16)
    return std::nullopt;
  Irk irk;
  std::copy_n(bytes, 16, irk.begin());
  return irk;
}

Irk reversed(Irk irk) {
  std::reverse(irk.begin(), irk.end());
  return irk;
}

// 17 characters with colons in their places.
bool addressShaped(std::string_view token) {
  if (token.size() != 17) return false;
  for (std::size_t i = 2; i < 17; i += 3)
    if (token[i] != ':') return false;
  return true;
}

// A token after the IRK that is meant as an address, valid or not: address-shaped, or hex digits
// and at least three colons. A mistyped address is refused, never taken for the start of a label
// ("10:30 alarm" and "Bed: lamp" stay labels).
bool meantAsAddress(std::string_view token) {
  if (addressShaped(token)) return true;
  const auto colons = std::count(token.begin(), token.end(), ':');
  return colons >= 3 && std::all_of(token.begin(), token.end(),
                                    [](char c) { return c == ':' || hexDigitValue(c) >= 0; });
}

// The first whitespace-separated token of `s` (which starts with no whitespace), and the rest.
std::string_view takeToken(std::string_view& s) {
  std::size_t end = 0;
  while (end < s.size() && !isAsciiSpace(s[end])) ++end;
  const std::string_view token = s.substr(0, end);
  s = trimSpace(s.substr(end));
  return token;
}

}  // namespace

std::optional<IdKey> parseIdKey(std::string_view text, std::string& error) {
  const std::string_view hex = trimSpace(text);
  if (!allHex(hex)) {
    error = "a key is hex digits alone, and this holds something else";
    return std::nullopt;
  }
  if (hex.size() < kMinKeyDigits) {
    error = "a key needs at least 32 hex digits (128 bits)";
    return std::nullopt;
  }
  if (hex.size() % 2 != 0) {
    error = "a key needs an even number of hex digits (whole bytes)";
    return std::nullopt;
  }
  IdKey key;
  key.bytes.resize(hex.size() / 2);
  readHex(hex, key.bytes);
  return key;
}

std::optional<IdKey> readIdKey(const std::string& path, std::string& error) {
  std::optional<std::string> text = readSmallFile(path, "key file", FileAccess::kOwnerOnly, error);
  if (!text) return std::nullopt;
  std::optional<IdKey> key = parseIdKey(*text, error);
  explicit_bzero(text->data(), text->size());
  if (!key) error = "the key file " + path + ": " + error;
  return key;
}

std::optional<Irk> parseIrk(std::string_view token) {
  if (token.starts_with("irk:")) return hexIrk(token.substr(4));
  if (token.starts_with("bluez:")) {
    if (auto irk = hexIrk(token.substr(6))) return reversed(*irk);
    return std::nullopt;
  }
  if (token.starts_with("base64:")) {
    if (auto irk = base64Irk(token.substr(7))) return reversed(*irk);
    return std::nullopt;
  }
  if (auto irk = hexIrk(token)) return irk;
  if (auto irk = base64Irk(token)) return reversed(*irk);
  return std::nullopt;
}

std::optional<std::vector<IrkEntry>> parseIrkList(std::string_view text, std::string_view source,
                                                  std::string& error) {
  std::vector<IrkEntry> entries;
  int number = 0;
  auto bad = [&](const std::string& reason) {
    error = std::string(source) + ":" + std::to_string(number) + ": " + reason;
    return std::nullopt;
  };
  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;

    IrkEntry entry;
    entry.line = number;
    // The token itself is never shown: a mistyped key is still most of a key.
    const std::optional<Irk> irk = parseIrk(takeToken(line));
    if (!irk)
      return bad(
          "not an IRK: expected irk:<32 hex digits>, bluez:<32 hex digits> or "
          "base64:<24 characters>");
    entry.irk = *irk;
    if (std::string_view rest = line; meantAsAddress(takeToken(rest))) {
      entry.identity = parseDeviceAddress(takeToken(line));
      if (!entry.identity) return bad("not an identity address: expected XX:XX:XX:XX:XX:XX");
    }
    if (!isValidUtf8(line)) return bad("the label is not UTF-8");
    entry.label.assign(line);
    for (const IrkEntry& earlier : entries) {
      if (earlier.irk == entry.irk)
        return bad("the same IRK as line " + std::to_string(earlier.line));
      if (entry.identity && earlier.identity == entry.identity)
        return bad("the same identity address as line " + std::to_string(earlier.line));
    }
    if (entries.size() == entries.capacity()) {
      // Grown by hand, so that no freed buffer keeps the IRKs: a reader that needs them only
      // briefly wipes the list it gets, and that is then the only copy.
      std::vector<IrkEntry> larger;
      larger.reserve(std::max<std::size_t>(4, entries.size() * 2));
      for (IrkEntry& e : entries) {
        larger.push_back(std::move(e));
        explicit_bzero(e.irk.data(), e.irk.size());
      }
      entries.swap(larger);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::vector<IrkEntry>> readIrkFile(const std::string& path, std::string& error) {
  std::optional<std::string> text = readSmallFile(path, "IRK file", FileAccess::kOwnerOnly, error);
  if (!text) return std::nullopt;
  auto entries = parseIrkList(*text, path, error);
  explicit_bzero(text->data(), text->size());
  return entries;
}

std::optional<DeviceAddress> parseDeviceAddress(std::string_view text) {
  if (!addressShaped(text)) return std::nullopt;
  DeviceAddress address;
  for (std::size_t i = 0; i < address.size(); ++i)
    if (!readHex(text.substr(i * 3, 2), std::span(&address[i], 1))) return std::nullopt;
  return address;
}

std::string deviceAddressText(const DeviceAddress& address) {
  std::string text(17, ':');
  for (std::size_t i = 0; i < address.size(); ++i)
    writeHexByte(text.data() + i * 3, address[i], HexCase::kUpper);
  return text;
}

std::string irkIdentityName(const Irk& irk) {
  // Written into its own buffer: a temporary's, outgrown, would leave the IRK in freed memory.
  std::string name = "irk:";
  name.resize(name.size() + 2 * irk.size());
  char* out = name.data() + 4;
  for (const std::uint8_t byte : irk) out = writeHexByte(out, byte, HexCase::kLower);
  return name;
}

std::string addressIdentityName(std::string_view address, std::string_view addressType) {
  std::string name;
  name.reserve(address.size() + 1 + addressType.size());
  for (char c : address) name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  name.append(1, '\n').append(addressType);
  return name;
}

std::string irkFileLine(const Irk& irk, const DeviceAddress& identity, std::string_view label) {
  std::string clean = toValidUtf8(label);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  std::string line = irkIdentityName(irk) + " " + deviceAddressText(identity);
  if (const std::string_view kept = trimSpace(clean); !kept.empty())
    line.append(1, ' ').append(kept);
  return line;
}

UuidBytes fleetNamespace(const IdKey& key) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.bytes.size(), key.bytes.data());
  hmac_sha256_update(&ctx, kApplicationId.size(), kApplicationId.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof digest, digest);
  UuidBytes ns;
  std::copy_n(digest, ns.size(), ns.begin());
  return ns;
}

std::string uuidV5Upper(const UuidBytes& ns, std::string_view name) {
  uuid_t space;
  static_assert(sizeof space == std::tuple_size_v<UuidBytes>);
  std::memcpy(space, ns.data(), sizeof space);
  uuid_t id;
  uuid_generate_sha1(id, space, name.data(), name.size());
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

}  // namespace korvale
