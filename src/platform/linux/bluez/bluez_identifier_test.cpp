#include "platform/linux/bluez/bluez_identifier.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/linux/bluez/rpa_resolver.hpp"

namespace korvale::sys {
namespace {

int noMachineId(sd_id128_t, sd_id128_t*) {
  return -ENOENT;
}

// 8-4-4-4-12 upper-case hex digits, version 5, RFC 4122 variant.
bool isVersion5Text(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return id[14] == '5' && std::string_view("89AB").find(id[19]) != std::string_view::npos;
}

TEST(PeripheralIdentifier, OneStableUpperCaseV5UuidPerDevice) {
  const sd_id128_t& ns = peripheralNamespace();
  const std::string id =
      peripheralIdentifier(ns, "00:01:02:03:04:05", "C0:FF:EE:00:11:22", "random");
  EXPECT_TRUE(isVersion5Text(id)) << id;
  EXPECT_EQ(id, peripheralIdentifier(ns, "00:01:02:03:04:05", "C0:FF:EE:00:11:22", "random"));
  EXPECT_EQ(id.find("C0FFEE"), std::string::npos);

  // Each part tells devices apart, and parts cannot be shifted into each other.
  const std::set<std::string> ids = {
      id,
      peripheralIdentifier(ns, "00:01:02:03:04:05", "C0:FF:EE:00:11:23", "random"),
      peripheralIdentifier(ns, "00:01:02:03:04:05", "C0:FF:EE:00:11:22", "public"),
      peripheralIdentifier(ns, "00:01:02:03:04:06", "C0:FF:EE:00:11:22", "random"),
      peripheralIdentifier(ns, "", "00:01:02:03:04:05C0:FF:EE:00:11:22", "random"),
      peripheralIdentifier(ns, "", "", ""),
  };
  EXPECT_EQ(ids.size(), 6u);
}

TEST(PeripheralIdentifier, NamespaceIsTheMachinesForUsOrRandom) {
  sd_id128_t plain{};
  if (sd_id128_get_machine(&plain) >= 0) {
    EXPECT_TRUE(sd_id128_equal(peripheralNamespace(),
                               makePeripheralNamespace(sd_id128_get_machine_app_specific)));
    EXPECT_FALSE(sd_id128_equal(peripheralNamespace(), plain)) << "never the machine id itself";
  }
  // No machine id: a fresh namespace each run, so identifiers still differ between devices.
  const sd_id128_t a = makePeripheralNamespace(noMachineId);
  const sd_id128_t b = makePeripheralNamespace(noMachineId);
  EXPECT_FALSE(sd_id128_is_null(a));
  EXPECT_FALSE(sd_id128_equal(a, b));
  EXPECT_NE(peripheralIdentifier(a, "A", "B", "random"),
            peripheralIdentifier(b, "A", "B", "random"));
}

constexpr sd_id128_t kHostA =
    SD_ID128_MAKE(01, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b, 0c, 0d, 0e, 0f, 10);
constexpr sd_id128_t kHostB =
    SD_ID128_MAKE(f1, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b, 0c, 0d, 0e, 0f, 10);
constexpr const char* kAdapterA = "00:AA:01:00:00:23";
constexpr const char* kAdapterB = "00:AA:01:00:00:24";

Irk irkFromHex(std::string_view hex) {
  return parseIrk(hex).value_or(Irk{});
}

// The private address `irk` makes of `prand`, as Device1 writes it.
std::string rpaText(const Irk& irk, std::uint32_t prand) {
  const std::uint32_t hash = addressHash(irk, prand);
  return deviceAddressText({static_cast<std::uint8_t>(prand >> 16),
                            static_cast<std::uint8_t>(prand >> 8), static_cast<std::uint8_t>(prand),
                            static_cast<std::uint8_t>(hash >> 16),
                            static_cast<std::uint8_t>(hash >> 8), static_cast<std::uint8_t>(hash)});
}

const Irk kPhone = irkFromHex("ec0234a357c8ad05341010a60a397d9b");
const Irk kWatch = irkFromHex("00112233445566778899aabbccddeeff");
const Irk kStranger = irkFromHex("ffeeddccbbaa99887766554433221100");

platform::PeripheralIdentity knownPhoneAndWatch(std::optional<UuidBytes> fleet) {
  platform::PeripheralIdentity identity;
  identity.fleetNamespace = fleet;
  identity.knownDevices = {
      {kPhone, DeviceAddress{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}, "phone", 1},
      {kWatch, DeviceAddress{0xC3, 0x00, 0x00, 0x00, 0x00, 0x01}, "watch", 2},
  };
  return identity;
}

UuidBytes fleetOf(const char* keyHex) {
  std::string error;
  return fleetNamespace(parseIdKey(keyHex, error).value());
}

// Without settings the ids are the per-host ones, whatever the address holds: UUIDv5 of
// "ADAPTER\nADDRESS\nTYPE" under the host's namespace (the values made with Python's uuid5).
TEST(DeviceIdentifiers, NothingSetGivesThePerHostIds) {
  DeviceIdentifiers ids({}, kHostA);
  const struct {
    const char* address;
    const char* type;
    const char* id;
  } cases[] = {
      {"C0:FF:EE:00:11:22", "random", "242D58A7-A446-5D18-B799-C6AB3511E17C"},
      {"00:1A:7D:DA:71:13", "public", "61F13B2F-60FF-51AA-BD74-4069307113D9"},
      {"", "", "4CE5F247-9FEA-56DE-928D-D35D14380490"},
      {"not an address", "odd", "2C256FCA-AED5-53F1-AB5D-CDBFADC45F23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids.identify(kAdapterA, c.address, c.type), c.id) << c.address;
    EXPECT_EQ(peripheralIdentifier(kHostA, kAdapterA, c.address, c.type), c.id) << c.address;
  }
  // An address an IRK would resolve is still only an address when none is listed.
  const std::string rpa = rpaText(kPhone, 0x708194);
  EXPECT_EQ(ids.identify(kAdapterA, rpa, "random"),
            peripheralIdentifier(kHostA, kAdapterA, rpa, "random"));
}

// With a fleet key, a device's id depends on it alone: not on the host, nor on the adapter, and
// a known device keeps its id across its private addresses and at its identity address.
TEST(DeviceIdentifiers, FleetKeyNamesTheDeviceNotTheHost) {
  const UuidBytes fleet = fleetOf("000102030405060708090a0b0c0d0e0f");
  DeviceIdentifiers sensorA(knownPhoneAndWatch(fleet), kHostA);
  DeviceIdentifiers sensorB(knownPhoneAndWatch(fleet), kHostB);
  const std::string phone = uuidV5Upper(fleet, irkIdentityName(kPhone));
  const std::string watch = uuidV5Upper(fleet, irkIdentityName(kWatch));
  const std::string rotated = rpaText(kStranger, 0x654321);
  struct Case {
    const char* name;
    std::string address;
    const char* type;
    std::string id;
  };
  const Case cases[] = {
      {"phone, private", rpaText(kPhone, 0x708194), "random", phone},
      {"phone, rotated", rpaText(kPhone, 0x4A0B0C), "random", phone},
      {"phone at its identity (paired here)", "00:1A:7D:DA:71:13", "public", phone},
      {"watch, private", rpaText(kWatch, 0x7ABCDE), "random", watch},
      {"watch at its static identity", "C3:00:00:00:00:01", "random", watch},
      {"a stranger's private address", rotated, "random", uuidV5Upper(fleet, rotated + "\nrandom")},
      {"a static address", "C0:FF:EE:00:11:22", "random",
       uuidV5Upper(fleet, "C0:FF:EE:00:11:22\nrandom")},
      {"lower-case from the bus", "c0:ff:ee:00:11:22", "random",
       uuidV5Upper(fleet, "C0:FF:EE:00:11:22\nrandom")},
      {"a public address", "00:1A:7D:DA:71:14", "public",
       uuidV5Upper(fleet, "00:1A:7D:DA:71:14\npublic")},
      // The phone's identity bytes as a random address are not its identity: that is public.
      {"identity bytes, non-resolvable", "00:1A:7D:DA:71:13", "random",
       uuidV5Upper(fleet, "00:1A:7D:DA:71:13\nrandom")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sensorA.identify(kAdapterA, c.address, c.type), c.id) << c.name;
    EXPECT_EQ(sensorA.identify(kAdapterB, c.address, c.type), c.id) << c.name << ", other adapter";
    EXPECT_EQ(sensorB.identify(kAdapterA, c.address, c.type), c.id) << c.name << ", other host";
  }
  // Two rotations of a stranger are two devices; another key is another fleet.
  EXPECT_NE(sensorA.identify(kAdapterA, rpaText(kStranger, 0x654322), "random"),
            sensorA.identify(kAdapterA, rotated, "random"));
  DeviceIdentifiers otherFleet(knownPhoneAndWatch(fleetOf("100102030405060708090a0b0c0d0e0f")),
                               kHostA);
  EXPECT_NE(otherFleet.identify(kAdapterA, rpaText(kPhone, 0x708194), "random"), phone);
}

// IRKs without a fleet key: a known device keeps one id across its addresses, under this host's
// namespace and per adapter as every id here is; everything else keeps today's id.
TEST(DeviceIdentifiers, IrksWithoutAKeyStayPerHost) {
  DeviceIdentifiers ids(knownPhoneAndWatch(std::nullopt), kHostA);
  const std::string phone =
      uuidV5Upper(UuidBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                            0x0d, 0x0e, 0x0f, 0x10},
                  std::string(kAdapterA) + "\nirk:ec0234a357c8ad05341010a60a397d9b");
  EXPECT_EQ(ids.identify(kAdapterA, rpaText(kPhone, 0x708194), "random"), phone);
  EXPECT_EQ(ids.identify(kAdapterA, rpaText(kPhone, 0x4A0B0C), "random"), phone);
  EXPECT_EQ(ids.identify(kAdapterA, "00:1A:7D:DA:71:13", "public"), phone);
  EXPECT_NE(ids.identify(kAdapterB, "00:1A:7D:DA:71:13", "public"), phone);
  EXPECT_NE(DeviceIdentifiers(knownPhoneAndWatch(std::nullopt), kHostB)
                .identify(kAdapterA, "00:1A:7D:DA:71:13", "public"),
            phone);
  const std::string stranger = rpaText(kStranger, 0x654321);
  EXPECT_EQ(ids.identify(kAdapterA, stranger, "random"),
            peripheralIdentifier(kHostA, kAdapterA, stranger, "random"));
  EXPECT_EQ(ids.identify(kAdapterA, "C0:FF:EE:00:11:22", "random"),
            peripheralIdentifier(kHostA, kAdapterA, "C0:FF:EE:00:11:22", "random"));
}

}  // namespace
}  // namespace korvale::sys
