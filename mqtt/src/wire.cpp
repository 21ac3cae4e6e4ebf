/*
 * Encodes the packets a publisher sends and decodes what comes back, with no state between calls.
 * The append functions add to the end of a caller's buffer, so several packets can be gathered for
 * one write. parse looks only at the front of its input: the caller drops `used` bytes after kDone
 * and calls again, or reads more after kNeedMore.
 */
#include "wire.hpp"

namespace korvale::mqtt::wire {
namespace {

// Each length byte carries 7 bits, so the steps are at 2^7, 2^14 and 2^21.
std::size_t lengthBytes(std::uint32_t n) {
  return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4;
}

// Low 7 bits first, with the top bit set while more follow: 300 becomes AC 02. The loop runs at
// least once, so 0 still gives one byte.
void appendLength(std::string& out, std::uint32_t n) {
  do {
    char byte = static_cast<char>(n & 0x7f);
    n >>= 7;
    if (n > 0) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (n > 0);
}

void appendU16(std::string& out, std::uint16_t n) {
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xff));
}

}  // namespace

bool appendPublish(std::string& out, int protocol, std::string_view topic, std::string_view payload,
                   bool retain, std::uint16_t mid, std::uint32_t maxPacket) {
  if (topic.size() > 0xffff || payload.size() > kMaxRemaining) return false;
  // Topic, packet id, the property length (0) in MQTT 5, the payload.
  const std::uint64_t remaining =
      2 + topic.size() + 2 + (protocol == 5 ? 1 : 0) + std::uint64_t{payload.size()};
  if (remaining > kMaxRemaining) return false;
  const auto length = static_cast<std::uint32_t>(remaining);
  // The 1 is the first header byte. All refusals come before the first push_back, which is what
  // leaves `out` untouched.
  if (1 + lengthBytes(length) + remaining > maxPacket) return false;
  out.reserve(out.size() + 1 + lengthBytes(length) + remaining);
  // 0x32 is packet type 3 (PUBLISH) with QoS 1 in the flags; the lowest bit is retain.
  out.push_back(static_cast<char>(0x32 | (retain ? 0x01 : 0x00)));
  appendLength(out, length);
  appendU16(out, static_cast<std::uint16_t>(topic.size()));
  out.append(topic);
  appendU16(out, mid);
  if (protocol == 5) out.push_back('\0');
  out.append(payload);
  return true;
}

void appendPingRequest(std::string& out) {
  // The explicit size is needed because the second byte is a NUL.
  out.append("\xc0\x00", 2);
}

void appendDisconnect(std::string& out) {
  out.append("\xe0\x00", 2);
}

Parse parse(std::string_view bytes, Packet& packet, std::size_t& used, std::size_t maxPacket) {
  if (bytes.size() < 2) return Parse::kNeedMore;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::uint32_t length = 0;
  std::size_t at = 1;
  for (int shift = 0;; shift += 7) {
    if (at >= bytes.size()) return Parse::kNeedMore;
    if (shift > 21) return Parse::kMalformed;  // a fifth length byte
    const unsigned char c = b[at++];
    length |= static_cast<std::uint32_t>(c & 0x7f) << shift;
    if ((c & 0x80) == 0) break;
  }
  // Tested before waiting for the body, so an oversized packet is refused from its header alone
  // instead of being buffered.
  if (at + length > maxPacket) return Parse::kMalformed;
  if (bytes.size() < at + length) return Parse::kNeedMore;
  const unsigned char* body = b + at;
  // Clears what an earlier packet left, so that an absent reason reads as 0.
  packet = Packet{};
  switch (b[0]) {
    case 0x40:  // PUBACK: packet id, then in MQTT 5 a reason and properties when not success
      if (length < 2) return Parse::kMalformed;
      packet.kind = Packet::kPubAck;
      packet.mid = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
      if (packet.mid == 0) return Parse::kMalformed;
      if (length > 2) packet.reason = body[2];
      break;
    case 0xd0:  // PINGRESP
      if (length != 0) return Parse::kMalformed;
      packet.kind = Packet::kPingResponse;
      break;
    case 0xe0:  // DISCONNECT: in MQTT 5 a reason, then properties
      packet.kind = Packet::kDisconnect;
      if (length > 0) packet.reason = body[0];
      break;
    default:
      // The exact first bytes were matched above, so one of these types here has flag bits set.
      if ((b[0] >> 4) == 4 || (b[0] >> 4) == 13 || (b[0] >> 4) == 14) return Parse::kMalformed;
      packet.kind = Packet::kOther;
      break;
  }
  used = at + length;
  return Parse::kDone;
}

}  // namespace korvale::mqtt::wire
