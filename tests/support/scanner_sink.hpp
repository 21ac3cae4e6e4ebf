#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/record.hpp"
#include "bluetooth/ble_scanner.hpp"
#include "platform/linux/bluez/advertisement.hpp"
#include "platform/linux/bluez/bluez_advertisement.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"

namespace korvale::testing {

// A BLEScanner with no central behind it, for handing it advertisements through the view the
// central uses, and taking the record each makes. Part of the test support that the unit tests,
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

  // The record that whatever `hand(view, central, delegate)` hands over makes, or nothing when it
  // makes none: `hand` gets the view, a central and the scanner as the delegate.
  template <typename Hand>
  std::optional<Record> handed(const Hand& hand) {
    NoCentral central;
    const int before = count;
    hand(view_, central, scanner_);
    if (count == before) return std::nullopt;
    return last;
  }

  // The record that the report `fill(sys::Advertisement&)` describes makes at `rssi`, or
  // nothing when it makes none.
  template <typename Fill>
  std::optional<Record> advertise(std::int64_t rssi, const Fill& fill) {
    return handed([&](sys::AdvertisementView& view, platform::CentralManager& central,
                      platform::CentralManagerDelegate& delegate) {
      view.deliver(rssi, fill, central, delegate);
    });
  }

  // The record `device` makes as one advertisement at `rssi`, as the central fills it; with no
  // identifier yet, the device gets a fixed one.
  std::optional<Record> advertise(sys::BluezDevice& device, std::int64_t rssi = -50) {
    if (device.identifier.empty()) device.identifier = "00000000-0000-5000-8000-000000000000";
    return advertise(rssi, [&](sys::Advertisement& model) {
      sys::fillFromDevice(model, device, nullptr, sys::perHostIdentifiers(), std::nullopt);
    });
  }

  Record last;
  int count = 0;

 private:
  class NoCentral final : public platform::CentralManager {
   public:
    platform::CentralState state() const override { return platform::kCentralUnknown; }
    void scanForPeripherals(const platform::ScanRequest&) override {}
  };

  BLEScanner scanner_;
  sys::AdvertisementView view_;
};

}  // namespace korvale::testing
