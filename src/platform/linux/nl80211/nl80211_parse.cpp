/*
 * Turns raw nl80211 netlink messages into plain values: a scan entry, a survey entry, an interface
 * or a scan event. The parse functions share one path: split the top-level attributes, open the
 * nested block where there is one, then read fields through small accessors that turn a missing or
 * too short attribute into an empty value. A scan entry also goes through the element decoder,
 * whose summary yields its SSID, security and channel width. Noise is not part of that result; it
 * is looked up by frequency among the parsed survey entries.
 */
#include "platform/linux/nl80211/nl80211_parse.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/utf8.hpp"

namespace korvale::sys {
namespace {

constexpr std::uint16_t kCapabilityPrivacy = 0x0010;

// The attributes are parsed without a policy, so nothing has checked payload lengths before this
// point; a four-byte read from a two-byte payload would run past it. A longer payload is accepted
// and its first four bytes are read.
std::optional<std::uint32_t> u32(const nlattr* attribute) {
  if (!attribute || nla_len(attribute) < 4) return std::nullopt;
  return nla_get_u32(attribute);
}

std::optional<std::int32_t> s32(const nlattr* attribute) {
  if (!attribute || nla_len(attribute) < 4) return std::nullopt;
  return nla_get_s32(attribute);
}

std::optional<std::uint16_t> u16(const nlattr* attribute) {
  if (!attribute || nla_len(attribute) < 2) return std::nullopt;
  return nla_get_u16(attribute);
}

std::optional<std::int8_t> s8(const nlattr* attribute) {
  if (!attribute || nla_len(attribute) < 1) return std::nullopt;
  return nla_get_s8(attribute);
}

std::span<const std::uint8_t> bytes(const nlattr* attribute) {
  if (!attribute || nla_len(attribute) <= 0) return {};
  return {static_cast<const std::uint8_t*>(nla_data(attribute)),
          static_cast<std::size_t>(nla_len(attribute))};
}

// The top-level attributes of a generic netlink message; false when it is not one.
template <std::size_t N>
bool parseTop(nlmsghdr* message, nlattr* (&attributes)[N]) {
  if (!message) return false;
  // N - 1 is the highest type the table can index, so an attribute with a larger type, as a newer
  // kernel may send, is skipped and not stored past the end. The 0 says that no family header
  // follows the generic netlink one.
  return genlmsg_parse(message, 0, attributes, N - 1, nullptr) == 0;
}

template <std::size_t N>
bool parseNested(nlattr* nest, nlattr* (&attributes)[N]) {
  if (!nest) return false;
  return nla_parse_nested(attributes, N - 1, nest, nullptr) == 0;
}

}  // namespace

std::optional<std::string> Nl80211Network::ssid() const {
  if (ssidLength_ == 0) return std::nullopt;
  // A name that is not UTF-8 keeps its readable part; one odd network must not cost the record.
  return toValidUtf8(
      std::string_view(reinterpret_cast<const char*>(ssidBytes_.data()), ssidLength_));
}

std::optional<std::string> Nl80211Network::bssid() const {
  if (!bssid_) return std::nullopt;
  return formatBssid(*bssid_);
}

std::optional<Nl80211Network> parseScanMessage(nlmsghdr* message) {
  nlattr* top[NL80211_ATTR_MAX + 1] = {};
  nlattr* bss[NL80211_BSS_MAX + 1] = {};
  if (!parseTop(message, top) || !parseNested(top[NL80211_ATTR_BSS], bss)) return std::nullopt;

  Nl80211Network network;
  const std::span<const std::uint8_t> address = bytes(bss[NL80211_BSS_BSSID]);
  // The copy below fills a six-byte array, so a different length must not reach it; the BSSID then
  // stays empty.
  if (address.size() == 6) {
    network.bssid_.emplace();
    std::copy(address.begin(), address.end(), network.bssid_->begin());
  }
  // Signal in mBm; a driver that reports only an unspecified scale gives 0.
  if (const std::optional<std::int32_t> mbm = s32(bss[NL80211_BSS_SIGNAL_MBM]))
    network.rssi_ = *mbm / 100;

  const std::optional<std::uint32_t> frequency = u32(bss[NL80211_BSS_FREQUENCY]);
  const std::optional<std::uint16_t> capability = u16(bss[NL80211_BSS_CAPABILITY]);
  // A missing capability field counts as no privacy, so a BSS with neither that field nor RSN or
  // WPA elements is reported as open. For example, 0x0411 & 0x0010 is nonzero and means privacy.
  const bool privacy = capability && (*capability & kCapabilityPrivacy) != 0;

  // The latest frame's elements; the beacon's only when there is nothing else.
  std::span<const std::uint8_t> elements = bytes(bss[NL80211_BSS_INFORMATION_ELEMENTS]);
  if (elements.empty()) elements = bytes(bss[NL80211_BSS_BEACON_IES]);
  const ElementSummary summary = decodeElements(elements);
  network.security_ = offeredSecurity(summary, privacy);
  // The SSID is copied out: the summary's view points into the message.
  const std::span<const std::uint8_t> ssid = summary.ssid;
  // The bound keeps the copy inside the 255-byte array and also lets the length fit in its
  // uint8_t. A hidden network leaves the length 0, which ssid() reports as no name.
  network.ssidLength_ = static_cast<std::uint8_t>(std::min(ssid.size(), network.ssidBytes_.size()));
  std::copy_n(ssid.begin(), network.ssidLength_, network.ssidBytes_.begin());

  if (frequency) {
    const ChannelPlace place = channelFromFrequency(*frequency);
    network.frequency_ = *frequency;
    network.channel_ =
        platform::WifiChannel{place.number, channelWidth(summary, place.band), place.band};
  }
  return network;
}

std::optional<SurveyEntry> parseSurveyMessage(nlmsghdr* message) {
  nlattr* top[NL80211_ATTR_MAX + 1] = {};
  nlattr* info[NL80211_SURVEY_INFO_MAX + 1] = {};
  if (!parseTop(message, top) || !parseNested(top[NL80211_ATTR_SURVEY_INFO], info))
    return std::nullopt;
  const std::optional<std::uint32_t> frequency = u32(info[NL80211_SURVEY_INFO_FREQUENCY]);
  if (!frequency) return std::nullopt;
  SurveyEntry entry{*frequency, std::nullopt};
  if (const std::optional<std::int8_t> noise = s8(info[NL80211_SURVEY_INFO_NOISE]))
    entry.noise = *noise;
  return entry;
}

std::optional<InterfaceEntry> parseInterfaceMessage(nlmsghdr* message) {
  nlattr* top[NL80211_ATTR_MAX + 1] = {};
  if (!parseTop(message, top)) return std::nullopt;
  const std::optional<std::uint32_t> ifindex = u32(top[NL80211_ATTR_IFINDEX]);
  if (!ifindex) return std::nullopt;
  // An optional without a value compares unequal to a number, so an interface whose type is
  // missing is kept but not marked as a station.
  return InterfaceEntry{*ifindex, u32(top[NL80211_ATTR_IFTYPE]) == NL80211_IFTYPE_STATION};
}

ScanEvent parseScanEvent(nlmsghdr* message, std::uint32_t ifindex) {
  nlattr* top[NL80211_ATTR_MAX + 1] = {};
  // A missing interface index also compares unequal and gives kNone. The command is read only
  // after parseTop has succeeded, because that proves the generic netlink header is there.
  if (!parseTop(message, top) || u32(top[NL80211_ATTR_IFINDEX]) != ifindex) return ScanEvent::kNone;
  switch (genlmsg_hdr(message)->cmd) {
    case NL80211_CMD_NEW_SCAN_RESULTS:
      return ScanEvent::kResults;
    case NL80211_CMD_SCAN_ABORTED:
      return ScanEvent::kAborted;
    default:
      return ScanEvent::kNone;
  }
}

std::string describeErrno(int errnum) {
  // The kernel's own word for a timeout speaks of connections; say what timed out.
  if (errnum == ETIMEDOUT) return "Wi-Fi scan did not finish in time";
  return std::generic_category().message(errnum);
}

std::int64_t surveyNoise(const std::vector<SurveyEntry>& survey, std::uint32_t frequency) {
  for (const SurveyEntry& entry : survey)
    if (entry.frequency == frequency && entry.noise) return *entry.noise;
  return 0;
}

}  // namespace korvale::sys
