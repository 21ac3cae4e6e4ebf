#pragma once

// Information elements as access points send them, and nl80211 messages as the kernel sends
// them, built for tests, benchmarks and fuzzers that drive the decoders without a kernel. Part
// of the test support that the unit tests, benchmarks and fuzzers share.

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvale::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes element(std::uint8_t id, const Bytes& body) {
  return Bytes{id, static_cast<std::uint8_t>(body.size())} + body;
}

inline Bytes ssid(const std::string& name) {
  return element(0, Bytes(name.begin(), name.end()));
}

// An RSN element: CCMP group and pairwise, the AKMs of 00-0F-AC, capabilities.
inline Bytes rsn(const Bytes& akms, std::uint16_t capabilities = 0x000C) {
  Bytes body = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04};
  body = body + Bytes{static_cast<std::uint8_t>(akms.size()), 0x00};
  for (std::uint8_t akm : akms) body = body + Bytes{0x00, 0x0F, 0xAC, akm};
  return element(48, body + Bytes{static_cast<std::uint8_t>(capabilities & 0xFF),
                                  static_cast<std::uint8_t>(capabilities >> 8)});
}

// The pre-RSN WPA vendor element with TKIP and the given 00-50-F2 AKMs.
inline Bytes wpa(const Bytes& akms) {
  Bytes body = {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50,
                0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};
  body = body + Bytes{static_cast<std::uint8_t>(akms.size()), 0x00};
  for (std::uint8_t akm : akms) body = body + Bytes{0x00, 0x50, 0xF2, akm};
  return element(221, body);
}

// The vendor element for WMM: same OUI as WPA, another type.
inline const Bytes kWmm = element(221, {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x80, 0x00});

inline Bytes htOperation(std::uint8_t primary, std::uint8_t info) {
  Bytes body(22, 0x00);
  body[0] = primary;
  body[1] = info;
  return element(61, body);
}

inline Bytes vhtOperation(std::uint8_t width, std::uint8_t ccfs0, std::uint8_t ccfs1) {
  return element(192, {width, ccfs0, ccfs1, 0xFC, 0xFF});
}

// HE operation; `parameters` are its three little-endian parameter bytes; `tail` follows the
// fixed part (VHT info, co-hosted indicator, 6 GHz info as flagged).
inline Bytes heOperation(Bytes parameters, const Bytes& tail) {
  return element(255, Bytes{36} + parameters + Bytes{0x01, 0xFC, 0xFF} + tail);
}

inline Bytes sixGhzInfo(std::uint8_t control) {
  return {0x25, control, 0x27, 0x2F, 0x01};
}

inline Bytes ehtOperation(std::uint8_t parameters, const Bytes& info) {
  return element(255, Bytes{106, parameters, 0x44, 0x44, 0x44, 0x44} + info);
}

struct NlMessageFree {
  void operator()(nl_msg* message) const { nlmsg_free(message); }
};
using NlMessagePtr = std::unique_ptr<nl_msg, NlMessageFree>;

// The family id the messages carry; the decoders do not check it.
inline constexpr int kNl80211Family = 0x1C;

// A generic netlink message of `command` whose attributes `fill` writes, as the kernel sends it;
// `size` 0 is libnl's default.
inline NlMessagePtr nlMessage(std::uint8_t command, const std::function<void(nl_msg*)>& fill,
                              std::size_t size = 0, int flags = 0, std::uint32_t seq = 0) {
  NlMessagePtr m(size == 0 ? nlmsg_alloc() : nlmsg_alloc_size(size));
  if (!m) return m;
  genlmsg_put(m.get(), 0, seq, kNl80211Family, 0, flags, command, 0);
  fill(m.get());
  return m;
}

inline void putBytes(nl_msg* m, int type, const Bytes& bytes) {
  nla_put(m, type, static_cast<int>(bytes.size()), bytes.data());
}

// A GET_SCAN dump reply for interface 3 whose BSS nest `fill` writes.
inline NlMessagePtr scanReply(const std::function<void(nl_msg*)>& fill, int flags = 0) {
  return nlMessage(
      NL80211_CMD_NEW_SCAN_RESULTS,
      [&](nl_msg* m) {
        nla_put_u32(m, NL80211_ATTR_IFINDEX, 3);
        nlattr* bss = nla_nest_start(m, NL80211_ATTR_BSS);
        fill(m);
        nla_nest_end(m, bss);
      },
      0, flags);
}

}  // namespace korvale::testing
