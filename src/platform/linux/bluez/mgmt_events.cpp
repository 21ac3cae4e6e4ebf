#include "platform/linux/bluez/mgmt_events.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace korvale::linux {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Command Complete and Command Status both begin with the opcode they answer.
constexpr std::size_t kCompleteHeader = 3;  // opcode(le16) status(u8)
constexpr std::size_t kDeviceFoundFixed = 6 + 1 + 1 + 4 + 2;

}  // namespace

std::optional<MgmtFrame> parseMgmtFrame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMgmtHeaderSize) return std::nullopt;
  const std::size_t length = le16(bytes, 4);
  if (length != bytes.size() - kMgmtHeaderSize) return std::nullopt;
  return MgmtFrame{le16(bytes, 0), le16(bytes, 2), bytes.subspan(kMgmtHeaderSize)};
}

std::array<std::uint8_t, kMgmtHeaderSize> mgmtCommand(std::uint16_t opcode, std::uint16_t index) {
  return {static_cast<std::uint8_t>(opcode & 0xFF),
          static_cast<std::uint8_t>(opcode >> 8),
          static_cast<std::uint8_t>(index & 0xFF),
          static_cast<std::uint8_t>(index >> 8),
          0,
          0};
}

std::optional<MgmtDeviceFound> parseDeviceFound(std::span<const std::uint8_t> params) {
  if (params.size() < kDeviceFoundFixed) return std::nullopt;
  const std::size_t eirLength = le16(params, 12);
  if (eirLength != params.size() - kDeviceFoundFixed) return std::nullopt;
  MgmtDeviceFound found{};
  std::copy_n(params.begin(), 6, found.address.begin());
  found.addressType = params[6];
  found.rssi = static_cast<std::int8_t>(params[7]);
  found.flags = le32(params, 8);
  found.eir = params.subspan(kDeviceFoundFixed);
  return found;
}

std::string mgmtAddressText(const std::array<std::uint8_t, 6>& address) {
  std::string text(17, ':');
  for (std::size_t i = 0; i < 6; ++i) writeHexByte(&text[i * 3], address[5 - i], HexCase::kUpper);
  return text;
}

std::optional<std::string_view> leAddressType(std::uint8_t addressType) {
  if (addressType == 1) return "public";
  if (addressType == 2) return "random";
  return std::nullopt;
}

std::optional<std::uint16_t> hciIndex(std::string_view adapterPath) {
  constexpr std::string_view kPrefix = "/org/bluez/hci";
  if (!adapterPath.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = adapterPath.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value >= kMgmtIndexNone) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool MgmtSupported::has(std::uint16_t event) const {
  return std::find(events.begin(), events.end(), event) != events.end();
}

std::optional<MgmtSupported> parseReadCommandsReply(const MgmtFrame& frame) {
  const auto p = frame.params;
  if (frame.code != kMgmtEvCommandComplete || p.size() < kCompleteHeader + 4) return std::nullopt;
  if (le16(p, 0) != kMgmtOpReadCommands || p[2] != 0) return std::nullopt;
  const std::size_t commands = le16(p, 3);
  const std::size_t events = le16(p, 5);
  const std::size_t first = kCompleteHeader + 4;
  if ((commands + events) * 2 > p.size() - first) return std::nullopt;
  MgmtSupported supported;
  supported.commands.reserve(commands);
  supported.events.reserve(events);
  for (std::size_t i = 0; i < commands; ++i) supported.commands.push_back(le16(p, first + 2 * i));
  for (std::size_t i = 0; i < events; ++i)
    supported.events.push_back(le16(p, first + 2 * (commands + i)));
  return supported;
}

bool isReadCommandsRefusal(const MgmtFrame& frame) {
  const auto p = frame.params;
  if (p.size() < kCompleteHeader || le16(p, 0) != kMgmtOpReadCommands) return false;
  return frame.code == kMgmtEvCommandStatus || (frame.code == kMgmtEvCommandComplete && p[2] != 0);
}

}  // namespace korvale::linux
