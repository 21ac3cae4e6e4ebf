// Cost of decoding one Device1 PropertiesChanged whose ManufacturerData holds N entries in
// descending company order (the worst order for keeping them sorted), against N. The fitted
// complexity printed after the table should read N or NlgN; N^2 means one large dictionary
// stalls the Bluetooth queue for seconds.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <cstdint>

#include "platform/linux/bluez/bluez_objects.hpp"
#include "support/bus_messages.hpp"

namespace {

using korvale::sys::BluezObjects;

constexpr const char* kAdapter = "/org/bluez/hci0";
constexpr const char* kDevice = "/org/bluez/hci0/dev_C0_00_00_00_00_01";

// Made on the first call and shared by every message here; being static, it outlives the benchmark
// runs that use it.
sd_bus* offlineBus() {
  static korvale::testing::OfflineBus bus;
  return bus.get();
}

// A message can be read only once sealed, and the rewind puts the read position at the start of
// the body. Returns the same pointer, so the caller still owns the one reference and must unref
// it.
sd_bus_message* sealed(sd_bus_message* m) {
  if (sd_bus_message_seal(m, 1, 0) < 0 || sd_bus_message_rewind(m, 1) < 0) std::abort();
  return m;
}

sd_bus_message* signal() {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new(offlineBus(), &m, SD_BUS_MESSAGE_SIGNAL) < 0) std::abort();
  return m;
}

// Builds the body in the order the signal carries it: interface name, changed properties, then the
// list of invalidated names.
sd_bus_message* manufacturerChange(int entries) {
  sd_bus_message* m = signal();
  sd_bus_message_append(m, "s", "org.bluez.Device1");
  sd_bus_message_open_container(m, 'a', "{sv}");
  sd_bus_message_append(m, "{sv}", "RSSI", "n", std::int16_t{-50});
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", "ManufacturerData");
  sd_bus_message_open_container(m, 'v', "a{qv}");
  sd_bus_message_open_container(m, 'a', "{qv}");
  // Counting down gives the descending order: 256 entries run from company 255 to 0. The largest
  // run starts at 65535, the highest value a uint16_t holds, so no company repeats.
  for (int i = entries - 1; i >= 0; --i) {
    const auto company = static_cast<std::uint16_t>(i);
    const std::uint8_t payload[] = {0x10, 0x05, static_cast<std::uint8_t>(i)};
    sd_bus_message_open_container(m, 'e', "qv");
    sd_bus_message_append_basic(m, 'q', &company);
    sd_bus_message_open_container(m, 'v', "ay");
    sd_bus_message_append_array(m, 'y', payload, sizeof payload);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
  }
  // Innermost first: the company array, its variant, the ManufacturerData entry, then the property
  // dictionary.
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_append(m, "as", 0);
  return sealed(m);
}

void BM_ManufacturerEntries(benchmark::State& state) {
  BluezObjects objects;
  sd_bus_message* adapter = signal();
  sd_bus_message_append(adapter, "oa{sa{sv}}", kAdapter, 1, "org.bluez.Adapter1", 1, "Powered", "b",
                        1);
  // Adapter and device are both announced before the loop, so their cost stays out of the timing.
  objects.interfacesAdded(sealed(adapter));
  sd_bus_message* device = signal();
  sd_bus_message_append(device, "oa{sa{sv}}", kDevice, 1, "org.bluez.Device1", 1, "RSSI", "n",
                        std::int16_t{-50});
  objects.interfacesAdded(sealed(device));

  sd_bus_message* change = manufacturerChange(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each decode moves the read position on, so every pass must start again from the beginning.
    sd_bus_message_rewind(change, 1);
    benchmark::DoNotOptimize(objects.propertiesChanged(kDevice, change).advertised);
  }
  state.SetComplexityN(state.range(0));
  sd_bus_message_unref(change);
  sd_bus_message_unref(device);
  sd_bus_message_unref(adapter);
}
// Runs 256, 1024, 4096, 16384 and 65536 entries.
BENCHMARK(BM_ManufacturerEntries)->RangeMultiplier(4)->Range(256, 65536)->Complexity();

}  // namespace

BENCHMARK_MAIN();
