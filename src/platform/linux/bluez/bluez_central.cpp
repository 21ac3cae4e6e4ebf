/*
 * Talks to bluetoothd over the system bus and turns what it hears into state changes and
 * advertisements for the delegate. Replies, timers, scan requests and changes of owner or adapter
 * are put to the flow, and apply() carries out the steps it gives back, some of which lead to the
 * next question. Signals update the object cache first, then report() passes on a device that was
 * heard; reports from the management socket end in the same advertisement view. Bus, timers, cache
 * and flow are used without locks, so a new entry point must run on the queue's thread too.
 */
#include "platform/linux/bluez/bluez_central.hpp"

#include <future>

#include "platform/linux/bluez/bluez_advertisement.hpp"
#include "platform/linux/bluez/discovery_filter.hpp"
#include "platform/linux/event_loop.hpp"
#include "platform/linux/guarded.hpp"

namespace korvale::sys {
namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// Signals from bluetoothd. The sender is checked again on arrival: a peer can send a signal
// straight to us whatever the rules say.
const char* const kMatchRules[] = {
    "type='signal',sender='org.bluez',path='/',"
    "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',path='/',"
    "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.bluez',path_namespace='/org/bluez',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
};

// A failed AddMatch costs us those signals only; the connection stays up for the rest.
int ignoreReply(sd_bus_message*, void*, sd_bus_error*) {
  // Given a null callback instead, sd-bus would close the connection when a match cannot be
  // installed.
  return 0;
}

}  // namespace

BluezCentral::BluezCentral(platform::CentralManagerDelegate& delegate,
                           std::unique_ptr<platform::SerialQueue> queue)
    : delegate_(delegate), queue_(std::move(queue)) {
  // Posted, because the loop's sources have to be made on the thread that runs them. mgmt_ comes
  // before the flow starts, so it is there when a later step reaches sendStartDiscovery.
  queue_->post([this] {
    mgmt_ = std::make_unique<MgmtReader>(
        queue_->native().event,
        [this](std::uint16_t index, const MgmtDeviceFound& found) { onDeviceFound(index, found); });
    apply(flow_.start());
  });
}

BluezCentral::~BluezCentral() {
  // The bus and its callbacks belong to the queue's thread: drop them there, then end it.
  std::promise<void> stopped;
  // Capturing `stopped` by reference holds because the wait below keeps this frame alive until the
  // value is set.
  queue_->post([&] {
    closeBus();
    // closeBus leaves this timer alone, since the flow also closes the bus when it means to reopen
    // it.
    reopen_.reset();
    mgmt_.reset();
    stopped.set_value();
  });
  stopped.get_future().wait();
  // queue_ is declared before the members its thread uses, so left to itself it would be destroyed
  // after them.
  queue_.reset();
}

// Steps run strictly in order: after a lost connection the bus is closed, the reopening is timed,
// and only then is the delegate told. A step may call apply() again, and those inner steps are
// finished before the next one of this list.
void BluezCentral::apply(const BluezSteps& steps) {
  for (const BluezStep& step : steps) {
    switch (step.kind) {
      case BluezStep::kOpenBus:
        openBus();
        break;
      case BluezStep::kCloseBus:
        closeBus();
        break;
      case BluezStep::kWatchSignals:
        watchSignals();
        break;
      case BluezStep::kFetchObjects:
        fetchObjects();
        break;
      case BluezStep::kCancelFetch:
        // Dropping the slot cancels the call, so a late reply from the previous owner cannot
        // refill the cache.
        fetchCall_.reset();
        fetchRetry_.reset();
        break;
      case BluezStep::kClearObjects:
        objects_.clear();
        break;
      case BluezStep::kRetryFetch:
        arm(fetchRetry_, step.delay, onFetchRetry);
        break;
      case BluezStep::kReopenBus:
        arm(reopen_, step.delay, onReopen);
        break;
      case BluezStep::kSetFilter:
        sendFilter();
        break;
      case BluezStep::kStartDiscovery:
        sendStartDiscovery();
        break;
      case BluezStep::kNotify:
        delegate_.centralManagerDidUpdateState(*this);
        break;
      case BluezStep::kScanIfMoved:
        // Asked again now rather than trusted from when the list was made: if the delegate
        // requested a scan during kNotify, scanAdapter_ is already set, scanIfMoved() gives no
        // steps, and the filter goes out once.
        apply(flow_.scanIfMoved());
        break;
    }
  }
}

void BluezCentral::openBus() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system_with_description(&raw, "korvale-ble") >= 0) bus_.reset(raw);
  // A connection the loop cannot watch is treated like none at all: everything is let go and the
  // flow sets the wait before the next try.
  if (!bus_ || !attachBus(queue_->native().event)) {
    busIo_.reset();
    busDeadline_.reset();
    bus_.reset();
    apply(flow_.busUnavailable());
    return;
  }
  apply(flow_.busOpened());
  // The steps above have queued calls, while the sources still wait for input alone and have no
  // deadline.
  refreshBus();
}

void BluezCentral::watchSignals() {
  sd_bus_slot* owner = nullptr;
  if (watchNameOwner(bus_.get(), &owner, kBluezService, onNameOwnerChanged, ignoreReply, this) >= 0)
    matches_.emplace_back(owner);
  // Paired with kMatchRules by index, so kMatchRules[2] goes with onPropertiesChanged. A new rule
  // needs its handler at the same position.
  const sd_bus_message_handler_t handlers[] = {onInterfacesAdded, onInterfacesRemoved,
                                               onPropertiesChanged};
  for (std::size_t i = 0; i < std::size(kMatchRules); ++i) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_.get(), &slot, kMatchRules[i], handlers[i], ignoreReply, this) >=
        0)
      matches_.emplace_back(slot);
  }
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
  // Stored before the second source is tried, so that openBus can drop it if that one fails.
  busIo_.reset(io);
  // sd_bus_get_timeout gives absolute times of this clock, so the timer must use it too.
  // UINT64_MAX means it does not fire until refreshBus sets a time.
  if (sd_event_add_time(event, &deadline, CLOCK_MONOTONIC, UINT64_MAX, 0, onBusDeadline, this) < 0)
    return false;
  busDeadline_.reset(deadline);
  return true;
}

int BluezCentral::onBusReady(sd_event_source*, int, std::uint32_t, void* userdata) {
  return guarded([&] { static_cast<BluezCentral*>(userdata)->pumpBus(); });
}

// sd_bus_process is also what fails calls past their deadline, hence the same pump as for a
// readable connection.
int BluezCentral::onBusDeadline(sd_event_source*, std::uint64_t, void* userdata) {
  return guarded([&] { static_cast<BluezCentral*>(userdata)->pumpBus(); });
}

int BluezCentral::onFetchRetry(sd_event_source*, std::uint64_t, void* userdata) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    self->apply(self->flow_.fetchRetryDue());
  });
}

int BluezCentral::onReopen(sd_event_source*, std::uint64_t, void* userdata) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    self->apply(self->flow_.reopenDue());
  });
}

void BluezCentral::pumpBus() {
  // Bounded, so that work posted to the queue is not starved by a flood.
  constexpr int kBatch = 64;
  int r = 0;
  // A positive result means something was done and there may be more; zero means nothing is left
  // for now. When the batch runs out first, refreshBus finds a deadline already due for the
  // messages still queued, and the loop comes back for them.
  for (int i = 0; i < kBatch && bus_; ++i)
    if ((r = sd_bus_process(bus_.get(), nullptr)) <= 0) break;
  // Returns without refreshBus, as the flow's steps have closed the bus by then.
  if (r < 0) return apply(flow_.busLost());
  refreshBus();
}

void BluezCentral::refreshBus() {
  if (!busIo_ || !busDeadline_) return;
  // Output is among the events only while something waits to be written; asking for it at all
  // times would keep waking the loop on a writable socket.
  const int events = sd_bus_get_events(bus_.get());
  if (events >= 0) sd_event_source_set_io_events(busIo_.get(), static_cast<std::uint32_t>(events));
  std::uint64_t until = UINT64_MAX;
  if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
    sd_event_source_set_time(busDeadline_.get(), until);
    // A one-shot source turns itself off when it fires, and a new time alone does not turn it on
    // again.
    sd_event_source_set_enabled(busDeadline_.get(), SD_EVENT_ONESHOT);
  } else {
    sd_event_source_set_enabled(busDeadline_.get(), SD_EVENT_OFF);
  }
}

// Calls and matches go before the bus they were made on, and the io source before the descriptor
// it watches. On a bus already closed this changes nothing, so the destructor can run it in
// whatever state the flow is.
void BluezCentral::closeBus() {
  scanCall_.reset();
  fetchCall_.reset();
  fetchRetry_.reset();
  matches_.clear();
  busIo_.reset();
  busDeadline_.reset();
  bus_.reset();
  objects_.clear();
}

void BluezCentral::arm(EventSourcePtr& timer, std::chrono::milliseconds delay,
                       sd_event_time_handler_t handler) {
  armTimer(queue_->native().event, timer, delay, handler, this);
}

void BluezCentral::fetchObjects() {
  // Leaves one fetch under way at most, so an older answer cannot overwrite a newer one.
  fetchCall_.reset();
  fetchRetry_.reset();
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(bus_.get(), &slot, kBluezService, "/", kObjectManager,
                               "GetManagedObjects", onManagedObjects, this, "") < 0)
    return apply(flow_.fetchNotSent());
  fetchCall_.reset(slot);
}

std::optional<BluezAdapterInUse> BluezCentral::adapterInUse() const {
  const std::string* path = objects_.currentAdapterPath();
  if (path == nullptr) return std::nullopt;
  // Relies on currentAdapter() being there whenever its path is.
  return BluezAdapterInUse{*path, rawAdapterState(*objects_.currentAdapter())};
}

int BluezCentral::onManagedObjects(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    // Our own slot, released once the flow has the answer: it is this callback's.
    SlotPtr call = std::move(self->fetchCall_);
    if (const std::optional<std::string_view> error = replyError(reply)) {
      self->apply(self->flow_.objectsFailed(*error));
    } else if (const char* sender = sd_bus_message_get_sender(reply)) {
      // Loaded first, because adapterInUse() reads the cache. The sender is the unique name of
      // whoever answered, and the flow keeps it as the owner that later signals are checked
      // against.
      self->objects_.load(reply);
      self->apply(self->flow_.objectsLoaded(sender, self->adapterInUse()));
    } else {
      self->apply(self->flow_.fetchNotSent());
    }
  });
}

int BluezCentral::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    if (const std::optional<NameOwnerChange> change = readNameOwnerChange(m, kBluezService))
      self->apply(self->flow_.ownerChanged(change->newOwner));
  });
}

// A signal carries its sender's unique name, not org.bluez, so it is compared with the owner the
// flow knows. While there is no owner, signals are dropped; what they told is in the answer to
// GetManagedObjects that follows them.
bool BluezCentral::fromBluez(sd_bus_message* m) const {
  const char* sender = sd_bus_message_get_sender(m);
  const std::string& owner = flow_.owner();
  return sender != nullptr && !owner.empty() && owner == sender;
}

int BluezCentral::onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    if (self->fromBluez(m)) self->report(self->objects_.interfacesAdded(m));
  });
}

int BluezCentral::onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    if (self->fromBluez(m)) self->report(self->objects_.interfacesRemoved(m));
  });
}

int BluezCentral::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    // The body of this signal names the interface but not the object, which is found in the header
    // alone.
    const char* path = sd_bus_message_get_path(m);
    if (path && self->fromBluez(m)) self->report(self->objects_.propertiesChanged(path, m));
  });
}

void BluezCentral::report(const BluezUpdate& update) {
  // Comes first, so the flow knows the present adapters before it is asked whose advertisements
  // count.
  if (update.adaptersChanged) apply(flow_.adaptersChanged(adapterInUse()));
  BluezDevice* device = update.advertised;
  // A device that has not been heard (one bluetoothd remembers from before) is no advertisement.
  if (device == nullptr || !device->rssi || !flow_.countsAdvertisementsFrom(device->adapterPath))
    return;
  // The management socket has brought this report already. Unprivileged, the socket is closed
  // once the kernel's answer is read, and the adapter's path is not even read.
  if (mgmt_ && mgmt_->mayDeliver())
    if (const auto index = hciIndex(device->adapterPath); index && mgmt_->delivering(*index))
      return;
  // Captures by reference, so deliver() has to run it before returning.
  const auto fill = [&](Advertisement& model) {
    fillFromDevice(model, *device, objects_.currentAdapter(), identifiers_, update.company);
  };
  advertisement_.deliver(*device->rssi, fill, *this, delegate_);
}

void BluezCentral::onDeviceFound(std::uint16_t index, const MgmtDeviceFound& found) {
  const std::string* path = objects_.currentAdapterPath();
  // A path that yields no index compares unequal to every index, so reports are dropped then as
  // well.
  if (path == nullptr || hciIndex(*path) != index || !flow_.countsAdvertisementsFrom(*path)) return;
  mgmtReports_.deliver(found, objects_, *path, *objects_.currentAdapter(), advertisement_, *this,
                       delegate_);
}

void BluezCentral::scanForPeripherals(const platform::ScanRequest& request) {
  // Stored before the flow is asked, since sendFilter reads it, now or when an adapter turns up
  // later. With no adapter the flow gives no steps but remembers that a scan is wanted.
  scan_ = request;
  apply(flow_.scanRequested());
}

void BluezCentral::sendFilter() {
  if (!bus_) return;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, kBluezService, flow_.scanAdapter().c_str(),
                                     kAdapterInterface, "SetDiscoveryFilter") < 0)
    return;
  MessagePtr call(raw);
  if (appendDiscoveryFilter(call.get(), scan_) < 0) return;
  sd_bus_slot* slot = nullptr;
  // If another request comes before the answer, its slot replaces this one and cancels the call,
  // so only the latest filter leads on to StartDiscovery.
  if (sd_bus_call_async(bus_.get(), &slot, call.get(), onFilterSet, this, 0) >= 0)
    scanCall_.reset(slot);
}

void BluezCentral::sendStartDiscovery() {
  // Here rather than at start: the kernel may load Bluetooth only once an adapter appears.
  if (mgmt_) mgmt_->open();
  sd_bus_slot* slot = nullptr;
  const int r =
      sd_bus_call_method_async(bus_.get(), &slot, kBluezService, flow_.scanAdapter().c_str(),
                               kAdapterInterface, "StartDiscovery", onDiscoveryStarted, this, "");
  scanCall_.reset(r >= 0 ? slot : nullptr);
}

int BluezCentral::onFilterSet(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    // Taken out first, because the answer can lead straight to sendStartDiscovery, which stores
    // its own slot in scanCall_ while this callback still runs.
    SlotPtr call = std::move(self->scanCall_);
    self->apply(self->flow_.filterAnswered(replyError(reply)));
  });
}

int BluezCentral::onDiscoveryStarted(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return guarded([&] {
    auto* self = static_cast<BluezCentral*>(userdata);
    SlotPtr call = std::move(self->scanCall_);
    // Only a refusal for lack of rights changes anything: the state becomes unauthorized and the
    // flow forgets the adapter it was scanning on.
    self->apply(self->flow_.discoveryAnswered(replyError(reply)));
  });
}

}  // namespace korvale::sys

namespace korvale::platform {

// The delegate is kept by reference, so it must outlive the manager. The bus is opened by work
// posted to the queue, and the first state may be told before the caller holds the returned
// pointer.
std::unique_ptr<CentralManager> makeSystemCentralManager(CentralManagerDelegate& delegate,
                                                         std::unique_ptr<SerialQueue> queue) {
  return std::make_unique<sys::BluezCentral>(delegate, std::move(queue));
}

}  // namespace korvale::platform
