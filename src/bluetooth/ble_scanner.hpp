#pragma once

#include <functional>
#include <memory>

#include "base/record.hpp"
#include "bluetooth/manufacturer.hpp"
#include "output/producer_hooks.hpp"
#include "platform/bluetooth_central.hpp"

namespace korvale {

// Owns the one Bluetooth LE central: reports every adapter state as a "ble_state" record, scans
// with duplicates allowed whenever the adapter is on, and turns each advertisement inside the
// signal window into a "ble" record. Every callback runs on the central's queue "korvale.ble".
class BLEScanner final : public platform::CentralManagerDelegate {
 public:
  // Creates the queue and the central on it; starts nothing and writes nothing. When the queue
  // cannot start, there is no central: it writes "unsupported" at once, and nothing after.
  explicit BLEScanner(
      platform::CentralManagerFactory makeCentral = platform::makeSystemCentralManager,
      ProducerHooks hooks = ProducerHooks::system());
  BLEScanner(const BLEScanner&) = delete;
  BLEScanner& operator=(const BLEScanner&) = delete;

  void centralManagerDidUpdateState(platform::CentralManager& central) override;
  void centralManagerDidDiscoverPeripheral(platform::CentralManager& central,
                                           const platform::Peripheral& peripheral,
                                           const platform::AdvertisementData& advertisementData,
                                           std::int64_t rssi) override;

 private:
  // Declared first so the central, and the callbacks it runs, are gone before it is.
  ProducerHooks hooks_;
  // The "ble" record with its keys in place: the values are rewritten for each advertisement so
  // that their storage is reused. Used only on the central's queue.
  static Record bleRecord();
  Record ble_ = bleRecord();
  // Keeps the central alive; the callbacks use the central they are handed, never this.
  std::unique_ptr<platform::CentralManager> manager;
};

}  // namespace korvale
