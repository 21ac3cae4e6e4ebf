/*
 * Checks the manufacturer labels with tables of input bytes and the four strings expected from
 * them. Every table goes through check(), which runs both the overload returning a new result and
 * the one writing over an existing result. The tables follow the classifier's branches: no
 * readable id, listed and unlisted companies, Apple sub-types, and the length limit of the hex
 * label.
 */
#include "bluetooth/manufacturer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvale {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Case {
  const char* name;
  std::optional<Bytes> data;
  ManufacturerInfo want;
};

ManufacturerInfo classify(const std::optional<Bytes>& data) {
  // Absence is passed on as nullopt and not as an empty span, so the absent and the empty cases
  // remain separate inputs.
  if (!data) return classifyManufacturer(std::nullopt);
  return classifyManufacturer(std::span<const std::uint8_t>(*data));
}

// Each case is classified afresh and also written over what the cases before it left, as the
// scanner does from one advertisement to the next: nothing of those may stay.
void check(const Case& c) {
  // Static, so it carries the labels of one case into the next, across tests run in the same
  // process. The stale starting text gives even the first case something to overwrite.
  static ManufacturerInfo reused{"stale vendor", "stale hint", "0xDEAD", "DEADBEEF"};
  if (c.data)
    classifyManufacturer(std::span<const std::uint8_t>(*c.data), reused);
  else
    classifyManufacturer(std::nullopt, reused);
  // The list holds copies of both results, and each must match in full.
  for (const ManufacturerInfo& got : {classify(c.data), reused}) {
    EXPECT_EQ(got.vendor, c.want.vendor) << c.name;
    EXPECT_EQ(got.hint, c.want.hint) << c.name;
    EXPECT_EQ(got.companyHex, c.want.companyHex) << c.name;
    EXPECT_EQ(got.mfgHex, c.want.mfgHex) << c.name;
  }
}

TEST(ClassifyManufacturer, AbsentOrTooShortGivesTheFixedResult) {
  // One byte is only half an id. A lone 4C must not be taken for Apple, and it does not appear in
  // the hex label either.
  const Case cases[] = {
      {"absent", std::nullopt, {"기타 BLE", "", "", ""}},
      {"empty", Bytes{}, {"기타 BLE", "", "", ""}},
      {"one byte", Bytes{0x06}, {"기타 BLE", "", "", ""}},
      {"one byte 4C", Bytes{0x4C}, {"기타 BLE", "", "", ""}},
  };
  for (const Case& c : cases) check(c);
}

TEST(ClassifyManufacturer, EveryListedCompany) {
  // Ids arrive low byte first: E5 02 is 0x02E5, while the hex label keeps the received order,
  // "E502". An unlisted id appears twice, as the hint and as the company label. Id 0x0005, next to
  // the listed 0x0006, shows that only an exact match counts.
  const Case cases[] = {
      {"Microsoft", Bytes{0x06, 0x00, 0x01}, {"Microsoft", "PC/주변기기", "0x0006", "060001"}},
      {"Nordic", Bytes{0x59, 0x00}, {"Nordic", "비콘/센서", "0x0059", "5900"}},
      {"Samsung", Bytes{0x75, 0x00, 0x42}, {"Samsung", "갤럭시/워치/버즈", "0x0075", "750042"}},
      {"Garmin", Bytes{0x87, 0x00}, {"Garmin", "스마트워치", "0x0087", "8700"}},
      {"LG", Bytes{0xC4, 0x00}, {"LG", "기기", "0x00C4", "C400"}},
      {"Google", Bytes{0xE0, 0x00}, {"Google", "Android/FastPair", "0x00E0", "E000"}},
      {"Sony", Bytes{0x2D, 0x01}, {"Sony", "오디오/기기", "0x012D", "2D01"}},
      {"Xiaomi 0157", Bytes{0x57, 0x01}, {"Xiaomi", "워치/밴드/폰", "0x0157", "5701"}},
      {"Espressif", Bytes{0xE5, 0x02}, {"Espressif", "ESP32/IoT", "0x02E5", "E502"}},
      {"Xiaomi 038F", Bytes{0x8F, 0x03}, {"Xiaomi", "워치/밴드/폰", "0x038F", "8F03"}},
      {"unlisted", Bytes{0xFF, 0xFF}, {"BLE", "0xFFFF", "0xFFFF", "FFFF"}},
      {"byte order: 00 4C is 0x4C00", Bytes{0x00, 0x4C}, {"BLE", "0x4C00", "0x4C00", "004C"}},
      {"lower neighbour of a listed id", Bytes{0x05, 0x00}, {"BLE", "0x0005", "0x0005", "0500"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(ClassifyManufacturer, AppleSubTypeIsByteTwoAlone) {
  // Only byte 2 selects the hint. In 4C 00 01 00 10 the last byte is a listed type, but byte 2 is
  // 01, so the result is "Continuity(0x01)". The fallback rows 00 and FF cover both ends of the
  // byte range and the leading zero.
  const Case cases[] = {
      {"no sub-type byte", Bytes{0x4C, 0x00}, {"Apple", "기기", "0x004C", "4C00"}},
      {"iBeacon", Bytes{0x4C, 0x00, 0x02}, {"Apple", "iBeacon", "0x004C", "4C0002"}},
      {"AirDrop", Bytes{0x4C, 0x00, 0x05}, {"Apple", "AirDrop", "0x004C", "4C0005"}},
      {"AirPods", Bytes{0x4C, 0x00, 0x07}, {"Apple", "AirPods/오디오", "0x004C", "4C0007"}},
      {"AirPlay", Bytes{0x4C, 0x00, 0x09}, {"Apple", "AirPlay", "0x004C", "4C0009"}},
      {"Handoff", Bytes{0x4C, 0x00, 0x0C}, {"Apple", "Handoff", "0x004C", "4C000C"}},
      {"Nearby Action", Bytes{0x4C, 0x00, 0x0F}, {"Apple", "Nearby Action", "0x004C", "4C000F"}},
      {"iPhone",
       Bytes{0x4C, 0x00, 0x10, 0x05},
       {"Apple", "iPhone/iPad/Watch", "0x004C", "4C001005"}},
      {"FindMy", Bytes{0x4C, 0x00, 0x12}, {"Apple", "FindMy/AirTag", "0x004C", "4C0012"}},
      {"later message types play no part",
       Bytes{0x4C, 0x00, 0x01, 0x00, 0x10},
       {"Apple", "Continuity(0x01)", "0x004C", "4C00010010"}},
      {"fallback 1E", Bytes{0x4C, 0x00, 0x1E}, {"Apple", "Continuity(0x1E)", "0x004C", "4C001E"}},
      {"fallback FF", Bytes{0x4C, 0x00, 0xFF}, {"Apple", "Continuity(0xFF)", "0x004C", "4C00FF"}},
      {"fallback 00", Bytes{0x4C, 0x00, 0x00}, {"Apple", "Continuity(0x00)", "0x004C", "4C0000"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(ClassifyManufacturer, DumpStopsAfterTwelveBytes) {
  Bytes twenty(20);
  // Bytes count up from A0, so a dump that skipped or swapped some would show. The first two are
  // then replaced by AB CD, which makes the id 0xCDAB, one the table does not list.
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(0xA0 + i);
  twenty[0] = 0xAB;
  twenty[1] = 0xCD;
  const Bytes twelve(twenty.begin(), twenty.begin() + 12);
  // Twelve bytes are printed whole, and twenty give the same text because the rest is cut. With
  // thirteen, the final EE is the one byte dropped.
  const Case cases[] = {
      {"twenty bytes", twenty, {"BLE", "0xCDAB", "0xCDAB", "ABCDA2A3A4A5A6A7A8A9AAAB"}},
      {"twelve bytes", twelve, {"BLE", "0xCDAB", "0xCDAB", "ABCDA2A3A4A5A6A7A8A9AAAB"}},
      {"thirteen bytes",
       Bytes{0x75, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xEE},
       {"Samsung", "갤럭시/워치/버즈", "0x0075", "75000102030405060708090A"}},
  };
  for (const Case& c : cases) check(c);
  // A long payload still formats only its first twelve bytes.
  const Bytes huge(1 << 20, 0x4C);
  // Two digits for each of twelve bytes, from an input of 1,048,576 bytes.
  EXPECT_EQ(classify(huge).mfgHex.size(), 24u);
}

}  // namespace
}  // namespace korvale
