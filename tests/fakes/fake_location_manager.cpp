/*
 * Logs each call in the test's Script before acting on it, so a test can check their order. The
 * factory and its managers hold the Script by reference, so it must outlive them.
 */
#include "fakes/fake_location_manager.hpp"

#include <memory>

namespace korvale {

platform::LocationManagerFactory FakeLocationManager::factory(Script& script) {
  return [&script] {
    script.calls.push_back("create");
    auto manager = std::make_unique<FakeLocationManager>(script);
    // Not an owner: the pointer dangles once the factory's caller destroys the manager.
    script.created = manager.get();
    return manager;
  };
}

void FakeLocationManager::setDelegate(platform::LocationManagerDelegate* delegate) {
  script_.calls.push_back("setDelegate");
  delegate_ = delegate;
}

void FakeLocationManager::requestAlwaysAuthorization() {
  script_.calls.push_back("requestAlwaysAuthorization");
}

void FakeLocationManager::startUpdatingLocation() {
  script_.calls.push_back("startUpdatingLocation");
}

platform::AuthorizationStatus FakeLocationManager::authorizationStatus() const {
  script_.calls.push_back("authorizationStatus");
  // Any raw value the script holds, those outside the enumerators included.
  return static_cast<platform::AuthorizationStatus>(script_.status);
}

void FakeLocationManager::stopUpdatingLocation() {
  script_.calls.push_back("stopUpdatingLocation");
}

}  // namespace korvale
