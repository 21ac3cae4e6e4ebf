#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The kernel's Bluetooth management protocol as one listener on the control channel reads it:
// frames of a little-endian header (event or opcode, controller index, parameter length) and
// parameters. Pure: bytes in, values out. A Device Found event carries what the air sent, so
// every length is checked and a frame that does not add up is no frame.
namespace korvale::sys {

inline constexpr std::uint16_t kMgmtIndexNone = 0xFFFF;
inline constexpr std::uint16_t kMgmtEvCommandComplete = 0x0001;
inline constexpr std::uint16_t kMgmtEvCommandStatus = 0x0002;
inline constexpr std::uint16_t kMgmtEvDeviceFound = 0x0012;
inline constexpr std::uint16_t kMgmtOpReadCommands = 0x0002;
inline constexpr std::uint32_t kMgmtDeviceFoundNotConnectable = 0x04;
inline constexpr std::size_t kMgmtHeaderSize = 6;

// One frame: its header and exactly the parameters its length announces.
struct MgmtFrame {
  std::uint16_t code;  // the event, or the opcode of a command
  std::uint16_t index;
  std::span<const std::uint8_t> params;
};

// The frame in `bytes` (one datagram), or nothing when it is shorter than its header or its
// length disagrees with what came.
std::optional<MgmtFrame> parseMgmtFrame(std::span<const std::uint8_t> bytes);

// A command frame with no parameters, for `index`.
std::array<std::uint8_t, kMgmtHeaderSize> mgmtCommand(std::uint16_t opcode, std::uint16_t index);

// Device Found: address[6] type rssi flags(le32) eir_len(le16) eir[eir_len].
struct MgmtDeviceFound {
  std::array<std::uint8_t, 6> address;  // least significant byte first, as on the air
  std::uint8_t addressType;             // 0 BR/EDR, 1 LE public, 2 LE random
  std::int8_t rssi;                     // 127: not available
  std::uint32_t flags;
  std::span<const std::uint8_t> eir;  // advertising data, then the scan response merged to it

  bool connectable() const { return (flags & kMgmtDeviceFoundNotConnectable) == 0; }
};

// The event's parameters, or nothing when they are short or eir_len disagrees with what is left.
std::optional<MgmtDeviceFound> parseDeviceFound(std::span<const std::uint8_t> params);

// The address as bluetoothd writes it on the bus: "AA:BB:CC:DD:EE:FF", most significant first.
// Held in place, so that naming the address of every report allocates nothing.
class MgmtAddressText {
 public:
  explicit MgmtAddressText(const std::array<std::uint8_t, 6>& address);
  std::string_view view() const { return {text_.data(), text_.size()}; }
  operator std::string_view() const { return view(); }

 private:
  std::array<char, 17> text_;
};

// Device1's AddressType for an LE address type ("public", "random"); nothing for BR/EDR and
// anything else, which is no LE advertisement.
std::optional<std::string_view> leAddressType(std::uint8_t addressType);

// The controller index of a BlueZ adapter object ("/org/bluez/hci3" is 3); nothing for any other.
std::optional<std::uint16_t> hciIndex(std::string_view adapterPath);

// Read Commands' reply: the commands and the events the kernel lets this socket have. The kernel
// answers an untrusted socket (bound without CAP_NET_ADMIN in the initial user namespace) with
// its untrusted subset, which has no Device Found.
struct MgmtSupported {
  std::vector<std::uint16_t> commands;
  std::vector<std::uint16_t> events;
  bool has(std::uint16_t event) const;
};

// `frame` as the Command Complete of a successful Read Commands, or nothing when it is another
// frame, failed, or its counts run past its parameters.
std::optional<MgmtSupported> parseReadCommandsReply(const MgmtFrame& frame);

// Whether `frame` answers Read Commands with a failure (Command Status, or a Complete whose status
// is not success): the kernel refused even that, so nothing will come.
bool isReadCommandsRefusal(const MgmtFrame& frame);

}  // namespace korvale::sys
