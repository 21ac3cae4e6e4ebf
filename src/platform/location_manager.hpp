#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvale::platform {

class LocationManager;

// The platform's names for newly delivered locations; their coordinates are never read.
using LocationList = std::vector<std::string>;

// Raw authorization statuses; a platform may report other values.
enum AuthorizationStatus : std::int32_t {
  kAuthorizationNotDetermined = 0,
  kAuthorizationRestricted = 1,
  kAuthorizationDenied = 2,
  kAuthorizationAlways = 3,
  kAuthorizationWhenInUse = 4,
};

// Receives a location manager's callbacks, always on the main thread's event loop.
class LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  // The authorization status was set again (changed or not); read it from the manager.
  virtual void locationManagerDidChangeAuthorization(LocationManager& manager) = 0;
  // Locations arrived while updates were running.
  virtual void locationManagerDidUpdateLocations(LocationManager& manager,
                                                 const LocationList& locations) = 0;
};

// The platform location manager. Every call returns at once and is made on the main thread;
// outcomes arrive later through the delegate.
class LocationManager {
 public:
  virtual ~LocationManager() = default;
  // The delegate receives both callbacks from now on; it must outlive the manager's use of it.
  virtual void setDelegate(LocationManagerDelegate* delegate) = 0;
  // Asks for permission to use location at all times; the outcome comes as an authorization
  // callback.
  virtual void requestAlwaysAuthorization() = 0;
  // Starts location delivery; nothing is awaited.
  virtual void startUpdatingLocation() = 0;
  // The current raw status: one of the enumerators, or another value the platform reports.
  virtual AuthorizationStatus authorizationStatus() const = 0;
  // Stops location delivery.
  virtual void stopUpdatingLocation() = 0;
};

// Creates a location manager; called once by each monitor as the first step of its construction.
using LocationManagerFactory = std::function<std::unique_ptr<LocationManager>()>;

// The system's location manager (GeoClue over the system bus), attached to the calling thread's
// default event loop, which must be the main thread's.
std::unique_ptr<LocationManager> makeLocationManager();

}  // namespace korvale::platform
