/*
 * Writes the filter dictionary into a message the caller has already begun, entry by entry in a
 * fixed order. The first negative sd-bus result ends the work and is returned, which may leave
 * containers open, so such a message is unfit to send.
 */
#include "platform/linux/bluez/discovery_filter.hpp"

namespace korvale::sys {

int appendDiscoveryFilter(sd_bus_message* m, const platform::ScanRequest& request) {
  int r = 0;
  if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0 ||
      (r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le")) < 0 ||
      (r = sd_bus_message_append(m, "{sv}", "DuplicateData", "b",
                                 static_cast<int>(request.allowDuplicates))) < 0 ||
      (r = sd_bus_message_append(m, "{sv}", "RSSI", "n", kDiscoveryRssiThreshold)) < 0)
    return r;
  // With no services the UUIDs key is left out altogether.
  if (!request.services.empty()) {
    // Opened by hand because the number of strings is known only at run time.
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0 ||
        (r = sd_bus_message_append_basic(m, 's', "UUIDs")) < 0 ||
        (r = sd_bus_message_open_container(m, 'v', "as")) < 0 ||
        (r = sd_bus_message_open_container(m, 'a', "s")) < 0)
      return r;
    for (const platform::ServiceUuid& uuid : request.services)
      if ((r = sd_bus_message_append_basic(m, 's', uuid.text.c_str())) < 0) return r;
    // Innermost first: string array, variant, dict entry.
    if ((r = sd_bus_message_close_container(m)) < 0 ||
        (r = sd_bus_message_close_container(m)) < 0 || (r = sd_bus_message_close_container(m)) < 0)
      return r;
  }
  return sd_bus_message_close_container(m);
}

}  // namespace korvale::sys
