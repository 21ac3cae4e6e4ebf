/*
 * Checks the parsers and helpers for Bluetooth management datagrams against bytes built here. The
 * builders nest: le16() and operator+ make fields, deviceFound() and readCommandsReply() make
 * parameters, and frame() puts a header with a matching length in front. Parsing takes two steps,
 * as in the reader: parseMgmtFrame() splits off the header, then the frame or its parameters go to
 * the parser for that event. The last test covers command encoding, address type names and
 * controller indexes taken from D-Bus object paths.
 */
#include "platform/linux/bluez/mgmt_events.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvale::sys {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the left side by value, so a chain of + keeps extending temporaries and leaves named
// operands such as kAddress unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Low byte first: 0x0012 becomes 12 00. It takes a size_t so that sizes can be passed directly;
// bits above the low 16 are dropped.
Bytes le16(std::size_t v) {
  return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
}

// The length is taken from `params`, so a frame built here is consistent; a test that wants a
// mismatch must alter the bytes afterwards.
Bytes frame(std::uint16_t code, std::uint16_t index, const Bytes& params) {
  return le16(code) + le16(index) + le16(params.size()) + params;
}

// Device Found parameters: address (least significant byte first), type, rssi, flags, EIR.
Bytes deviceFound(const Bytes& address, std::uint8_t type, std::int8_t rssi, std::uint32_t flags,
                  const Bytes& eir) {
  // The cast keeps the RSSI's two's complement bits: -71 goes out as 0xB9, and the parser has to
  // give it its sign back.
  return address + Bytes{type, static_cast<std::uint8_t>(rssi)} +
         Bytes{static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
               static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 24)} +
         le16(eir.size()) + eir;
}

const Bytes kAddress = {0x06, 0x05, 0x04, 0x03, 0x02, 0xC1};  // C1:02:03:04:05:06
const Bytes kFindMy = {0x1E, 0xFF, 0x4C, 0x00, 0x12, 0x19, 0x10};
// Flags, then a name merged in from the scan response.
const Bytes kMerged = {0x02, 0x01, 0x06, 0x04, 0x09, 'H', 'R', 'M'};

TEST(MgmtEvents, DeviceFoundFrames) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint16_t index;
    std::uint8_t type;
    std::int8_t rssi;
    // Expected to be false just when flag bit 0x04 is set; 0x23 has other bits set but not that
    // one.
    bool connectable;
    Bytes eir;
  } cases[] = {
      {"Find My, random, not connectable",
       frame(0x0012, 0, deviceFound(kAddress, 2, -71, 0x04, kFindMy)), 0, 2, -71, false, kFindMy},
      {"connectable public with a scan response merged",
       frame(0x0012, 3, deviceFound(kAddress, 1, -40, 0, kMerged)), 3, 1, -40, true, kMerged},
      {"no data, RSSI not available",
       frame(0x0012, 0, deviceFound(kAddress, 1, 127, 0, {})),
       0,
       1,
       127,
       true,
       {}},
      {"other flags leave it connectable",
       frame(0x0012, 0, deviceFound(kAddress, 1, -1, 0x23, {})),
       0,
       1,
       -1,
       true,
       {}},
  };
  for (const Case& c : cases) {
    const auto f = parseMgmtFrame(c.bytes);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->code, kMgmtEvDeviceFound) << c.name;
    EXPECT_EQ(f->index, c.index) << c.name;
    // The second step works on what the first returned, so this also checks that the header was
    // stripped at the right place.
    const auto found = parseDeviceFound(f->params);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(MgmtAddressText(found->address).view(), "C1:02:03:04:05:06") << c.name;
    EXPECT_EQ(found->addressType, c.type) << c.name;
    EXPECT_EQ(found->rssi, c.rssi) << c.name;
    EXPECT_EQ(found->connectable(), c.connectable) << c.name;
    // Copied into Bytes to compare length and content at once; the EIR must come through
    // unaltered, empty included.
    EXPECT_EQ(Bytes(found->eir.begin(), found->eir.end()), c.eir) << c.name;
  }
}

TEST(MgmtEvents, LengthsThatDisagreeAreNoFrame) {
  // 27 bytes: a header of 6, then 14 of fixed fields and 7 of EIR, so the header announces 21.
  const Bytes good = frame(0x0012, 0, deviceFound(kAddress, 2, -71, 0x04, kFindMy));
  // Every cut of the datagram: the header's length no longer matches.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(parseMgmtFrame(Bytes(good.begin(), good.begin() + n))) << "cut at " << n;
  EXPECT_FALSE(parseMgmtFrame(good + Bytes{0})) << "a byte more than announced";

  // Parameters cut anywhere, and an EIR length that runs past them or stops short.
  const Bytes params = deviceFound(kAddress, 2, -71, 0x04, kFindMy);
  // Cuts below 14 lose part of the fixed fields; from 14 on these are whole, but eir_len still
  // says 7 with fewer bytes left.
  for (std::size_t n = 0; n < params.size(); ++n)
    EXPECT_FALSE(parseDeviceFound(Bytes(params.begin(), params.begin() + n))) << "cut at " << n;
  Bytes over = params;
  // Offset 12 is eir_len's low byte, after address (6), type (1), RSSI (1) and flags (4). It now
  // claims 8 bytes where 7 follow.
  over[12] = static_cast<std::uint8_t>(kFindMy.size() + 1);
  EXPECT_FALSE(parseDeviceFound(over)) << "eir_len past the end";
  Bytes under = params;
  // Claims 6 of the 7 bytes. The leftover byte must cause a refusal, not be ignored.
  under[12] = static_cast<std::uint8_t>(kFindMy.size() - 1);
  EXPECT_FALSE(parseDeviceFound(under)) << "eir_len short of the end";
  Bytes huge = params;
  // The length becomes 0xFF07. A parser that read the low byte alone would see the correct 7 and
  // accept it.
  huge[13] = 0xFF;
  EXPECT_FALSE(parseDeviceFound(huge)) << "eir_len's high byte";
}

// Read Commands' reply: status 0, the counts, then the commands and the events.
Bytes readCommandsReply(std::uint8_t status, const std::vector<std::uint16_t>& commands,
                        const std::vector<std::uint16_t>& events) {
  // Both counts come before both lists, since nothing else marks where the commands end and the
  // events begin.
  Bytes p = le16(kMgmtOpReadCommands) + Bytes{status} + le16(commands.size()) + le16(events.size());
  for (auto c : commands) p = p + le16(c);
  for (auto e : events) p = p + le16(e);
  return frame(kMgmtEvCommandComplete, kMgmtIndexNone, p);
}

TEST(MgmtEvents, ReadCommandsTellsTrust) {
  // The kernel's untrusted subset, as it answers a socket bound without CAP_NET_ADMIN.
  const std::vector<std::uint16_t> untrustedCommands = {0x0003, 0x0004, 0x0036, 0x0037,
                                                        0x003B, 0x003C, 0x0042, 0x0048};
  const std::vector<std::uint16_t> untrustedEvents = {0x0004, 0x0005, 0x0006, 0x0007,
                                                      0x0008, 0x001D, 0x001E, 0x0025};
  // The datagram is a temporary that is gone after this statement; the checks below read only the
  // parsed reply.
  const auto untrusted = parseReadCommandsReply(
      *parseMgmtFrame(readCommandsReply(0, untrustedCommands, untrustedEvents)));
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->commands, untrustedCommands);
  EXPECT_EQ(untrusted->events, untrustedEvents);
  EXPECT_FALSE(untrusted->has(kMgmtEvDeviceFound));

  // A command whose number is Device Found's does not count as the event.
  const auto trusted = parseReadCommandsReply(
      *parseMgmtFrame(readCommandsReply(0, {0x0012, 0x0023, 0x0024}, {0x0004, 0x0012, 0x0013})));
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->has(kMgmtEvDeviceFound));
  EXPECT_FALSE(parseReadCommandsReply(*parseMgmtFrame(readCommandsReply(0, {0x0012}, {})))
                   ->has(kMgmtEvDeviceFound));

  struct Bad {
    const char* name;
    Bytes bytes;
    // Separates a refusal from a frame that merely isn't the answer. MgmtReader closes its socket
    // for good on the first and keeps waiting on the second, so a wrong true here would cost it a
    // usable socket.
    bool refusal;
  } bad[] = {
      {"failed", readCommandsReply(0x14, {}, {}), true},
      {"command status", frame(kMgmtEvCommandStatus, kMgmtIndexNone, le16(0x0002) + Bytes{0x14}),
       true},
      {"another command's reply",
       frame(kMgmtEvCommandComplete, kMgmtIndexNone, le16(0x0001) + Bytes{0, 1, 0, 1, 0}), false},
      {"counts past the end",
       frame(kMgmtEvCommandComplete, kMgmtIndexNone,
             le16(0x0002) + Bytes{0} + le16(2) + le16(1) + le16(0x12)),
       false},
      {"no counts", frame(kMgmtEvCommandComplete, kMgmtIndexNone, le16(0x0002) + Bytes{0, 1}),
       false},
      {"a Device Found", frame(0x0012, 0, deviceFound(kAddress, 1, -1, 0, {})), false},
  };
  for (const Bad& b : bad) {
    const auto f = parseMgmtFrame(b.bytes);
    // Each frame is well formed on the outside, so the failure expected next comes from the reply
    // parser. "counts past the end", for one, promises three entries, 6 bytes, and carries 2.
    ASSERT_TRUE(f) << b.name;
    EXPECT_FALSE(parseReadCommandsReply(*f)) << b.name;
    EXPECT_EQ(isReadCommandsRefusal(*f), b.refusal) << b.name;
  }
}

TEST(MgmtEvents, Names) {
  // Opcode, index and a zero parameter length, each low byte first: a command without parameters
  // is the header alone.
  EXPECT_EQ(mgmtCommand(0x0002, 0xFFFF), (std::array<std::uint8_t, 6>{2, 0, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(leAddressType(1), "public");
  EXPECT_EQ(leAddressType(2), "random");
  EXPECT_FALSE(leAddressType(0)) << "BR/EDR";
  EXPECT_FALSE(leAddressType(3));

  struct Case {
    const char* path;
    // 65534 is the highest index accepted, as 65535 is the value that stands for no controller. A
    // number too large for 16 bits must not wrap into a valid index, nor may hci01 pass for hci1
    // or a device's path for its adapter's.
    std::optional<std::uint16_t> index;
  } cases[] = {{"/org/bluez/hci0", 0},
               {"/org/bluez/hci12", 12},
               {"/org/bluez/hci65534", 65534},
               {"/org/bluez/hci65535", std::nullopt},
               {"/org/bluez/hci99999", std::nullopt},
               {"/org/bluez/hci", std::nullopt},
               {"/org/bluez/hci01", std::nullopt},
               {"/org/bluez/hci0/dev_C1", std::nullopt},
               {"/org/bluez/hcix", std::nullopt},
               {"/org/other/hci0", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(hciIndex(c.path), c.index) << c.path;
}

}  // namespace
}  // namespace korvale::sys
