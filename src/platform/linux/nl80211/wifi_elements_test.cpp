/*
 * Feeds hand-built element bytes to the decoder and compares what comes out with tables of
 * expected values. Most tests go in two steps: decodeElements() turns the bytes into an
 * ElementSummary, then offeredSecurity() or channelWidth() derives the answer from it. The RSN
 * field test calls decodeRsn() directly with a body that has no id and length. The summary's SSID
 * is a view into the input, so the bytes must outlive it. Expected security types, bands and
 * widths are the raw numbers of the platform enums.
 */
#include "platform/linux/nl80211/wifi_elements.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/wifi_messages.hpp"

namespace korvale::sys {
namespace {

using namespace korvale::testing;

// Asks the decoded set about a fixed list of raw values and returns those it affirms, so a test
// can compare whole sets: a type too many fails just as a missing one does.
std::set<std::int64_t> supported(const Bytes& elements, bool privacy) {
  const SecuritySet offered = offeredSecurity(decodeElements(elements), privacy);
  std::set<std::int64_t> out;
  // The list goes past the enumerators on purpose: 1 or 3 would reveal a wrongly set bit, while
  // 16, -1 and 99 lie outside the 16 bits of a SecuritySet and must be answered with false.
  for (std::int64_t security : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, -1, 99})
    if (offered.has(static_cast<platform::WifiSecurity>(security))) out.insert(security);
  return out;
}

// Pins how AKM suites and the MFPR bit combine. AKM 5 alone gives type 9 with capabilities 0x004C
// but type 12 with 0x00CC; the two differ only in bit 0x80, management frame protection required.
// PSK and SAE together give {4, 13}, whereas SAE alone gives {11}.
TEST(WifiElements, SecurityTypesFromPrivacyRsnAndWpa) {
  struct Case {
    const char* name;
    Bytes elements;
    bool privacy;
    std::set<std::int64_t> supported;
  };
  // Comes before the security elements in every case, so the decoder has to step over unrelated
  // elements to reach them.
  const Bytes base = ssid("Net") + kWmm;
  // An empty set differs from {0}: a network with the privacy bit and no usable RSN or WPA offers
  // none of the types, while only a network without either counts as open. In the vendor AKM case
  // the suite's type byte is 2, which would mean PSK under 00-0F-AC; under another OUI it must not
  // count.
  const Case cases[] = {
      {"open", base, false, {0}},
      {"WEP only: privacy, no RSN", base, true, {}},
      {"WPA1-PSK", base + wpa({2}), true, {2}},
      {"WPA1-Enterprise", base + wpa({1}), true, {}},
      {"WPA/WPA2 mixed", base + rsn({2}) + wpa({2}), true, {2, 4}},
      {"WPA2-PSK", base + rsn({2}), true, {4}},
      {"WPA2-PSK with FT and SHA256", base + rsn({2, 4, 6}), true, {4}},
      {"WPA2-Enterprise", base + rsn({1}), true, {9}},
      {"FT-802.1X", base + rsn({3}), true, {9}},
      {"SAE only", base + rsn({8}, 0x00CC), true, {11}},
      {"SAE-EXT-KEY only", base + rsn({24}, 0x00CC), true, {11}},
      {"PSK+SAE transition", base + rsn({2, 8}, 0x004C), true, {4, 13}},
      {"802.1X-SHA256 without MFPR", base + rsn({5}, 0x004C), true, {9}},
      {"802.1X-SHA256 with MFPR", base + rsn({5}, 0x00CC), true, {12}},
      {"Suite-B-192", base + rsn({12}, 0x00CC), true, {12}},
      {"OWE only", base + rsn({18}, 0x00CC), true, {}},
      {"vendor AKM only",
       base + element(48, {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                           0xAC, 0x04, 0x01, 0x00, 0x50, 0x6F, 0x9A, 0x02, 0x00, 0x00}),
       true,
       {}},
      {"RSN without the privacy bit is not open", base + rsn({2}), false, {4}},
      {"unknown RSN version is ignored", base + element(48, {0x02, 0x00}), true, {}},
      {"first RSN counts", base + rsn({8}) + rsn({2}), true, {11}},
      {"malformed first RSN, valid second", base + element(48, {0x01}) + rsn({2}), true, {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(supported(c.elements, c.privacy), c.supported) << c.name;
}

// Cuts an RSN body after and inside its fields. A cut on a field boundary leaves defaults in
// place, a cut inside a field or list gives nullopt. The capabilities are the exception: a single
// byte of them is ignored, so 0xC0 alone does not set mfpRequired although it carries bit 0x80.
TEST(WifiElements, RsnStopsCleanlyAtEveryField) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<RsnInfo> info;
  };
  // Masks in the layout of RsnInfo::akms, bit n for suite type n. The 802.1X bit is also the
  // expected default when the body ends before the AKM list.
  constexpr std::uint32_t k8021x = 1u << 1;
  constexpr std::uint32_t kPsk = 1u << 2;
  constexpr std::uint32_t kSae = 1u << 8;
  const Bytes version = {0x01, 0x00};
  const Bytes group = {0x00, 0x0F, 0xAC, 0x04};
  // Counts are little-endian: 0x01, 0x00 announces one suite of four bytes.
  const Bytes pairwise = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04};
  // Two suites, types 2 and 8. The overrun case drops the first two bytes and puts a count of 3 in
  // their place, which asks for 12 bytes where 8 remain.
  const Bytes akms = {0x02, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x0F, 0xAC, 0x08};
  // A count of zero is not the same as a missing list: it yields an empty mask, not the 802.1X
  // default. Suite type 0xFF has no bit in the 32-bit mask and is skipped, while the PSK suite
  // after it still counts.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"half a version", {0x01}, std::nullopt},
      {"version only: default AKM 802.1X", version, RsnInfo{k8021x, false}},
      {"group cut short", version + Bytes{0x00, 0x0F}, std::nullopt},
      {"after group", version + group, RsnInfo{k8021x, false}},
      {"half a pairwise count", version + group + Bytes{0x01}, std::nullopt},
      {"pairwise count overruns", version + group + Bytes{0x02, 0x00, 0x00, 0x0F, 0xAC, 0x04},
       std::nullopt},
      {"huge pairwise count", version + group + Bytes{0xFF, 0xFF, 0x00, 0x0F, 0xAC, 0x04},
       std::nullopt},
      {"after pairwise", version + group + pairwise, RsnInfo{k8021x, false}},
      {"half an AKM count", version + group + pairwise + Bytes{0x02}, std::nullopt},
      {"AKM count overruns",
       version + group + pairwise + Bytes{0x03, 0x00} + Bytes(akms.begin() + 2, akms.end()),
       std::nullopt},
      {"AKM list cut inside a suite", version + group + pairwise + Bytes{0x01, 0x00, 0x00, 0x0F},
       std::nullopt},
      {"no AKM listed", version + group + pairwise + Bytes{0x00, 0x00}, RsnInfo{0, false}},
      {"after AKMs", version + group + pairwise + akms, RsnInfo{kPsk | kSae, false}},
      {"one capability byte", version + group + pairwise + akms + Bytes{0xC0},
       RsnInfo{kPsk | kSae, false}},
      {"capabilities with MFPR", version + group + pairwise + akms + Bytes{0xC0, 0x00},
       RsnInfo{kPsk | kSae, true}},
      {"MFPC only", version + group + pairwise + akms + Bytes{0x40, 0x00},
       RsnInfo{kPsk | kSae, false}},
      {"PMKIDs and group management cipher after",
       version + group + pairwise + akms + Bytes{0x80, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xAC, 0x06},
       RsnInfo{kPsk | kSae, true}},
      {"AKM type beyond 31 ignored",
       version + group + pairwise +
           Bytes{0x02, 0x00, 0x00, 0x0F, 0xAC, 0xFF, 0x00, 0x0F, 0xAC, 0x02},
       RsnInfo{kPsk, false}},
  };
  for (const Case& c : cases) {
    const std::optional<RsnInfo> info = decodeRsn(c.body, {0x00, 0x0F, 0xAC});
    // ASSERT leaves the whole test on a mismatch, so past the next line both optionals are known
    // to hold a value and can be dereferenced.
    ASSERT_EQ(info.has_value(), c.info.has_value()) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->akms, c.info->akms) << c.name;
    EXPECT_EQ(info->mfpRequired, c.info->mfpRequired) << c.name;
  }
}

// Covers the order of preference EHT, HE 6 GHz, VHT, HT, and the fall to the next element when one
// is short, reserved or silent about the width.
TEST(WifiElements, ChannelWidthFromOperationElements) {
  struct Case {
    const char* name;
    Bytes elements;
    platform::WifiBand band;
    std::int64_t width;
  };
  // Sits under most VHT cases so that a fallback is visible: if VHT gives no width the result is
  // 2, not the legacy 1.
  const Bytes ht40above = htOperation(36, 0x05);
  // For HT, 0x04 is the width bit and the low two bits the offset: 0x05 (offset 1) and 0x07
  // (offset 3) are 40 MHz, 0x04 and 0x06 stay at 20 MHz. For EHT, flags 0x03 announce two bitmap
  // bytes after the three bytes of operation info; with only three bytes present the element is
  // dropped and HE decides, giving 3 instead of 320 MHz.
  const Case cases[] = {
      {"legacy: no operation element", ssid("Old"), platform::kBand2GHz, 1},
      {"HT20", htOperation(6, 0x00), platform::kBand2GHz, 1},
      {"HT40 above", htOperation(1, 0x05), platform::kBand2GHz, 2},
      {"HT40 below", htOperation(11, 0x07), platform::kBand2GHz, 2},
      {"stray HT width bit, offset 0", htOperation(6, 0x04), platform::kBand2GHz, 1},
      {"reserved HT offset 2", htOperation(6, 0x06), platform::kBand2GHz, 1},
      {"HT element too short", element(61, {0x01, 0x05}), platform::kBand2GHz, 1},
      {"VHT 80", ht40above + vhtOperation(1, 42, 0), platform::kBand5GHz, 3},
      {"VHT 160 by second segment", ht40above + vhtOperation(1, 42, 50), platform::kBand5GHz, 4},
      {"VHT 160, old form", ht40above + vhtOperation(2, 50, 0), platform::kBand5GHz, 4},
      {"VHT 80+80 by second segment", ht40above + vhtOperation(1, 42, 155), platform::kBand5GHz, 4},
      {"VHT 80+80, old form", ht40above + vhtOperation(3, 42, 155), platform::kBand5GHz, 4},
      {"VHT 20/40 defers to HT", ht40above + vhtOperation(0, 0, 0), platform::kBand5GHz, 2},
      {"VHT reserved width defers to HT", ht40above + vhtOperation(7, 42, 0), platform::kBand5GHz,
       2},
      {"VHT ignored on 2.4 GHz", htOperation(1, 0x05) + vhtOperation(1, 42, 0), platform::kBand2GHz,
       2},
      {"VHT too short", ht40above + element(192, {0x01, 42}), platform::kBand5GHz, 2},
      {"HE 6 GHz 160", heOperation({0x00, 0x00, 0x02}, sixGhzInfo(0x03)), platform::kBand6GHz, 4},
      {"HE 6 GHz 20", heOperation({0x00, 0x00, 0x02}, sixGhzInfo(0x00)), platform::kBand6GHz, 1},
      {"HE 6 GHz after VHT info and co-hosted indicator",
       heOperation({0x00, 0xC0, 0x02}, Bytes{0x01, 42, 0, 0x03} + sixGhzInfo(0x01)),
       platform::kBand6GHz, 2},
      {"HE 6 GHz info flagged but missing", heOperation({0x00, 0x00, 0x02}, {0x25, 0x03}),
       platform::kBand6GHz, 1},
      {"HE without 6 GHz info defers to VHT",
       ht40above + vhtOperation(1, 42, 0) + heOperation({0x00, 0x00, 0x00}, {}),
       platform::kBand5GHz, 3},
      {"EHT 320",
       heOperation({0x00, 0x00, 0x02}, sixGhzInfo(0x03)) + ehtOperation(0x01, {0x04, 0x1F, 0x2F}),
       platform::kBand6GHz, platform::kWidth320MHz},
      {"EHT 160 with disabled subchannels", ehtOperation(0x03, {0x03, 0x2F, 0x00, 0x01, 0x00}),
       platform::kBand6GHz, 4},
      {"EHT without operation info defers to HE",
       heOperation({0x00, 0x00, 0x02}, sixGhzInfo(0x02)) + ehtOperation(0x00, {}),
       platform::kBand6GHz, 3},
      {"EHT bitmap flagged but missing",
       heOperation({0x00, 0x00, 0x02}, sixGhzInfo(0x02)) + ehtOperation(0x03, {0x04, 0x1F, 0x2F}),
       platform::kBand6GHz, 3},
      {"EHT reserved width", ehtOperation(0x01, {0x06, 0x1F, 0x2F}), platform::kBand6GHz, 1},
      {"empty extension element", element(255, {}) + htOperation(1, 0x05), platform::kBand2GHz, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(channelWidth(decodeElements(c.elements), c.band), c.width) << c.name;
}

// Compares the SSID byte for byte, length included: a NUL inside a name and bytes that are not
// UTF-8 must come through unchanged, since the decoder does no text conversion.
TEST(WifiElements, SsidOnlyWhenNamed) {
  struct Case {
    const char* name;
    Bytes elements;
    std::string ssid;  // "" for none
  };
  // In the truncated case the length byte announces 10 bytes but 2 follow, so the element is not
  // used at all, not even for the part that is there.
  const Case cases[] = {
      {"plain", ssid("Cafe") + rsn({2}), "Cafe"},
      {"hidden: length 0", element(0, {}) + rsn({2}), ""},
      {"hidden: all NUL", element(0, Bytes(8, 0x00)), ""},
      {"NUL inside a name is kept", element(0, {'a', 0x00, 'b'}), std::string("a\0b", 3)},
      {"raw bytes as sent", element(0, {'C', 'a', 'f', 0xE9}), "Caf\xE9"},
      {"the first SSID counts", ssid("One") + ssid("Two"), "One"},
      {"a hidden first SSID hides", element(0, {}) + ssid("Two"), ""},
      {"longer than 32 bytes is kept", ssid(std::string(40, 'x')), std::string(40, 'x')},
      {"no SSID element", rsn({2}), ""},
      {"truncated SSID", Bytes{0x00, 0x0A, 'a', 'b'}, ""},
  };
  for (const Case& c : cases) {
    // The span points into c.elements, which lives as long as the table; decoding a temporary here
    // would leave it dangling.
    const std::span<const std::uint8_t> got = decodeElements(c.elements).ssid;
    EXPECT_EQ(std::string(got.begin(), got.end()), c.ssid) << c.name;
  }
}

TEST(WifiElements, ATruncatedElementEndsTheListButKeepsWhatCameBefore) {
  Bytes elements = ssid("Net") + rsn({2}) + htOperation(1, 0x05);
  elements.push_back(192);  // VHT operation: id and a length that runs past the end
  elements.push_back(5);
  elements.push_back(1);
  // Decode only after the last push_back: a later one could reallocate the buffer and invalidate
  // summary.ssid.
  const ElementSummary summary = decodeElements(elements);
  EXPECT_EQ(std::string(summary.ssid.begin(), summary.ssid.end()), "Net");
  EXPECT_TRUE(offeredSecurity(summary, true).has(platform::kSecurityWpa2Personal));
  // The cut element would have stated 80 MHz (3). The 5 GHz band is passed so that VHT is not
  // skipped for the band's sake, and the 2 must come from HT.
  EXPECT_EQ(channelWidth(summary, platform::kBand5GHz), 2);
  EXPECT_FALSE(decodeElements({}).rsn.has_value());
  EXPECT_EQ(channelWidth(decodeElements(Bytes{0x3D}), platform::kBand2GHz), 1) << "lone id byte";
}

// Channels are 5 MHz apart: 2437 is (2437 - 2407) / 5 = 6, 5180 is (5180 - 5000) / 5 = 36, 4920 is
// (4920 - 4000) / 5 = 184 and 5955 is (5955 - 5950) / 5 = 1. Two entries leave that pattern: 2484
// is channel 14 and 5935 is channel 2 of the 6 GHz band.
TEST(WifiElements, ChannelAndBandFromFrequency) {
  struct Case {
    std::uint32_t mhz;
    std::int64_t number;
    std::int64_t band;
  };
  const Case cases[] = {
      {2412, 1, platform::kBand2GHz},     {2437, 6, platform::kBand2GHz},
      {2472, 13, platform::kBand2GHz},    {2484, 14, platform::kBand2GHz},
      {5180, 36, platform::kBand5GHz},    {5825, 165, platform::kBand5GHz},
      {4920, 184, platform::kBand5GHz},   {5955, 1, platform::kBand6GHz},
      {5935, 2, platform::kBand6GHz},     {6115, 33, platform::kBand6GHz},
      {7115, 233, platform::kBand6GHz},   {0, 0, platform::kBandUnknown},
      {2400, 0, platform::kBandUnknown},  {5930, 0, platform::kBandUnknown},
      {58320, 0, platform::kBandUnknown}, {UINT32_MAX, 0, platform::kBandUnknown},
  };
  for (const Case& c : cases) {
    const ChannelPlace place = channelFromFrequency(c.mhz);
    EXPECT_EQ(place.number, c.number) << c.mhz;
    EXPECT_EQ(place.band, c.band) << c.mhz;
  }
}

// 0x00 and 0x0D check that a byte below 0x10 keeps its leading zero.
TEST(WifiElements, BssidAsLowerCaseColonHex) {
  EXPECT_EQ(formatBssid({0x00, 0x1A, 0xBC, 0x0D, 0xEF, 0xFF}), "00:1a:bc:0d:ef:ff");
}

}  // namespace
}  // namespace korvale::sys
