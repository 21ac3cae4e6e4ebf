#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>
#include <string>

namespace korvale::linux {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct EventSourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};

using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;

// Whether `m` comes from the bus itself. A match rule naming the driver as sender does not make
// sure of it: any peer may send a signal straight to us, and sd-bus lets it through.
bool fromBusDriver(sd_bus_message* m);

// A new connection of our own to the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured), attached to
// `event`; null when there is no system bus.
BusPtr openSystemBus(sd_event* event, const char* description);

}  // namespace korvale::linux
