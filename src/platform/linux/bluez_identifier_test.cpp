/*
 * Pins down how peripheral identifiers are built and where their namespace comes from. One test
 * varies the inputs a part at a time and counts distinct results; the other compares the shared
 * namespace with one made from the machine id, then passes in a reader that fails.
 */
#include "platform/linux/bluez_identifier.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace korvale::linux {
namespace {

int noMachineId(sd_id128_t, sd_id128_t*) { return -ENOENT; }

// The fixed 5 is the UUID version digit, and [89AB] is a digit whose top two bits are the
// variant's 10.
const std::regex kVersion5(
    "[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(PeripheralIdentifier, OneStableUpperCaseV5UuidPerDevice) {
  const sd_id128_t& ns = peripheralNamespace();
  const std::string id = peripheralIdentifier(ns, "00:01:02:03:04:05", "C0:FF:EE:00:11:22", "random");
  EXPECT_TRUE(std::regex_match(id, kVersion5)) << id;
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
  // A collision would shrink the set. The fifth input joins to the same text as the first, so
  // hashing the parts without a boundary could leave 5.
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
  // Same device, different namespace: the identifier must change with it.
  EXPECT_NE(peripheralIdentifier(a, "A", "B", "random"), peripheralIdentifier(b, "A", "B", "random"));
}

}  // namespace
}  // namespace korvale::linux
