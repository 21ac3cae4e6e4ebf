/*
 * Reads the interface name at the front of the body, then walks the property entries after it and
 * keeps the last boolean Active.
 */
#include "platform/linux/geoclue/geoclue_decode.hpp"

#include <string_view>

#include "platform/linux/dbus.hpp"

namespace korvale::sys {

std::optional<bool> activeChange(sd_bus_message* signal) {
  const char* interface = nullptr;
  if (sd_bus_message_read(signal, "s", &interface) < 0 ||
      std::string_view(interface) != kGeoclueClientInterface)
    return std::nullopt;
  std::optional<bool> active;
  const int r = forEachProperty(signal, [&](std::string_view key) {
    if (key != "Active") return sd_bus_message_skip(signal, "v");
    // A value of another type is skipped as any other entry.
    bool value = false;
    const int read = readTyped(signal, value);
    if (read > 0) active = value;
    return read;
  });
  // A failure partway discards an Active already read, so a body that breaks off gives no answer.
  if (r < 0) return std::nullopt;
  return active;
}

}  // namespace korvale::sys
