#include "platform/linux/dbus.hpp"

#include <cstring>

namespace korvale::linux {

bool fromBusDriver(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender != nullptr && std::strcmp(sender, "org.freedesktop.DBus") == 0;
}

BusPtr openSystemBus(sd_event* event, const char* description) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system_with_description(&raw, description) < 0) return nullptr;
  BusPtr bus(raw);
  if (sd_bus_attach_event(bus.get(), event, SD_EVENT_PRIORITY_NORMAL) < 0) return nullptr;
  return bus;
}

}  // namespace korvale::linux
