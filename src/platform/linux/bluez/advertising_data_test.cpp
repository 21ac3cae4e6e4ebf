/*
 * Feeds hand-built advertising reports to AdvertisingData and compares the decoded values with
 * tables. The helpers ad and operator+ lay the structures out as bytes, parse decodes them, and
 * owned copies the result into a Parsed that can outlive the report. Each parse runs on a new
 * object and on one shared by the tests, and the two must agree, so results may not depend on
 * which reports came before. Name mending is also tested directly, and UUID texts are checked
 * against serviceUuidText, the rule used for UUIDs read from the bus.
 */
#include "platform/linux/bluez/advertising_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/linux/bluez/advertisement.hpp"

// The expected values name only the fields a case sets; the rest are empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvale::sys {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What one report's parse gives, owned, for comparing in tables.
struct Parsed {
  std::optional<std::string> name;
  // Not optional, unlike the others: a report without a UUID list and one whose list holds no
  // whole UUID both give an empty vector.
  std::vector<std::string> serviceUuids;
  // Includes the two company bytes in front, as they came in the report.
  std::optional<Bytes> manufacturerData;
  std::optional<std::int8_t> txPower;
  bool operator==(const Parsed&) const = default;
};

// Copies everything, since the names and bytes are views into the report or into the decoder's own
// strings, and the decoder's next parse reuses its UUID slots.
Parsed owned(const AdvertisingData& data) {
  Parsed p;
  if (data.name()) p.name.emplace(*data.name());
  for (const platform::ServiceUuid& uuid : data.serviceUuids()) p.serviceUuids.push_back(uuid.text);
  if (const auto bytes = data.manufacturerData())
    p.manufacturerData.emplace(bytes->begin(), bytes->end());
  p.txPower = data.txPower();
  return p;
}

// The report parsed afresh, and by one object that parses every report the tests look at, as the
// management path does: that one must keep nothing of the reports before.
Parsed parse(const Bytes& advertising, const Bytes& scanResponse = {}) {
  // Static, so it lives across the tests and meets each report with the storage, name and UUID
  // count of the one before.
  static AdvertisingData reused;
  AdvertisingData fresh;
  fresh.parse(advertising, scanResponse);
  reused.parse(advertising, scanResponse);
  // Both results must be copied before returning, while the two buffers that the views point into
  // are still there.
  const Parsed got = owned(fresh);
  // A mismatch is reported here without stopping, and the fresh object's values go back to the
  // caller, so a fault in reuse is told apart from a fault in decoding.
  EXPECT_EQ(owned(reused), got) << "parsed by the reused object";
  return got;
}

// Copies the name out because it may be a view into the local string. The inner call has to be
// qualified: this function hides the two-argument one of the same name.
std::optional<std::string> advertisedName(const Bytes& data) {
  std::string mended;
  const auto name = korvale::sys::advertisedName(data, mended);
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

// Builds one structure. The length byte counts the type byte but not itself, so ad(0x0A, {0x06})
// gives 02 0A 06. Data may be at most 254 bytes, or the length would wrap in its single byte.
Bytes ad(std::uint8_t type, const Bytes& data) {
  Bytes out(data.size() + 2);
  out[0] = static_cast<std::uint8_t>(data.size() + 1);
  out[1] = type;
  std::copy(data.begin(), data.end(), out.begin() + 2);
  return out;
}

// Takes a std::string rather than a C string, so NULs inside it are kept, and bytes from 0x80 up
// keep their bit pattern.
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Joins structures into one buffer in the order written, which matters where the first or the
// later entry wins. Bytes is only an alias of a std type, so this operator is found by code in
// this namespace, not through its arguments.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Find My tracker's public-key bytes, any 22 will do.
Bytes findMyKey() {
  // Runs from 0xA0 to 0xB5 with no value repeated, so a lost or shifted byte changes the
  // comparison.
  Bytes key;
  for (std::uint8_t i = 0; i < 22; ++i) key.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return key;
}

// Nordic's UART service, 6E400001-B5A3-F393-E0A9-E50E24DCCA9E, as it goes on the air.
const Bytes kNordicUart = {0x9E, 0xCA, 0xDC, 0x24, 0x0E, 0xE5, 0xA9, 0xE0,
                           0x93, 0xF3, 0xA3, 0xB5, 0x01, 0x00, 0x40, 0x6E};
// Battery service 180F written out as a 128-bit UUID on the base.
const Bytes kBattery128 = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                           0x00, 0x10, 0x00, 0x00, 0x0F, 0x18, 0x00, 0x00};

// The two buffers are kept apart because the decoder reads them one after the other, and an early
// end of the first must not stop the second.
struct Case {
  const char* name;
  Bytes advertising;
  Bytes scanResponse;
  Parsed expected;
};

TEST(AdvertisingData, RealShapedAdvertisements) {
  // Numbers are little-endian: 0D 18 is 180D, and 2C FE 34 12 is 1234FE2C. TX power is signed, so
  // 0xFC reads as -4. With companies 0x004C, 0x0075, 0x0006 and 0x004C in turn, the first is kept,
  // the second is not lower, the third replaces it and the last is not lower. An equal company
  // does not replace either, which is why the first entry of a repeated one stays.
  const Case cases[] = {
      {"iPhone Nearby Info",
       ad(0x01, {0x1A}) + ad(0x0A, {0x0C}) +
           ad(0xFF, {0x4C, 0x00, 0x10, 0x05, 0x01, 0x18, 0xF4, 0xB1, 0x2C}),
       {},
       {.manufacturerData = Bytes{0x4C, 0x00, 0x10, 0x05, 0x01, 0x18, 0xF4, 0xB1, 0x2C},
        .txPower = 12}},
      {"Find My tracker, offline-finding frame, no flags",
       ad(0xFF, Bytes{0x4C, 0x00, 0x12, 0x19, 0x10} + findMyKey() + Bytes{0x01, 0x00}),
       {},
       {.manufacturerData = Bytes{0x4C, 0x00, 0x12, 0x19, 0x10} + findMyKey() + Bytes{0x01, 0x00}}},
      {"Samsung phone with its name",
       ad(0x01, {0x1A}) + ad(0x09, text("Galaxy S23")) +
           ad(0xFF,
              {0x75, 0x00, 0x42, 0x04, 0x01, 0x80, 0x66, 0x10, 0x2B, 0x9E, 0x4F, 0x01, 0x00, 0x00}),
       {},
       {.name = "Galaxy S23",
        .manufacturerData = Bytes{0x75, 0x00, 0x42, 0x04, 0x01, 0x80, 0x66, 0x10, 0x2B, 0x9E, 0x4F,
                                  0x01, 0x00, 0x00}}},
      {"heart-rate strap: 180D and 180F, TX power, name",
       ad(0x01, {0x06}) + ad(0x03, {0x0D, 0x18, 0x0F, 0x18}) + ad(0x0A, {0xFC}) +
           ad(0x09, text("Polar H10 2C4D6E")),
       {},
       {.name = "Polar H10 2C4D6E", .serviceUuids = {"180D", "180F"}, .txPower = -4}},
      {"Eddystone-URL beacon",
       ad(0x01, {0x06}) + ad(0x03, {0xAA, 0xFE}) +
           ad(0x16, Bytes{0xAA, 0xFE, 0x10, 0xEB, 0x01} + text("example") + Bytes{0x00}),
       {},
       {.serviceUuids = {"FEAA"}}},
      {"128-bit service in the advertisement, name in the scan response",
       ad(0x01, {0x06}) + ad(0x07, kNordicUart),
       ad(0x09, text("Nordic_UART")),
       {.name = "Nordic_UART", .serviceUuids = {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"}}},
      {"32-bit UUIDs, one of them a 16-bit one written long; 128-bit one on the base",
       ad(0x05, {0x2C, 0xFE, 0x34, 0x12, 0x0D, 0x18, 0x00, 0x00}) + ad(0x06, kBattery128),
       {},
       {.serviceUuids = {"1234FE2C", "180D", "180F"}}},
      {"service data of each UUID width is passed over",
       ad(0x16, {0xAA, 0xFE, 0x10}) + ad(0x20, {0x2C, 0xFE, 0x34, 0x12, 0x07}) +
           ad(0x21, kNordicUart + Bytes{0x01, 0x02}) + ad(0x0A, {0x04}),
       {},
       {.txPower = 4}},
      {"of several entries, the lowest company's, wherever it comes",
       ad(0xFF, {0x4C, 0x00, 0x02, 0x15}) + ad(0xFF, {0x75, 0x00, 0x01}),
       ad(0xFF, {0x06, 0x00, 0x01}) + ad(0xFF, {0x4C, 0x00, 0x10}),
       {.manufacturerData = Bytes{0x06, 0x00, 0x01}}},
      {"the lowest company twice: its first entry",
       ad(0xFF, {0x4C, 0x00, 0x02}) + ad(0xFF, {0x4C, 0x00}),
       ad(0xFF, {0x4C, 0x00, 0x10}),
       {.manufacturerData = Bytes{0x4C, 0x00, 0x02}}},
      {"a UUID seen again, in another width or in the scan response, is listed once",
       ad(0x02, {0x0D, 0x18, 0x0D, 0x18}) + ad(0x05, {0x0D, 0x18, 0x00, 0x00}),
       ad(0x03, {0x0F, 0x18}) + ad(0x07, kBattery128) + ad(0x03, {0x0D, 0x18}),
       {.serviceUuids = {"180D", "180F"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.advertising, c.scanResponse), c.expected) << c.name;
}

TEST(AdvertisingData, BoundsAndMalformedStructures) {
  // The bytes 02 0A 06. Placed before or after a doubtful structure, its value of 6 shows whether
  // decoding got that far and kept what it had.
  const Bytes txPower = ad(0x0A, {0x06});
  // Decoding stops where the layout can no longer be trusted, but keeps what it has. In 08 09 'A'
  // 'B' the length asks for eight bytes and three are left, so there is no name, not even a
  // partial one. A list of the wrong length loses only its tail: six bytes of 32-bit UUIDs give
  // one UUID and leave two bytes unused. A length of 1 is a valid structure with no data, so
  // decoding steps over it to the next.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"a lone length byte", {0x05}, {}, {}},
      {"length and type, data missing", {0x02, 0x01}, {}, {}},
      {"overrunning manufacturer data after the TX power",
       txPower + Bytes{0x1E, 0xFF, 0x4C, 0x00, 0x12},
       {},
       {.txPower = 6}},
      {"overrunning name stops there; the scan response still counts",
       Bytes{0x08, 0x09, 'A', 'B'},
       ad(0x0A, {0x00}),
       {.txPower = 0}},
      {"zero length ends the advertising data, not the scan response",
       txPower + Bytes{0x00} + ad(0x03, {0x0D, 0x18}),
       ad(0x03, {0x0F, 0x18}),
       {.serviceUuids = {"180F"}, .txPower = 6}},
      {"zero padding to 31 bytes", txPower + Bytes(28, 0x00), {}, {.txPower = 6}},
      {"odd 16-bit list keeps the whole UUIDs",
       ad(0x03, {0x0D, 0x18, 0x0F}),
       {},
       {.serviceUuids = {"180D"}}},
      {"16-bit list of one byte", ad(0x02, {0x0D}), {}, {}},
      {"32-bit list of 6 bytes",
       ad(0x04, {0x2C, 0xFE, 0x34, 0x12, 0x0D, 0x18}),
       {},
       {.serviceUuids = {"1234FE2C"}}},
      {"128-bit list of 17 bytes",
       ad(0x07, kNordicUart + Bytes{0x01}),
       {},
       {.serviceUuids = {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"}}},
      {"128-bit list of 15 bytes",
       ad(0x07, Bytes(kNordicUart.begin(), kNordicUart.end() - 1)),
       {},
       {}},
      {"type byte only, each kind",
       Bytes{0x01, 0x01, 0x01, 0x09, 0x01, 0xFF, 0x01, 0x0A, 0x01, 0x16, 0x01, 0x03},
       {},
       {}},
      {"manufacturer data of one byte", ad(0xFF, {0x4C}), {}, {}},
      {"unknown types are passed over",
       ad(0x19, {0xC1, 0x03}) + ad(0x2A, {1}) + txPower,
       {},
       {.txPower = 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.advertising, c.scanResponse), c.expected) << c.name;
}

TEST(AdvertisingData, LongStructuresFromExtendedAdvertising) {
  // bluetoothd drops manufacturer data beyond 236 payload bytes; the D-Bus path never shows
  // them, so neither does this one.
  const Bytes fits = Bytes{0x4C, 0x00} + Bytes(236, 0x55);
  // 239 bytes with the company, one above the limit of 238. The structure's length byte is then
  // 240, which still fits, so it is the manufacturer limit that drops it and not a broken length.
  const Bytes tooLong = Bytes{0x4C, 0x00} + Bytes(237, 0x55);
  EXPECT_EQ(parse(ad(0xFF, fits)).manufacturerData, fits);
  EXPECT_EQ(parse(ad(0xFF, tooLong)).manufacturerData, std::nullopt);
  // Company 0x0006 would win over 0x004C by number, so this fails if the companies are compared
  // before the size is checked.
  const Bytes lower = Bytes{0x06, 0x00} + Bytes(237, 0x55);
  EXPECT_EQ(parse(ad(0xFF, fits) + ad(0xFF, lower)).manufacturerData, fits)
      << "a structure too long is no entry, however low its company";

  // Structures longer than 255 bytes cannot be, but a buffer longer than 255 bytes can: nothing
  // may wrap at 256. The lowest company comes last, far past it.
  Bytes many;
  // Each structure takes 4 bytes, 400 in all, and the companies fall from 100 to 1, so each entry
  // replaces the one before. Decoding that ended at byte 256 would have seen 64 of them and
  // answered with company 37.
  for (int i = 100; i > 0; --i) many = many + ad(0xFF, {static_cast<std::uint8_t>(i), 0x00});
  // Guards the test itself: with a shorter buffer the next check would pass without reaching past
  // 256.
  ASSERT_GT(many.size(), 256u);
  EXPECT_EQ(parse(many).manufacturerData, (Bytes{0x01, 0x00}));
}

TEST(AdvertisingData, NameTurnedIntoWhatBluetoothdShows) {
  struct NameCase {
    const char* name;
    // A std::string with an explicit length where there are NULs, since a plain literal would end
    // at the first one.
    std::string bytes;
    std::optional<std::string> expected;
  };
  // One invalid byte changes the treatment of the whole name: in C3 A9 't' E9 even the valid
  // two-byte character turns into spaces, which are then trimmed to leave "t". Spaces are made per
  // byte, so the three bytes of a surrogate give three spaces between "a" and "z". Trimming
  // belongs to mending only, which is why valid names keep their outer spaces. Mending comes
  // before the cut: 251 letters and FF first lose the FF, then shrink to 248.
  const NameCase cases[] = {
      {"plain", "Polar H10", "Polar H10"},
      {"one trailing NUL", std::string("Mi Band\0", 8), "Mi Band"},
      {"several trailing NULs", std::string("Tile\0\0\0", 7), "Tile"},
      {"trailing NUL after UTF-8: still valid once dropped", std::string("Café\0", 6), "Café"},
      {"trailing NUL, leading spaces kept", std::string("  Tile\0", 7), "  Tile"},
      {"only NULs", std::string("\0\0", 2), std::nullopt},
      {"empty", "", std::nullopt},
      {"valid UTF-8 kept as sent, spaces too", " 캠핑 Café ", " 캠핑 Café "},
      {"NUL inside: cut there", std::string("Fo\0o", 4), "Fo"},
      {"Latin-1 byte: made a space, then trimmed", "Caf\xE9", "Caf"},
      {"Latin-1 byte inside", "Caf\xE9 Bar", "Caf  Bar"},
      {"every byte invalid", "\xFF\xFE", std::nullopt},
      {"cut-off sequence, the rest trimmed", " Watch\xE2\x82", "Watch"},
      {"valid multibyte beside an invalid byte: all non-ASCII becomes spaces", "\xC3\xA9t\xE9",
       "t"},
      {"overlong encoding", "\xC0\xAF", std::nullopt},
      {"surrogate", "a\xED\xA0\x80z", "a   z"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80x", "x"},
      {"invalid, with tabs and line ends trimmed", "\t\r\nKey\xFF\n\f", "Key"},
      {"vertical tab is not trimmed (GLib's white space)", "\vKey\xFF", "\vKey"},
      {"long and invalid: mended, then cut", std::string(251, 'x') + "\xFF", std::string(248, 'x')},
  };
  for (const NameCase& c : cases) {
    const Bytes data(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(advertisedName(data), c.expected) << c.name;
    // The same bytes again inside a complete-name structure, to check that the decoder passes on
    // what advertisedName makes of them. The longest case is 252 bytes, which still fits one
    // structure.
    const Parsed parsed = parse(ad(0x09, data));
    EXPECT_EQ(parsed.name, c.expected) << c.name;
    if (parsed.name) {
      // Holds for mended names as well, so readers of the name can rely on valid UTF-8.
      EXPECT_TRUE(isValidUtf8(*parsed.name)) << c.name;
    }
  }
}

TEST(AdvertisingData, LongNameCutAtWholeCharacters) {
  // 84 three-byte characters, 252 bytes: 248 bytes would split the 83rd.
  std::string name;
  // 248 divided by 3 leaves 82 whole characters, and 82 times 3 is the 246 expected below.
  for (int i = 0; i < 84; ++i) name += "가";
  const auto cut = advertisedName(Bytes(name.begin(), name.end()));
  // Must stop the test when there is no name, as the next lines read through the optional.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 246u);
  EXPECT_TRUE(isValidUtf8(*cut));

  // With one byte per character no boundary is in the way, so the cut falls exactly at 248.
  const std::string ascii(252, 'x');
  EXPECT_EQ(advertisedName(Bytes(ascii.begin(), ascii.end())), std::string(248, 'x'));
}

TEST(AdvertisingData, CompleteNameWinsOverShortened) {
  const Bytes shortened = ad(0x08, text("Pixel"));
  const Bytes complete = ad(0x09, text("Pixel 8 Pro"));
  struct NameCase {
    const char* name;
    Bytes advertising;
    Bytes scanResponse;
    std::optional<std::string> expected;
  };
  // A name that comes out empty is ignored before the decoder notes its kind, so a complete name
  // of only FF does not block a shortened one after it. Of two complete names the later wins, and
  // that must also hold when both are mended: the second is made in a separate string and takes
  // over only once it is known to be usable. So "Caf" survives the FF that follows it, and "Cd"
  // replaces "Ab".
  const NameCase cases[] = {
      {"shortened only", shortened, {}, "Pixel"},
      {"shortened first", shortened + complete, {}, "Pixel 8 Pro"},
      {"complete first", complete + shortened, {}, "Pixel 8 Pro"},
      {"complete in the advertisement, shortened in the scan response", complete, shortened,
       "Pixel 8 Pro"},
      {"shortened in the advertisement, complete in the scan response", shortened, complete,
       "Pixel 8 Pro"},
      {"two complete names: the later", complete + ad(0x09, text("Pixel 9")), {}, "Pixel 9"},
      {"a complete name that comes out empty does not hide the shortened",
       ad(0x09, {0xFF}) + shortened,
       {},
       "Pixel"},
      {"an empty name does not wipe an earlier one", complete, ad(0x09, {0x00}), "Pixel 8 Pro"},
      // Mended names are written out of the report; one must not overwrite another that stands.
      {"a mended name stands when a later one mends to nothing",
       ad(0x08, text("Caf\xE9")) + ad(0x09, {0xFF}),
       {},
       "Caf"},
      {"two mended names: the later", ad(0x09, text("Ab\xE9")), ad(0x09, text("Cd\xE9")), "Cd"},
      {"a mended complete name, then a shortened one passed over", ad(0x09, text("Ab\xE9")),
       ad(0x08, text("Cd\xE9")), "Ab"},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(parse(c.advertising, c.scanResponse).name, c.expected) << c.name;
}

TEST(AdvertisingData, UuidTextsAgreeWithTheBusPath) {
  // The same UUIDs as bluetoothd would put them on the bus, read by the D-Bus path's rules.
  const struct {
    // In the order sent, lowest byte first, the reverse of the text beside it.
    Bytes air;
    // Has to match the width of the bytes: 0x03 for two, 0x05 for four and 0x07 for sixteen.
    std::uint8_t type;
    const char* bluez;
  } cases[] = {
      {{0x0D, 0x18}, 0x03, "0000180d-0000-1000-8000-00805f9b34fb"},
      {{0x00, 0x00}, 0x03, "00000000-0000-1000-8000-00805f9b34fb"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0x05, "ffffffff-0000-1000-8000-00805f9b34fb"},
      {{0xAA, 0xFE, 0x00, 0x00}, 0x05, "0000feaa-0000-1000-8000-00805f9b34fb"},
      {kNordicUart, 0x07, "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
      {kBattery128, 0x07, "0000180f-0000-1000-8000-00805f9b34fb"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(ad(c.type, c.air));
    std::string bus;
    // Stops here if the bus text is refused, as there would then be no reference to compare with.
    ASSERT_TRUE(serviceUuidText(c.bluez, bus)) << c.bluez;
    // Compares the whole list, so a second UUID made from the same bytes would fail as well as a
    // different text.
    EXPECT_EQ(parsed.serviceUuids, std::vector<std::string>{bus}) << c.bluez;
  }
}

}  // namespace
}  // namespace korvale::sys
