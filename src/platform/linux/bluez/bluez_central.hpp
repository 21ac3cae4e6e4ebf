#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth_central.hpp"
#include "platform/linux/bluez/advertisement.hpp"
#include "platform/linux/bluez/bluez_flow.hpp"
#include "platform/linux/bluez/bluez_identifier.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"
#include "platform/linux/bluez/mgmt_advertisement.hpp"
#include "platform/linux/bluez/mgmt_reader.hpp"
#include "platform/linux/dbus.hpp"

namespace korvale::sys {

// The central manager over bluetoothd: its own system-bus connection on the queue's loop,
// tracking org.bluez's adapters and devices. The first adapter in path order is the one used.
// With CAP_NET_ADMIN the kernel's management events bring each advertising report itself, with
// its connectable flag; bluetoothd's signals then only keep the cache, so a report is one record.
class BluezCentral final : public platform::CentralManager {
 public:
  BluezCentral(platform::CentralManagerDelegate& delegate,
               std::unique_ptr<platform::SerialQueue> queue);
  ~BluezCentral() override;
  BluezCentral(const BluezCentral&) = delete;
  BluezCentral& operator=(const BluezCentral&) = delete;

  platform::CentralState state() const override { return flow_.state(); }
  // Sets the discovery filter (LE, duplicates as asked) and starts discovery on the adapter in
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
  static int onFetchRetry(sd_event_source*, std::uint64_t usec, void* self);
  static int onReopen(sd_event_source*, std::uint64_t usec, void* self);

  // Carries out the flow's steps; the flow decides, this only talks to the bus.
  void apply(const BluezSteps& steps);
  void openBus();
  bool attachBus(sd_event* event);
  void watchSignals();
  void pumpBus();
  void refreshBus();
  void closeBus();
  void fetchObjects();
  void sendFilter();
  void sendStartDiscovery();
  void arm(EventSourcePtr& timer, std::chrono::milliseconds delay, sd_event_time_handler_t handler);
  bool fromBluez(sd_bus_message* m) const;
  std::optional<BluezAdapterInUse> adapterInUse() const;
  void report(const BluezUpdate& update);
  void onDeviceFound(std::uint16_t index, const MgmtDeviceFound& found);

  platform::CentralManagerDelegate& delegate_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Everything below belongs to the queue's thread.
  BluezFlow flow_;
  BusPtr bus_;
  EventSourcePtr busIo_;
  EventSourcePtr busDeadline_;
  EventSourcePtr fetchRetry_;
  EventSourcePtr reopen_;
  std::vector<SlotPtr> matches_;
  SlotPtr fetchCall_;
  SlotPtr scanCall_;
  BluezObjects objects_;
  // What the delegate reads of each advertisement, from either path.
  AdvertisementView advertisement_;
  platform::ScanRequest scan_;
  // Both paths name a device alike, and share what resolving its address cost.
  DeviceIdentifiers identifiers_{peripheralIdentity()};
  std::unique_ptr<MgmtReader> mgmt_;
  MgmtReports mgmtReports_{identifiers_};
};

}  // namespace korvale::sys
