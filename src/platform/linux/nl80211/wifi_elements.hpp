#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/wifi_client.hpp"

namespace korvale::sys {

// The facts a network's information elements give, decoded from bytes that come over the air
// from anyone: every read is bounds-checked, and a malformed element counts as absent.
struct RsnInfo {
  std::uint32_t akms = 0;  // bit n: AKM suite n of the element's own OUI is listed (n < 32)
  bool mfpRequired = false;
};

struct ElementSummary {
  // The SSID's bytes inside the decoded buffer; empty for none, hidden (length 0) or all NUL.
  std::span<const std::uint8_t> ssid;
  std::optional<RsnInfo> rsn;  // the first RSN element that parses
  std::optional<RsnInfo> wpa;  // the first WPA vendor element that parses
  // The width each operation element states, if it does.
  std::optional<platform::WifiWidth> ehtWidth;
  std::optional<platform::WifiWidth> he6GhzWidth;
  std::optional<platform::WifiWidth> vhtWidth;
  std::optional<platform::WifiWidth> htWidth;
};

// `elements` is the sequence of (id, length, data) elements of a beacon or probe response. The
// summary refers into it for the SSID.
ElementSummary decodeElements(std::span<const std::uint8_t> elements);

// The body of an RSN element (after id and length), or of a WPA element after its OUI and type;
// `oui` is the organisation whose AKM suites count (00-0F-AC for RSN, 00-50-F2 for WPA).
// Fields left out at the end take the standard's defaults; a field cut short or a count that
// overruns the element makes the whole element invalid.
std::optional<RsnInfo> decodeRsn(std::span<const std::uint8_t> body,
                                 const std::array<std::uint8_t, 3>& oui);

// The channel's width: from EHT, else HE 6 GHz, else VHT (not on 2.4 GHz), else HT operation; a
// network with none of them is a legacy 20 MHz one.
platform::WifiWidth channelWidth(const ElementSummary& elements, platform::WifiBand band);

// The security types one network offers.
class SecuritySet {
 public:
  // False for a value outside the enumerators.
  bool has(platform::WifiSecurity security) const {
    return fits(security) && (bits_ & (1u << security)) != 0;
  }
  void add(platform::WifiSecurity security) {
    if (fits(security)) bits_ |= static_cast<std::uint16_t>(1u << security);
  }
  bool operator==(const SecuritySet&) const = default;

 private:
  static bool fits(platform::WifiSecurity security) { return security >= 0 && security < 16; }
  std::uint16_t bits_ = 0;  // bit n: raw security type n
};

// The types a network offers, from its capability privacy bit and its RSN and WPA elements.
SecuritySet offeredSecurity(const ElementSummary& elements, bool privacy);

struct ChannelPlace {
  std::int64_t number = 0;
  platform::WifiBand band = platform::kBandUnknown;
};

// Channel number and band of a centre frequency in MHz for the 2.4, 5 and 6 GHz bands; 0 and
// unknown for anything else.
ChannelPlace channelFromFrequency(std::uint32_t megahertz);

// "aa:bb:cc:dd:ee:ff".
std::string formatBssid(const std::array<std::uint8_t, 6>& bssid);

}  // namespace korvale::sys
