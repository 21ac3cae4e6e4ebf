#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bluetooth/ble_scanner.hpp"
#include "output/record.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"

namespace korvale::testing {

// A BLEScanner with no central behind it, for handing it one device's cached state as an
// advertisement and taking the record it makes. Part of the test support that the unit tests,
// benchmarks and fuzzers share; use from one thread.
class ScannerSink {
 public:
  ScannerSink()
      : scanner_(
            [](platform::CentralManagerDelegate&, std::unique_ptr<platform::SerialQueue>) {
              return std::make_unique<NoCentral>();
            },
            ProducerHooks{[this](const Record& record) {
                            last = record;
                            ++count;
                          },
                          [] { return 0.0; }}) {}

  // The record `device` makes as one advertisement at `rssi`, or nothing when it makes none.
  std::optional<Record> advertise(const linux::BluezDevice& device, std::int64_t rssi = -50) {
    const linux::BluezAdvertisement advertisement(device, std::nullopt);
    return advertise(Device(), advertisement, rssi);
  }

  // The record one advertisement of `peripheral` makes, or nothing when it makes none.
  std::optional<Record> advertise(const platform::Peripheral& peripheral,
                                  const platform::AdvertisementData& advertisement,
                                  std::int64_t rssi) {
    NoCentral central;
    const int before = count;
    scanner_.centralManagerDidDiscoverPeripheral(central, peripheral, advertisement, rssi);
    if (count == before) return std::nullopt;
    return last;
  }

  Record last;
  int count = 0;

 private:
  class NoCentral final : public platform::CentralManager {
   public:
    platform::CentralState state() const override { return platform::kCentralUnknown; }
    void scanForPeripherals(const platform::ScanRequest&) override {}
  };
  class Device final : public platform::Peripheral {
   public:
    std::string identifier() const override { return "00000000-0000-5000-8000-000000000000"; }
    std::optional<std::string> name() const override { return std::nullopt; }
  };

  BLEScanner scanner_;
};

}  // namespace korvale::testing
