/*
 * Feeds hand-built D-Bus messages to BluezObjects and checks both what the cache then holds and
 * what each BluezUpdate reports. The property tests start from a Cache with one device at kDev,
 * because a change for a path the cache doesn't hold is dropped. The lifetime test drives a bare
 * BluezObjects instead, so an adapter has to be in place before its devices stay. Table-driven
 * tests that use a cache build a new one for each case, while in the others every step works on
 * the state the previous one left. The last test needs no messages, as rawAdapterState only looks
 * at the adapter it is given.
 */
#include "platform/linux/bluez/bluez_objects.hpp"

#include <gtest/gtest.h>

#include "platform/linux/dbus.hpp"
#include "support/bluez_cache.hpp"

namespace korvale::sys {
namespace {

using namespace korvale::testing;

using Cache = BluezCache;
const std::string& kDev = kHci0Device;

// A property counts as an advertisement when its key is one that an advertisement brings and its
// value has the expected type. The content doesn't matter, so an empty UUIDs list or empty
// ServiceData still counts, while RSSI sent as a 32-bit integer reads as missing and does not.
TEST(BluezObjects, WhichChangesAreAdvertisements) {
  const struct Case {
    const char* name;
    Props props;
    // Names in the signal's trailing list of strings. They are handled apart from the changed
    // properties and never set `advertised`, hence the "invalidated only" case.
    std::vector<std::string> invalidated;
    bool advertisement;
  } cases[] = {
      {"RSSI", {{"RSSI", vI16(-70)}}, {}, true},
      {"TxPower", {{"TxPower", vI16(4)}}, {}, true},
      {"Name", {{"Name", vStr("n")}}, {}, true},
      {"UUIDs", {{"UUIDs", vStrings({})}}, {}, true},
      {"ServiceData", {{"ServiceData", variant("a{sv}", dict({}))}}, {}, true},
      {"ManufacturerData", {{"ManufacturerData", vMfg({{1, payload({})}})}}, {}, true},
      {"Connected alone", {{"Connected", vBool(true)}}, {}, false},
      {"Alias alone", {{"Alias", vStr("a")}}, {}, false},
      {"RSSI of the wrong type", {{"RSSI", vI32(-70)}}, {}, false},
      {"ServiceData of the wrong type", {{"ServiceData", vStr("x")}}, {}, false},
      {"invalidated only", {}, {"RSSI", "Name"}, false},
  };
  for (const Case& c : cases) {
    Cache cache;
    // The device must exist before the change, or propertiesChanged returns an empty update for
    // every case. Its RSSI and Name also give the invalidating case something to drop.
    cache.addDevice({{"RSSI", vI16(-60)}, {"Name", vStr("before")}});
    const BluezUpdate update =
        cache.change(kDev, changed(kDeviceInterface, c.props, c.invalidated));
    EXPECT_EQ(update.advertised != nullptr, c.advertisement) << c.name;
  }
}

// The steps share one cached device and depend on their order: each expects the values that
// earlier signals left.
TEST(BluezObjects, ChangesUpdateTheCachedDevice) {
  Cache cache;
  cache.addDevice(
      {{"RSSI", vI16(-60)},
       {"Name", vStr("Tag")},
       {"ManufacturerData", vMfg({{0x0006, payload({0x01})}, {0x004C, payload({0x12})}})}});
  // This reference stays good through all the changes below, since propertiesChanged edits the
  // entry in place and an unordered_map doesn't move its elements. Removing the device or
  // reloading the cache would leave it dangling.
  const BluezDevice& device = *cache.objects.device(kDev);

  // Only the entry that changed is the one this advertisement brought.
  BluezUpdate u = cache.change(
      kDev, changed(kDeviceInterface, {{"ManufacturerData", vMfg({{0x0006, payload({0x01})},
                                                                  {0x004C, payload({0x10})}})}}));
  // Company 0x0006 has the same bytes in both lists, so the walk passes it and stops at 0x004C,
  // where 4C 00 12 became 4C 00 10.
  EXPECT_EQ(u.company, std::optional<std::uint16_t>(0x004C));
  ASSERT_EQ(device.manufacturerData.size(), 2u);
  EXPECT_EQ(device.manufacturerData[1].bytes, (Bytes{0x4C, 0x00, 0x10}));
  // Nothing new.
  u = cache.change(kDev, changed(kDeviceInterface, {{"RSSI", vI16(-61)}}));
  // The company is set only while reading ManufacturerData, so a signal with RSSI alone leaves it
  // empty although the device still has entries.
  EXPECT_EQ(u.company, std::nullopt);
  EXPECT_EQ(device.rssi, std::optional<std::int16_t>(-61));
  EXPECT_EQ(device.name, std::optional<std::string>("Tag"));

  // A wrong type replaces the cached value with nothing; invalidation drops it too.
  cache.change(kDev, changed(kDeviceInterface, {{"Name", vI16(1)}}, {"RSSI"}));
  EXPECT_EQ(device.name, std::nullopt);
  EXPECT_EQ(device.rssi, std::nullopt);
  EXPECT_EQ(device.manufacturerData.size(), 2u);

  // A new address means a new identifier.
  BluezDevice& mutableDevice = const_cast<BluezDevice&>(device);
  // The cache clears the identifier but doesn't fill it, so a value is planted here to make the
  // clearing visible. It is cleared only if the address really differs from the one held.
  mutableDevice.identifier = "made";
  cache.change(kDev, changed(kDeviceInterface, {{"Address", vStr("C0:00:00:00:00:01")}}));
  EXPECT_EQ(device.identifier, "");

  // Another interface of the device, or an unknown device, changes nothing.
  EXPECT_EQ(cache.change(kDev, changed("org.bluez.Battery1", {{"RSSI", vI16(-1)}})).advertised,
            nullptr);
  EXPECT_EQ(cache.change(kHci0 + "/dev_unknown", changed(kDeviceInterface, {{"RSSI", vI16(-1)}}))
                .advertised,
            nullptr);
  // The change looked the path up without inserting it, so no empty device was created.
  EXPECT_EQ(cache.objects.device(kHci0 + "/dev_unknown"), nullptr);
}

// For the repeated 0x0059, the stable sort keeps payload 1 before payload 3. Removing duplicates
// from the back then meets payload 3 first and keeps it. The sorting also lets two lists be
// compared in one walk, which is why the order in a later message makes no difference.
TEST(BluezObjects, ManufacturerEntriesInAnyOrder) {
  Cache cache;
  cache.addDevice({{"ManufacturerData", vMfg({{0x0059, payload({1})},
                                              {0x0006, payload({2})},
                                              {0x0059, payload({3})},
                                              {0x004C, payload({4})}})}});
  const BluezDevice& device = *cache.objects.device(kDev);
  // By company; of a company given twice, the later entry. Each with its company in front again.
  const std::vector<ManufacturerEntry> sorted = {
      {0x0006, {0x06, 0x00, 2}}, {0x004C, {0x4C, 0x00, 4}}, {0x0059, {0x59, 0x00, 3}}};
  EXPECT_EQ(device.manufacturerData, sorted);
  // Only 0x0059 differs, whatever order the entries come in.
  const BluezUpdate u = cache.change(
      kDev,
      changed(kDeviceInterface,
              {{"ManufacturerData",
                vMfg({{0x0059, payload({5})}, {0x004C, payload({4})}, {0x0006, payload({2})}})}}));
  EXPECT_EQ(u.company, std::optional<std::uint16_t>(0x0059));
  // A company gone from the list is no change to report; the one that is new is.
  EXPECT_EQ(cache
                .change(kDev, changed(kDeviceInterface,
                                      {{"ManufacturerData",
                                        vMfg({{0x0059, payload({5})}, {0x00E0, payload({})}})}}))
                .company,
            std::optional<std::uint16_t>(0x00E0));
}

// Runs one cache through a full load, adapter removals and device churn. Which adapter is current
// follows from the paths alone, not from arrival order or from being powered.
TEST(BluezObjects, AdaptersDevicesAndTheirLifetimes) {
  Messages messages;
  BluezObjects objects;
  // GetManagedObjects lists objects in no order: devices may come before their adapter.
  const std::string hci2 = "/org/bluez/hci2", hci10 = "/org/bluez/hci10";
  objects.load(
      messages
          .make([&](sd_bus_message* m) {
            check(sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}"));
            // The first device precedes its adapter hci10, and hci7 is never listed. load()
            // therefore accepts every device at first and drops those without an adapter once all
            // objects are read.
            const std::pair<std::string, std::vector<std::pair<std::string, Props>>> list[] = {
                {hci10 + "/dev_1", {{kDeviceInterface, {{"RSSI", vI16(-1)}}}}},
                {hci10, {{kAdapterInterface, {{"Powered", vBool(false)}}}}},
                {hci2,
                 {{"org.freedesktop.DBus.Introspectable", {}},
                  {kAdapterInterface, {{"Powered", vBool(true)}, {"Address", vStr("AA")}}}}},
                {"/org/bluez/hci7/dev_2", {{kDeviceInterface, {}}}},
                {"/org/bluez", {{"org.bluez.AgentManager1", {}}}},
            };
            for (const auto& [path, ifaces] : list) {
              check(sd_bus_message_open_container(m, 'e', "oa{sa{sv}}"));
              objectPath(path)(m);
              interfaces(ifaces)(m);
              check(sd_bus_message_close_container(m));
            }
            check(sd_bus_message_close_container(m));
          })
          .get());
  ASSERT_NE(objects.currentAdapterPath(), nullptr);
  // Shorter paths sort first: hci2's has 15 characters and hci10's has 16. Plain string order
  // would put hci10 first, as '1' is less than '2'.
  EXPECT_EQ(*objects.currentAdapterPath(), hci2) << "hci2 before hci10";
  EXPECT_EQ(objects.currentAdapter()->address, std::optional<std::string>("AA"));
  EXPECT_NE(objects.device(hci10 + "/dev_1"), nullptr);
  EXPECT_EQ(objects.device("/org/bluez/hci7/dev_2"), nullptr)
      << "the device of an adapter nobody has is dropped";

  // A device under an adapter that is not there is not kept.
  objects.interfacesAdded(
      messages.make(added("/org/bluez/hci7/dev_3", {{kDeviceInterface, {{"RSSI", vI16(-1)}}}}))
          .get());
  // Unlike load(), interfacesAdded checks for the adapter at once, so a device announced ahead of
  // its adapter is skipped.
  EXPECT_EQ(objects.device("/org/bluez/hci7/dev_3"), nullptr);

  // An adapter going away takes its devices along; the next one is then in use.
  BluezUpdate u =
      objects.interfacesRemoved(messages.make(removed(hci2, {kAdapterInterface})).get());
  EXPECT_TRUE(u.adaptersChanged);
  EXPECT_EQ(*objects.currentAdapterPath(), hci10);
  // Only devices whose adapterPath equals the removed path go, so the one under hci10 survives the
  // removal of hci2.
  EXPECT_NE(objects.device(hci10 + "/dev_1"), nullptr);
  objects.interfacesRemoved(messages.make(removed(hci10, {kAdapterInterface})).get());
  EXPECT_EQ(objects.currentAdapterPath(), nullptr);
  EXPECT_EQ(objects.device(hci10 + "/dev_1"), nullptr);

  // Devices come and go, and nothing of them is left behind.
  objects.interfacesAdded(messages.make(adapterAdded(kHci0)).get());
  // The adapter added just above is needed because the cache is empty by now and would turn each
  // device away. Every removal also names an interface the cache ignores, so it is the Device1
  // entry that erases the device.
  for (int i = 0; i < 100; ++i) {
    const std::string path = kHci0 + "/dev_" + std::to_string(i);
    objects.interfacesAdded(
        messages.make(added(path, {{kDeviceInterface, {{"RSSI", vI16(-5)}}}})).get());
    ASSERT_NE(objects.device(path), nullptr) << i;
    objects.interfacesRemoved(
        messages.make(removed(path, {"org.freedesktop.DBus.Properties", kDeviceInterface})).get());
    EXPECT_EQ(objects.device(path), nullptr) << i;
  }
}

// A body that can't be decoded must neither crash nor alter a known device. load() is the
// exception, as it replaces everything whatever the reply holds.
TEST(BluezObjects, MessagesOfTheWrongShapeChangeNothing) {
  const struct {
    const char* name;
    Put body;
  } cases[] = {
      {"empty body", seq({})},
      {"interface only", str(kDeviceInterface)},
      {"properties not a dictionary", seq({str(kDeviceInterface), basic('i', 5)})},
      {"properties as a{ss}",
       [](sd_bus_message* m) {
         // The 1 is the number of dictionary entries, which sd_bus_message_append takes before the
         // entries of an array.
         check(sd_bus_message_append(m, "sa{ss}", kDeviceInterface, 1, "RSSI", "-1"));
       }},
  };
  for (const auto& c : cases) {
    Cache cache;
    cache.addDevice({{"RSSI", vI16(-60)}});
    EXPECT_EQ(cache.change(kDev, c.body).advertised, nullptr) << c.name;
    EXPECT_EQ(cache.objects.device(kDev)->rssi, std::optional<std::int16_t>(-60)) << c.name;
    // Both signals begin with an object path, so a body that is empty or begins with a string ends
    // at the first read.
    cache.objects.interfacesAdded(cache.messages.make(c.body).get());
    cache.objects.interfacesRemoved(cache.messages.make(c.body).get());
    cache.objects.load(cache.messages.make(c.body).get());
    // load() clears the cache before it reads, so an unreadable reply leaves it empty rather than
    // keeping the old objects.
    EXPECT_EQ(cache.objects.device(kDev), nullptr) << c.name;
    EXPECT_EQ(cache.objects.currentAdapterPath(), nullptr) << c.name;
  }
}

// Both fields are optional so that a missing Powered can be told from a false one.
BluezAdapter adapter(std::optional<bool> powered, std::optional<std::string> powerState = {}) {
  BluezAdapter a;
  a.powered = powered;
  a.powerState = std::move(powerState);
  return a;
}

// A known PowerState wins over Powered, so several cases make the two disagree: "on" with Powered
// false gives 5, "off" with Powered true gives 4. An unknown text falls back to Powered, and a
// missing Powered counts as off. The numbers are written out, so changing a constant's value fails
// here.
TEST(BluezObjects, RawAdapterState) {
  const struct {
    const char* name;
    BluezAdapter adapter;
    std::int64_t raw;
  } cases[] = {
      {"powered", adapter(true), 5},
      {"not powered", adapter(false), 4},
      {"Powered missing", adapter(std::nullopt), 4},
      {"on", adapter(false, "on"), 5},
      {"off", adapter(true, "off"), 4},
      {"off-blocked", adapter(true, "off-blocked"), 4},
      {"off-enabling", adapter(false, "off-enabling"), 1},
      {"on-disabling", adapter(true, "on-disabling"), 1},
      {"an unknown PowerState leaves it to Powered", adapter(true, "warp"), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(rawAdapterState(c.adapter), c.raw) << c.name;
}

}  // namespace
}  // namespace korvale::sys
