#include "location/location_auth.hpp"

#include <string>
#include <utility>

#include "base/record_schema.hpp"

namespace korvale {

std::string_view statusWord(std::int32_t raw) {
  switch (raw) {
    case platform::kAuthorizationNotDetermined:
      return "not_determined";
    case platform::kAuthorizationRestricted:
      return "restricted";
    case platform::kAuthorizationDenied:
      return "denied";
    case platform::kAuthorizationAlways:
    case platform::kAuthorizationWhenInUse:
      return "authorized";
    default:
      return "unknown";
  }
}

// lm is created before anything else and the first record is written before we return, so it
// is the first line of the stream.
LocationAuth::LocationAuth(const platform::LocationManagerFactory& create, ProducerHooks hooks)
    : hooks_(std::move(hooks)), lm(create()) {
  lm->setDelegate(this);
  lm->requestAlwaysAuthorization();
  lm->startUpdatingLocation();
  reportStatus();
}

void LocationAuth::reportStatus() {
  const std::int32_t raw = lm->authorizationStatus();
  // The time is taken after the status has been read.
  hooks_.emit(Record::of(schema::Type::kLocState)
                  .set(schema::kState, std::string(statusWord(raw)))
                  .set(schema::kTs, hooks_.clock()));
}

void LocationAuth::locationManagerDidChangeAuthorization(platform::LocationManager&) {
  reportStatus();
}

// Only the permission matters: the first fix ends the updates, and a late one ends them again.
void LocationAuth::locationManagerDidUpdateLocations(platform::LocationManager&,
                                                     const platform::LocationList&) {
  lm->stopUpdatingLocation();
}

}  // namespace korvale
