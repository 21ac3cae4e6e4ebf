#include "platform/linux/geoclue/geoclue_decode.hpp"

#include <string_view>

namespace korvale::linux {

std::optional<bool> activeChange(sd_bus_message* signal) {
  const char* interface = nullptr;
  if (sd_bus_message_read(signal, "s", &interface) < 0 ||
      std::string_view(interface) != kGeoclueClientInterface)
    return std::nullopt;
  if (sd_bus_message_enter_container(signal, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return std::nullopt;
  std::optional<bool> active;
  for (;;) {
    const int entered = sd_bus_message_enter_container(signal, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (entered < 0) return std::nullopt;
    if (entered == 0) break;
    const char* name = nullptr;
    if (sd_bus_message_read(signal, "s", &name) < 0) return std::nullopt;
    // A variant of another type fails to enter without moving, and is skipped as any other.
    if (std::string_view(name) == "Active" &&
        sd_bus_message_enter_container(signal, SD_BUS_TYPE_VARIANT, "b") > 0) {
      int value = 0;
      if (sd_bus_message_read(signal, "b", &value) < 0) return std::nullopt;
      active = value != 0;
      if (sd_bus_message_exit_container(signal) < 0) return std::nullopt;
    } else if (sd_bus_message_skip(signal, "v") < 0) {
      return std::nullopt;
    }
    if (sd_bus_message_exit_container(signal) < 0) return std::nullopt;
  }
  return active;
}

}  // namespace korvale::linux
