/*
 * Talks to GeoClue2 through sd-bus while flow_ decides what to do next. Requests from the caller,
 * D-Bus replies, lost connections and timers are turned into calls on flow_, and apply() carries
 * out the steps these return. The answer to GetClient supplies the owner name and object path that
 * the later calls are addressed to, so it has to come first. Location signals skip the flow and go
 * straight to the delegate. Failures to send are reported from a later turn of the event loop, not
 * to the caller.
 */
#include "platform/linux/geoclue/geoclue_manager.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/linux/geoclue/geoclue_decode.hpp"
#include "platform/linux/guarded.hpp"

namespace korvale::sys {
namespace {

constexpr const char* kDesktopId = "korvale";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// `self` must be the very GeoclueManager pointer that was registered as user data, since a cast
// from void* checks nothing.
GeoclueManager& manager(void* self) {
  return *static_cast<GeoclueManager*>(self);
}

// A method call with no timeout: GeoClue answers once the user or its agent has decided, which
// may take as long as it takes. Returns false when it could not be sent.
template <typename Append>
bool callAsync(sd_bus* bus, sd_bus_slot** slot, const std::string& destination, const char* path,
               const char* interface, const char* member, sd_bus_message_handler_t handler,
               void* self, Append&& append) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, destination.c_str(), path, interface, member) < 0)
    return false;
  MessagePtr call(raw);
  if (!append(call.get())) return false;
  // UINT64_MAX means wait without limit; 0 would select sd-bus's default timeout and fail a call
  // the user is still deciding on.
  return sd_bus_call_async(bus, slot, call.get(), handler, self, UINT64_MAX) >= 0;
}

}  // namespace

// Takes its own reference to the loop, given back at the end of the destructor, so the caller may
// drop its own at once.
GeoclueManager::GeoclueManager(sd_event* event) : event_(sd_event_ref(event)) {
  if (!openBus()) noBusSoon();
}

bool GeoclueManager::openBus() {
  bus_ = openSystemBus(event_, "korvale-location");
  sd_bus_slot* owner = nullptr;
  sd_bus_slot* filter = nullptr;
  // Installed before any call, so GeoClue leaving or arriving is never missed. A match the bus
  // refuses closes the connection, which reads as no bus.
  if (!bus_ ||
      watchNameOwner(bus_.get(), &owner, kGeoclueService, nameOwnerChanged, nullptr, this) < 0 ||
      sd_bus_add_filter(bus_.get(), &filter, disconnected, this) < 0) {
    // Reached with `owner` set when only the filter failed. A slot keeps its bus referenced, so it
    // goes before the bus.
    sd_bus_slot_unref(owner);
    bus_.reset();
    return false;
  }
  ownerWatch_.reset(owner);
  disconnectWatch_.reset(filter);
  return true;
}

void GeoclueManager::closeBus() {
  ownerWatch_.reset();
  disconnectWatch_.reset();
  bus_.reset();
}

// Done by hand because members are destroyed only after this body, which would be after the loop's
// reference is given back. The slots and event sources carry `this` as user data, so they go
// first.
GeoclueManager::~GeoclueManager() {
  session_ = Session{};
  noBusSoon_.reset();
  reopen_.reset();
  closeBus();
  sd_event_unref(event_);
}

void GeoclueManager::setDelegate(platform::LocationManagerDelegate* delegate) {
  delegate_ = delegate;
}

void GeoclueManager::requestAlwaysAuthorization() {
  apply(flow_.requestAuthorization());
}

void GeoclueManager::startUpdatingLocation() {
  apply(flow_.startUpdates());
}

platform::AuthorizationStatus GeoclueManager::authorizationStatus() const {
  return flow_.status();
}

void GeoclueManager::stopUpdatingLocation() {
  apply(flow_.stopUpdates());
}

// Runs the steps strictly in order. A send that fails does not end the loop: the remaining steps
// still run, and flow_.noBus() follows later through noBusSoon().
void GeoclueManager::apply(const GeoclueSteps& steps) {
  for (const GeoclueStep step : steps) {
    switch (step) {
      case GeoclueStep::kDropSession:
        // Releasing the slots cancels the pending call and both matches, so a late answer or
        // signal from the old instance reaches no handler.
        session_ = Session{};
        break;
      case GeoclueStep::kGetClient:
        sendGetClient();
        break;
      case GeoclueStep::kSetDesktopId:
        sendSetDesktopId();
        break;
      case GeoclueStep::kStart:
        sendStart();
        break;
      case GeoclueStep::kStop:
        sendStop();
        break;
      case GeoclueStep::kCloseBus:
        closeBus();
        break;
      case GeoclueStep::kReopenBus:
        armTimer(event_, reopen_, flow_.reopenDelay(), reopenNow, this);
        break;
      case GeoclueStep::kOpenBus:
        // The nested apply() finishes the steps for this outcome before the outer list goes on.
        apply(openBus() ? flow_.busOpened() : flow_.reopenFailed());
        break;
      case GeoclueStep::kNotify:
        if (delegate_) delegate_->locationManagerDidChangeAuthorization(*this);
        break;
    }
  }
}

void GeoclueManager::sendGetClient() {
  if (!bus_) return;  // the status comes from noBusSoon
  sd_bus_slot* slot = nullptr;
  // Addressed to the well-known name so that the bus may start GeoClue for us.
  if (!callAsync(bus_.get(), &slot, kGeoclueService, kGeoclueManagerPath, kGeoclueManagerInterface,
                 "GetClient", getClientReply, this, [](sd_bus_message*) { return true; }))
    return noBusSoon();
  session_.call.reset(slot);
}

void GeoclueManager::sendSetDesktopId() {
  sd_bus_slot* slot = nullptr;
  if (!callAsync(bus_.get(), &slot, session_.owner, session_.client.c_str(), kPropertiesInterface,
                 "Set", setDesktopIdReply, this, [](sd_bus_message* m) {
                   // The "v" takes two arguments, the content type "s" and then the value itself.
                   return sd_bus_message_append(m, "ssv", kGeoclueClientInterface, "DesktopId", "s",
                                                kDesktopId) >= 0;
                 }))
    return noBusSoon();
  session_.call.reset(slot);
}

void GeoclueManager::sendStart() {
  sd_bus_slot* slot = nullptr;
  if (!callAsync(bus_.get(), &slot, session_.owner, session_.client.c_str(),
                 kGeoclueClientInterface, "Start", startReply, this,
                 [](sd_bus_message*) { return true; }))
    return noBusSoon();
  session_.call.reset(slot);
}

// Nothing depends on Stop's answer, so none is asked for.
void GeoclueManager::sendStop() {
  // With neither slot nor handler, sd-bus marks the message as expecting no reply, and
  // session_.call keeps whatever it holds.
  if (!callAsync(bus_.get(), nullptr, session_.owner, session_.client.c_str(),
                 kGeoclueClientInterface, "Stop", nullptr, nullptr,
                 [](sd_bus_message*) { return true; }))
    noBusSoon();
}

// Deferred, so that the connection is never closed from inside its own processing.
void GeoclueManager::noBusSoon() {
  if (noBusSoon_) {
    // A defer source switches itself off after firing but stays allocated, so it is armed again
    // instead of added again. Two failures before the loop turns therefore give one noBusNow().
    sd_event_source_set_enabled(noBusSoon_.get(), SD_EVENT_ONESHOT);
    return;
  }
  sd_event_source* source = nullptr;
  if (sd_event_add_defer(event_, &source, noBusNow, this) < 0) return;
  noBusSoon_.reset(source);
}

void GeoclueManager::onGetClient(sd_bus_message* reply) {
  // Reset before the flow is asked, because apply() may send the next request and store its slot
  // here; resetting afterwards would cancel that new call.
  session_.call.reset();
  if (const auto error = replyError(reply)) return apply(flow_.clientRefused(*error));
  const char* client = nullptr;
  const char* owner = sd_bus_message_get_sender(reply);
  // Unique bus names start with a colon: ":1.42" is accepted, "org.freedesktop.GeoClue2" is not.
  // An unreadable path or a missing sender is also treated as a refusal, with no error name to
  // give.
  if (sd_bus_message_read(reply, "o", &client) < 0 || !owner || owner[0] != ':')
    return apply(flow_.clientRefused(""));
  // Copied into strings because both pointers lead into the reply, which does not outlive this
  // handler.
  session_.owner = owner;
  session_.client = client;
  // Only GeoClue itself, under the unique name that answered, may report on our client.
  sd_bus_slot* slot = nullptr;
  // Both matches are requested before clientCreated(), so they are on their way to the bus ahead
  // of any call the flow makes on the new client.
  if (sd_bus_match_signal_async(bus_.get(), &slot, owner, client, kGeoclueClientInterface,
                                "LocationUpdated", locationUpdated, nullptr, this) < 0)
    return noBusSoon();
  session_.locationMatch.reset(slot);
  slot = nullptr;
  if (sd_bus_match_signal_async(bus_.get(), &slot, owner, client, kPropertiesInterface,
                                "PropertiesChanged", propertiesChanged, nullptr, this) < 0)
    return noBusSoon();
  session_.propertiesMatch.reset(slot);
  apply(flow_.clientCreated());
}

void GeoclueManager::onSetDesktopId(sd_bus_message*) {
  session_.call.reset();
  // The flow learns only that an answer came; an error reply takes the same path as a success.
  apply(flow_.desktopIdAnswered());
}

void GeoclueManager::onStart(sd_bus_message* reply) {
  session_.call.reset();
  apply(flow_.startAnswered(replyError(reply)));
}

// The signal itself is the delivery; paths of the wrong type only leave the list empty.
void GeoclueManager::onLocationUpdated(sd_bus_message* signal) {
  platform::LocationList locations;
  const char* previous = nullptr;
  const char* current = nullptr;
  // The signal carries the old and the new location path, and only the new one is passed on.
  if (sd_bus_message_read(signal, "oo", &previous, &current) >= 0) locations.emplace_back(current);
  if (delegate_) delegate_->locationManagerDidUpdateLocations(*this, locations);
}

void GeoclueManager::onPropertiesChanged(sd_bus_message* signal) {
  if (const std::optional<bool> active = activeChange(signal)) apply(flow_.activeChanged(*active));
}

void GeoclueManager::onNameOwnerChanged(sd_bus_message* signal) {
  const std::optional<NameOwnerChange> change = readNameOwnerChange(signal, kGeoclueService);
  if (!change) return;
  // The order matters when one signal reports a handover: from ":1.5" to ":1.9" runs serviceGone()
  // and then serviceBack(). A plain start has an empty old owner and runs only the second, a plain
  // exit only the first.
  if (!change->oldOwner.empty()) apply(flow_.serviceGone());
  if (!change->newOwner.empty()) apply(flow_.serviceBack());
}

int GeoclueManager::getClientReply(sd_bus_message* m, void* self, sd_bus_error*) {
  return guarded([&] { manager(self).onGetClient(m); });
}
int GeoclueManager::setDesktopIdReply(sd_bus_message* m, void* self, sd_bus_error*) {
  return guarded([&] { manager(self).onSetDesktopId(m); });
}
int GeoclueManager::startReply(sd_bus_message* m, void* self, sd_bus_error*) {
  return guarded([&] { manager(self).onStart(m); });
}
int GeoclueManager::locationUpdated(sd_bus_message* m, void* self, sd_bus_error*) {
  return guarded([&] { manager(self).onLocationUpdated(m); });
}
int GeoclueManager::propertiesChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  return guarded([&] { manager(self).onPropertiesChanged(m); });
}
int GeoclueManager::nameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  return guarded([&] { manager(self).onNameOwnerChanged(m); });
}
// sd-bus tells of a lost connection by a local signal that no peer can send.
int GeoclueManager::disconnected(sd_bus_message* m, void* self, sd_bus_error*) {
  // A filter sees every incoming message; returning 0 lets the others go on to their own handlers.
  if (!sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected")) return 0;
  return guarded([&] { manager(self).noBusSoon(); });
}
int GeoclueManager::noBusNow(sd_event_source*, void* self) {
  // Called by the event loop rather than by sd-bus, so a kCloseBus step among the results may drop
  // the connection here.
  return guarded([&] { manager(self).apply(manager(self).flow_.noBus()); });
}
int GeoclueManager::reopenNow(sd_event_source*, std::uint64_t, void* self) {
  return guarded([&] { manager(self).apply(manager(self).flow_.reopenDue()); });
}

}  // namespace korvale::sys

namespace korvale::platform {

std::unique_ptr<LocationManager> makeLocationManager() {
  sd_event* event = nullptr;
  // Yields the calling thread's default loop with a new reference, so this must run on the thread
  // that will run that loop. The manager holds its own reference by the time this one is released.
  sd_event_default(&event);
  auto manager = std::make_unique<sys::GeoclueManager>(event);
  sd_event_unref(event);
  return manager;
}

}  // namespace korvale::platform
