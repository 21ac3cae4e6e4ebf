#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The D-Bus toolkit every service on the system bus uses: owning pointers, the connection, the
// name-owner watch, the error classifier, and the typed readers with the a{sv} walker.
namespace korvale::sys {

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

// Arms the one-shot `timer` to call `handler` `delay` from now on `event`'s monotonic clock,
// creating it on first use; arming it again moves the time.
void armTimer(sd_event* event, EventSourcePtr& timer, std::chrono::milliseconds delay,
              sd_event_time_handler_t handler, void* userdata);

// Asks the bus driver for NameOwnerChanged about `name`, to `onChange`. `onInstalled` gets the
// AddMatch reply; null lets a refused match close the connection (sd-bus's default).
int watchNameOwner(sd_bus* bus, sd_bus_slot** slot, const char* name,
                   sd_bus_message_handler_t onChange, sd_bus_message_handler_t onInstalled,
                   void* userdata);

// What a NameOwnerChanged signal tells; an empty owner is none. Valid as long as the message.
struct NameOwnerChange {
  std::string_view oldOwner;
  std::string_view newOwner;
};

// The change `m` tells of, when it comes from the bus driver itself, is about `name` and reads;
// nothing for any other message.
std::optional<NameOwnerChange> readNameOwnerChange(sd_bus_message* m, std::string_view name);

// What a failed call's error means to us.
enum class BusError {
  kAccessDenied,  // the service or the bus policy refused us
  kNoReply,       // no answer in time: the call may well succeed when made again
  kOther,         // the service is absent, cannot be started, or failed
};
BusError classifyBusError(std::string_view errorName);

// The error name of a failed reply ("" when it has none we can read), or nothing for a
// successful one.
std::optional<std::string_view> replyError(sd_bus_message* reply);

// The typed readers below return a negative errno when the message is not shaped as expected;
// a caller then stops where it is and keeps what it has.
inline int notThere(int r) {
  return r < 0 ? r : -EBADMSG;
}

// Reads the variant at the read position with `read` when it holds `signature`, and skips it
// otherwise. 1 when read, 0 when skipped for its type.
template <typename Read>
int readVariant(sd_bus_message* m, const char* signature, Read&& read) {
  // Entering checks the contents' type and leaves the read position alone when it differs,
  // which spares a separate peek on the common path.
  int r = sd_bus_message_enter_container(m, 'v', signature);
  if (r == -ENXIO) {
    r = sd_bus_message_skip(m, "v");
    return r < 0 ? r : 0;
  }
  if (r <= 0) return notThere(r);
  if ((r = read(m)) < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

inline int readValue(sd_bus_message* m, std::int16_t& value) {
  return sd_bus_message_read_basic(m, 'n', &value);
}

inline int readValue(sd_bus_message* m, bool& value) {
  int b = 0;
  const int r = sd_bus_message_read_basic(m, 'b', &b);
  value = b != 0;
  return r;
}

inline int readValue(sd_bus_message* m, std::string& value) {
  const char* s = nullptr;
  const int r = sd_bus_message_read_basic(m, 's', &s);
  if (r > 0) value = s;
  return r;
}

constexpr const char* signatureOf(const std::int16_t&) {
  return "n";
}
constexpr const char* signatureOf(const bool&) {
  return "b";
}
constexpr const char* signatureOf(const std::string&) {
  return "s";
}

// The variant at the read position as a T: 1 and `value` set when it holds one, 0 when it holds
// another type (skipped, `value` untouched).
template <typename T>
int readTyped(sd_bus_message* m, T& value) {
  T read{};
  const int r = readVariant(m, signatureOf(read), [&](sd_bus_message* v) {
    const int got = readValue(v, read);
    return got > 0 ? 0 : notThere(got);
  });
  if (r > 0) value = std::move(read);
  return r;
}

// A property's new value, or missing when it has another type. 1 when it had the right type.
template <typename T>
int readProperty(sd_bus_message* m, std::optional<T>& field) {
  T value{};
  const int r = readTyped(m, value);
  if (r < 0) return r;
  if (r == 0)
    field.reset();
  else
    field = std::move(value);
  return r;
}

// Calls `onEntry(key)` for each entry of the a{sv} at the read position; onEntry consumes the
// entry's variant.
template <typename OnEntry>
int forEachProperty(sd_bus_message* m, OnEntry&& onEntry) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r <= 0) return notThere(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &key)) <= 0) return notThere(r);
    if ((r = onEntry(std::string_view(key))) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Calls `onString(text)` for each element of the array of `type` ('s' or 'o') at the read
// position.
template <typename OnString>
int forEachString(sd_bus_message* m, char type, OnString&& onString) {
  const char contents[] = {type, '\0'};
  int r = sd_bus_message_enter_container(m, 'a', contents);
  if (r <= 0) return notThere(r);
  const char* s = nullptr;
  while ((r = sd_bus_message_read_basic(m, type, &s)) > 0) onString(std::string_view(s));
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace korvale::sys
