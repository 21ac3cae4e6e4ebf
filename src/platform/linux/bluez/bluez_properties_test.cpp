/*
 * Feeds the BlueZ decoding code with message bodies built in memory, and checks the cache and the
 * values read from it. Small builders put together the body of each signal; a fixture owns the
 * message factory and a cache that already knows hci0, since devices are refused without their
 * adapter. Table cases that need a cache start from a new one. Advertisements are compared through
 * a plain struct of optionals, read both from a new object and from one kept for the whole run, so
 * anything left over from an earlier device shows up as a difference.
 */
#include "platform/linux/bluez/bluez_properties.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "platform/linux/dbus.hpp"
#include "support/bus_messages.hpp"

namespace korvale::linux {
namespace {

using namespace korvale::testing;

using platform::AdvertisementKey;
const std::string kHci0 = "/org/bluez/hci0";
const std::string kDev = kHci0 + "/dev_C0_00_00_00_00_01";

// The path has to come first and the interface dictionary second, as interfacesAdded reads them in
// that order.
Put added(const std::string& path, std::vector<std::pair<std::string, Props>> list) {
  return seq({objectPath(path), interfaces(std::move(list))});
}
Put adapterAdded(const std::string& path, Props props = {{"Powered", vBool(true)}}) {
  return added(path, {{kAdapterInterface, std::move(props)}});
}
// Body of PropertiesChanged. The invalidated names come last, and an empty array is still written
// when there are none, so that the body keeps its full signature sa{sv}as.
Put changed(const std::string& interface, Props props, std::vector<std::string> invalidated = {}) {
  return seq({str(interface), dict(std::move(props)), stringArray(std::move(invalidated))});
}
Put removed(const std::string& path, std::vector<std::string> list) {
  return seq({objectPath(path), stringArray(std::move(list))});
}

// A cache holding adapter hci0, fed through real messages.
struct Cache {
  Messages messages;
  BluezObjects objects;
  // Announces hci0 first: interfacesAdded drops a device whose parent adapter is not in the cache.
  Cache() { objects.interfacesAdded(messages.make(adapterAdded(kHci0)).get()); }
  BluezUpdate add(const Put& body) { return objects.interfacesAdded(messages.make(body).get()); }
  // Uses kDev each time, so a second call replaces the device instead of adding one.
  BluezUpdate addDevice(Props props) {
    return add(added(kDev, {{kDeviceInterface, std::move(props)}}));
  }
  BluezUpdate change(const std::string& path, const Put& body) {
    return objects.propertiesChanged(path, messages.make(body).get());
  }
  BluezUpdate remove(const Put& body) {
    return objects.interfacesRemoved(messages.make(body).get());
  }
};

// What the survey reads from a device's advertisement, for comparing in tables.
struct Seen {
  // Unset means that find returned null; an empty list or string is a value that was there. The
  // difference matters for empty names and empty UUID lists.
  std::optional<Bytes> manufacturerData;
  std::optional<std::string> localName;
  std::optional<std::int64_t> txPower;
  std::optional<std::vector<std::string>> services;
  bool connectable = false;
  bool operator==(const Seen&) const = default;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// This and the next three builders set one field and leave the rest unset, so each expectation
// also demands that the other values are absent.
Seen withMfg(Bytes b) {
  Seen s;
  s.manufacturerData = std::move(b);
  return s;
}
Seen withName(std::string name) {
  Seen s;
  s.localName = std::move(name);
  return s;
}
Seen withTx(std::int64_t tx) {
  Seen s;
  s.txPower = tx;
  return s;
}
Seen withServices(std::vector<std::string> services) {
  Seen s;
  s.services = std::move(services);
  return s;
}

// std::get throws if find returns a value holding another type, so a wrong alternative fails the
// test as well as a wrong value.
Seen read(const BluezAdvertisement& data) {
  Seen s;
  if (auto* v = data.find(AdvertisementKey::kManufacturerData))
    s.manufacturerData = std::get<Bytes>(*v);
  if (auto* v = data.find(AdvertisementKey::kLocalName)) s.localName = std::get<std::string>(*v);
  if (auto* v = data.find(AdvertisementKey::kTxPowerLevel)) s.txPower = std::get<std::int64_t>(*v);
  if (auto* v = data.find(AdvertisementKey::kServiceUUIDs)) {
    // Emplaced before the loop, so that an empty UUID list stays different from no list.
    s.services.emplace();
    for (const auto& uuid : std::get<std::vector<platform::ServiceUuid>>(*v))
      s.services->push_back(uuid.text);
  }
  s.connectable = data.find(AdvertisementKey::kIsConnectable) != nullptr;
  return s;
}

// What the device advertises, read afresh and through one object described over every device the
// tests look at, as the central reads them: that one must keep nothing of the devices before.
Seen seen(const BluezDevice& device, std::optional<std::uint16_t> company = std::nullopt) {
  // Static, so it goes from test to test with the values and buffers of whatever device came
  // before.
  static BluezAdvertisement reused;
  reused.describe(device, company);
  const Seen fresh = read(BluezAdvertisement(device, company));
  EXPECT_EQ(read(reused), fresh) << "read through the reused advertisement";
  return fresh;
}

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{mfg " << (s.manufacturerData ? s.manufacturerData->size() : -1) << " bytes, name "
      << s.localName.value_or("(none)") << ", tx "
      << (s.txPower ? std::to_string(*s.txPower) : "none") << ", services "
      << (s.services ? s.services->size() : -1) << "}";
}

TEST(BluezProperties, DeviceAsAdvertisementData) {
  // Lower case, so the short forms come out only if the decoder upper-cases before it compares the
  // tail.
  const std::string base = "-0000-1000-8000-00805f9b34fb";
  // `want` holds the fields that must be present and `rssi` is checked apart, as it is not
  // advertisement data. In the long-name case 100 characters of three bytes make 300 bytes; the
  // 248-byte limit falls inside the 83rd, so 82 characters or 246 bytes remain. Cases with several
  // companies expect the lowest one, because an added device has no earlier entries to differ
  // from.
  const struct Case {
    const char* name;
    Props props;
    Seen want;
    std::optional<std::int16_t> rssi;
  } cases[] = {
      {"nothing advertised", {{"RSSI", vI16(-60)}}, {}, -60},
      {"company identifier put back in front, little-endian",
       {{"RSSI", vI16(-60)}, {"ManufacturerData", vMfg({{0x004C, payload({0x10, 0x05, 0x01})}})}},
       withMfg(Bytes{0x4C, 0x00, 0x10, 0x05, 0x01}),
       -60},
      {"empty payload keeps the identifier",
       {{"ManufacturerData", vMfg({{0x038F, payload({})}})}},
       withMfg(Bytes{0x8F, 0x03}),
       std::nullopt},
      {"several entries: the lowest identifier",
       {{"ManufacturerData", vMfg({{0x004C, payload({0x10})}, {0x0006, payload({0x01})}})}},
       withMfg(Bytes{0x06, 0x00, 0x01}),
       std::nullopt},
      {"a company given twice: the later entry",
       {{"ManufacturerData",
         vMfg({{0x004C, payload({0x01})}, {0x0006, payload({0x02})}, {0x0006, payload({0x03})}})}},
       withMfg(Bytes{0x06, 0x00, 0x03}),
       std::nullopt},
      {"an entry of the wrong type is left out",
       {{"ManufacturerData",
         vMfg({{0x0006, vStr("x")}, {0x004C, payload({0x12})}, {0x0059, vI16(3)}})}},
       withMfg(Bytes{0x4C, 0x00, 0x12}),
       std::nullopt},
      {"ManufacturerData of the wrong type is missing",
       {{"ManufacturerData", vBytes({0x4C, 0x00, 0x10})}, {"RSSI", vI16(-61)}},
       {},
       -61},
      {"ManufacturerData typed as aa{qv} (python-dbusmock's AddDevice)",
       {{"ManufacturerData", variant("aa{qv}",
                                     [](sd_bus_message* m) {
                                       // An array of dictionaries instead of a dictionary: the
                                       // type does not match and the property counts as missing,
                                       // though the container is empty.
                                       check(sd_bus_message_open_container(m, 'a', "a{qv}"));
                                       check(sd_bus_message_close_container(m));
                                     })}},
       {},
       std::nullopt},
      {"Name is the local name",
       {{"Name", vStr("Band 7")}, {"Alias", vStr("Other")}},
       withName("Band 7"),
       std::nullopt},
      {"Alias is never the name", {{"Alias", vStr("C0-00-00-00-00-01")}}, {}, std::nullopt},
      {"empty Name is a name", {{"Name", vStr("")}}, withName(""), std::nullopt},
      {"Name of the wrong type is missing", {{"Name", vBytes({0x41})}}, {}, std::nullopt},
      {"a name longer than a device's can be is cut between characters",
       {{"Name", vStr(repeated("가", 100))}},
       withName(repeated("가", 82)),
       std::nullopt},
      {"TxPower", {{"TxPower", vI16(-8)}}, withTx(-8), std::nullopt},
      {"TxPower and RSSI of the wrong type are missing",
       {{"TxPower", vI32(-8)}, {"RSSI", vStr("-60")}},
       {},
       std::nullopt},
      {"UUIDs in their text forms, in order, repeats kept",
       {{"UUIDs", vStrings({"0000180d" + base, "fe2c1234" + base,
                            "6e400001-b5a3-f393-e0a9-e50e24dcca9e", "0000180D" + base})}},
       withServices({"180D", "FE2C1234", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "180D"}),
       std::nullopt},
      {"a UUID that is not one is left out",
       {{"UUIDs", vStrings({"180d", "0000180f" + base, "zz00180f" + base})}},
       withServices({"180F"}),
       std::nullopt},
      {"empty UUIDs", {{"UUIDs", vStrings({})}}, withServices({}), std::nullopt},
      {"no more UUIDs than an advertisement can carry",
       {{"UUIDs", vStrings(std::vector<std::string>(300, "0000180d" + base))}},
       withServices(std::vector<std::string>(256, "180D")),
       std::nullopt},
      {"UUIDs of the wrong type are missing",
       {{"UUIDs", variant("ao",
                          [](sd_bus_message* m) {
                            // Object paths are text on the wire too, but their type is not the one
                            // asked for, so no list is made.
                            check(sd_bus_message_open_container(m, 'a', "o"));
                            objectPath("/x")(m);
                            check(sd_bus_message_close_container(m));
                          })}},
       {},
       std::nullopt},
      {"other properties of any type are skipped",
       {{"Class", variant("u", basic('u', std::uint32_t{5898764}))},
        {"Nested", variant("v", vStr("deep"))},
        {"Struct",
         variant("(is)",
                 [](sd_bus_message* m) { check(sd_bus_message_append(m, "(is)", 1, "x")); })},
        {"AdvertisingData", variant("a{yv}",
                                    [](sd_bus_message* m) {
                                      // The Name that follows is read correctly only if each value
                                      // of an unwanted type was skipped whole, with the cursor
                                      // left at the next entry.
                                      check(sd_bus_message_append(m, "a{yv}", 1, 0x01, "y", 0x06));
                                    })},
        {"ServiceData", variant("a{sv}", dict({{"0000fe2c" + base, vBytes({1, 2})}}))},
        {"Name", vStr("after the rest")}},
       withName("after the rest"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    Cache cache;
    const BluezUpdate update = cache.addDevice(c.props);
    const BluezDevice* device = cache.objects.device(kDev);
    ASSERT_NE(device, nullptr) << c.name;
    // Holds also for cases without any readable property, since interfacesAdded reports an added
    // device as advertised in any event.
    EXPECT_EQ(update.advertised, device) << c.name;
    EXPECT_EQ(device->rssi, c.rssi) << c.name;
    EXPECT_EQ(seen(*device, update.company), c.want) << c.name;
  }
}

// A changed device is reported as advertised only if a property that an advertisement brings was
// read with its right type. ServiceData counts even when empty, while Alias and Connected do not
// count.
TEST(BluezProperties, WhichChangesAreAdvertisements) {
  const struct Case {
    const char* name;
    Props props;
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
    // With values already cached, a wrong type or an invalidation does change the device, and
    // still must not count as an advertisement.
    cache.addDevice({{"RSSI", vI16(-60)}, {"Name", vStr("before")}});
    const BluezUpdate update =
        cache.change(kDev, changed(kDeviceInterface, c.props, c.invalidated));
    EXPECT_EQ(update.advertised != nullptr, c.advertisement) << c.name;
  }
}

TEST(BluezProperties, ChangesUpdateTheCachedDevice) {
  Cache cache;
  cache.addDevice(
      {{"RSSI", vI16(-60)},
       {"Name", vStr("Tag")},
       {"ManufacturerData", vMfg({{0x0006, payload({0x01})}, {0x004C, payload({0x12})}})}});
  // Stays valid through the test: propertiesChanged edits the cached device in place, and nothing
  // here removes it.
  const BluezDevice& device = *cache.objects.device(kDev);

  // Only the entry that changed is the one this advertisement brought.
  BluezUpdate u = cache.change(
      kDev, changed(kDeviceInterface, {{"ManufacturerData", vMfg({{0x0006, payload({0x01})},
                                                                  {0x004C, payload({0x10})}})}}));
  // 0x0006 has the same payload 01 in both lists and is passed over; 0x004C went from 12 to 10.
  EXPECT_EQ(u.company, std::optional<std::uint16_t>(0x004C));
  EXPECT_EQ(seen(device, u.company).manufacturerData, (Bytes{0x4C, 0x00, 0x10}));
  // Nothing new: the lowest identifier.
  u = cache.change(kDev, changed(kDeviceInterface, {{"RSSI", vI16(-61)}}));
  // The signal brought no manufacturer data, so the choice falls back to the first of the sorted
  // entries.
  EXPECT_EQ(u.company, std::nullopt);
  EXPECT_EQ(seen(device, u.company).manufacturerData, (Bytes{0x06, 0x00, 0x01}));
  EXPECT_EQ(device.rssi, std::optional<std::int16_t>(-61));
  EXPECT_EQ(device.name, std::optional<std::string>("Tag"));

  // A wrong type replaces the cached value with nothing; invalidation drops it too.
  cache.change(kDev, changed(kDeviceInterface, {{"Name", vI16(1)}}, {"RSSI"}));
  EXPECT_EQ(device.name, std::nullopt);
  EXPECT_EQ(device.rssi, std::nullopt);
  EXPECT_EQ(device.manufacturerData.size(), 2u);

  // A new address means a new identifier.
  BluezDevice& mutableDevice = const_cast<BluezDevice&>(device);
  // Written by hand, as nothing in this test asks for an identifier. The cast is allowed because
  // the map's element itself is not const.
  mutableDevice.identifier = "made";
  cache.change(kDev, changed(kDeviceInterface, {{"Address", vStr("C0:00:00:00:00:01")}}));
  // The device had no address before, so receiving one counts as a change.
  EXPECT_EQ(device.identifier, "");

  // Another interface of the device, or an unknown device, changes nothing.
  EXPECT_EQ(cache.change(kDev, changed("org.bluez.Battery1", {{"RSSI", vI16(-1)}})).advertised,
            nullptr);
  EXPECT_EQ(cache.change(kHci0 + "/dev_unknown", changed(kDeviceInterface, {{"RSSI", vI16(-1)}}))
                .advertised,
            nullptr);
  // The signal for the unknown path must not have created a device there.
  EXPECT_EQ(cache.objects.deviceCount(), 1u);
}

TEST(BluezProperties, ManufacturerEntriesInAnyOrder) {
  Cache cache;
  cache.addDevice({{"ManufacturerData", vMfg({{0x0059, payload({1})},
                                              {0x0006, payload({2})},
                                              {0x0059, payload({3})},
                                              {0x004C, payload({4})}})}});
  const BluezDevice& device = *cache.objects.device(kDev);
  // By company; of a company given twice, the later entry.
  const std::vector<ManufacturerEntry> sorted = {{0x0006, {2}}, {0x004C, {4}}, {0x0059, {3}}};
  // From 0x59:1, 0x06:2, 0x59:3, 0x4C:4 the stable sort gives 0x06:2, 0x4C:4, 0x59:1, 0x59:3, and
  // the earlier 0x59 is then dropped.
  EXPECT_EQ(device.manufacturerData, sorted);
  // Only 0x0059 differs, whatever order the entries come in.
  const BluezUpdate u = cache.change(
      kDev,
      changed(kDeviceInterface,
              {{"ManufacturerData",
                vMfg({{0x0059, payload({5})}, {0x004C, payload({4})}, {0x0006, payload({2})}})}}));
  // Both sides are sorted before they are compared: 0x0006 and 0x004C match, and the payload of
  // 0x0059 went from 3 to 5.
  EXPECT_EQ(u.company, std::optional<std::uint16_t>(0x0059));
  // A company gone from the list is no change to report; the one that is new is.
  EXPECT_EQ(cache
                .change(kDev, changed(kDeviceInterface,
                                      {{"ManufacturerData",
                                        vMfg({{0x0059, payload({5})}, {0x00E0, payload({})}})}}))
                .company,
            std::optional<std::uint16_t>(0x00E0));
}

TEST(BluezProperties, AdaptersDevicesAndTheirLifetimes) {
  Messages messages;
  BluezObjects objects;
  // GetManagedObjects lists objects in no order: devices may come before their adapter.
  const std::string hci2 = "/org/bluez/hci2", hci10 = "/org/bluez/hci10";
  // The reply holds two adapters and two devices, one of them under hci7, which is not listed. The
  // other device comes before its adapter, so load must not match them until it has read
  // everything.
  objects.load(
      messages
          .make([&](sd_bus_message* m) {
            check(sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}"));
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
  // Paths are ordered by length before text: the hci2 path has 15 characters and the hci10 path
  // 16, while by text alone hci10 would come first.
  EXPECT_EQ(*objects.currentAdapterPath(), hci2) << "hci2 before hci10";
  EXPECT_EQ(objects.currentAdapter()->address, std::optional<std::string>("AA"));
  EXPECT_EQ(objects.deviceCount(), 1u) << "the device of an adapter nobody has is dropped";

  // A device under an adapter that is not there is not kept.
  objects.interfacesAdded(
      messages.make(added("/org/bluez/hci7/dev_3", {{kDeviceInterface, {{"RSSI", vI16(-1)}}}}))
          .get());
  EXPECT_EQ(objects.deviceCount(), 1u);

  // An adapter going away takes its devices along; the next one is then in use.
  BluezUpdate u =
      objects.interfacesRemoved(messages.make(removed(hci2, {kAdapterInterface})).get());
  EXPECT_TRUE(u.adaptersChanged);
  EXPECT_EQ(*objects.currentAdapterPath(), hci10);
  EXPECT_EQ(objects.deviceCount(), 1u);
  objects.interfacesRemoved(messages.make(removed(hci10, {kAdapterInterface})).get());
  // With no adapter left the pointer is null, and dev_1 has gone with hci10.
  EXPECT_EQ(objects.currentAdapterPath(), nullptr);
  EXPECT_EQ(objects.deviceCount(), 0u);

  // Devices come and go without the cache growing.
  objects.interfacesAdded(messages.make(adapterAdded(kHci0)).get());
  // hci0 had to be announced again first, or the devices would be refused and the count of zero
  // would prove nothing.
  for (int i = 0; i < 100; ++i) {
    const std::string path = kHci0 + "/dev_" + std::to_string(i);
    objects.interfacesAdded(
        messages.make(added(path, {{kDeviceInterface, {{"RSSI", vI16(-5)}}}})).get());
    // The list names another interface before Device1, which must be passed over without ending
    // the walk.
    objects.interfacesRemoved(
        messages.make(removed(path, {"org.freedesktop.DBus.Properties", kDeviceInterface})).get());
  }
  EXPECT_EQ(objects.deviceCount(), 0u);
}

TEST(BluezProperties, MessagesOfTheWrongShapeChangeNothing) {
  // The bodies either stop early or have another type than the reader asks for. None begins with
  // an object path, so the added and removed readers give up at once.
  const struct {
    const char* name;
    Put body;
  } cases[] = {
      {"empty body", seq({})},
      {"interface only", str(kDeviceInterface)},
      {"properties not a dictionary", seq({str(kDeviceInterface), basic('i', 5)})},
      {"properties as a{ss}",
       [](sd_bus_message* m) {
         check(sd_bus_message_append(m, "sa{ss}", kDeviceInterface, 1, "RSSI", "-1"));
       }},
  };
  for (const auto& c : cases) {
    Cache cache;
    cache.addDevice({{"RSSI", vI16(-60)}});
    EXPECT_EQ(cache.change(kDev, c.body).advertised, nullptr) << c.name;
    EXPECT_EQ(cache.objects.device(kDev)->rssi, std::optional<std::int16_t>(-60)) << c.name;
    cache.objects.interfacesAdded(cache.messages.make(c.body).get());
    cache.objects.interfacesRemoved(cache.messages.make(c.body).get());
    // load clears the cache before it reads, so an unreadable reply leaves no devices; that is
    // where the zero comes from, not from the two calls before.
    cache.objects.load(cache.messages.make(c.body).get());
    EXPECT_EQ(cache.objects.deviceCount(), 0u) << c.name;
  }
}

// Left at its default, powerState stands for a bluetoothd that does not send it.
BluezAdapter adapter(std::optional<bool> powered, std::optional<std::string> powerState = {}) {
  BluezAdapter a;
  a.powered = powered;
  a.powerState = std::move(powerState);
  return a;
}

TEST(BluezProperties, RawAdapterState) {
  // Several cases give Powered and PowerState that disagree, such as false with "on", to show that
  // PowerState wins when its text is known.
  const struct {
    const char* name;
    BluezAdapter adapter;
    // The number behind the CentralState: 5 is powered on, 4 powered off, 1 resetting.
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

TEST(BluezProperties, ServiceUuidText) {
  // The base tail decides the form: with fc as its last byte instead of fb, 0000180d keeps all 36
  // characters. Rejected texts are too short, too long or empty, or have + in place of a hyphen or
  // g as a digit.
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"0000180d-0000-1000-8000-00805f9b34fb", "180D"},
      {"0000FE2C-0000-1000-8000-00805F9B34FB", "FE2C"},
      {"fe2c1234-0000-1000-8000-00805f9b34fb", "FE2C1234"},
      {"00000000-0000-1000-8000-00805f9b34fb", "0000"},
      {"0000180d-0000-1000-8000-00805f9b34fc", "0000180D-0000-1000-8000-00805F9B34FC"},
      {"6e400001-b5a3-f393-e0a9-e50e24dcca9e", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
      {"180d", std::nullopt},
      {"0000180d-0000-1000-8000-00805f9b34fb0", std::nullopt},
      {"0000180d+0000-1000-8000-00805f9b34fb", std::nullopt},
      {"0000180g-0000-1000-8000-00805f9b34fb", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceUuidText(c.in), c.out) << c.in;
}

// The filter's entries as text, key=signature:value, in the order sent.
std::vector<std::string> filterEntries(sd_bus_message* m) {
  std::vector<std::string> entries;
  // EXPECT is used throughout, since ASSERT returns without a value and cannot stand in a function
  // that returns one.
  EXPECT_GT(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    EXPECT_GT(sd_bus_message_read_basic(m, 's', &key), 0);
    // Gives the variant's inner signature without moving on; entering the variant needs it, and it
    // picks the branch below.
    EXPECT_GT(sd_bus_message_peek_type(m, nullptr, &contents), 0);
    std::string entry = std::string(key) + "=" + contents + ":";
    EXPECT_GT(sd_bus_message_enter_container(m, 'v', contents), 0);
    if (std::string_view(contents) == "s") {
      const char* s = nullptr;
      EXPECT_GT(sd_bus_message_read_basic(m, 's', &s), 0);
      entry += s;
    } else if (std::string_view(contents) == "b") {
      // sd-bus reads a D-Bus boolean into an int, not a bool.
      int b = 0;
      EXPECT_GT(sd_bus_message_read_basic(m, 'b', &b), 0);
      entry += b ? "true" : "false";
    } else if (std::string_view(contents) == "n") {
      std::int16_t n = 0;
      EXPECT_GT(sd_bus_message_read_basic(m, 'n', &n), 0);
      entry += std::to_string(n);
    } else if (std::string_view(contents) == "as") {
      // Each string is followed by a comma, so two services read as 180D,FE2C1234, with one at the
      // end.
      EXPECT_GT(sd_bus_message_enter_container(m, 'a', "s"), 0);
      const char* s = nullptr;
      while (sd_bus_message_read_basic(m, 's', &s) > 0) entry += std::string(s) + ",";
      EXPECT_GE(sd_bus_message_exit_container(m), 0);
    } else {
      EXPECT_GE(sd_bus_message_skip(m, contents), 0);
    }
    EXPECT_GE(sd_bus_message_exit_container(m), 0);
    EXPECT_GE(sd_bus_message_exit_container(m), 0);
    entries.push_back(entry);
  }
  EXPECT_GE(sd_bus_message_exit_container(m), 0);
  return entries;
}

// The RSSI entry is a proximity condition: bluetoothd after 5.87 (e004414a1) signals RSSI at every
// report only under one, and without it a steady advertiser with neither manufacturer nor service
// data gives no record. -127 is the lowest that bluetoothd takes (5.66 and upstream both refuse
// less), below the signal window's -120: the kernel then drops only reports with RSSI 127 ("not
// available"), which the window turns away anyway.
TEST(BluezProperties, DiscoveryFilter) {
  using Entries = std::vector<std::string>;
  Messages messages;
  // `want` is in sending order. Without services there is no UUIDs entry at all, not an empty one.
  const struct {
    platform::ScanRequest request;
    Entries want;
  } cases[] = {
      {{{}, true}, {"Transport=s:le", "DuplicateData=b:true", "RSSI=n:-127"}},
      {{{}, false}, {"Transport=s:le", "DuplicateData=b:false", "RSSI=n:-127"}},
      {{{{"180D"}, {"FE2C1234"}}, true},
       {"Transport=s:le", "DuplicateData=b:true", "RSSI=n:-127", "UUIDs=as:180D,FE2C1234,"}},
  };
  for (const auto& c : cases) {
    // A failed ASSERT leaves only the lambda, not the test around it.
    MessagePtr m = messages.make(
        [&](sd_bus_message* raw) { ASSERT_GE(appendDiscoveryFilter(raw, c.request), 0); });
    EXPECT_EQ(filterEntries(m.get()), c.want);
  }
}

}  // namespace
}  // namespace korvale::linux
