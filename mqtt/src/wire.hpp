#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvale::mqtt {

// The few MQTT packets a connected publisher exchanges, as bytes. libmosquitto makes the
// connection (TLS, CONNECT, CONNACK, the will); after that the relay speaks for itself, so that
// many PUBLISH packets leave in one write and many PUBACKs arrive in one read, where libmosquitto
// makes one write per packet and three reads per acknowledgement.
namespace wire {

// The largest remaining length MQTT can encode (four length bytes).
inline constexpr std::uint32_t kMaxRemaining = 268'435'455;

// Appends a QoS 1 PUBLISH with packet id `mid` (not 0). `protocol` is 5 (an empty property
// list) or 4 (3.1.1). False, with `out` untouched, when the packet cannot be encoded: a topic
// over 65,535 bytes or a packet past `maxPacket` bytes in all (the broker's maximum).
bool appendPublish(std::string& out, int protocol, std::string_view topic, std::string_view payload,
                   bool retain, std::uint16_t mid, std::uint32_t maxPacket = kMaxRemaining + 5);
void appendPingRequest(std::string& out);
// A normal DISCONNECT (the will is not sent), in either protocol.
void appendDisconnect(std::string& out);

// One packet from the broker.
struct Packet {
  enum Kind { kPubAck, kPingResponse, kDisconnect, kOther } kind = kOther;
  std::uint16_t mid = 0;    // kPubAck
  std::uint8_t reason = 0;  // kPubAck and kDisconnect (MQTT 5; 0 when absent)
};

enum class Parse { kDone, kNeedMore, kMalformed };

// Reads the packet at the start of `bytes`: kDone with `used` its length, kNeedMore when it is
// not all there yet, kMalformed when it cannot be one the broker may send a publisher (a length
// past `maxPacket`, a PUBACK that is too short, fixed-header flags that must be 0).
Parse parse(std::string_view bytes, Packet& packet, std::size_t& used,
            std::size_t maxPacket = std::size_t{1} << 20);

}  // namespace wire
}  // namespace korvale::mqtt
