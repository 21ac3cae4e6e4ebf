#pragma once

#include <systemd/sd-bus.h>

#include <optional>

namespace korvale::sys {

inline constexpr const char* kGeoclueService = "org.freedesktop.GeoClue2";
inline constexpr const char* kGeoclueManagerPath = "/org/freedesktop/GeoClue2/Manager";
inline constexpr const char* kGeoclueManagerInterface = "org.freedesktop.GeoClue2.Manager";
inline constexpr const char* kGeoclueClientInterface = "org.freedesktop.GeoClue2.Client";

// The client's new `Active` value from the body of a PropertiesChanged signal (read from its
// start); nothing when the signal is for another interface, does not carry Active, carries it
// with a type other than boolean, or cannot be read.
std::optional<bool> activeChange(sd_bus_message* signal);

}  // namespace korvale::sys
