// The user-space work korvale adds per advertisement, piece by piece: decoding bluetoothd's
// PropertiesChanged into the device cache, and turning the cached device into a written line
// (advertisement data, classification, record, JSON). No bus, no system calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bluetooth/ble_scanner.hpp"
#include "bluetooth/manufacturer.hpp"
#include "output/record.hpp"
#include "platform/clock.hpp"
#include "platform/linux/bluez/bluez_identifier.hpp"
#include "platform/linux/bluez/bluez_peripheral.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"
#include "support/bus_messages.hpp"

namespace {

using namespace korvale;

const std::string kPath = "/org/bluez/hci0/dev_C0_00_00_00_01_01";

sd_bus* offlineBus() {
  static korvale::testing::OfflineBus bus;
  return bus.get();
}

sd_bus_message* sealed(const std::function<void(sd_bus_message*)>& fill) {
  static std::uint64_t cookie = 0;
  sd_bus_message* m = nullptr;
  sd_bus_message_new(offlineBus(), &m, SD_BUS_MESSAGE_SIGNAL);
  fill(m);
  sd_bus_message_seal(m, ++cookie, 0);
  return m;
}

void appendMfg(sd_bus_message* m) {
  const std::uint8_t payload[] = {0x10, 0x05, 0x01, 0x18};
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append_basic(m, 's', "ManufacturerData");
  sd_bus_message_open_container(m, 'v', "a{qv}");
  sd_bus_message_open_container(m, 'a', "{qv}");
  sd_bus_message_open_container(m, 'e', "qv");
  const std::uint16_t apple = 0x004C;
  sd_bus_message_append_basic(m, 'q', &apple);
  sd_bus_message_open_container(m, 'v', "ay");
  sd_bus_message_append_array(m, 'y', payload, sizeof payload);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
}

linux::BluezObjects& cacheWithDevice() {
  static linux::BluezObjects objects;
  static bool ready = [] {
    sd_bus_message* adapter = sealed([](sd_bus_message* m) {
      sd_bus_message_append(m, "oa{sa{sv}}", "/org/bluez/hci0", 1, "org.bluez.Adapter1", 1,
                            "Powered", "b", 1);
    });
    sd_bus_message_rewind(adapter, 1);
    objects.interfacesAdded(adapter);
    sd_bus_message* device = sealed([](sd_bus_message* m) {
      sd_bus_message_append(m, "oa{sa{sv}}", kPath.c_str(), 1, "org.bluez.Device1", 2, "Address",
                            "s", "C0:00:00:00:01:01", "RSSI", "n", int16_t{-50});
    });
    sd_bus_message_rewind(device, 1);
    objects.interfacesAdded(device);
    return true;
  }();
  (void)ready;
  return objects;
}

// The flood's PropertiesChanged: RSSI, one ManufacturerData entry, nothing invalidated.
sd_bus_message* floodSignal() {
  return sealed([](sd_bus_message* m) {
    sd_bus_message_append_basic(m, 's', "org.bluez.Device1");
    sd_bus_message_open_container(m, 'a', "{sv}");
    sd_bus_message_append(m, "{sv}", "RSSI", "n", int16_t{-60});
    appendMfg(m);
    sd_bus_message_close_container(m);
    sd_bus_message_append(m, "as", 0);
  });
}

void BM_DecodePropertiesChanged(benchmark::State& state) {
  linux::BluezObjects& objects = cacheWithDevice();
  sd_bus_message* m = floodSignal();
  for (auto _ : state) {
    sd_bus_message_rewind(m, 1);
    benchmark::DoNotOptimize(objects.propertiesChanged(kPath, m).advertised);
  }
  sd_bus_message_unref(m);
}
BENCHMARK(BM_DecodePropertiesChanged);

// The same signal read with only the sd-bus calls that BM_DecodePropertiesChanged makes (27:
// every container entered and left, the end of each array found by a read that returns 0), into
// locals. The gap between the two is what the cache and its checks add; the rest is sd-bus's.
void BM_SdBusReadersAlone(benchmark::State& state) {
  sd_bus_message* m = floodSignal();
  const char* text = nullptr;
  int16_t rssi = 0;
  uint16_t company = 0;
  const void* bytes = nullptr;
  size_t size = 0;
  int failed = 0;
  const auto exit = [&] { failed |= sd_bus_message_exit_container(m) < 0; };
  for (auto _ : state) {
    sd_bus_message_rewind(m, 1);
    failed |= sd_bus_message_read_basic(m, 's', &text) <= 0;
    failed |= sd_bus_message_enter_container(m, 'a', "{sv}") <= 0;
    failed |= sd_bus_message_enter_container(m, 'e', "sv") <= 0;
    failed |= sd_bus_message_read_basic(m, 's', &text) <= 0;
    failed |= sd_bus_message_enter_container(m, 'v', "n") <= 0;
    failed |= sd_bus_message_read_basic(m, 'n', &rssi) <= 0;
    exit();
    exit();
    failed |= sd_bus_message_enter_container(m, 'e', "sv") <= 0;
    failed |= sd_bus_message_read_basic(m, 's', &text) <= 0;
    failed |= sd_bus_message_enter_container(m, 'v', "a{qv}") <= 0;
    failed |= sd_bus_message_enter_container(m, 'a', "{qv}") <= 0;
    failed |= sd_bus_message_enter_container(m, 'e', "qv") <= 0;
    failed |= sd_bus_message_read_basic(m, 'q', &company) <= 0;
    failed |= sd_bus_message_enter_container(m, 'v', "ay") <= 0;
    failed |= sd_bus_message_read_array(m, 'y', &bytes, &size) < 0;
    exit();
    exit();
    failed |= sd_bus_message_enter_container(m, 'e', "qv") != 0;
    exit();
    exit();
    exit();
    failed |= sd_bus_message_enter_container(m, 'e', "sv") != 0;
    exit();
    failed |= sd_bus_message_enter_container(m, 'a', "s") <= 0;
    failed |= sd_bus_message_read_basic(m, 's', &text) != 0;
    exit();
    benchmark::DoNotOptimize(bytes);
  }
  if (failed) state.SkipWithError("the signal did not read as built");
  sd_bus_message_unref(m);
}
BENCHMARK(BM_SdBusReadersAlone);

class NoCentral final : public platform::CentralManager {
 public:
  std::int64_t state() const override { return 5; }
  void scanForPeripherals(const platform::ScanRequest&) override {}
};

void BM_AdvertisementToLine(benchmark::State& state) {
  std::size_t bytes = 0;
  std::string scratch;  // as emit serialises: into a buffer kept from line to line
  BLEScanner scanner(
      [](platform::CentralManagerDelegate&, std::unique_ptr<platform::SerialQueue>) {
        return std::make_unique<NoCentral>();
      },
      ProducerHooks{[&](const Record& record) {
                      if (auto line = jsonLineInto(record, scratch)) bytes += line->size();
                    },
                    platform::wallClock});
  linux::BluezDevice device;
  device.rssi = -60;
  device.manufacturerData.push_back({0x004C, {0x10, 0x05, 0x01, 0x18}});
  device.identifier = linux::peripheralIdentifier(linux::peripheralNamespace(), "00:01:02:03:04:05",
                                                  "C0:00:00:00:01:01", "random");
  linux::BluezAdapter adapter;
  adapter.address = "00:01:02:03:04:05";
  NoCentral central;
  const linux::BluezPeripheral peripheral(device, &adapter);
  // One advertisement object described anew for each report, as the central does.
  linux::BluezAdvertisement data;
  for (auto _ : state) {
    data.describe(device, std::nullopt);
    scanner.centralManagerDidDiscoverPeripheral(central, peripheral, data, *device.rssi);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_AdvertisementToLine);

void BM_ClassifyManufacturer(benchmark::State& state) {
  const std::uint8_t data[] = {0x4C, 0x00, 0x10, 0x05, 0x01, 0x18};
  // Written over one set of labels, as the scanner does, so the strings keep their storage.
  ManufacturerInfo info;
  for (auto _ : state) {
    classifyManufacturer(std::span<const std::uint8_t>(data), info);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ClassifyManufacturer);

void BM_PeripheralIdentifier(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(linux::peripheralIdentifier(
        linux::peripheralNamespace(), "00:01:02:03:04:05", "C0:00:00:00:01:01", "random"));
}
BENCHMARK(BM_PeripheralIdentifier);

}  // namespace

BENCHMARK_MAIN();
