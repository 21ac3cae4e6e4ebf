/*
 * Decodes the information elements of a beacon or probe response and derives channel width,
 * offered security and channel number from them. decodeElements walks the id, length and body
 * records once and fills a summary; channelWidth and offeredSecurity then judge that summary
 * without touching the bytes again. Decoders return an empty value for a body that is too short or
 * says nothing useful, which lets a later element or an older standard's width step in. The
 * summary's SSID is a view into the input, so the input must outlive it. Channel numbers and BSSID
 * text are computed separately from plain values.
 */
#include "platform/linux/nl80211/wifi_elements.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"
#include "platform/wifi_client.hpp"

namespace korvale::sys {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kElementSsid = 0;
constexpr std::uint8_t kElementHtOperation = 61;
constexpr std::uint8_t kElementRsn = 48;
constexpr std::uint8_t kElementVhtOperation = 192;
constexpr std::uint8_t kElementVendor = 221;
constexpr std::uint8_t kElementExtension = 255;
constexpr std::uint8_t kExtensionHeOperation = 36;
constexpr std::uint8_t kExtensionEhtOperation = 106;

constexpr std::array<std::uint8_t, 3> kIeeeOui = {0x00, 0x0F, 0xAC};
constexpr std::array<std::uint8_t, 3> kMicrosoftOui = {0x00, 0x50, 0xF2};
constexpr std::uint8_t kWpaVendorType = 1;

// Fixed lengths of the operation elements' bodies, as far as this decoder reads them.
constexpr std::size_t kHtOperationLength = 22;
constexpr std::size_t kVhtOperationLength = 5;

constexpr std::uint16_t kRsnCapabilityMfpRequired = 0x0080;

// n must be below 32, since a larger shift of a 32-bit value is undefined. decodeRsn checks this
// before it passes in a suite type from the air.
constexpr std::uint32_t bit(unsigned n) {
  return 1u << n;
}

// AKM suite types of 00-0F-AC (and, for PSK and 802.1X, of the WPA element's 00-50-F2).
constexpr std::uint32_t kAkm8021x = bit(1);
// A set of suites is one 32-bit word with bit n for type n, so a single AND tells whether a
// network offers a member of a family. Type 2 alone gives 0x4, which meets this mask.
constexpr std::uint32_t kAkmPskAny = bit(2) | bit(4) | bit(6) | bit(19) | bit(20);
constexpr std::uint32_t kAkmSae = bit(8) | bit(9) | bit(24) | bit(25);
constexpr std::uint32_t kAkmEap = bit(1) | bit(3);
constexpr std::uint32_t kAkmSuiteB = bit(12) | bit(13) | bit(23);
// Kept out of kAkmEap because this suite counts as WPA2 or WPA3 Enterprise depending on whether
// management frame protection is required.
constexpr std::uint32_t kAkm8021xSha256 = bit(5);
constexpr std::uint32_t kWpaAkmPsk = bit(2);

bool allZero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<platform::WifiWidth> htWidth(Bytes body) {
  if (body.size() < kHtOperationLength) return std::nullopt;
  // Secondary channel offset: 1 above, 3 below; 0 (and the reserved 2) is a 20 MHz channel,
  // whatever the STA channel width bit says.
  const unsigned offset = body[1] & 0x03;
  return (offset == 1 || offset == 3) ? platform::kWidth40MHz : platform::kWidth20MHz;
}

// body[0] is the channel width field and the next two bytes are the centre segments. With width 1,
// segments 42 and 50 differ by 8 and give 160 MHz, while 42 and 0 give 80 MHz.
std::optional<platform::WifiWidth> vhtWidth(Bytes body) {
  if (body.size() < kVhtOperationLength) return std::nullopt;
  const int ccfs0 = body[1];
  const int ccfs1 = body[2];
  switch (body[0]) {
    case 0:
      // The empty result matters: channelWidth then falls through to the HT width, where a fixed
      // 20 MHz would hide a 40 MHz channel.
      return std::nullopt;  // 20 or 40 MHz: the HT element says which
    case 1:
      // 80 MHz, or 160 and 80+80 signalled the newer way through the second centre segment.
      return (ccfs1 != 0 && std::abs(ccfs1 - ccfs0) >= 8) ? platform::kWidth160MHz
                                                          : platform::kWidth80MHz;
    case 2:  // 160 MHz, deprecated form
    case 3:  // 80+80 MHz, deprecated form
      return platform::kWidth160MHz;
    default:
      return std::nullopt;
  }
}

// `body` starts after the extension id.
std::optional<platform::WifiWidth> he6GhzWidth(Bytes body) {
  constexpr std::size_t kFixed = 6;  // parameters (3), BSS colour (1), basic HE-MCS set (2)
  if (body.size() < kFixed) return std::nullopt;
  const bool vhtInfo = (body[1] & 0x40) != 0;
  const bool coHosted = (body[1] & 0x80) != 0;
  const bool sixGhzInfo = (body[2] & 0x02) != 0;
  if (!sixGhzInfo) return std::nullopt;
  // The 6 GHz block follows two optional blocks, so its position depends on their flags. With both
  // present it starts at 6 + 3 + 1 = 10, the body needs 15 bytes and the control byte is body[11].
  // The cast below relies on the width values for 20, 40, 80 and 160 MHz being consecutive.
  const std::size_t at = kFixed + (vhtInfo ? 3 : 0) + (coHosted ? 1 : 0);
  constexpr std::size_t kSixGhzInfoLength = 5;
  if (body.size() < at + kSixGhzInfoLength) return std::nullopt;
  // Control field, bits 0-1: 20, 40, 80, 160 or 80+80 MHz.
  return static_cast<platform::WifiWidth>(platform::kWidth20MHz + (body[at + 1] & 0x03));
}

// `body` starts after the extension id.
std::optional<platform::WifiWidth> ehtWidth(Bytes body) {
  constexpr std::size_t kFixed = 5;  // parameters (1), basic EHT-MCS and NSS set (4)
  if (body.size() < kFixed) return std::nullopt;
  const bool infoPresent = (body[0] & 0x01) != 0;
  const bool disabledBitmap = (body[0] & 0x02) != 0;
  if (!infoPresent) return std::nullopt;
  // The operation information takes 3 bytes after the fixed part, and 2 more when the bitmap flag
  // is set: 8 or 10 bytes in total. Its control byte, body[5], holds the width in the low three
  // bits.
  if (body.size() < kFixed + 3 + (disabledBitmap ? 2 : 0)) return std::nullopt;
  switch (body[kFixed] & 0x07) {
    case 0:
      return platform::kWidth20MHz;
    case 1:
      return platform::kWidth40MHz;
    case 2:
      return platform::kWidth80MHz;
    case 3:
      return platform::kWidth160MHz;
    case 4:
      return platform::kWidth320MHz;
    default:
      return std::nullopt;  // reserved
  }
}

// An empty value leaves the slot open, so the first element that decodes wins, not simply the
// first one present.
template <typename T>
void keepFirst(std::optional<T>& slot, std::optional<T> value) {
  if (!slot) slot = value;
}

}  // namespace

// Reads the layout that RSN and WPA elements share; oui selects whose suites count. The body may
// end after a complete field, and the defaults then stand for the rest, but an end inside a field
// up to the AKM list rejects the whole element.
std::optional<RsnInfo> decodeRsn(Bytes body, const std::array<std::uint8_t, 3>& oui) {
  ByteCursor in(body);
  const std::optional<std::uint16_t> version = in.le16();
  if (!version || *version != 1) return std::nullopt;
  // With no AKM list the standard's default suite is 802.1X.
  RsnInfo info{kAkm8021x, false};
  if (in.empty()) return info;
  if (!in.bytes(4)) return std::nullopt;  // group data cipher
  if (in.empty()) return info;
  const std::optional<std::uint16_t> pairwise = in.le16();
  if (!pairwise || !in.bytes(std::size_t{*pairwise} * 4)) return std::nullopt;
  if (in.empty()) return info;
  const std::optional<std::uint16_t> akmCount = in.le16();
  if (!akmCount) return std::nullopt;
  const std::optional<Bytes> akms = in.bytes(std::size_t{*akmCount} * 4);
  if (!akms) return std::nullopt;
  // An explicit list replaces the 802.1X default, so a count of 0 leaves no suites at all.
  info.akms = 0;
  ByteCursor suites(*akms);
  while (const std::optional<Bytes> suite = suites.bytes(4)) {
    // Suites of another OUI are skipped but still consumed. 00-0F-AC type 2 sets bit 2, while a
    // type of 32 or more has no bit and is left out.
    if (std::equal(oui.begin(), oui.end(), suite->begin()) && (*suite)[3] < 32)
      info.akms |= bit((*suite)[3]);
  }
  // Capabilities; a lone trailing byte is ignored, as are the optional fields after them.
  if (const std::optional<std::uint16_t> capabilities = in.le16())
    info.mfpRequired = (*capabilities & kRsnCapabilityMfpRequired) != 0;
  return info;
}

ElementSummary decodeElements(Bytes elements) {
  ElementSummary summary;
  bool ssidSeen = false;
  ByteCursor in(elements);
  // A lone byte at the end is no element.
  while (in.left() >= 2) {
    const std::optional<std::uint8_t> id = in.u8();
    const std::optional<std::uint8_t> length = in.u8();
    if (!id || !length) break;
    const std::optional<Bytes> body = in.bytes(*length);
    if (!body) break;  // the last element runs past the end: drop it
    switch (*id) {
      case kElementSsid:
        // The first SSID element decides even when it hides the name: an empty or all-zero body
        // leaves the SSID empty, and a later SSID element cannot replace it. An empty body counts
        // as all zero.
        if (!ssidSeen && !allZero(*body)) summary.ssid = *body;
        ssidSeen = true;
        break;
      case kElementRsn:
        keepFirst(summary.rsn, decodeRsn(*body, kIeeeOui));
        break;
      case kElementHtOperation:
        keepFirst(summary.htWidth, htWidth(*body));
        break;
      case kElementVhtOperation:
        keepFirst(summary.vhtWidth, vhtWidth(*body));
        break;
      case kElementVendor:
        // Three OUI bytes and a type byte must be there before they are compared. What follows
        // them has the RSN layout, hence the subspan(4).
        if (body->size() >= 4 &&
            std::equal(kMicrosoftOui.begin(), kMicrosoftOui.end(), body->begin()) &&
            (*body)[3] == kWpaVendorType)
          keepFirst(summary.wpa, decodeRsn(body->subspan(4), kMicrosoftOui));
        break;
      case kElementExtension:
        // The first body byte is the extension id, so an empty body has none to read.
        if (body->empty()) break;
        if ((*body)[0] == kExtensionHeOperation)
          keepFirst(summary.he6GhzWidth, he6GhzWidth(body->subspan(1)));
        else if ((*body)[0] == kExtensionEhtOperation)
          keepFirst(summary.ehtWidth, ehtWidth(body->subspan(1)));
        break;
      default:
        break;
    }
  }
  return summary;
}

// Newer standards are asked first, because their elements can describe a wider channel than the
// older ones beside them. With VHT at 80 MHz and HT at 40 MHz, the answer is 80 on 5 GHz but 40 on
// 2.4 GHz.
platform::WifiWidth channelWidth(const ElementSummary& elements, platform::WifiBand band) {
  if (elements.ehtWidth) return *elements.ehtWidth;
  if (elements.he6GhzWidth) return *elements.he6GhzWidth;
  // Some 2.4 GHz access points advertise VHT as a vendor extension; the channel is still HT.
  if (elements.vhtWidth && band != platform::kBand2GHz) return *elements.vhtWidth;
  if (elements.htWidth) return *elements.htWidth;
  return platform::kWidth20MHz;
}

// One network can offer several types. AKM types 2 and 8 together give WPA2 Personal and WPA3
// Transition, but not WPA3 Personal, which requires SAE without PSK. Privacy without an RSN or WPA
// element matches no entry, so the set stays empty.
SecuritySet offeredSecurity(const ElementSummary& elements, bool privacy) {
  const std::uint32_t akms = elements.rsn ? elements.rsn->akms : 0;
  const bool mfpRequired = elements.rsn && elements.rsn->mfpRequired;
  const bool psk = (akms & kAkmPskAny) != 0;
  const bool sae = (akms & kAkmSae) != 0;
  const bool sha256 = (akms & kAkm8021xSha256) != 0;
  const std::pair<platform::WifiSecurity, bool> offered[] = {
      {platform::kSecurityNone, !privacy && !elements.rsn && !elements.wpa},
      {platform::kSecurityWpaPersonal, elements.wpa && (elements.wpa->akms & kWpaAkmPsk) != 0},
      {platform::kSecurityWpa2Personal, psk},
      {platform::kSecurityWpa2Enterprise, (akms & kAkmEap) != 0 || (sha256 && !mfpRequired)},
      {platform::kSecurityWpa3Personal, sae && !psk},
      {platform::kSecurityWpa3Enterprise, (akms & kAkmSuiteB) != 0 || (sha256 && mfpRequired)},
      {platform::kSecurityWpa3Transition, sae && psk},
  };
  SecuritySet set;
  for (const auto& [security, yes] : offered)
    if (yes) set.add(security);
  return set;
}

// Channels lie 5 MHz apart from a base that differs by range: 2472 gives 13, 4910 gives 182, 5180
// gives 36 and 5955 gives 1. 2484 and 5935 do not fit their band's formula and are handled by
// themselves. A frequency outside these ranges gives a default ChannelPlace.
ChannelPlace channelFromFrequency(std::uint32_t mhz) {
  const auto f = static_cast<std::int64_t>(mhz);
  if (f >= 2412 && f <= 2472) return {(f - 2407) / 5, platform::kBand2GHz};
  if (f == 2484) return {14, platform::kBand2GHz};
  if (f >= 4910 && f <= 4980) return {(f - 4000) / 5, platform::kBand5GHz};
  if (f >= 5005 && f < 5925) return {(f - 5000) / 5, platform::kBand5GHz};
  if (f == 5935) return {2, platform::kBand6GHz};
  if (f >= 5955 && f <= 7115) return {(f - 5950) / 5, platform::kBand6GHz};
  return {};
}

// Six bytes take 12 digits and 5 colons, 17 characters. Byte i goes to positions 3i and 3i + 1, so
// the colons from the initial fill stay at 2, 5, 8, 11 and 14.
std::string formatBssid(const std::array<std::uint8_t, 6>& bssid) {
  std::string text(17, ':');
  for (std::size_t i = 0; i < bssid.size(); ++i)
    writeHexByte(&text[i * 3], bssid[i], HexCase::kLower);
  return text;
}

}  // namespace korvale::sys
