/*
 * Holds the encoder and the parser to the bytes on the wire. Published packets are taken apart by
 * remainingLength, a decoder separate from parse, and compared field by field at computed offsets.
 * The parser is fed hand-written byte strings: a stream cut at each position, then packets it must
 * refuse. Sizes are chosen at the edges where the length field grows or a limit is reached.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvale::mqtt::wire {
namespace {

// The remaining length as the broker reads it, and where the variable header starts.
std::size_t remainingLength(const std::string& packet, std::size_t& header) {
  std::size_t length = 0, shift = 0, at = 1;
  unsigned char c = 0;
  do {
    // at() throws if the length runs past the end of the packet, where [] would read on.
    c = static_cast<unsigned char>(packet.at(at++));
    length |= std::size_t{c & 0x7fu} << shift;
    shift += 7;
  } while (c & 0x80);
  header = at;
  return length;
}

TEST(Publish, EncodesEachFieldWhereTheBrokerReadsIt) {
  const struct {
    const char* name;
    int protocol;
    // The subtractions are topic length, topic, packet id and property length, so the remaining
    // length is exactly 127 in one row and 128 in the next. In the last row it is 20009, past the
    // two-byte limit of 16383.
    std::size_t payload;
    bool retain;
  } cases[] = {
      {"3.1.1, one length byte", 4, 10, false},
      {"5, the last one-byte length", 5, 127 - 2 - 5 - 2 - 1, true},
      {"5, the first two-byte length", 5, 128 - 2 - 5 - 2 - 1, false},
      {"3.1.1, three length bytes", 4, 20000, false},
  };
  for (const auto& c : cases) {
    // Text already in the buffer must survive: the packet is expected right after these 6 bytes.
    std::string out = "before";
    const std::string payload(c.payload, 'x');
    ASSERT_TRUE(appendPublish(out, c.protocol, "a/b/c", payload, c.retain, 0x1234)) << c.name;
    const std::string packet = out.substr(6);
    std::size_t at = 0;
    const std::size_t length = remainingLength(packet, at);
    EXPECT_EQ(length, packet.size() - at) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(packet[0]), c.retain ? 0x33 : 0x32) << c.name;
    EXPECT_EQ(packet.substr(at, 7), std::string("\0\5a/b/c", 7)) << c.name;
    // The high byte goes first; a mid with two different bytes shows a swap.
    EXPECT_EQ(packet.substr(at + 7, 2), "\x12\x34") << c.name;
    const std::size_t body = at + 9 + (c.protocol == 5 ? 1 : 0);
    if (c.protocol == 5) {
      EXPECT_EQ(packet[at + 9], '\0') << c.name << ": no properties";
    }
    EXPECT_EQ(packet.substr(body), payload) << c.name;
  }
}

TEST(Publish, RefusesWhatTheBrokerWouldNotTake) {
  std::string out = "kept";
  EXPECT_FALSE(appendPublish(out, 5, std::string(70000, 't'), "x", false, 1));
  EXPECT_FALSE(appendPublish(out, 5, "t", std::string(100, 'x'), false, 1, 100));
  // The exact fit passes: 2 bytes of fixed header, 3 of topic with its length, 2 of packet id, 1
  // of property length and 100 of payload make 108.
  EXPECT_TRUE(appendPublish(out, 5, "t", std::string(100, 'x'), false, 1, 2 + 3 + 2 + 1 + 100));
  EXPECT_EQ(out.substr(0, 4), "kept");
}

TEST(Parse, ReadsPacketsFromAnyCutOfTheStream) {
  // A 3.1.1 PUBACK, an MQTT 5 PUBACK refused by the ACL (with a property length), a PINGRESP,
  // an MQTT 5 DISCONNECT: read from every split into two reads.
  const std::string stream(
      "\x40\x02\x00\x07"
      "\x40\x04\x01\x00\x87\x00"
      "\xd0\x00"
      "\xe0\x01\x8e",
      15);
  // Both ends are included, so one of the two reads may also be empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string buffered = stream.substr(0, cut);
    std::vector<Packet> got;
    auto drain = [&] {
      Packet p;
      std::size_t used = 0;
      // Stops at the first incomplete packet and leaves its bytes in the buffer for the second
      // read to complete.
      while (parse(buffered, p, used) == Parse::kDone) {
        got.push_back(p);
        buffered.erase(0, used);
      }
    };
    drain();
    buffered += stream.substr(cut);
    drain();
    // ASSERT, because the checks below index into got.
    ASSERT_EQ(got.size(), 4u) << "cut at " << cut;
    EXPECT_TRUE(buffered.empty()) << "cut at " << cut;
    EXPECT_EQ(got[0].kind, Packet::kPubAck);
    EXPECT_EQ(got[0].mid, 7);
    EXPECT_EQ(got[0].reason, 0);
    EXPECT_EQ(got[1].mid, 256);
    EXPECT_EQ(got[1].reason, 0x87);
    EXPECT_EQ(got[2].kind, Packet::kPingResponse);
    EXPECT_EQ(got[3].kind, Packet::kDisconnect);
    EXPECT_EQ(got[3].reason, 0x8e);
  }
}

TEST(Parse, RefusesWhatABrokerCannotSendAPublisher) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"PUBACK too short", std::string("\x40\x01\x00", 3)},
      {"PUBACK for packet id 0", std::string("\x40\x02\x00\x00", 4)},
      {"PUBACK with flags", std::string("\x41\x02\x00\x01", 4)},
      {"PINGRESP with a body", std::string("\xd0\x01\x00", 3)},
      {"a fifth length byte", std::string("\x30\xff\xff\xff\xff\x01", 6)},
      {"past the size bound", std::string("\x30\xff\xff\x7f", 4)},
  };
  for (const auto& c : cases) {
    Packet p;
    std::size_t used = 0;
    // With the bound at 4096, the last row declares 2097151 bytes but holds only its header: it
    // must be refused at once, not answered with kNeedMore.
    EXPECT_EQ(parse(c.bytes, p, used, 4096), Parse::kMalformed) << c.name;
  }
  // Whole packets of other kinds are read over, for the caller to refuse.
  Packet p;
  std::size_t used = 0;
  EXPECT_EQ(parse(std::string("\x30\x03\x00\x01t", 5), p, used), Parse::kDone);
  EXPECT_EQ(p.kind, Packet::kOther);
  EXPECT_EQ(used, 5u);
}

}  // namespace
}  // namespace korvale::mqtt::wire
