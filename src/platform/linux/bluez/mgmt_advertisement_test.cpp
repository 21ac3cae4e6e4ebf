#include "platform/linux/bluez/mgmt_advertisement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/linux/bluez/bluez_advertisement.hpp"
#include "support/bluez_cache.hpp"
#include "support/scanner_sink.hpp"

namespace korvale::sys {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

const std::array<std::uint8_t, 6> kAddress = {0x06, 0x05, 0x04, 0x03, 0x02, 0xC1};

MgmtDeviceFound found(const Bytes& eir, std::uint32_t flags, std::uint8_t type = 1) {
  return MgmtDeviceFound{kAddress, type, -60, flags, eir};
}

// How often the fill asked for the identifier and for bluetoothd's device.
struct Asked {
  int ids = 0;
  int lookUps = 0;
};

// The record one event makes through the scanner, with `id` for its device and `known` as
// bluetoothd's; one sink, and one decoding space, for every event the tests look at.
json record(const MgmtDeviceFound& f, const std::string& id, const BluezDevice* known,
            Asked& asked) {
  static testing::ScannerSink sink;
  static AdvertisingData decoded;
  const auto r = sink.advertise(f.rssi, [&](Advertisement& model) {
    fillFromDeviceFound(
        model, f, decoded,
        [&]() -> std::string_view {
          ++asked.ids;
          return id;
        },
        [&] {
          ++asked.lookUps;
          return known;
        });
  });
  if (!r) return nullptr;
  return json::parse(*jsonLine(*r));
}

TEST(MgmtAdvertisement, ReportsBecomeRecords) {
  const std::string id = "5B1F0A3E-2C47-5E0B-9A61-2F4C8D0E7A13";
  BluezDevice known;
  known.name = "Known Name";
  struct Case {
    const char* name;
    Bytes eir;
    std::uint32_t flags;
    const BluezDevice* known;
    json want;  // the keys that differ between cases
  } cases[] = {
      {"Find My: not connectable, no name anywhere",
       {0x07, 0xFF, 0x4C, 0x00, 0x12, 0x19, 0x10, 0xA0},
       0x04,
       nullptr,
       {{"name", ""},
        {"connectable", false},
        {"mfg_hex", "4C00121910A0"},
        {"services", json::array()},
        {"tx_power", nullptr}}},
      {"connectable, its own name wins over the known one",
       {0x02, 0x01, 0x06, 0x04, 0x09, 'H', 'R', 'M', 0x02, 0x0A, 0xF4, 0x05, 0x03, 0x0D, 0x18, 0x0F,
        0x18},
       0,
       &known,
       {{"name", "HRM"},
        {"connectable", true},
        {"mfg_hex", ""},
        {"services", {"180D", "180F"}},
        {"tx_power", -12}}},
      {"no name of its own: the one bluetoothd knows",
       {},
       0,
       &known,
       {{"name", "Known Name"}, {"connectable", true}, {"mfg_hex", ""}}},
      {"two companies: the lowest, as a new device reads on the bus",
       {0x04, 0xFF, 0x75, 0x00, 0x01, 0x04, 0xFF, 0x4C, 0x00, 0x02},
       0,
       nullptr,
       {{"company_id", "0x004C"}, {"mfg_hex", "4C0002"}}},
      {"a structure overrunning the data is dropped, not read past",
       {0x04, 0xFF, 0x4C, 0x00, 0x02, 0x09, 0x09, 'x'},
       0x04,
       nullptr,
       {{"mfg_hex", "4C0002"}, {"name", ""}}},
  };
  for (const Case& c : cases) {
    Asked asked;
    const json r = record(found(c.eir, c.flags), id, c.known, asked);
    ASSERT_TRUE(r.is_object()) << c.name;
    EXPECT_EQ(r["id"], id) << c.name;
    EXPECT_EQ(r["rssi"], -60) << c.name;
    for (const auto& [key, value] : c.want.items())
      EXPECT_EQ(r[key], value) << c.name << ": " << key;
    // bluetoothd's device is looked up only for a report without a name of its own.
    EXPECT_EQ(asked.lookUps, c.want.value("name", "") == "HRM" ? 0 : 1) << c.name;
    EXPECT_EQ(asked.ids, 1) << c.name;
  }
}

// A report the signal window turns away makes no record, and no identifier or lookup either.
TEST(MgmtAdvertisement, RssiNotAvailableGivesNoRecord) {
  const std::string id = "5B1F0A3E-2C47-5E0B-9A61-2F4C8D0E7A13";
  BluezDevice known;
  MgmtDeviceFound f = found({}, 0);
  f.rssi = 127;
  Asked asked;
  EXPECT_TRUE(record(f, id, &known, asked).is_null());
  EXPECT_EQ(asked.ids, 0);
  EXPECT_EQ(asked.lookUps, 0);
}

// The same device read off the bus gets the same id.
TEST(MgmtAdvertisement, IdentifiersAgreeWithTheBusPath) {
  BluezAdapter adapter;
  adapter.address = "00:AA:01:00:00:23";
  MgmtIdentifiers ids;
  for (const char* type : {"public", "random"}) {
    BluezDevice device;
    device.address = "C1:02:03:04:05:06";
    device.addressType = type;
    Advertisement bus;
    fillFromDevice(bus, device, &adapter, perHostIdentifiers(), std::nullopt);
    EXPECT_EQ(ids.of(*adapter.address, kAddress, type), bus.id) << type;
  }
  // Each answer copied: the next call may empty the table.
  const std::string publicId = ids.of(*adapter.address, kAddress, "public");
  EXPECT_NE(publicId, std::string(ids.of(*adapter.address, kAddress, "random")));
  EXPECT_NE(std::string(ids.of("00:AA:01:00:00:24", kAddress, "public")), publicId)
      << "another adapter, another id";

  // Past its bound the table starts again, and ids stay right.
  const std::string first = ids.of(*adapter.address, kAddress, "random");
  for (std::size_t i = 0; i <= MgmtIdentifiers::kMaxEntries; ++i) {
    std::array<std::uint8_t, 6> rotating = {
        static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0, 0, 0x40};
    ids.of(*adapter.address, rotating, "random");
  }
  EXPECT_EQ(ids.of(*adapter.address, kAddress, "random"), first);
}

// With a fleet key and IRKs, a known device's reports carry the same id on both paths, across
// its addresses.
TEST(MgmtAdvertisement, KnownDevicesGetTheBusPathsIds) {
  std::string error;
  const Irk irk = *parseIrk("ec0234a357c8ad05341010a60a397d9b");
  platform::PeripheralIdentity identity;
  identity.fleetNamespace = fleetNamespace(*parseIdKey(std::string(32, 'a'), error));
  identity.knownDevices = {{irk, std::nullopt, "phone", 1}};
  DeviceIdentifiers ids(identity);
  MgmtIdentifiers mgmt(ids);
  BluezAdapter adapter;
  adapter.address = "00:AA:01:00:00:23";
  const std::string phone = uuidV5Upper(*identity.fleetNamespace, irkIdentityName(irk));
  for (const std::uint32_t prand : {0x708194u, 0x4A0B0Cu}) {
    const std::uint32_t hash = addressHash(irk, prand);
    // Least significant byte first, as the event carries it.
    const std::array<std::uint8_t, 6> address = {
        static_cast<std::uint8_t>(hash),       static_cast<std::uint8_t>(hash >> 8),
        static_cast<std::uint8_t>(hash >> 16), static_cast<std::uint8_t>(prand),
        static_cast<std::uint8_t>(prand >> 8), static_cast<std::uint8_t>(prand >> 16)};
    BluezDevice device;
    device.address = MgmtAddressText(address).view();
    device.addressType = "random";
    Advertisement bus;
    fillFromDevice(bus, device, &adapter, ids, std::nullopt);
    EXPECT_EQ(bus.id, phone) << prand;
    EXPECT_EQ(mgmt.of(*adapter.address, address, "random"), phone) << prand;
  }
  // Not one of its addresses: kAddress is static (top bits 11), so it is only itself.
  EXPECT_EQ(mgmt.of(*adapter.address, kAddress, "random"),
            uuidV5Upper(*identity.fleetNamespace, "C1:02:03:04:05:06\nrandom"));
}

// The name bluetoothd knows is found at the device's own path, for the address the event carries.
TEST(MgmtAdvertisement, KnownDeviceByAdapterAndAddress) {
  using namespace korvale::testing;
  Messages messages;
  BluezObjects objects;
  auto add = [&](const std::string& path, Props props, const char* interface) {
    objects.interfacesAdded(messages.make(added(path, {{interface, std::move(props)}})).get());
  };
  add("/org/bluez/hci0", {{"Powered", vBool(true)}}, kAdapterInterface);
  add("/org/bluez/hci1", {{"Powered", vBool(true)}}, kAdapterInterface);
  add("/org/bluez/hci0/dev_C1_02_03_04_05_06",
      {{"Address", vStr("C1:02:03:04:05:06")}, {"Name", vStr("Tag")}}, kDeviceInterface);
  // A path whose Address says otherwise is not that device.
  add("/org/bluez/hci1/dev_C1_02_03_04_05_06", {{"Address", vStr("C1:02:03:04:05:07")}},
      kDeviceInterface);

  const BluezDevice* known = objects.device("/org/bluez/hci0", MgmtAddressText(kAddress));
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->name, "Tag");
  EXPECT_EQ(objects.device("/org/bluez/hci1", "C1:02:03:04:05:06"), nullptr);
  EXPECT_EQ(objects.device("/org/bluez/hci0", "C1:02:03:04:05:07"), nullptr);
  EXPECT_EQ(objects.device("/org/bluez/hci2", "C1:02:03:04:05:06"), nullptr);
}

// The reports of the adapter in use through the central's steps: an LE one with bluetoothd's name
// for its device, a BR/EDR inquiry result not at all.
TEST(MgmtReports, LeReportsBecomeRecordsWithTheCachesName) {
  using namespace korvale::testing;
  BluezCache cache;
  cache.add(
      added(kHci0 + "/dev_C1_02_03_04_05_06",
            {{kDeviceInterface, {{"Address", vStr("C1:02:03:04:05:06")}, {"Name", vStr("Tag")}}}}));
  BluezAdapter adapter;
  adapter.address = "00:AA:01:00:00:23";
  MgmtReports reports;
  ScannerSink sink;
  const auto deliver = [&](const MgmtDeviceFound& f) {
    return sink.handed([&](AdvertisementView& view, platform::CentralManager& central,
                           platform::CentralManagerDelegate& delegate) {
      reports.deliver(f, cache.objects, kHci0, adapter, view, central, delegate);
    });
  };
  const std::optional<Record> le = deliver(found({0x02, 0x01, 0x06}, 0x04, 2));
  ASSERT_TRUE(le.has_value());
  const json r = json::parse(*jsonLine(*le));
  EXPECT_EQ(r["name"], "Tag");
  EXPECT_EQ(r["connectable"], false);
  EXPECT_EQ(r["id"], MgmtIdentifiers().of(*adapter.address, kAddress, "random"));
  EXPECT_FALSE(deliver(found({}, 0, 0)).has_value()) << "BR/EDR";
}

// bluetoothd's device is looked up once per address, yet each report names what the cache holds
// then: a device added, renamed, moved to another address, removed, added again, the cache
// emptied, another adapter in use.
TEST(MgmtReports, EachReportReadsTheCacheAsItIsThen) {
  using namespace korvale::testing;
  const std::string path = kHci0 + "/dev_C1_02_03_04_05_06";
  const Props tag = {{"Address", vStr("C1:02:03:04:05:06")}, {"Name", vStr("Tag")}};
  BluezCache cache;
  BluezAdapter adapter;
  adapter.address = "00:AA:01:00:00:23";
  MgmtReports reports;
  ScannerSink sink;
  // The name of the record a nameless report of kAddress makes under `adapterPath`.
  const auto name = [&](const std::string& adapterPath = kHci0) {
    const auto r = sink.handed([&](AdvertisementView& view, platform::CentralManager& central,
                                   platform::CentralManagerDelegate& delegate) {
      reports.deliver(found({}, 0, 2), cache.objects, adapterPath, adapter, view, central,
                      delegate);
    });
    return r ? json::parse(*jsonLine(*r))["name"].get<std::string>() : "no record";
  };
  const auto device = [&] { cache.add(added(path, {{kDeviceInterface, tag}})); };
  const auto rename = [&](const char* to) {
    cache.change(path, changed(kDeviceInterface, {{"Name", vStr(to)}}));
  };
  const auto readdress = [&] {
    cache.change(path, changed(kDeviceInterface, {{"Address", vStr("C1:02:03:04:05:07")}}));
  };
  const auto remove = [&] { cache.remove(removed(path, {kDeviceInterface})); };
  const auto reload = [&] { cache.objects.clear(); };

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string adapterPath;
    std::string want;
  } steps[] = {
      {"not in the cache yet", [] {}, kHci0, ""},
      {"heard again, still not", [] {}, kHci0, ""},
      {"bluetoothd makes it", device, kHci0, "Tag"},
      {"renamed in place", [&] { rename("Tag 2"); }, kHci0, "Tag 2"},
      {"another adapter's path", [] {}, "/org/bluez/hci1", ""},
      {"this adapter again", [] {}, kHci0, "Tag 2"},
      {"its Address changed in place", readdress, kHci0, ""},
      {"removed", remove, kHci0, ""},
      {"made again", device, kHci0, "Tag"},
      {"the cache emptied", reload, kHci0, ""},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(name(step.adapterPath), step.want) << step.name;
  }
}

}  // namespace
}  // namespace korvale::sys
