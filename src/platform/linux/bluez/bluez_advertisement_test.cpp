/*
 * Checks how a cached device becomes the model of an advertisement. One table sends D-Bus
 * properties through the cache helper and compares the filled model with the expected one; the
 * other tests build the device by hand, to pin the choice of manufacturer entry and the keeping of
 * the identifier. The model only views the device's data, so seen() copies it into a Seen that can
 * be compared and printed once the model is gone.
 */
#include "platform/linux/bluez/bluez_advertisement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/bluez_cache.hpp"

namespace korvale::sys {
namespace {

using namespace korvale::testing;

using Cache = BluezCache;
// The path under which addDevice is expected to put its device, so the lookup by it must succeed.
const std::string& kDev = kHci0Device;

// What the model of a device's advertisement holds, owned, for comparing in tables. The name is
// both the local name and the name the host knows: the bus has one for both.
struct Seen {
  std::optional<Bytes> manufacturerData;
  std::optional<std::string> name;
  std::optional<std::int64_t> txPower;
  std::optional<std::vector<std::string>> services;
  bool connectable = false;
  // Compares field by field, and a missing optional differs from an empty one: the "empty UUIDs"
  // row passes only if the model has a list with nothing in it.
  bool operator==(const Seen&) const = default;
};

// Appends whole pieces, so a character of several bytes is never split; zero times gives an empty
// string.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// This builder and the three below set one field and leave the rest missing, so a comparison also
// fails when the model has something the row did not expect.
Seen withMfg(Bytes b) {
  Seen s;
  s.manufacturerData = std::move(b);
  return s;
}
Seen withName(std::string name) {
  Seen s;
  s.name = std::move(name);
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

// Passes no adapter, which is enough because the identifier is set beforehand and fillFromDevice
// then has no need of an adapter address.
Seen seen(BluezDevice& device, std::optional<std::uint16_t> company = std::nullopt) {
  device.identifier = "id";  // already made: IdentifierMadeOnceAndKept is about making it
  Advertisement model;
  fillFromDevice(model, device, nullptr, perHostIdentifiers(), company);
  EXPECT_EQ(model.id, "id");
  // Holds for a device without a name too, where both are missing.
  EXPECT_EQ(model.localName, model.knownName);
  Seen s;
  if (model.manufacturerData)
    s.manufacturerData.emplace(model.manufacturerData->begin(), model.manufacturerData->end());
  if (model.localName) s.name.emplace(*model.localName);
  s.txPower = model.txPower;
  if (model.services) {
    s.services.emplace();
    for (const platform::ServiceUuid& uuid : *model.services) s.services->push_back(uuid.text);
  }
  // Records whether the flag is there at all, not its value: a model that said "not connectable"
  // would also fail against the default.
  s.connectable = model.connectable.has_value();
  return s;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{mfg " << (s.manufacturerData ? s.manufacturerData->size() : -1) << " bytes, name "
      << s.name.value_or("(none)") << ", tx " << (s.txPower ? std::to_string(*s.txPower) : "none")
      << ", services " << (s.services ? s.services->size() : -1) << "}";
}

// Each row gives properties as they come off the bus, and what is left of them after the cache and
// fillFromDevice. In the row with the long name, 가 takes three bytes in UTF-8: 82 of them make 246
// bytes and one more would make 249, so the row pins a limit of 246 to 248 bytes, cut at a whole
// character.
TEST(BluezAdvertisement, CachedDeviceAsTheModel) {
  // The tail of the Bluetooth Base UUID. 0000180d in front of it is expected as 180D and fe2c1234
  // as all eight digits, while a UUID with another tail stays whole.
  const std::string base = "-0000-1000-8000-00805f9b34fb";
  const struct Case {
    const char* name;
    Props props;
    Seen want;
    // Compared with the cached device, since fillFromDevice does not touch the signal strength.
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
                                       // The array is left empty: the signature is what differs
                                       // here, not the content.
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
                            // Object paths are marshalled just like strings, so only the signature
                            // tells this value from a proper list of UUIDs.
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
                                      // sd-bus wants the number of entries first and a variant's
                                      // signature before its value: one entry, key 0x01, holding
                                      // the byte 0x06. Name comes last in this row, so it is read
                                      // only if each value before it was skipped to its exact end.
                                      check(sd_bus_message_append(m, "a{yv}", 1, 0x01, "y", 0x06));
                                    })},
        {"ServiceData", variant("a{sv}", dict({{"0000fe2c" + base, vBytes({1, 2})}}))},
        {"Name", vStr("after the rest")}},
       withName("after the rest"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new cache for each row, or a property left by the row before could fill a field that
    // should be missing.
    Cache cache;
    const BluezUpdate update = cache.addDevice(c.props);
    const BluezDevice* device = cache.objects.device(kDev);
    // Ends the whole test when it fails, because the lines below dereference the device.
    ASSERT_NE(device, nullptr) << c.name;
    // Expected even for rows without RSSI: the cache names the device, and BluezCentral::report is
    // what drops one that has not been heard.
    EXPECT_EQ(update.advertised, device) << c.name;
    EXPECT_EQ(device->rssi, c.rssi) << c.name;
    // Goes through the update's pointer because seen() writes the identifier, which the const
    // pointer above does not allow.
    EXPECT_EQ(seen(*update.advertised, update.company), c.want) << c.name;
  }
}

// The entry the report brought when it names one, else the lowest identifier.
TEST(BluezAdvertisement, WhichManufacturerEntry) {
  BluezDevice device;
  // The bytes already begin with the company, low byte first, so 0x004C shows as 4C 00.
  device.manufacturerData = {{0x0006, {0x06, 0x00, 0x01}}, {0x004C, {0x4C, 0x00, 0x10}}};
  const struct {
    std::optional<std::uint16_t> company;
    Bytes want;
  } cases[] = {
      {0x004C, {0x4C, 0x00, 0x10}},
      {0x0006, {0x06, 0x00, 0x01}},
      {std::nullopt, {0x06, 0x00, 0x01}},
      {0x0059, {0x06, 0x00, 0x01}},  // an entry since gone
  };
  // One device serves all rows, as seen() changes nothing of it but the identifier.
  for (const auto& c : cases)
    EXPECT_EQ(seen(device, c.company).manufacturerData, c.want) << c.company.value_or(0);
}

// Made from the adapter and the device's address and type, once: the device keeps it until its
// address changes (the cache clears it then).
TEST(BluezAdvertisement, IdentifierMadeOnceAndKept) {
  BluezAdapter adapter;
  adapter.address = "00:AA:01:00:00:23";
  BluezDevice device;
  device.address = "C1:02:03:04:05:06";
  device.addressType = "random";
  Advertisement model;
  fillFromDevice(model, device, &adapter, perHostIdentifiers(), std::nullopt);
  // Computed rather than written out, which ties the result to the namespace, the adapter's
  // address and the device's address and type.
  const std::string made = peripheralIdentifier(peripheralNamespace(), "00:AA:01:00:00:23",
                                                "C1:02:03:04:05:06", "random");
  EXPECT_EQ(model.id, made);
  EXPECT_EQ(device.identifier, made);
  // No address leads to this text, so if the second call made the identifier again, the model
  // would carry `made` instead.
  device.identifier = "kept";
  fillFromDevice(model, device, &adapter, perHostIdentifiers(), std::nullopt);
  EXPECT_EQ(model.id, "kept");
}

}  // namespace
}  // namespace korvale::sys
