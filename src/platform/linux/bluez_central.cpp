#include "platform/linux/bluez_central.hpp"

#include <cstring>
#include <future>

#include "platform/linux/bluez_identifier.hpp"
#include "platform/linux/event_loop.hpp"

namespace korvale::linux {
namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr std::int64_t kResetting = 1;
constexpr std::int64_t kUnsupported = 2;
constexpr std::int64_t kUnauthorized = 3;
constexpr std::int64_t kPoweredOn = 5;

// Signals from bluetoothd, and the bus driver's word on who owns its name. The sender is checked
// again on arrival: a peer can send a signal straight to us whatever the rules say.
const char* const kMatchRules[] = {
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
    "type='signal',sender='org.bluez',path='/',"
    "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',path='/',"
    "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.bluez',path_namespace='/org/bluez',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
};

// A failed AddMatch costs us those signals only; the connection stays up for the rest.
int ignoreReply(sd_bus_message*, void*, sd_bus_error*) {
  return 0;
}

// The device as the survey sees it; the identifier is made once per device and address.
class BluezPeripheral final : public platform::Peripheral {
 public:
  BluezPeripheral(BluezDevice& device, const BluezAdapter* adapter)
      : device_(device), adapter_(adapter) {}

  std::string identifier() const override {
    if (device_.identifier.empty()) {
      const std::string none;
      const std::string& adapterAddress = adapter_ && adapter_->address ? *adapter_->address : none;
      device_.identifier =
          peripheralIdentifier(peripheralNamespace(), adapterAddress, device_.address.value_or(""),
                               device_.addressType.value_or(""));
    }
    return device_.identifier;
  }
  // Name stands for both the advertised and the known name; Alias would fall back to the address.
  std::optional<std::string> name() const override { return device_.name; }

 private:
  BluezDevice& device_;
  const BluezAdapter* adapter_;
};

}  // namespace

BluezCentral::BluezCentral(platform::CentralManagerDelegate& delegate,
                           std::unique_ptr<platform::SerialQueue> queue)
    : delegate_(delegate), queue_(std::move(queue)) {
  queue_->post([this] { start(); });
}

BluezCentral::~BluezCentral() {
  // The bus and its callbacks belong to the queue's thread: drop them there, then end it.
  std::promise<void> stopped;
  queue_->post([&] {
    stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  queue_.reset();
}

void BluezCentral::start() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system_with_description(&raw, "korvale-ble") >= 0) bus_.reset(raw);
  if (!bus_ || !attachBus(queue_->native().event)) {
    busIo_.reset();
    busDeadline_.reset();
    bus_.reset();
    updateState();
    return;
  }
  const sd_bus_message_handler_t handlers[] = {onNameOwnerChanged, onInterfacesAdded,
                                               onInterfacesRemoved, onPropertiesChanged};
  for (std::size_t i = 0; i < std::size(kMatchRules); ++i) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_.get(), &slot, kMatchRules[i], handlers[i], ignoreReply, this) >=
        0)
      matches_.emplace_back(slot);
  }
  // Sent after the match rules, so nothing that happens after this snapshot is missed.
  fetchObjects();
  refreshBus();
}

// The bus runs on the queue's loop through two sources of our own rather than
// sd_bus_attach_event, whose per-iteration preparation costs about a microsecond on every
// advertisement: a readable connection is drained at once, and the deadline of the earliest
// pending call (or "now", while messages wait in the read queue) is kept in a timer.
bool BluezCentral::attachBus(sd_event* event) {
  sd_event_source* io = nullptr;
  sd_event_source* deadline = nullptr;
  if (sd_event_add_io(event, &io, sd_bus_get_fd(bus_.get()), EPOLLIN, onBusReady, this) < 0)
    return false;
  busIo_.reset(io);
  if (sd_event_add_time(event, &deadline, CLOCK_MONOTONIC, UINT64_MAX, 0, onBusDeadline, this) < 0)
    return false;
  busDeadline_.reset(deadline);
  return true;
}

int BluezCentral::onBusReady(sd_event_source*, int, std::uint32_t, void* userdata) {
  static_cast<BluezCentral*>(userdata)->pumpBus();
  return 0;
}

int BluezCentral::onBusDeadline(sd_event_source*, std::uint64_t, void* userdata) {
  static_cast<BluezCentral*>(userdata)->pumpBus();
  return 0;
}

void BluezCentral::pumpBus() {
  // Bounded, so that work posted to the queue is not starved by a flood.
  constexpr int kBatch = 64;
  int r = 0;
  for (int i = 0; i < kBatch && bus_; ++i)
    if ((r = sd_bus_process(bus_.get(), nullptr)) <= 0) break;
  if (r < 0) {
    // The connection is gone (the bus daemon stopped): nothing more will come on it, and with
    // no system bus there is no Bluetooth to report.
    stop();
    updateState();
    return;
  }
  refreshBus();
}

void BluezCentral::refreshBus() {
  if (!busIo_ || !busDeadline_) return;
  const int events = sd_bus_get_events(bus_.get());
  if (events >= 0) sd_event_source_set_io_events(busIo_.get(), static_cast<std::uint32_t>(events));
  std::uint64_t until = UINT64_MAX;
  if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
    sd_event_source_set_time(busDeadline_.get(), until);
    sd_event_source_set_enabled(busDeadline_.get(), SD_EVENT_ONESHOT);
  } else {
    sd_event_source_set_enabled(busDeadline_.get(), SD_EVENT_OFF);
  }
}

void BluezCentral::stop() {
  scanCall_.reset();
  fetchCall_.reset();
  matches_.clear();
  busIo_.reset();
  busDeadline_.reset();
  bus_.reset();
  objects_.clear();
}

void BluezCentral::fetchObjects() {
  fetchCall_.reset();
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(bus_.get(), &slot, kBluezService, "/", kObjectManager,
                               "GetManagedObjects", onManagedObjects, this, "") < 0) {
    answered_ = true;
    updateState();
    return;
  }
  fetchCall_.reset(slot);
}

int BluezCentral::onManagedObjects(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  self->answered_ = true;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    if (!self->noteRefusal(reply)) {
      // Nobody answers for org.bluez (not installed, not running, not activatable).
      self->owner_.clear();
      self->objects_.clear();
    }
  } else if (const char* sender = sd_bus_message_get_sender(reply)) {
    self->owner_ = sender;
    self->everOwned_ = true;
    self->ownerLost_ = false;
    self->denied_ = false;
    self->objects_.load(reply);
  }
  // Released last: this callback's own slot.
  self->fetchCall_.reset();
  self->updateState();
  return 0;
}

int BluezCentral::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  if (!fromBusDriver(m)) return 0;
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (std::strcmp(name, kBluezService) != 0) return 0;
  self->answered_ = true;
  self->objects_.clear();
  self->denied_ = false;
  // Whoever owns the name now has no scan of ours running, even if the state looks the same.
  self->scanAdapter_.clear();
  if (*newOwner == '\0') {
    // bluetoothd stopped or crashed; it may be restarted.
    if (self->everOwned_) self->ownerLost_ = true;
    self->owner_.clear();
    self->fetchCall_.reset();
    self->updateState();
    return 0;
  }
  self->owner_ = newOwner;
  self->everOwned_ = true;
  self->fetchObjects();
  return 0;
}

bool BluezCentral::fromBluez(sd_bus_message* m) const {
  const char* sender = sd_bus_message_get_sender(m);
  return sender != nullptr && !owner_.empty() && owner_ == sender;
}

int BluezCentral::onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  if (self->fromBluez(m)) self->report(self->objects_.interfacesAdded(m));
  return 0;
}

int BluezCentral::onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  if (self->fromBluez(m)) self->report(self->objects_.interfacesRemoved(m));
  return 0;
}

int BluezCentral::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  if (path && self->fromBluez(m)) self->report(self->objects_.propertiesChanged(path, m));
  return 0;
}

void BluezCentral::report(const BluezUpdate& update) {
  if (update.adaptersChanged) updateState();
  BluezDevice* device = update.advertised;
  // A device that has not been heard (one bluetoothd remembers from before) is no advertisement.
  if (device == nullptr || !device->rssi || !scanRequested_ || state_ != kPoweredOn) return;
  const std::string* current = objects_.currentAdapterPath();
  if (current == nullptr || device->adapterPath != *current) return;
  const BluezPeripheral peripheral(*device, objects_.currentAdapter());
  const BluezAdvertisement data(*device, update.company);
  delegate_.centralManagerDidDiscoverPeripheral(*this, peripheral, data, *device->rssi);
}

std::int64_t BluezCentral::currentState() const {
  if (!bus_) return kUnsupported;
  if (!answered_) return 0;
  if (denied_) return kUnauthorized;
  if (ownerLost_) return kResetting;
  const BluezAdapter* adapter = objects_.currentAdapter();
  if (owner_.empty() || adapter == nullptr) return kUnsupported;
  return rawAdapterState(*adapter);
}

void BluezCentral::updateState() {
  const std::int64_t now = currentState();
  if (now == 0) return;
  if (now != kPoweredOn) scanAdapter_.clear();
  // state_ starts at 0, which is never announced, so the first known state always differs.
  if (now != state_) {
    state_ = now;
    delegate_.centralManagerDidUpdateState(*this);
  }
  // Another adapter took over with the state unchanged: no callback asks again, so scan there.
  const std::string* current = objects_.currentAdapterPath();
  if (scanRequested_ && state_ == kPoweredOn && current && *current != scanAdapter_) applyScan();
}

void BluezCentral::scanForPeripherals(const platform::ScanRequest& request) {
  scanRequested_ = true;
  scan_ = request;
  applyScan();
}

void BluezCentral::applyScan() {
  const std::string* adapter = objects_.currentAdapterPath();
  if (!bus_ || adapter == nullptr || owner_.empty()) return;
  scanAdapter_ = *adapter;

  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, kBluezService, adapter->c_str(),
                                     kAdapterInterface, "SetDiscoveryFilter") < 0)
    return;
  MessagePtr call(raw);
  if (appendDiscoveryFilter(call.get(), scan_) < 0) return;
  sd_bus_slot* slot = nullptr;
  // Discovery starts once the filter is in place, so it never runs unfiltered.
  if (sd_bus_call_async(bus_.get(), &slot, call.get(), onFilterSet, this, 0) >= 0)
    scanCall_.reset(slot);
}

int BluezCentral::onFilterSet(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  // An older bluetoothd may refuse part of the filter; discovery is still worth starting.
  if (self->noteRefusal(reply)) {
    self->scanCall_.reset();
    self->updateState();
    return 0;
  }
  sd_bus_slot* slot = nullptr;
  const int r =
      sd_bus_call_method_async(self->bus_.get(), &slot, kBluezService, self->scanAdapter_.c_str(),
                               kAdapterInterface, "StartDiscovery", onDiscoveryStarted, self, "");
  self->scanCall_.reset(r >= 0 ? slot : nullptr);
  return 0;
}

int BluezCentral::onDiscoveryStarted(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  // InProgress (already discovering for us) and the like need nothing done.
  const bool refused = self->noteRefusal(reply);
  self->scanCall_.reset();
  if (refused) self->updateState();
  return 0;
}

bool BluezCentral::noteRefusal(sd_bus_message* reply) {
  if (!sd_bus_message_is_method_error(reply, kAccessDenied)) return false;
  denied_ = true;
  return true;
}

}  // namespace korvale::linux

namespace korvale::platform {

std::unique_ptr<CentralManager> makeSystemCentralManager(CentralManagerDelegate& delegate,
                                                         std::unique_ptr<SerialQueue> queue) {
  return std::make_unique<linux::BluezCentral>(delegate, std::move(queue));
}

}  // namespace korvale::platform
