/*
 * Connects to the system bus, keeps timers on the event loop and turns raw messages into checked
 * values. watchNameOwner subscribes to the signals that readNameOwnerChange later vets and reads.
 * replyError takes the error name out of a failed reply, in the form classifyBusError sorts.
 */
#include "platform/linux/dbus.hpp"

#include <cstdint>
#include <cstring>

namespace korvale::sys {
namespace {

constexpr const char* kBusDriver = "org.freedesktop.DBus";

}  // namespace

bool fromBusDriver(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender != nullptr && std::strcmp(sender, kBusDriver) == 0;
}

BusPtr openSystemBus(sd_event* event, const char* description) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system_with_description(&raw, description) < 0) return nullptr;
  BusPtr bus(raw);
  // On failure the local pointer closes and releases the connection just opened.
  if (sd_bus_attach_event(bus.get(), event, SD_EVENT_PRIORITY_NORMAL) < 0) return nullptr;
  return bus;
}

void armTimer(sd_event* event, EventSourcePtr& timer, std::chrono::milliseconds delay,
              sd_event_time_handler_t handler, void* userdata) {
  std::uint64_t now = 0;
  if (sd_event_now(event, CLOCK_MONOTONIC, &now) < 0) return;
  // sd-event counts in microseconds: a delay of 250 ms gives now + 250000.
  const std::uint64_t at =
      now + static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
  // An existing source keeps the handler and userdata from its first arming; the ones passed now
  // are ignored. It is enabled again because a one-shot source switches itself off once it fires.
  if (timer) {
    sd_event_source_set_time(timer.get(), at);
    sd_event_source_set_enabled(timer.get(), SD_EVENT_ONESHOT);
    return;
  }
  sd_event_source* source = nullptr;
  if (sd_event_add_time(event, &source, CLOCK_MONOTONIC, at, 0, handler, userdata) >= 0)
    timer.reset(source);
}

int watchNameOwner(sd_bus* bus, sd_bus_slot** slot, const char* name,
                   sd_bus_message_handler_t onChange, sd_bus_message_handler_t onInstalled,
                   void* userdata) {
  const std::string rule =
      std::string(
          "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
          "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
      name + "'";
  return sd_bus_add_match_async(bus, slot, rule.c_str(), onChange, onInstalled, userdata);
}

std::optional<NameOwnerChange> readNameOwnerChange(sd_bus_message* m, std::string_view name) {
  if (!fromBusDriver(m)) return std::nullopt;
  const char* about = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &about, &oldOwner, &newOwner) < 0) return std::nullopt;
  // The whole name must match: org.bluez.x is not taken for org.bluez.
  if (name != about) return std::nullopt;
  return NameOwnerChange{oldOwner, newOwner};
}

// sd-bus ends a call of ours that outlives its timeout with NoReply, as the bus daemon does one
// whose reply does not come; TimedOut is the daemon's for a service it could not start in time.
BusError classifyBusError(std::string_view errorName) {
  if (errorName == "org.freedesktop.DBus.Error.AccessDenied") return BusError::kAccessDenied;
  if (errorName == "org.freedesktop.DBus.Error.NoReply" ||
      errorName == "org.freedesktop.DBus.Error.TimedOut" ||
      errorName == "org.freedesktop.DBus.Error.Timeout")
    return BusError::kNoReply;
  return BusError::kOther;
}

std::optional<std::string_view> replyError(sd_bus_message* reply) {
  if (!sd_bus_message_is_method_error(reply, nullptr)) return std::nullopt;
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  // An empty name still means failure, and classifyBusError makes it kOther; only nullopt means
  // success. The view points into the reply, so it must not outlive it.
  return std::string_view(error && error->name ? error->name : "");
}

}  // namespace korvale::sys
