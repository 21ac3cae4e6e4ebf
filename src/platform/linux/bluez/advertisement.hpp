#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bluetooth_central.hpp"

// One advertisement as both Bluetooth paths hand it to the survey: bluetoothd's device cache on
// the bus, and the kernel's Device Found events. Each path has a small fill function that points
// the model at what one report gave; the seam reads the model through one reused view.
namespace korvale::sys {

// `uuid` as bluetoothd writes it on the bus ("0000180d-0000-1000-8000-00805f9b34fb") in the
// platform's text form, written over `out`: a UUID on the Bluetooth base as its short upper-case
// form ("180D", "FE2C1234"), any other as 36 upper-case characters. False, with `out` left
// alone, when it is not a UUID.
bool serviceUuidText(std::string_view uuid, std::string& out);

// What the survey reads of one advertisement. Texts and bytes are views into the report's
// message or the device cache, valid while the report is handed on: filling the model copies
// nothing. Anything left unset is missing.
struct Advertisement {
  std::string_view id;                        // the device's identifier
  std::optional<std::string_view> localName;  // the name the report carried
  std::optional<std::string_view> knownName;  // the name the host knows for the device
  // The company identifier, little-endian, then the entry's bytes.
  std::optional<std::span<const std::uint8_t>> manufacturerData;
  std::optional<std::span<const platform::ServiceUuid>> services;
  std::optional<std::int64_t> txPower;
  std::optional<bool> connectable;

  // Everything missing again. Field by field: assigning a whole new model clears every byte of
  // it with a string instruction whose start-up cost showed on every advertisement.
  void clear() {
    id = {};
    localName.reset();
    knownName.reset();
    manufacturerData.reset();
    services.reset();
    txPower.reset();
    connectable.reset();
  }
};

// The model as the seam's AdvertisementData and Peripheral. One view serves every report of
// both paths: the model is filled only when the survey first reads anything of a report, which
// it does after the signal window, so a report the window turns away costs nothing more.
class AdvertisementView final : public platform::AdvertisementData, public platform::Peripheral {
 public:
  // Hands `delegate` the report at `rssi` that `fill(Advertisement&)` describes. `fill` runs at
  // most once, during the call; what it points the model at must outlive the call.
  template <typename Fill>
  void deliver(std::int64_t rssi, const Fill& fill, platform::CentralManager& central,
               platform::CentralManagerDelegate& delegate) {
    const Pending pending(*this, &fill, [](const void* f, Advertisement& model) {
      (*static_cast<const Fill*>(f))(model);
    });
    delegate.centralManagerDidDiscoverPeripheral(central, *this, *this, rssi);
  }

  void identifierInto(std::string& out) const override;
  bool nameInto(std::string& out) const override;
  const platform::AdvertisementValue* find(platform::AdvertisementKey key) const override;

 private:
  using FillThunk = void (*)(const void* fill, Advertisement& model);

  // The fill of the report being handed on, forgotten when the hand-over ends, however it ends.
  class Pending {
   public:
    Pending(AdvertisementView& view, const void* fill, FillThunk thunk) : view_(view) {
      view_.fill_ = fill;
      view_.thunk_ = thunk;
    }
    ~Pending() { view_.fill_ = nullptr; }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

   private:
    AdvertisementView& view_;
  };

  // The model of the report being handed on, filled on the first call.
  const Advertisement& model() const;

  mutable Advertisement model_;
  mutable const void* fill_ = nullptr;
  mutable FillThunk thunk_ = nullptr;
  // The value found under each key, held for the callback as the seam promises.
  mutable std::array<platform::AdvertisementValue, 5> values_;
};

}  // namespace korvale::sys
