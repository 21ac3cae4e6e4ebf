#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <string>

#include "platform/linux/dbus.hpp"
#include "platform/linux/geoclue/geoclue_flow.hpp"
#include "platform/location_manager.hpp"

namespace korvale::sys {

// The location manager over GeoClue2 on the system bus. Everything here belongs to the thread
// whose event loop it is attached to (the main thread), and no call waits: GeoClue may hold
// GetClient unanswered for as long as no agent is registered.
class GeoclueManager final : public platform::LocationManager {
 public:
  // Opens its own system-bus connection on `event`. Without a bus the status becomes
  // "restricted" from the loop, never during construction, and the bus is tried again.
  explicit GeoclueManager(sd_event* event);
  ~GeoclueManager() override;
  GeoclueManager(const GeoclueManager&) = delete;
  GeoclueManager& operator=(const GeoclueManager&) = delete;

  void setDelegate(platform::LocationManagerDelegate* delegate) override;
  void requestAlwaysAuthorization() override;
  void startUpdatingLocation() override;
  platform::AuthorizationStatus authorizationStatus() const override;
  void stopUpdatingLocation() override;

 private:
  // One GeoClue instance as we know it; dropped whole when it leaves the bus.
  struct Session {
    std::string owner;   // its unique name: the only sender we take signals from
    std::string client;  // our client's object path there
    SlotPtr call;        // the one call awaiting its answer
    SlotPtr locationMatch;
    SlotPtr propertiesMatch;
  };

  // Connects to the system bus with the owner watch and the disconnect filter in place.
  bool openBus();
  void closeBus();
  void apply(const GeoclueSteps& steps);
  void sendGetClient();
  void sendSetDesktopId();
  void sendStart();
  void sendStop();
  // A call that cannot be sent means the connection is unusable; reported from the loop.
  void noBusSoon();

  void onGetClient(sd_bus_message* reply);
  void onSetDesktopId(sd_bus_message* reply);
  void onStart(sd_bus_message* reply);
  void onLocationUpdated(sd_bus_message* signal);
  void onPropertiesChanged(sd_bus_message* signal);
  void onNameOwnerChanged(sd_bus_message* signal);

  static int getClientReply(sd_bus_message* m, void* self, sd_bus_error*);
  static int setDesktopIdReply(sd_bus_message* m, void* self, sd_bus_error*);
  static int startReply(sd_bus_message* m, void* self, sd_bus_error*);
  static int locationUpdated(sd_bus_message* m, void* self, sd_bus_error*);
  static int propertiesChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int nameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int disconnected(sd_bus_message* m, void* self, sd_bus_error*);
  static int noBusNow(sd_event_source* source, void* self);
  static int reopenNow(sd_event_source* source, std::uint64_t usec, void* self);

  sd_event* event_;
  BusPtr bus_;
  SlotPtr ownerWatch_;
  SlotPtr disconnectWatch_;
  EventSourcePtr noBusSoon_;
  EventSourcePtr reopen_;
  Session session_;
  GeoclueFlow flow_;
  platform::LocationManagerDelegate* delegate_ = nullptr;
};

}  // namespace korvale::sys
