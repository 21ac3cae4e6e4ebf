#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/location_manager.hpp"

namespace korvale {

// A scripted location manager that records every call made on it, in order, in a log shared
// with the factory that created it ("create" included).
class FakeLocationManager final : public platform::LocationManager {
 public:
  struct Script {
    std::vector<std::string> calls;
    std::int32_t status = 0;
    FakeLocationManager* created = nullptr;  // the last manager the factory made
  };

  explicit FakeLocationManager(Script& script) : script_(script) {}

  // A factory whose managers act on, and log to, `script`.
  static platform::LocationManagerFactory factory(Script& script);

  void setDelegate(platform::LocationManagerDelegate* delegate) override;
  void requestAlwaysAuthorization() override;
  void startUpdatingLocation() override;
  platform::AuthorizationStatus authorizationStatus() const override;
  void stopUpdatingLocation() override;

  // The delegate last set, to deliver callbacks as the platform would.
  platform::LocationManagerDelegate* delegate() const { return delegate_; }

 private:
  Script& script_;
  platform::LocationManagerDelegate* delegate_ = nullptr;
};

}  // namespace korvale
