#pragma once

// bluetoothd's signals, built offline, and a device cache fed with them. Part of the test support
// that the unit tests, benchmarks and fuzzers share.

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/bluez/bluez_objects.hpp"
#include "support/bus_messages.hpp"

namespace korvale::testing {

inline const std::string kHci0 = "/org/bluez/hci0";
inline const std::string kHci0Device = kHci0 + "/dev_C0_00_00_00_00_01";

// InterfacesAdded (oa{sa{sv}}) for the object at `path`.
inline Put added(const std::string& path, std::vector<std::pair<std::string, Props>> list) {
  return seq({objectPath(path), interfaces(std::move(list))});
}
inline Put adapterAdded(const std::string& path, Props props = {{"Powered", vBool(true)}}) {
  return added(path, {{sys::kAdapterInterface, std::move(props)}});
}
// PropertiesChanged (sa{sv}as).
inline Put changed(const std::string& interface, Props props,
                   std::vector<std::string> invalidated = {}) {
  return seq({str(interface), dict(std::move(props)), stringArray(std::move(invalidated))});
}
// InterfacesRemoved (oas).
inline Put removed(const std::string& path, std::vector<std::string> list) {
  return seq({objectPath(path), stringArray(std::move(list))});
}

// A cache holding adapter hci0, fed through real messages.
struct BluezCache {
  Messages messages;
  sys::BluezObjects objects;
  BluezCache() { objects.interfacesAdded(messages.make(adapterAdded(kHci0)).get()); }
  sys::BluezUpdate add(const Put& body) {
    return objects.interfacesAdded(messages.make(body).get());
  }
  // Device kHci0Device with `props`.
  sys::BluezUpdate addDevice(Props props) {
    return add(added(kHci0Device, {{sys::kDeviceInterface, std::move(props)}}));
  }
  sys::BluezUpdate change(const std::string& path, const Put& body) {
    return objects.propertiesChanged(path, messages.make(body).get());
  }
  sys::BluezUpdate remove(const Put& body) {
    return objects.interfacesRemoved(messages.make(body).get());
  }
};

}  // namespace korvale::testing
