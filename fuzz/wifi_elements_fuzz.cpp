// Information elements as any stranger on the air may send them, through the decoder and the
// BSS parser that wraps it. The first byte picks the frequency, the second the capability
// field's low byte; the rest are the elements. Nothing may crash, and what comes out must hold.
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/utf8.hpp"
#include "platform/linux/nl80211/nl80211_parse.hpp"
#include "platform/linux/nl80211/wifi_elements.hpp"
#include "support/wifi_messages.hpp"

namespace {

using namespace korvale::sys;

constexpr std::uint32_t kFrequencies[] = {2412, 2484, 5180, 5825, 5935, 5955, 7115, 0};
using korvale::platform::WifiSecurity;
constexpr WifiSecurity kSecurities[] = {
    korvale::platform::kSecurityNone,          korvale::platform::kSecurityWpaPersonal,
    korvale::platform::kSecurityWpa2Personal,  korvale::platform::kSecurityWpa2Enterprise,
    korvale::platform::kSecurityWpa3Personal,  korvale::platform::kSecurityWpa3Enterprise,
    korvale::platform::kSecurityWpa3Transition};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void decodeDirectly(std::span<const std::uint8_t> elements, std::uint32_t frequency, bool privacy) {
  const ElementSummary summary = decodeElements(elements);
  // The SSID is a view into the input, never past it.
  if (!summary.ssid.empty()) {
    check(summary.ssid.data() >= elements.data());
    check(summary.ssid.data() + summary.ssid.size() <= elements.data() + elements.size());
  }
  const std::int64_t width = channelWidth(summary, channelFromFrequency(frequency).band);
  check(width >= 1 && width <= korvale::platform::kWidth320MHz);
  // Open excludes every other type, and a network with privacy is never open.
  const SecuritySet offered = offeredSecurity(summary, privacy);
  if (offered.has(korvale::platform::kSecurityNone)) {
    check(!privacy);
    for (WifiSecurity security : kSecurities)
      check(security == korvale::platform::kSecurityNone || !offered.has(security));
  }
  // The RSN decoder on its own, as if the whole input were one element's body.
  decodeRsn(elements, {0x00, 0x0F, 0xAC});
}

void decodeAsScanReply(std::span<const std::uint8_t> elements, std::uint32_t frequency,
                       std::uint16_t capability) {
  const korvale::testing::NlMessagePtr message = korvale::testing::nlMessage(
      NL80211_CMD_NEW_SCAN_RESULTS,
      [&](nl_msg* m) {
        nlattr* bss = nla_nest_start(m, NL80211_ATTR_BSS);
        nla_put_u32(m, NL80211_BSS_FREQUENCY, frequency);
        nla_put_u16(m, NL80211_BSS_CAPABILITY, capability);
        nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-5500));
        constexpr std::uint8_t kBssid[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
        nla_put(m, NL80211_BSS_BSSID, sizeof kBssid, kBssid);
        nla_put(m, NL80211_BSS_INFORMATION_ELEMENTS, static_cast<int>(elements.size()),
                elements.data());
        nla_nest_end(m, bss);
      },
      elements.size() + 256);
  if (!message) return;
  if (const auto network = parseScanMessage(nlmsg_hdr(message.get()))) {
    if (const auto ssid = network->ssid()) check(!ssid->empty() && korvale::isValidUtf8(*ssid));
    check(network->rssiValue() == -55);
    check(network->bssid() == "02:ab:cd:ef:01:23");
    check(network->wlanChannel().has_value());
    // The network answers from the set decided when it was parsed.
    const SecuritySet offered = offeredSecurity(decodeElements(elements), (capability & 0x10) != 0);
    for (WifiSecurity security : kSecurities)
      check(network->supportsSecurity(security) == offered.has(security));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t frequency = kFrequencies[data[0] % std::size(kFrequencies)];
  const std::uint16_t capability = data[1];
  const std::span<const std::uint8_t> elements(data + 2, size - 2);
  decodeDirectly(elements, frequency, (capability & 0x10) != 0);
  // A netlink attribute holds at most 64 KiB.
  if (elements.size() < 60000) decodeAsScanReply(elements, frequency, capability);
  return 0;
}
