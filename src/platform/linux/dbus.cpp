#include "platform/linux/dbus.hpp"

#include <cstring>

namespace korvale::linux {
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
  if (sd_bus_attach_event(bus.get(), event, SD_EVENT_PRIORITY_NORMAL) < 0) return nullptr;
  return bus;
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
  if (name != about) return std::nullopt;
  return NameOwnerChange{oldOwner, newOwner};
}

// sd-bus ends a call of ours that outlives its timeout with NoReply, as the bus daemon does one
// whose reply does not come; TimedOut is the daemon's for a service it could not start in time.
BusError classifyBusError(std::string_view errorName) {
  if (errorName == "org.freedesktop.DBus.Error.AccessDenied") return BusError::accessDenied;
  if (errorName == "org.freedesktop.DBus.Error.NoReply" ||
      errorName == "org.freedesktop.DBus.Error.TimedOut" ||
      errorName == "org.freedesktop.DBus.Error.Timeout")
    return BusError::noReply;
  return BusError::other;
}

std::optional<std::string_view> replyError(sd_bus_message* reply) {
  if (!sd_bus_message_is_method_error(reply, nullptr)) return std::nullopt;
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return std::string_view(error && error->name ? error->name : "");
}

bool replyFailedWith(sd_bus_message* reply, BusError kind) {
  const std::optional<std::string_view> error = replyError(reply);
  return error && classifyBusError(*error) == kind;
}

}  // namespace korvale::linux
