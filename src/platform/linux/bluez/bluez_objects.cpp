#include "platform/linux/bluez/bluez_objects.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "platform/linux/bluez/advertisement.hpp"
#include "platform/linux/dbus.hpp"

namespace korvale::sys {
namespace {

// Bounds on what one device can make us write, besides its name (cut to a name's bound). bluetoothd
// adds every UUID a device has ever advertised to its list, so a device rotating them would grow
// each of its records without end; 256 is more than one advertisement can carry.
constexpr std::size_t kMaxServiceUuids = 256;

// a{qv} whose values are ay; an entry whose value has another type is left out. Sorted by
// company, the last of a repeated company kept: sorted once at the end, since a dictionary can
// hold 65,536 entries in any order. Fills `entries` in place, reusing what it holds.
int readManufacturerData(sd_bus_message* m, std::vector<ManufacturerEntry>& entries) {
  std::size_t used = 0;
  int r = sd_bus_message_enter_container(m, 'a', "{qv}");
  if (r <= 0) return notThere(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "qv")) > 0) {
    std::uint16_t company = 0;
    if ((r = sd_bus_message_read_basic(m, 'q', &company)) <= 0) return notThere(r);
    r = readVariant(m, "ay", [&](sd_bus_message* v) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      const int got = sd_bus_message_read_array(v, 'y', &bytes, &size);
      if (got < 0) return got;
      if (used == entries.size()) entries.emplace_back();
      ManufacturerEntry& entry = entries[used];
      entry.company = company;
      const auto* first = static_cast<const std::uint8_t*>(bytes);
      if (first == nullptr) size = 0;
      entry.bytes.resize(2 + size);
      entry.bytes[0] = static_cast<std::uint8_t>(company & 0xFF);
      entry.bytes[1] = static_cast<std::uint8_t>(company >> 8);
      std::copy(first, first + size, entry.bytes.begin() + 2);
      return 0;
    });
    if (r < 0) return r;
    if (r > 0) ++used;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  entries.resize(used);
  if (used > 1) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ManufacturerEntry& a, const ManufacturerEntry& b) {
                       return a.company < b.company;
                     });
    // Of a company given twice, the later entry counts.
    auto last = std::unique(entries.rbegin(), entries.rend(),
                            [](const ManufacturerEntry& a, const ManufacturerEntry& b) {
                              return a.company == b.company;
                            });
    entries.erase(entries.begin(), last.base());
  }
  return sd_bus_message_exit_container(m);
}

// The lowest company whose entry is new in `now` or differs from `before`; both are sorted by
// company, so one walk through them does.
std::optional<std::uint16_t> firstChanged(const std::vector<ManufacturerEntry>& before,
                                          const std::vector<ManufacturerEntry>& now) {
  auto old = before.begin();
  for (const ManufacturerEntry& entry : now) {
    while (old != before.end() && old->company < entry.company) ++old;
    if (old == before.end() || old->company != entry.company || old->bytes != entry.bytes)
      return entry.company;
  }
  return std::nullopt;
}

int applyAdapterProperties(sd_bus_message* m, BluezAdapter& adapter) {
  return forEachProperty(m, [&](std::string_view key) {
    if (key == "Powered") return readProperty(m, adapter.powered);
    if (key == "PowerState") return readProperty(m, adapter.powerState);
    if (key == "Address") return readProperty(m, adapter.address);
    return sd_bus_message_skip(m, "v");
  });
}

// Applies a{sv} of Device1 properties; `carried` tells whether any of them is one that an
// advertisement brings.
int applyDeviceProperties(sd_bus_message* m, BluezDevice& device, BluezUpdate& update,
                          bool& carried, std::vector<ManufacturerEntry>& scratch) {
  return forEachProperty(m, [&](std::string_view key) -> int {
    int r = 0;
    if (key == "RSSI") {
      r = readProperty(m, device.rssi);
    } else if (key == "TxPower") {
      r = readProperty(m, device.txPower);
    } else if (key == "Name") {
      r = readProperty(m, device.name);
      // D-Bus strings are valid UTF-8, so the cut keeps them so.
      if (device.name) device.name->resize(cutUtf8(*device.name, kMaxNameBytes).size());
    } else if (key == "ManufacturerData") {
      r = readVariant(m, "a{qv}",
                      [&](sd_bus_message* v) { return readManufacturerData(v, scratch); });
      if (r > 0) {
        update.company = firstChanged(device.manufacturerData, scratch);
        // The old entries become the next scratch, so their buffers are used again.
        std::swap(device.manufacturerData, scratch);
      } else if (r == 0) {
        device.manufacturerData.clear();
      }
    } else if (key == "UUIDs") {
      // The service UUIDs the device advertises, as bluetoothd keeps them. From 5.69 on it adds
      // the UUIDs of service data to the same list, and a UUID in both is listed once, so which
      // came from where cannot be told apart: the list is taken as it comes. It is read over the
      // one kept, whose texts keep their storage.
      auto& uuids = device.serviceUuids ? *device.serviceUuids : device.serviceUuids.emplace();
      std::size_t used = 0;
      r = readVariant(m, "as", [&](sd_bus_message* v) {
        return forEachString(v, 's', [&](std::string_view uuid) {
          if (used == kMaxServiceUuids) return;
          if (used == uuids.size()) uuids.emplace_back();
          if (serviceUuidText(uuid, uuids[used].text)) ++used;
        });
      });
      uuids.resize(used);
      if (r == 0) device.serviceUuids.reset();
    } else if (key == "ServiceData") {
      r = readVariant(m, "a{sv}",
                      [](sd_bus_message* v) { return sd_bus_message_skip(v, "a{sv}"); });
    } else if (key == "Address" || key == "AddressType") {
      auto& field = key == "Address" ? device.address : device.addressType;
      const auto before = field;
      if ((r = readProperty(m, field)) >= 0 && field != before) device.identifier.clear();
      return r;
    } else {
      return sd_bus_message_skip(m, "v");
    }
    if (r > 0) carried = true;
    return r;
  });
}

int invalidateDeviceProperties(sd_bus_message* m, BluezDevice& device) {
  return forEachString(m, 's', [&](std::string_view key) {
    if (key == "RSSI")
      device.rssi.reset();
    else if (key == "TxPower")
      device.txPower.reset();
    else if (key == "Name")
      device.name.reset();
    else if (key == "ManufacturerData")
      device.manufacturerData.clear();
    else if (key == "UUIDs")
      device.serviceUuids.reset();
  });
}

int invalidateAdapterProperties(sd_bus_message* m, BluezAdapter& adapter) {
  return forEachString(m, 's', [&](std::string_view key) {
    if (key == "Powered")
      adapter.powered.reset();
    else if (key == "PowerState")
      adapter.powerState.reset();
    else if (key == "Address")
      adapter.address.reset();
  });
}

std::string_view parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

platform::CentralState rawAdapterState(const BluezAdapter& adapter) {
  if (adapter.powerState) {
    const std::string& s = *adapter.powerState;
    if (s == "on") return platform::kCentralPoweredOn;
    if (s == "off" || s == "off-blocked") return platform::kCentralPoweredOff;
    if (s == "off-enabling" || s == "on-disabling") return platform::kCentralResetting;
  }
  return adapter.powered.value_or(false) ? platform::kCentralPoweredOn
                                         : platform::kCentralPoweredOff;
}

void BluezObjects::clear() {
  adapters_.clear();
  devices_.clear();
  ++devicesGeneration_;
}

const std::string* BluezObjects::currentAdapterPath() const {
  return adapters_.empty() ? nullptr : &adapters_.begin()->first;
}

const BluezAdapter* BluezObjects::currentAdapter() const {
  return adapters_.empty() ? nullptr : &adapters_.begin()->second;
}

const BluezDevice* BluezObjects::device(std::string_view path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : &it->second;
}

const BluezDevice* BluezObjects::device(std::string_view adapterPath,
                                        std::string_view address) const {
  std::string& path = lookupPath_;
  path.assign(adapterPath).append("/dev_").append(address);
  std::replace(path.end() - static_cast<std::ptrdiff_t>(address.size()), path.end(), ':', '_');
  const BluezDevice* found = device(path);
  return found && found->address == address ? found : nullptr;
}

void BluezObjects::removeDevicesOf(const std::string& adapterPath) {
  ++devicesGeneration_;
  std::erase_if(devices_,
                [&](const auto& entry) { return entry.second.adapterPath == adapterPath; });
}

namespace {

// The a{sa{sv}} of one object: its Adapter1 and Device1 properties go into the cache, anything
// else is skipped. A device is kept only under an adapter the cache knows, unless `orphansOk`.
template <typename Adapters, typename Devices>
int readObject(sd_bus_message* m, std::string_view path, Adapters& adapters, Devices& devices,
               bool orphansOk, BluezUpdate& update, std::vector<ManufacturerEntry>& scratch) {
  int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
  if (r <= 0) return notThere(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
    const char* interface = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &interface)) <= 0) return notThere(r);
    if (std::strcmp(interface, kAdapterInterface) == 0) {
      BluezAdapter& adapter = adapters[std::string(path)];
      adapter = BluezAdapter{};
      update.adaptersChanged = true;
      r = applyAdapterProperties(m, adapter);
    } else if (std::strcmp(interface, kDeviceInterface) == 0 &&
               (orphansOk || adapters.contains(std::string(parentPath(path))))) {
      BluezDevice fresh;
      fresh.adapterPath = parentPath(path);
      bool carried = false;
      r = applyDeviceProperties(m, fresh, update, carried, scratch);
      BluezDevice& device = devices[std::string(path)];
      device = std::move(fresh);
      update.advertised = &device;
    } else {
      r = sd_bus_message_skip(m, "a{sv}");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

void BluezObjects::load(sd_bus_message* reply) {
  clear();
  int r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
  if (r <= 0) return;
  while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(reply, 'o', &path) <= 0) break;
    BluezUpdate ignored;
    if (readObject(reply, path, adapters_, devices_, /*orphansOk=*/true, ignored, scratch_) < 0)
      break;
    if (sd_bus_message_exit_container(reply) < 0) break;
  }
  // Objects come in no particular order, so devices are matched with adapters only now.
  ++devicesGeneration_;
  std::erase_if(devices_,
                [&](const auto& entry) { return !adapters_.contains(entry.second.adapterPath); });
}

BluezUpdate BluezObjects::interfacesAdded(sd_bus_message* signal) {
  BluezUpdate update;
  const char* path = nullptr;
  if (sd_bus_message_read_basic(signal, 'o', &path) <= 0) return update;
  ++devicesGeneration_;
  readObject(signal, path, adapters_, devices_, /*orphansOk=*/false, update, scratch_);
  return update;
}

BluezUpdate BluezObjects::interfacesRemoved(sd_bus_message* signal) {
  BluezUpdate update;
  const char* raw = nullptr;
  if (sd_bus_message_read_basic(signal, 'o', &raw) <= 0) return update;
  const std::string path(raw);
  forEachString(signal, 's', [&](std::string_view interface) {
    if (interface == kAdapterInterface && adapters_.erase(path) > 0) {
      removeDevicesOf(path);
      update.adaptersChanged = true;
    } else if (interface == kDeviceInterface) {
      if (auto it = devices_.find(path); it != devices_.end()) devices_.erase(it);
      ++devicesGeneration_;
    }
  });
  return update;
}

BluezUpdate BluezObjects::propertiesChanged(std::string_view path, sd_bus_message* signal) {
  BluezUpdate update;
  const char* interface = nullptr;
  if (sd_bus_message_read_basic(signal, 's', &interface) <= 0) return update;
  if (std::strcmp(interface, kDeviceInterface) == 0) {
    auto it = devices_.find(path);
    if (it == devices_.end()) return update;
    BluezDevice& device = it->second;
    bool carried = false;
    if (applyDeviceProperties(signal, device, update, carried, scratch_) < 0) return update;
    invalidateDeviceProperties(signal, device);
    if (carried) update.advertised = &device;
  } else if (std::strcmp(interface, kAdapterInterface) == 0) {
    auto it = adapters_.find(std::string(path));
    if (it == adapters_.end()) return update;
    update.adaptersChanged = true;
    if (applyAdapterProperties(signal, it->second) < 0) return update;
    invalidateAdapterProperties(signal, it->second);
  }
  return update;
}

}  // namespace korvale::sys
