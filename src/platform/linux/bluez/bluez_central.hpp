#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth_central.hpp"
#include "platform/linux/bluez/bluez_properties.hpp"
#include "platform/linux/dbus.hpp"

namespace korvale::linux {

// The central manager over bluetoothd: its own system-bus connection on the queue's loop,
// tracking org.bluez's adapters and devices. The first adapter in path order is the one used.
class BluezCentral final : public platform::CentralManager {
 public:
  BluezCentral(platform::CentralManagerDelegate& delegate,
               std::unique_ptr<platform::SerialQueue> queue);
  ~BluezCentral() override;
  BluezCentral(const BluezCentral&) = delete;
  BluezCentral& operator=(const BluezCentral&) = delete;

  std::int64_t state() const override { return state_; }
  // Sets the discovery filter (LE, duplicates, any RSSI) and starts discovery on the adapter in
  // use, and again on whichever adapter or bluetoothd takes its place.
  void scanForPeripherals(const platform::ScanRequest& request) override;

 private:
  static int onNameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int onInterfacesAdded(sd_bus_message* m, void* self, sd_bus_error*);
  static int onInterfacesRemoved(sd_bus_message* m, void* self, sd_bus_error*);
  static int onPropertiesChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int onManagedObjects(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onFilterSet(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onDiscoveryStarted(sd_bus_message* reply, void* self, sd_bus_error*);

  static int onBusReady(sd_event_source*, int fd, std::uint32_t events, void* self);
  static int onBusDeadline(sd_event_source*, std::uint64_t usec, void* self);

  void start();
  bool attachBus(sd_event* event);
  void pumpBus();
  void refreshBus();
  void stop();
  void fetchObjects();
  void applyScan();
  bool fromBluez(sd_bus_message* m) const;
  bool noteRefusal(sd_bus_message* reply);
  std::int64_t currentState() const;
  void updateState();
  void report(const BluezUpdate& update);

  platform::CentralManagerDelegate& delegate_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Everything below belongs to the queue's thread.
  BusPtr bus_;
  EventSourcePtr busIo_;
  EventSourcePtr busDeadline_;
  std::vector<SlotPtr> matches_;
  SlotPtr fetchCall_;
  SlotPtr scanCall_;
  BluezObjects objects_;
  std::string owner_;      // org.bluez's unique name; only its signals are believed
  bool answered_ = false;  // the bus has said something about org.bluez
  bool everOwned_ = false;
  bool ownerLost_ = false;  // bluetoothd went away and has not answered again yet
  bool denied_ = false;     // org.bluez refused us with AccessDenied
  std::int64_t state_ = platform::kCentralUnknown;
  bool scanRequested_ = false;
  platform::ScanRequest scan_;
  std::string scanAdapter_;  // where the scan was last started since the adapter came on
};

}  // namespace korvale::linux
