#include "platform/linux/bluez/bluez_identifier.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvale::linux {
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

}  // namespace
}  // namespace korvale::linux
