/*
 * Builds nl80211 messages in memory and checks what the parsers make of them, without a wireless
 * device or a kernel socket. Scan tests wrap BSS attributes in a scan reply, and the others put
 * together survey, interface and event messages in local helpers. The inputs range from a complete
 * BSS to missing, short and misencoded fields, so the expected values also record the defaults
 * that callers see. The noise lookup and the error texts are checked on plain values.
 */
#include "platform/linux/nl80211/nl80211_parse.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "support/wifi_messages.hpp"

namespace korvale::sys {
namespace {

using namespace korvale::testing;
using MessagePtr = NlMessagePtr;

// The bytes 0x02 and 0x0D show that the text form keeps leading zeros, and 0x1A, 0xF0 and 0xBE
// that it uses lower case.
const Bytes kBssid = {0x02, 0x1A, 0x11, 0xF0, 0x0D, 0xBE};

// SSID "Cafe", RSN with PSK, HT 40 MHz above, VHT 80 MHz.
const Bytes kCafeElements = [] {
  // Two header bytes and a 22-byte body, the shortest HT operation element the decoder accepts.
  // ht[1] must match that body length, or the walk would lose its place before the VHT element. In
  // ht[3] = 0x05 the low two bits are 1, a secondary channel above, which means 40 MHz.
  Bytes ht(24, 0x00);
  ht[0] = 61;
  ht[1] = 22;
  ht[2] = 36;
  ht[3] = 0x05;
  // The RSN body is 0x14 = 20 bytes: version 2, group cipher 4, pairwise count 2 and suite 4, AKM
  // count 2 and suite 4, capabilities 2. The AKM suite 00-0F-AC type 2 is PSK.
  Bytes out = {0x00, 0x04, 'C',  'a',  'f',  'e',  0x01, 0x02, 0x8C, 0x12, 0x30,
               0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
               0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x0C, 0x00};
  out.insert(out.end(), ht.begin(), ht.end());
  // Id 192 with a 5-byte body: width 1, first centre segment 42, second 0. The zero second segment
  // makes this 80 MHz and not 160.
  const Bytes vht = {0xC0, 0x05, 0x01, 42, 0x00, 0xFC, 0xFF};
  out.insert(out.end(), vht.begin(), vht.end());
  return out;
}();

TEST(Nl80211Parse, BssWithEverything) {
  const MessagePtr m = scanReply([](nl_msg* m) {
    putBytes(m, NL80211_BSS_BSSID, kBssid);
    nla_put_u32(m, NL80211_BSS_FREQUENCY, 5180);
    nla_put_u16(m, NL80211_BSS_CAPABILITY, 0x0411);
    // The cast keeps the two's complement bits, which the parser reads back as signed: -4700 mBm /
    // 100 = -47 dBm.
    nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-4700));
    putBytes(m, NL80211_BSS_INFORMATION_ELEMENTS, kCafeElements);
    // An empty SSID element. If the beacon's elements won over the others, the name, width and
    // security expected below would all be lost.
    putBytes(m, NL80211_BSS_BEACON_IES, {0x00, 0x00});
  });
  const std::optional<Nl80211Network> network = parseScanMessage(nlmsg_hdr(m.get()));
  ASSERT_TRUE(network.has_value());
  EXPECT_EQ(network->rssiValue(), -47);
  // Parsing leaves the noise at 0; it has to be supplied afterwards through setNoise.
  EXPECT_EQ(network->noiseMeasurement(), 0);
  EXPECT_EQ(network->ssid(), "Cafe");
  EXPECT_EQ(network->bssid(), "02:1a:11:f0:0d:be");
  EXPECT_EQ(network->frequency(), 5180u);
  const std::optional<platform::WifiChannel> channel = network->wlanChannel();
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->channelNumber, 36);
  // 3 stands for 80 MHz: outside 2.4 GHz the VHT width goes before the 40 MHz that the HT element
  // gives.
  EXPECT_EQ(channel->channelWidth, 3);
  EXPECT_EQ(channel->channelBand, platform::kBand5GHz);
  EXPECT_TRUE(network->supportsSecurity(platform::kSecurityWpa2Personal));
  EXPECT_FALSE(network->supportsSecurity(platform::kSecurityNone));
}

// Each case leaves out or damages some attributes and lists what the accessors should then return.
// A BSS block is enough for a network to come back, even when nothing in it can be used.
TEST(Nl80211Parse, BssDefaultsForWhatIsMissingOrMisshapen) {
  struct Case {
    const char* name;
    std::function<void(nl_msg*)> fill;
    std::int64_t rssi;
    std::optional<std::string> ssid;
    std::optional<std::string> bssid;
    std::optional<std::int64_t> channelNumber;
    bool open;
  };
  const Case cases[] = {
      {"only SIGNAL_UNSPEC",
       [](nl_msg* m) {
         putBytes(m, NL80211_BSS_BSSID, kBssid);
         // 2412 MHz is (2412 - 2407) / 5 = channel 1. There is no capability field here, so it is
         // the RSN element that keeps this network from counting as open.
         nla_put_u32(m, NL80211_BSS_FREQUENCY, 2412);
         nla_put_u8(m, NL80211_BSS_SIGNAL_UNSPEC, 60);
         putBytes(m, NL80211_BSS_INFORMATION_ELEMENTS, kCafeElements);
       },
       0, "Cafe", "02:1a:11:f0:0d:be", 1, false},
      {"no elements at all",
       [](nl_msg* m) {
         putBytes(m, NL80211_BSS_BSSID, kBssid);
         // (2437 - 2407) / 5 = channel 6. With no elements and no capability field, nothing speaks
         // against an open network.
         nla_put_u32(m, NL80211_BSS_FREQUENCY, 2437);
         nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-8000));
       },
       -80, std::nullopt, "02:1a:11:f0:0d:be", 6, true},
      {"beacon elements when there are no others",
       [](nl_msg* m) {
         // Integer division drops the fraction toward zero, so -5050 / 100 is -50, not -51. With
         // no frequency there is no channel either.
         nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-5050));
         putBytes(m, NL80211_BSS_BEACON_IES, {0x00, 0x03, 'L', 'a', 'b'});
       },
       -50, "Lab", std::nullopt, std::nullopt, true},
      {"Latin-1 SSID",
       [](nl_msg* m) {
         nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-6000));
         // 0xE9 starts a multi-byte sequence in UTF-8, but '!' cannot continue it. That one byte
         // becomes U+FFFD, encoded as EF BF BD, and the characters around it survive.
         putBytes(m, NL80211_BSS_INFORMATION_ELEMENTS, {0x00, 0x05, 'C', 'a', 'f', 0xE9, '!'});
       },
       -60, "Caf\xEF\xBF\xBD!", std::nullopt, std::nullopt, true},
      {"attributes of the wrong size",
       [](nl_msg* m) {
         putBytes(m, NL80211_BSS_BSSID, {0x02, 0x1A, 0x11, 0xF0, 0x0D});
         // These two bytes would read as 2412 in little-endian order, yet a frequency needs four
         // bytes, so it has to count as missing and give no channel.
         putBytes(m, NL80211_BSS_FREQUENCY, {0x6C, 0x09});
         putBytes(m, NL80211_BSS_SIGNAL_MBM, {0x10});
         putBytes(m, NL80211_BSS_CAPABILITY, {0x11});
       },
       0, std::nullopt, std::nullopt, std::nullopt, true},
      {"nothing the seam reads", [](nl_msg* m) { nla_put_u32(m, NL80211_BSS_SEEN_MS_AGO, 120); }, 0,
       std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const MessagePtr m = scanReply(c.fill);
    const std::optional<Nl80211Network> network = parseScanMessage(nlmsg_hdr(m.get()));
    ASSERT_TRUE(network.has_value()) << c.name;
    EXPECT_EQ(network->rssiValue(), c.rssi) << c.name;
    EXPECT_EQ(network->ssid(), c.ssid) << c.name;
    EXPECT_EQ(network->bssid(), c.bssid) << c.name;
    const std::optional<platform::WifiChannel> channel = network->wlanChannel();
    EXPECT_EQ(channel.has_value(), c.channelNumber.has_value()) << c.name;
    // The line above already reports a mismatch in presence; this guard keeps such a failure from
    // dereferencing an empty optional.
    if (channel && c.channelNumber) {
      EXPECT_EQ(channel->channelNumber, *c.channelNumber) << c.name;
    }
    EXPECT_EQ(network->supportsSecurity(platform::kSecurityNone), c.open) << c.name;
  }
}

TEST(Nl80211Parse, MessagesWithoutTheirPayload) {
  // Well formed, but with neither a BSS nor a survey block, so the top level parses and the nested
  // step is what fails.
  const MessagePtr noBss = nlMessage(NL80211_CMD_NEW_SCAN_RESULTS,
                                     [](nl_msg* m) { nla_put_u32(m, NL80211_ATTR_IFINDEX, 3); });
  EXPECT_FALSE(parseScanMessage(nlmsg_hdr(noBss.get())).has_value());
  EXPECT_FALSE(parseSurveyMessage(nlmsg_hdr(noBss.get())).has_value());
  EXPECT_FALSE(parseScanMessage(nullptr).has_value());

  // A header too short to hold the generic netlink header.
  MessagePtr bare(nlmsg_alloc());
  EXPECT_FALSE(parseScanMessage(nlmsg_hdr(bare.get())).has_value());
  EXPECT_FALSE(parseInterfaceMessage(nlmsg_hdr(bare.get())).has_value());
  EXPECT_EQ(parseScanEvent(nlmsg_hdr(bare.get()), 3), ScanEvent::kNone);
}

TEST(Nl80211Parse, SurveyWithAndWithoutNoise) {
  // The fields that fill adds must land between the start and end of the nest, because
  // nla_nest_end sets the block's length from what was written since the start.
  const auto survey = [](const std::function<void(nl_msg*)>& fill) {
    return nlMessage(NL80211_CMD_NEW_SURVEY_RESULTS, [&](nl_msg* m) {
      nla_put_u32(m, NL80211_ATTR_IFINDEX, 3);
      nlattr* info = nla_nest_start(m, NL80211_ATTR_SURVEY_INFO);
      fill(m);
      nla_nest_end(m, info);
    });
  };
  const MessagePtr withNoise = survey([](nl_msg* m) {
    nla_put_u32(m, NL80211_SURVEY_INFO_FREQUENCY, 2412);
    // -95 is stored as the byte 0xA1, or 161 unsigned; the parser has to read it as signed to get
    // -95 back.
    nla_put_u8(m, NL80211_SURVEY_INFO_NOISE, static_cast<std::uint8_t>(-95));
    nla_put_flag(m, NL80211_SURVEY_INFO_IN_USE);
  });
  const std::optional<SurveyEntry> entry = parseSurveyMessage(nlmsg_hdr(withNoise.get()));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->frequency, 2412u);
  EXPECT_EQ(entry->noise, -95);

  const MessagePtr withoutNoise =
      survey([](nl_msg* m) { nla_put_u32(m, NL80211_SURVEY_INFO_FREQUENCY, 5180); });
  const std::optional<SurveyEntry> quiet = parseSurveyMessage(nlmsg_hdr(withoutNoise.get()));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->frequency, 5180u);
  EXPECT_FALSE(quiet->noise.has_value());

  // A noise value without a frequency cannot be matched to a channel, so the whole entry is
  // refused, unlike a frequency without noise above.
  const MessagePtr noFrequency =
      survey([](nl_msg* m) { nla_put_u8(m, NL80211_SURVEY_INFO_NOISE, 0xA1); });
  EXPECT_FALSE(parseSurveyMessage(nlmsg_hdr(noFrequency.get())).has_value());
}

TEST(Nl80211Parse, InterfacesAndScanEvents) {
  const auto interface = [](std::uint32_t ifindex, std::uint32_t type) {
    return nlMessage(NL80211_CMD_NEW_INTERFACE, [=](nl_msg* m) {
      nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex);
      nla_put_u32(m, NL80211_ATTR_IFTYPE, type);
    });
  };
  const MessagePtr station = interface(3, NL80211_IFTYPE_STATION);
  const MessagePtr accessPoint = interface(4, NL80211_IFTYPE_AP);
  const std::optional<InterfaceEntry> s = parseInterfaceMessage(nlmsg_hdr(station.get()));
  const std::optional<InterfaceEntry> ap = parseInterfaceMessage(nlmsg_hdr(accessPoint.get()));
  ASSERT_TRUE(s && ap);
  EXPECT_EQ(s->ifindex, 3u);
  EXPECT_TRUE(s->station);
  EXPECT_EQ(ap->ifindex, 4u);
  EXPECT_FALSE(ap->station);

  const auto event = [](std::uint8_t command, std::uint32_t ifindex) {
    return nlMessage(command, [=](nl_msg* m) { nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex); });
  };
  struct Case {
    const char* name;
    MessagePtr message;
    ScanEvent event;
  };
  // The loop asks about interface 3 in each case, so results for interface 4 and results naming no
  // interface must both give kNone.
  const Case cases[] = {
      {"results", event(NL80211_CMD_NEW_SCAN_RESULTS, 3), ScanEvent::kResults},
      {"aborted", event(NL80211_CMD_SCAN_ABORTED, 3), ScanEvent::kAborted},
      {"another interface's results", event(NL80211_CMD_NEW_SCAN_RESULTS, 4), ScanEvent::kNone},
      {"the trigger notice", event(NL80211_CMD_TRIGGER_SCAN, 3), ScanEvent::kNone},
      {"no interface index", nlMessage(NL80211_CMD_NEW_SCAN_RESULTS, [](nl_msg*) {}),
       ScanEvent::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseScanEvent(nlmsg_hdr(c.message.get()), 3), c.event) << c.name;
}

// The first two texts come from the C library through generic_category and so depend on it; the
// timeout text is the parser's own.
TEST(Nl80211Parse, ErrnoDescriptionsAreReadable) {
  EXPECT_EQ(describeErrno(ENETDOWN), "Network is down");
  EXPECT_EQ(describeErrno(EOPNOTSUPP), "Operation not supported");
  EXPECT_EQ(describeErrno(ETIMEDOUT), "Wi-Fi scan did not finish in time");
}

// The three entries for 2412 MHz pin down the order: the empty one is skipped, -92 is returned and
// -80 is not reached. A frequency or survey without a match gives 0.
TEST(Nl80211Parse, NoiseComesFromTheSurveyOfTheFrequency) {
  const std::vector<SurveyEntry> survey = {
      {2412, std::nullopt}, {2412, -92}, {2412, -80}, {5180, -97}};
  const struct {
    const char* name;
    std::uint32_t frequency;
    std::int64_t noise;
  } cases[] = {
      {"an entry without noise is passed over; the first with one counts", 2412, -92},
      {"another frequency", 5180, -97},
      {"no survey of the frequency", 2437, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(surveyNoise(survey, c.frequency), c.noise) << c.name;
  EXPECT_EQ(surveyNoise({}, 2412), 0);
}

}  // namespace
}  // namespace korvale::sys
