/*
 * Decodes the bodies of BlueZ object and property messages into a cache of adapters and devices,
 * and reads the cache back as an adapter state and advertisement values. A full reply replaces the
 * cache; added, removed and changed signals then edit it and report what they touched. Decoding
 * moves one read cursor through each message, so a value must be consumed whole before the next is
 * read. Manufacturer data is decoded into a scratch vector that trades buffers with the devices.
 * Advertisement values are made at first lookup.
 */
#include "platform/linux/bluez/bluez_properties.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/dbus.hpp"

namespace korvale::linux {
namespace {

constexpr std::string_view kBaseUuidTail = "-0000-1000-8000-00805F9B34FB";

// Bounds on what one device can make us write. A Bluetooth device name has at most 248 bytes.
// bluetoothd adds every UUID a device has ever advertised to its list, so a device rotating them
// would grow each of its records without end; 256 is more than one advertisement can carry.
constexpr std::size_t kMaxNameBytes = 248;
constexpr std::size_t kMaxServiceUuids = 256;

// `text` (valid UTF-8, as D-Bus strings are) cut to at most `limit` bytes between characters.
void cutUtf8(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[limit] exists here, as the text is longer than the limit. A continuation byte there means
  // the cut would split a character, so the cut moves back to that character's first byte: with
  // three-byte characters and a limit of 248, byte 248 belongs to the one starting at 246, which
  // leaves 246 bytes or 82 characters.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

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
      entry.payload.assign(first, first + (first ? size : 0));
      return 0;
    });
    if (r < 0) return r;
    // Zero means the value had another type: the slot stays uncounted and the next entry may take
    // it.
    if (r > 0) ++used;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  // Drops what an earlier decode left beyond the last filled slot; otherwise companies from
  // another device could show up here.
  entries.resize(used);
  if (used > 1) {
    // Stable, so entries of one company stay in message order and the last of them is the one
    // given last.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ManufacturerEntry& a, const ManufacturerEntry& b) {
                       return a.company < b.company;
                     });
    // Of a company given twice, the later entry counts.
    auto last = std::unique(entries.rbegin(), entries.rend(),
                            [](const ManufacturerEntry& a, const ManufacturerEntry& b) {
                              return a.company == b.company;
                            });
    // Running backwards, unique keeps the last entry of each company and packs the survivors at
    // the end, and last.base() is where they start. Companies 0x59, 0x06, 0x59 sort to 0x06, 0x59,
    // 0x59; the survivors 0x06 and the later 0x59 end up in the last two places and the first
    // place is erased.
    entries.erase(entries.begin(), last.base());
  }
  return sd_bus_message_exit_container(m);
}

// The lowest company whose entry is new in `now` or differs from `before`; both are sorted by
// company, so one walk through them does.
std::optional<std::uint16_t> firstChanged(const std::vector<ManufacturerEntry>& before,
                                          const std::vector<ManufacturerEntry>& now) {
  // `old` only moves forward. Companies found only in `before` are stepped over, so a company that
  // has gone is not reported.
  auto old = before.begin();
  for (const ManufacturerEntry& entry : now) {
    while (old != before.end() && old->company < entry.company) ++old;
    // New when the old list has run out or already stands at a higher company; changed when the
    // company matches but the payload does not.
    if (old == before.end() || old->company != entry.company || old->payload != entry.payload)
      return entry.company;
  }
  return std::nullopt;
}

int applyAdapterProperties(sd_bus_message* m, BluezAdapter& adapter) {
  return forEachProperty(m, [&](std::string_view key) {
    if (key == "Powered") return readProperty(m, adapter.powered);
    if (key == "PowerState") return readProperty(m, adapter.powerState);
    if (key == "Address") return readProperty(m, adapter.address);
    // An unwanted value still has to be consumed, or the cursor would stand in front of it when
    // the next key is read.
    return sd_bus_message_skip(m, "v");
  });
}

// Applies a{sv} of Device1 properties; `carried` tells whether any of them is one that an
// advertisement brings.
int applyDeviceProperties(sd_bus_message* m, BluezDevice& device, BluezUpdate& update,
                          bool& carried, std::vector<ManufacturerEntry>& scratch) {
  return forEachProperty(m, [&](std::string_view key) -> int {
    // Below zero a read failed, zero is a value of another type, which empties the field it was
    // meant for, and above zero a value was read.
    int r = 0;
    if (key == "RSSI") {
      r = readProperty(m, device.rssi);
    } else if (key == "TxPower") {
      r = readProperty(m, device.txPower);
    } else if (key == "Name") {
      r = readProperty(m, device.name);
      if (device.name) cutUtf8(*device.name, kMaxNameBytes);
    } else if (key == "ManufacturerData") {
      r = readVariant(m, "a{qv}",
                      [&](sd_bus_message* v) { return readManufacturerData(v, scratch); });
      if (r > 0) {
        // Has to run before the swap, while both lists are at hand. For a device without earlier
        // entries it gives the lowest company in the message.
        update.company = firstChanged(device.manufacturerData, scratch);
        // The old entries become the next scratch, so their buffers are used again.
        std::swap(device.manufacturerData, scratch);
      } else if (r == 0) {
        device.manufacturerData.clear();
      }
    } else if (key == "UUIDs") {
      // The service UUIDs the device advertises, as bluetoothd keeps them. From 5.78 on it adds
      // the UUIDs of service data to the same list, and a UUID in both is listed once, so which
      // came from where cannot be told apart: the list is taken as it comes.
      std::vector<std::string> uuids;
      r = readVariant(m, "as", [&](sd_bus_message* v) {
        return forEachString(v, 's', [&](std::string_view uuid) {
          if (uuids.size() == kMaxServiceUuids) return;
          if (auto text = serviceUuidText(uuid)) uuids.push_back(std::move(*text));
        });
      });
      // An empty array gives an engaged, empty list; a value of another type gives no list at all.
      if (r > 0)
        device.serviceUuids = std::move(uuids);
      else if (r == 0)
        device.serviceUuids.reset();
    } else if (key == "ServiceData") {
      // The contents are not kept, but reading them with their type makes the result positive, so
      // service data counts as advertised.
      r = readVariant(m, "a{sv}",
                      [](sd_bus_message* v) { return sd_bus_message_skip(v, "a{sv}"); });
    } else if (key == "Address" || key == "AddressType") {
      auto& field = key == "Address" ? device.address : device.addressType;
      const auto before = field;
      // The identifier is derived from both fields. Comparing with the former value keeps it when
      // the same address is repeated, and drops it when the address changes or becomes missing.
      if ((r = readProperty(m, field)) >= 0 && field != before) device.identifier.clear();
      return r;
    } else {
      return sd_bus_message_skip(m, "v");
    }
    if (r > 0) carried = true;
    return r;
  });
}

// Reads the string array that follows the dictionary in PropertiesChanged, so it must run after
// applyDeviceProperties on the same message.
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

// Gives "/org/bluez/hci0" for "/org/bluez/hci0/dev_1", and an empty view without a slash. The
// result points into `path` and lives no longer than the text behind it.
std::string_view parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// PowerState outranks Powered and is the only one that can give resetting. An unknown text falls
// through to Powered, and an adapter that has told neither counts as powered off.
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

std::optional<std::string> serviceUuidText(std::string_view uuid) {
  if (uuid.size() != 36) return std::nullopt;
  std::string text(36, '\0');
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !isHex(uuid[i])) return std::nullopt;
    text[i] = upper(uuid[i]);
  }
  if (std::string_view(text).substr(8) != kBaseUuidTail) return text;
  // On the base UUID, "0000180D" shortens to "180D" and "FE2C1234" stays at eight digits.
  // "00000000" becomes "0000".
  if (text.compare(0, 4, "0000") == 0) return text.substr(4, 4);
  return text.substr(0, 8);
}

int appendDiscoveryFilter(sd_bus_message* m, const platform::ScanRequest& request) {
  int r = 0;
  // The chain stops at the first failed append and hands its negative result to the caller, with
  // the message left half built.
  if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0 ||
      (r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le")) < 0 ||
      (r = sd_bus_message_append(m, "{sv}", "DuplicateData", "b",
                                 static_cast<int>(request.allowDuplicates))) < 0 ||
      (r = sd_bus_message_append(m, "{sv}", "RSSI", "n", kDiscoveryRssiThreshold)) < 0)
    return r;
  // The entry is built container by container since the number of services is known only at run
  // time. No services means no UUIDs entry, rather than an empty list.
  if (!request.services.empty()) {
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0 ||
        (r = sd_bus_message_append_basic(m, 's', "UUIDs")) < 0 ||
        (r = sd_bus_message_open_container(m, 'v', "as")) < 0 ||
        (r = sd_bus_message_open_container(m, 'a', "s")) < 0)
      return r;
    for (const platform::ServiceUuid& uuid : request.services)
      if ((r = sd_bus_message_append_basic(m, 's', uuid.text.c_str())) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0 ||
        (r = sd_bus_message_close_container(m)) < 0 || (r = sd_bus_message_close_container(m)) < 0)
      return r;
  }
  return sd_bus_message_close_container(m);
}

void BluezObjects::clear() {
  adapters_.clear();
  devices_.clear();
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
  std::string path;
  path.reserve(adapterPath.size() + 5 + address.size());
  path.append(adapterPath).append("/dev_").append(address);
  // Only the address part at the end is changed: AA:BB:CC:DD:EE:FF under /org/bluez/hci0 becomes
  // /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF.
  std::replace(path.end() - static_cast<std::ptrdiff_t>(address.size()), path.end(), ':', '_');
  const BluezDevice* found = device(path);
  // A device at that path counts only if its own Address has been received and is equal, letter
  // case included.
  return found && found->address == address ? found : nullptr;
}

void BluezObjects::removeDevicesOf(const std::string& adapterPath) {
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
      // Built apart and moved in whole, so an announced device keeps nothing from an earlier entry
      // at its path, the identifier included.
      BluezDevice fresh;
      fresh.adapterPath = parentPath(path);
      bool carried = false;
      r = applyDeviceProperties(m, fresh, update, carried, scratch);
      BluezDevice& device = devices[std::string(path)];
      device = std::move(fresh);
      // Set whatever `carried` says: an added device counts as advertised. The pointer holds while
      // other devices come, as unordered_map does not move its elements.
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
  // Cleared before the reply is looked at, so a reply of the wrong shape leaves an empty cache.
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
  std::erase_if(devices_,
                [&](const auto& entry) { return !adapters_.contains(entry.second.adapterPath); });
}

BluezUpdate BluezObjects::interfacesAdded(sd_bus_message* signal) {
  BluezUpdate update;
  const char* path = nullptr;
  if (sd_bus_message_read_basic(signal, 'o', &path) <= 0) return update;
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
    // The invalidated names follow the dictionary, so after an error in it the cursor is not at
    // them and they stay unread.
    if (applyDeviceProperties(signal, device, update, carried, scratch_) < 0) return update;
    invalidateDeviceProperties(signal, device);
    // A signal that only invalidates, or brings just properties such as Connected, leaves
    // `advertised` null.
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

namespace {

// `value` as a T, keeping its storage when it already holds one.
template <typename T>
T& holding(platform::AdvertisementValue& value) {
  if (auto* held = std::get_if<T>(&value)) return *held;
  return value.emplace<T>();
}

}  // namespace

const platform::AdvertisementValue* BluezAdvertisement::find(platform::AdvertisementKey key) const {
  const auto index = static_cast<std::size_t>(key);
  if (index >= values_.size() || device_ == nullptr) return nullptr;
  // A missing value is remembered as well, so each key is worked out once per describe; a change
  // of the device after that shows only when it is described again.
  if (!looked_[index]) {
    looked_[index] = true;
    const BluezDevice& device = *device_;
    platform::AdvertisementValue& value = values_[index];
    bool& present = present_[index];
    present = false;
    switch (key) {
      case platform::AdvertisementKey::kManufacturerData: {
        const auto& entries = device.manufacturerData;
        if (entries.empty()) break;
        // The entries are sorted, so the first has the lowest company; it also stands in when
        // `company_` names one the device does not have.
        auto chosen = entries.begin();
        if (company_) {
          auto named =
              std::find_if(entries.begin(), entries.end(),
                           [&](const ManufacturerEntry& e) { return e.company == *company_; });
          if (named != entries.end()) chosen = named;
        }
        auto& bytes = holding<std::vector<std::uint8_t>>(value);
        // Company 0x004C with payload 10 05 01 becomes 4C 00 10 05 01; an empty payload still
        // gives the two identifier bytes.
        bytes.resize(2 + chosen->payload.size());
        bytes[0] = static_cast<std::uint8_t>(chosen->company & 0xFF);
        bytes[1] = static_cast<std::uint8_t>(chosen->company >> 8);
        std::copy(chosen->payload.begin(), chosen->payload.end(), bytes.begin() + 2);
        present = true;
        break;
      }
      case platform::AdvertisementKey::kLocalName:
        if (device.name) {
          holding<std::string>(value).assign(*device.name);
          present = true;
        }
        break;
      case platform::AdvertisementKey::kIsConnectable:
        // bluetoothd does not tell an unprivileged client whether the advertiser is connectable.
        break;
      case platform::AdvertisementKey::kTxPowerLevel:
        if (device.txPower) {
          value = std::int64_t{*device.txPower};
          present = true;
        }
        break;
      case platform::AdvertisementKey::kServiceUUIDs:
        if (device.serviceUuids) {
          const std::vector<std::string>& texts = *device.serviceUuids;
          auto& uuids = holding<std::vector<platform::ServiceUuid>>(value);
          uuids.resize(texts.size());
          for (std::size_t i = 0; i < texts.size(); ++i) uuids[i].text.assign(texts[i]);
          present = true;
        }
        break;
    }
  }
  // The pointer leads into this object's own storage, whose contents change when another device is
  // described and looked up.
  return present_[index] ? &values_[index] : nullptr;
}

}  // namespace korvale::linux
