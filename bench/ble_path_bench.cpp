// The user-space work korvale adds per advertisement, piece by piece: decoding bluetoothd's
// PropertiesChanged into the device cache, turning the cached device into a written line
// (advertisement data, classification, record, JSON), and a management-path report of a private
// address with and without IRKs to resolve it against. No bus, no system calls.
//
// Counter: allocs = heap allocations per report once warmed up (each case runs once first); the
// paths that reuse their storage show 0.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "base/record.hpp"
#include "bluetooth/ble_scanner.hpp"
#include "bluetooth/manufacturer.hpp"
#include "platform/clock.hpp"
#include "platform/linux/bluez/advertisement.hpp"
#include "platform/linux/bluez/bluez_advertisement.hpp"
#include "platform/linux/bluez/bluez_identifier.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"
#include "platform/linux/bluez/mgmt_advertisement.hpp"
#include "support/bus_messages.hpp"
#include "support/counting_allocator.hpp"

namespace {

using namespace korvale;

// Runs `report` once to warm up, then for every iteration, and counts what the iterations
// allocated.
template <typename Report>
void countingAllocations(benchmark::State& state, const Report& report) {
  report();
  const std::size_t before = testing::allocationCount.load();
  for (auto _ : state) report();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(testing::allocationCount.load() - before),
                         benchmark::Counter::kAvgIterations);
}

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

sys::BluezObjects& cacheWithDevice() {
  static sys::BluezObjects objects;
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
  sys::BluezObjects& objects = cacheWithDevice();
  sd_bus_message* m = floodSignal();
  countingAllocations(state, [&] {
    sd_bus_message_rewind(m, 1);
    benchmark::DoNotOptimize(objects.propertiesChanged(kPath, m).advertised);
  });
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
  platform::CentralState state() const override { return platform::kCentralPoweredOn; }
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
  sys::BluezDevice device;
  device.rssi = -60;
  device.manufacturerData.push_back({0x004C, {0x4C, 0x00, 0x10, 0x05, 0x01, 0x18}});
  device.identifier = sys::peripheralIdentifier(sys::peripheralNamespace(), "00:01:02:03:04:05",
                                                  "C0:00:00:00:01:01", "random");
  sys::BluezAdapter adapter;
  adapter.address = "00:01:02:03:04:05";
  NoCentral central;
  // One view for every report, each filled from the device, as the central does.
  sys::AdvertisementView view;
  const auto fill = [&](sys::Advertisement& model) {
    sys::fillFromDevice(model, device, &adapter, sys::perHostIdentifiers(), std::nullopt);
  };
  countingAllocations(state, [&] { view.deliver(*device.rssi, fill, central, scanner); });
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_AdvertisementToLine);

// Management-path reports through to their lines, from resolvable-looking private addresses
// (none under a listed IRK, as strangers are), with `irks` IRKs loaded.
class PrivateAddressFlood {
 public:
  explicit PrivateAddressFlood(std::size_t irks)
      : ids_(identity(irks)),
        reports_(ids_),
        scanner_(
            [](platform::CentralManagerDelegate&, std::unique_ptr<platform::SerialQueue>) {
              return std::make_unique<NoCentral>();
            },
            ProducerHooks{[this](const Record& record) {
                            if (auto line = jsonLineInto(record, scratch_)) bytes_ += line->size();
                          },
                          platform::wallClock}) {
    adapter_.address = "00:01:02:03:04:05";
  }

  // One report from the i-th address: the same i, the same address.
  void report(std::uint64_t i) {
    // Distinct for every i below 2^46; the top bits 01 of a resolvable private address.
    const std::uint64_t whole = 0x400000000000ULL | ((i * 0x9E3779B97F4AULL) & 0x3FFFFFFFFFFFULL);
    for (std::size_t b = 0; b < 6; ++b)
      found_.address[b] = static_cast<std::uint8_t>(whole >> (8 * b));
    reports_.deliver(found_, objects_, adapterPath_, adapter_, view_, central_, scanner_);
  }
  std::size_t bytes() const { return bytes_; }

 private:
  static platform::PeripheralIdentity identity(std::size_t irks) {
    platform::PeripheralIdentity identity;
    for (std::size_t i = 0; i < irks; ++i) {
      Irk irk{};
      for (std::size_t b = 0; b < irk.size(); ++b)
        irk[b] = static_cast<std::uint8_t>(i * 31 + b * 7 + 1);
      identity.knownDevices.push_back({irk, std::nullopt, "", static_cast<int>(i + 1)});
    }
    return identity;
  }

  // An iPhone's Nearby Info, as in the management flood.
  static constexpr std::uint8_t kEir[] = {0x02, 0x01, 0x1A, 0x0A, 0xFF, 0x4C, 0x00,
                                          0x10, 0x05, 0x03, 0x1C, 0x1D, 0x2E, 0x3F};
  sys::DeviceIdentifiers ids_;
  sys::MgmtReports reports_;
  std::string scratch_;  // as emit serialises: into a buffer kept from line to line
  std::size_t bytes_ = 0;
  BLEScanner scanner_;
  sys::AdvertisementView view_;
  NoCentral central_;
  const sys::BluezObjects objects_;  // bluetoothd has made no device for them yet
  const std::string adapterPath_ = "/org/bluez/hci0";
  sys::BluezAdapter adapter_;
  sys::MgmtDeviceFound found_{{}, 2, -60, 0, std::span<const std::uint8_t>(kEir)};
};

// Args: IRKs loaded, and 0 for a new address at every report (each costs an identifier, and one
// AES block per IRK) or 1 for 1,024 addresses heard again and again, each worked out already
// (a room of devices between rotations).
void BM_MgmtPrivateAddressFlood(benchmark::State& state) {
  PrivateAddressFlood flood(static_cast<std::size_t>(state.range(0)));
  const bool cached = state.range(1) != 0;
  std::uint64_t n = 0;
  if (cached)
    for (; n < 1024; ++n) flood.report(n);
  countingAllocations(state, [&] { flood.report(cached ? n++ % 1024 : n++); });
  benchmark::DoNotOptimize(flood.bytes());
}
BENCHMARK(BM_MgmtPrivateAddressFlood)->ArgsProduct({{0, 100}, {0, 1}});

std::uint64_t threadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(t.tv_nsec);
}

// The cached case with 100 IRKs against none, taken in the same moments: rounds of 1,024 reports
// each, alternating which goes first, on this thread's CPU clock. Counters: ns per report of each,
// and their ratio (goal: at most 1.1).
void BM_MgmtCachedIrkRatio(benchmark::State& state) {
  PrivateAddressFlood none(0);
  PrivateAddressFlood irks(100);
  for (std::uint64_t i = 0; i < 1024; ++i) {
    none.report(i);
    irks.report(i);
  }
  std::uint64_t noneNs = 0, irksNs = 0, reports = 0;
  bool irksFirst = false;
  auto round = [](PrivateAddressFlood& flood) {
    const std::uint64_t start = threadCpuNanoseconds();
    for (std::uint64_t i = 0; i < 1024; ++i) flood.report(i);
    return threadCpuNanoseconds() - start;
  };
  for (auto _ : state) {
    if (irksFirst) {
      irksNs += round(irks);
      noneNs += round(none);
    } else {
      noneNs += round(none);
      irksNs += round(irks);
    }
    irksFirst = !irksFirst;
    reports += 1024;
  }
  state.counters["none_ns"] = static_cast<double>(noneNs) / static_cast<double>(reports);
  state.counters["irks_ns"] = static_cast<double>(irksNs) / static_cast<double>(reports);
  state.counters["ratio"] = static_cast<double>(irksNs) / static_cast<double>(noneNs);
  benchmark::DoNotOptimize(none.bytes() + irks.bytes());
}
BENCHMARK(BM_MgmtCachedIrkRatio);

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
    benchmark::DoNotOptimize(sys::peripheralIdentifier(
        sys::peripheralNamespace(), "00:01:02:03:04:05", "C0:00:00:00:01:01", "random"));
}
BENCHMARK(BM_PeripheralIdentifier);

}  // namespace

BENCHMARK_MAIN();
