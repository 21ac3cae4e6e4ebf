#include "platform/linux/bluez/rpa_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvale::sys {
namespace {

Irk irkFromHex(std::string_view hex) {
  const std::optional<Irk> irk = parseIrk(hex);
  EXPECT_TRUE(irk) << hex;
  return irk.value_or(Irk{});
}

// The private address `irk` makes of `prand` (whose top bits must be 01).
DeviceAddress rpa(const Irk& irk, std::uint32_t prand) {
  const std::uint32_t hash = addressHash(irk, prand);
  return {static_cast<std::uint8_t>(prand >> 16), static_cast<std::uint8_t>(prand >> 8),
          static_cast<std::uint8_t>(prand),       static_cast<std::uint8_t>(hash >> 16),
          static_cast<std::uint8_t>(hash >> 8),   static_cast<std::uint8_t>(hash)};
}

const Irk kSample = irkFromHex("ec0234a357c8ad05341010a60a397d9b");
const Irk kOther = irkFromHex("00112233445566778899aabbccddeeff");

// Bluetooth Core's sample for ah (volume 3, H, D.7): the key as written, most significant first.
TEST(RpaResolver, AddressHashMatchesTheSampleData) {
  EXPECT_EQ(addressHash(kSample, 0x708194), 0x0dfbaau);
  // Only the low 24 bits of prand count.
  EXPECT_EQ(addressHash(kSample, 0xFF708194), 0x0dfbaau);
  // The key the other way round (BlueZ's storage order taken as it is) does not resolve it.
  Irk backwards = kSample;
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_NE(addressHash(backwards, 0x708194), 0x0dfbaau);
}

TEST(RpaResolver, ResolvesPrivateAddressesUnderTheirIrk) {
  RpaResolver resolver({kOther, kSample});
  struct Case {
    const char* name;
    DeviceAddress address;
    std::optional<std::size_t> irk;
  };
  const Case cases[] = {
      {"the sample address", {0x70, 0x81, 0x94, 0x0D, 0xFB, 0xAA}, 1},
      {"another address of the same key", rpa(kSample, 0x4A0B0C), 1},
      {"one of the first key", rpa(kOther, 0x7FFFFF), 0},
      {"hash one bit off", {0x70, 0x81, 0x94, 0x0D, 0xFB, 0xAB}, std::nullopt},
      {"a stranger", {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}, std::nullopt},
      // The same low bytes but not resolvable private: static (11) and non-resolvable (00).
      {"static", {0xF0, 0x81, 0x94, 0x0D, 0xFB, 0xAA}, std::nullopt},
      {"non-resolvable", {0x30, 0x81, 0x94, 0x0D, 0xFB, 0xAA}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolver.resolve(c.address), c.irk) << c.name;
  EXPECT_EQ(RpaResolver().resolve(rpa(kSample, 0x708194)), std::nullopt) << "no keys";
}

// Each address costs one AES block per IRK once; asked again, nothing.
TEST(RpaResolver, EachAddressIsWorkedOutOnce) {
  std::vector<Irk> irks(100, kOther);
  for (std::size_t i = 0; i < irks.size(); ++i) irks[i][0] = static_cast<std::uint8_t>(i);
  irks[99] = kSample;
  RpaResolver resolver(irks);

  const DeviceAddress stranger = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  EXPECT_EQ(resolver.resolve(stranger), std::nullopt);
  EXPECT_EQ(resolver.blocks(), 100u);
  EXPECT_EQ(resolver.resolve(stranger), std::nullopt);
  EXPECT_EQ(resolver.blocks(), 100u) << "a stranger's outcome is kept too";

  const DeviceAddress sample = rpa(kSample, 0x708194);
  EXPECT_EQ(resolver.resolve(sample), 99u);
  EXPECT_EQ(resolver.blocks(), 200u);
  EXPECT_EQ(resolver.resolve(sample), 99u);
  EXPECT_EQ(resolver.blocks(), 200u);
  EXPECT_EQ(resolver.resolve({0xF0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(resolver.blocks(), 200u) << "a static address costs nothing";

  // Rotating addresses past the bound: the table starts again, and outcomes stay right.
  for (std::uint32_t i = 0; i <= RpaResolver::kMaxEntries; ++i)
    resolver.resolve(
        {0x40, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0, 0});
  const std::uint64_t before = resolver.blocks();
  EXPECT_EQ(resolver.resolve(sample), 99u);
  EXPECT_EQ(resolver.blocks(), before + 100) << "forgotten once the table was emptied";
}

}  // namespace
}  // namespace korvale::sys
