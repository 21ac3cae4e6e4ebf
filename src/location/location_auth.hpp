#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "output/producer_hooks.hpp"
#include "platform/location_manager.hpp"

namespace korvale {

// The word a "loc_state" record carries for a raw authorization status.
std::string_view statusWord(std::int32_t raw);

// Requests location permission at construction and reports its state as "loc_state" records:
// one before construction returns, then one for every authorization callback. Lives on the main
// thread; the manager delivers its callbacks there.
class LocationAuth final : public platform::LocationManagerDelegate {
 public:
  explicit LocationAuth(
      const platform::LocationManagerFactory& create = platform::makeLocationManager,
      ProducerHooks hooks = ProducerHooks::system());
  LocationAuth(const LocationAuth&) = delete;
  LocationAuth& operator=(const LocationAuth&) = delete;

  // Reads the status from lm (never from a callback's argument) and emits its record.
  void reportStatus();

  void locationManagerDidChangeAuthorization(platform::LocationManager& manager) override;
  void locationManagerDidUpdateLocations(platform::LocationManager& manager,
                                         const platform::LocationList& locations) override;

 private:
  // Declared first: lm is made in the constructor, the hooks it writes through are there.
  ProducerHooks hooks_;
  std::unique_ptr<platform::LocationManager> lm;
};

}  // namespace korvale
