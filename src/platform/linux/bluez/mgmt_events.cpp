/*
 * Converts between management-socket bytes and values. A datagram is first split into header and
 * parameters, and the frame's parameters then go to the Device Found parser or the Read Commands
 * readers. Parsed spans point into the caller's buffer, which must outlive them, and input whose
 * lengths don't fit gives an empty result. The remaining helpers translate addresses, address
 * types and adapter paths between the kernel's form and bluetoothd's.
 */
#include "platform/linux/bluez/mgmt_events.hpp"

#include <algorithm>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"

namespace korvale::sys {
namespace {

// Command Complete and Command Status both begin with the opcode they answer and a status.
struct CommandReply {
  std::uint16_t opcode;
  std::uint8_t status;
};

// address(6) type(1) rssi(1) flags(4) eir_len(2)
constexpr std::size_t kDeviceFoundFixed = 14;

// Takes three bytes and leaves the cursor just after them, where the Read Commands counts begin.
std::optional<CommandReply> commandReply(ByteCursor& in) {
  const auto opcode = in.le16();
  const auto status = in.u8();
  if (!opcode || !status) return std::nullopt;
  return CommandReply{*opcode, *status};
}

}  // namespace

std::optional<MgmtFrame> parseMgmtFrame(std::span<const std::uint8_t> bytes) {
  // The fixed part is checked at once first: every report comes this way, and the pulls below
  // then cost no more than indexing would.
  if (bytes.size() < kMgmtHeaderSize) return std::nullopt;
  ByteCursor in(bytes);
  const auto code = in.le16();
  const auto index = in.le16();
  const auto length = in.le16();
  // The match is exact: a length of 14 needs a datagram of 20 bytes, and trailing bytes are
  // refused as well as missing ones.
  if (!code || !index || !length || *length != in.left()) return std::nullopt;
  return MgmtFrame{*code, *index, in.rest()};
}

// Low byte first, with the last two bytes a parameter length of zero: opcode 0x0002 for index
// 0xFFFF gives 02 00 FF FF 00 00.
std::array<std::uint8_t, kMgmtHeaderSize> mgmtCommand(std::uint16_t opcode, std::uint16_t index) {
  return {static_cast<std::uint8_t>(opcode & 0xFF),
          static_cast<std::uint8_t>(opcode >> 8),
          static_cast<std::uint8_t>(index & 0xFF),
          static_cast<std::uint8_t>(index >> 8),
          0,
          0};
}

std::optional<MgmtDeviceFound> parseDeviceFound(std::span<const std::uint8_t> params) {
  if (params.size() < kDeviceFoundFixed) return std::nullopt;  // at once, as for the frame
  ByteCursor in(params);
  const auto address = in.bytes(6);
  const auto addressType = in.u8();
  const auto rssi = in.u8();
  const auto flags = in.le32();
  const auto eirLength = in.le16();
  // With 20 bytes of parameters, 14 are fixed, so only an eir_len of 6 passes.
  if (!address || !addressType || !rssi || !flags || !eirLength || *eirLength != in.left())
    return std::nullopt;
  MgmtDeviceFound found{};
  std::copy_n(address->begin(), found.address.size(), found.address.begin());
  found.addressType = *addressType;
  // The byte is a signed value: 0xC4 becomes -60.
  found.rssi = static_cast<std::int8_t>(*rssi);
  found.flags = *flags;
  found.eir = in.rest();
  return found;
}

MgmtAddressText::MgmtAddressText(const std::array<std::uint8_t, 6>& address) {
  // Colons go everywhere first; byte i then overwrites places 3i and 3i+1, leaving those at 2, 5,
  // 8, 11 and 14. Reading from address[5] down puts the most significant byte first.
  text_.fill(':');
  for (std::size_t i = 0; i < 6; ++i) writeHexByte(&text_[i * 3], address[5 - i], HexCase::kUpper);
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
  // Five digits reach 99999 at most, so the sum below can't overflow. Refusing a leading zero
  // leaves one spelling per index: "hci0" passes, "hci01" doesn't.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // 65535 stands for no controller, so 65534 is the highest index accepted.
  if (value >= kMgmtIndexNone) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool MgmtSupported::has(std::uint16_t event) const {
  return std::find(events.begin(), events.end(), event) != events.end();
}

std::optional<MgmtSupported> parseReadCommandsReply(const MgmtFrame& frame) {
  if (frame.code != kMgmtEvCommandComplete) return std::nullopt;
  ByteCursor in(frame.params);
  const auto reply = commandReply(in);
  const auto commands = in.le16();
  const auto events = in.le16();
  if (!reply || !commands || !events) return std::nullopt;
  if (reply->opcode != kMgmtOpReadCommands || reply->status != 0) return std::nullopt;
  // Counts are in codes of two bytes each, and the command list must be taken first because the
  // event list follows it. Bytes after both lists are ignored.
  const auto commandList = in.bytes(std::size_t{*commands} * 2);
  const auto eventList = in.bytes(std::size_t{*events} * 2);
  if (!commandList || !eventList) return std::nullopt;
  // Each list has an even length, so le16() comes up empty exactly at its end and stops the loop.
  auto codes = [](ByteCursor list) {
    std::vector<std::uint16_t> out;
    out.reserve(list.left() / 2);
    while (const auto code = list.le16()) out.push_back(*code);
    return out;
  };
  return MgmtSupported{codes(ByteCursor(*commandList)), codes(ByteCursor(*eventList))};
}

bool isReadCommandsRefusal(const MgmtFrame& frame) {
  ByteCursor in(frame.params);
  const auto reply = commandReply(in);
  if (!reply || reply->opcode != kMgmtOpReadCommands) return false;
  // The opcode was read before the event code was known, so another event's parameters could match
  // it by chance; testing the code here rules that out.
  return frame.code == kMgmtEvCommandStatus ||
         (frame.code == kMgmtEvCommandComplete && reply->status != 0);
}

}  // namespace korvale::sys
