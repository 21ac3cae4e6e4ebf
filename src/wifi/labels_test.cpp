/*
 * Checks the labels, the hotspot guess and the network key against tables of cases. The security
 * tests use a FakeWifiNetwork that answers from a given set of raw types and writes each question
 * to a CallLog, so both the label and the way it was found can be compared. The other functions
 * take plain values and need no fake. Each failure message carries the case's name or raw value.
 */
#include "wifi/labels.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fakes/fake_wifi_client.hpp"

namespace korvale {
namespace {

using fakes::CallLog;
using fakes::FakeNetworkValues;
using fakes::FakeWifiNetwork;

// Gives networks several types at once to see which one wins: {4, 13} and {4, 11} are both "WPA3"
// although WPA2 is offered too, and {2, 9} is "Enterprise" because WPA ranks below it.
TEST(SecurityLabel, FollowsThePrecedence) {
  struct Case {
    const char* name;
    std::set<std::int64_t> supported;
    std::string_view label;
  };
  // The last case holds only types that have no row in the precedence table; they must lead to the
  // fallback, as the empty set does.
  const Case cases[] = {
      {"transition 4+13", {4, 13}, "WPA3"},
      {"transition 4+11", {4, 11}, "WPA3"},
      {"WPA3 enterprise only", {12}, "Enterprise"},
      {"open and WPA2", {0, 4}, "WPA2"},
      {"WPA below enterprise", {2, 9}, "Enterprise"},
      {"WPA only", {2}, "WPA"},
      {"open only", {0}, "Open"},
      {"none of the seven", {}, "기타"},
      {"only types never asked", {1, 3, 5, 7, 8, 10, 14}, "기타"},
  };
  for (const Case& c : cases) {
    CallLog log;
    FakeWifiNetwork network({.security = c.supported}, log);
    EXPECT_EQ(securityLabel(network), c.label) << c.name;
  }
}

// Pins the exact sequence of questions, not just the answer. With {4, 9, 0} the log must end at
// type 4: a further entry would mean the search went on after a match.
TEST(SecurityLabel, AsksInOrderAndStopsAtTheFirstSupported) {
  struct Case {
    const char* name;
    std::set<std::int64_t> supported;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"first type", {11, 4, 0}, {"n.supportsSecurity(11)"}},
      {"WPA2 stops before enterprise",
       {4, 9, 0},
       {"n.supportsSecurity(11)", "n.supportsSecurity(13)", "n.supportsSecurity(4)"}},
      {"nothing supported",
       {},
       {"n.supportsSecurity(11)", "n.supportsSecurity(13)", "n.supportsSecurity(4)",
        "n.supportsSecurity(9)", "n.supportsSecurity(12)", "n.supportsSecurity(2)",
        "n.supportsSecurity(0)"}},
  };
  for (const Case& c : cases) {
    // A fresh log per case, so that questions from earlier cases do not count.
    CallLog log;
    FakeWifiNetwork network({.name = "n", .security = c.supported}, log);
    // The label is not looked at here; the call is made for what it writes to the log.
    securityLabel(network);
    EXPECT_EQ(log, c.asked) << c.name;
  }
}

// Runs the same raw value through both tables to show where each ends: 3 is the last band and 4
// the last width. Absent, zero, negative and too large values all give an empty label, not an
// error.
TEST(WidthAndBandLabel, MapRawValues) {
  struct Case {
    std::optional<std::int64_t> raw;
    std::string_view width;
    std::string_view band;
  };
  const Case cases[] = {
      {std::nullopt, "", ""},
      {0, "", ""},
      {1, "20MHz", "2.4GHz"},
      {2, "40MHz", "5GHz"},
      {3, "80MHz", "6GHz"},
      {4, "160MHz", ""},
      {5, "", ""},
      {-1, "", ""},
      {INT64_MIN, "", ""},
  };
  for (const Case& c : cases) {
    const std::string name = c.raw ? std::to_string(*c.raw) : "absent";
    EXPECT_EQ(widthLabel(c.raw), c.width) << name;
    EXPECT_EQ(bandLabel(c.raw), c.band) << name;
  }
}

// Matching is by substring without word boundaries, so "androidap_1234" counts, but the keyword
// must be unbroken: "i-phone" and "hot spot" do not.
TEST(LooksLikeHotspot, MatchesKeywordsAfterLowerCasing) {
  struct Case {
    const char* name;
    std::string ssid;
    bool hotspot;
  };
  // Both invalid UTF-8 cases contain a complete keyword before the bad bytes. They still expect
  // false, since the whole text is refused and not just its broken end.
  const Case cases[] = {
      {"upper-case keyword", "GALAXY Note", true},
      {"mixed case", "HotSpot_5G", true},
      {"between words and digits", "my iphone 15", true},
      {"inside a longer word", "androidap_1234", true},
      {"upper-case inside a word", "xxANDROIDxx", true},
      {"Korean precomposed", "내아이폰", true},
      {"Korean galaxy", "갤럭시S23", true},
      {"empty", "", false},
      {"partial keyword", "Phone", false},
      {"shorter than the keyword", "Galax", false},
      {"keyword split by a character", "i-phone", false},
      {"keyword split by a space", "hot spot", false},
      // Full mapping: U+0130 lower-cases to "i" + U+0307, which splits the keyword.
      {"dotted capital I", "\xC4\xB0PHONE", false},
      {"not UTF-8", "iphone\xFF", false},
      {"truncated UTF-8", "galaxy\xE2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeHotspot(c.ssid), c.hotspot) << c.name;
}

// The keywords are stored precomposed, so these names match only if the SSID is normalised before
// the search; a plain byte comparison would miss each of them.
TEST(LooksLikeHotspot, ComparesHangulUnderCanonicalEquivalence) {
  // 아이폰 and 갤럭시 as conjoining jamo (U+1100 block) rather than precomposed syllables.
  const std::string iphoneJamo =
      "\xE1\x84\x8B\xE1\x85\xA1\xE1\x84\x8B\xE1\x85\xB5\xE1\x84\x91\xE1\x85\xA9\xE1\x86\xAB";
  // Eight jamo that compose to three syllables of three, three and two jamo.
  const std::string galaxyJamo =
      "\xE1\x84\x80\xE1\x85\xA2\xE1\x86\xAF\xE1\x84\x85\xE1\x85\xA5\xE1\x86\xA8\xE1\x84\x89"
      "\xE1\x85\xB5";
  const std::pair<const char*, std::string> cases[] = {
      {"jamo keyword alone", iphoneJamo},
      {"jamo keyword inside text", "my " + galaxyJamo + " 5G"},
      // The last syllable precomposed, the rest as jamo.
      {"mixed forms", "\xE1\x84\x8B\xE1\x85\xA1\xE1\x84\x8B\xE1\x85\xB5폰"},
  };
  for (const auto& [name, ssid] : cases) EXPECT_TRUE(looksLikeHotspot(ssid)) << name;
  // A jamo sequence that is not a keyword must not match either.
  EXPECT_FALSE(looksLikeHotspot("\xE1\x84\x8B\xE1\x85\xA1\xE1\x84\x8B\xE1\x85\xB5")) << "아이";
}

// The text has 607 UTF-16 units, beyond the 128 of the stack buffer, so folding has to take the
// heap path. The keyword starts at index 600 and would be lost if the text were cut to the
// buffer's size.
TEST(LooksLikeHotspot, HandlesLongText) {
  // Longer than any stack buffer: the match near the end must still be found.
  EXPECT_TRUE(looksLikeHotspot(std::string(600, 'x') + "HOTSPOT"));
  // The counterpart without a keyword: length alone must not cause a match.
  EXPECT_FALSE(looksLikeHotspot(std::string(600, 'x')));
}

// Covers the two forms of the key. A BSSID that is not empty is returned as it is, with no check
// of its format, so even "x" wins over the composed form.
TEST(NetworkId, PrefersTheBssidElseComposesAKey) {
  struct Case {
    const char* name;
    std::string ssid, bssid;
    std::int64_t channel;
    std::string band, security;
    std::string id;
  };
  // The composed key keeps the SSID's case and an empty part's separators, so the band's place
  // stays visible in "Lab#ch0##Open". INT64_MIN is the longest channel number, with 20 characters,
  // and must appear in full.
  const Case cases[] = {
      {"BSSID wins", "Cafe", "aa:bb:cc:dd:ee:ff", 36, "5GHz", "WPA2", "aa:bb:cc:dd:ee:ff"},
      {"BSSID of one character", "", "x", 0, "", "Open", "x"},
      {"composed", "Cafe", "", 36, "5GHz", "WPA2", "Cafe#ch36#5GHz#WPA2"},
      {"no channel", "Lab", "", 0, "", "Open", "Lab#ch0##Open"},
      {"empty SSID", "", "", 6, "2.4GHz", "WPA2", "#ch6#2.4GHz#WPA2"},
      {"SSID kept as reported", "My IPhone", "", 1, "2.4GHz", "기타", "My IPhone#ch1#2.4GHz#기타"},
      {"negative channel", "N", "", -7, "", "WPA", "N#ch-7##WPA"},
      {"extreme channel", "", "", INT64_MIN, "", "", "#ch-9223372036854775808##"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(networkID(c.ssid, c.bssid, c.channel, c.band, c.security), c.id) << c.name;
}

}  // namespace
}  // namespace korvale
