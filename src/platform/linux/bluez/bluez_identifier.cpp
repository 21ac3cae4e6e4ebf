/*
 * Turns a device's address, as one adapter hears it, into a UUID that stays the same for that
 * device. DeviceIdentifiers first looks for a known device, by IRK or by identity address, then
 * hashes the resulting name under the fleet's namespace or this host's. The configured identity is
 * a single process-wide object that a DeviceIdentifiers reads only while being constructed, so it
 * must be set before then.
 */
#include "platform/linux/bluez/bluez_identifier.hpp"

#include <algorithm>
#include <cstring>

namespace korvale::sys {
namespace {

// The machine id is never used as it is, only hashed with this application's id.
sd_id128_t applicationId() {
  sd_id128_t id;
  static_assert(sizeof id.bytes == std::tuple_size_v<UuidBytes>);
  std::memcpy(id.bytes, kApplicationId.data(), sizeof id.bytes);
  return id;
}

UuidBytes uuidBytes(const sd_id128_t& id) {
  UuidBytes bytes;
  std::memcpy(bytes.data(), id.bytes, bytes.size());
  return bytes;
}

// Keeps the order of the devices, because an index from the resolver is used directly on names_.
std::vector<Irk> irksOf(const std::vector<IrkEntry>& devices) {
  std::vector<Irk> irks;
  irks.reserve(devices.size());
  for (const IrkEntry& device : devices) irks.push_back(device.irk);
  return irks;
}

platform::PeripheralIdentity& identitySet() {
  static platform::PeripheralIdentity identity;
  return identity;
}

}  // namespace

sd_id128_t makePeripheralNamespace(AppSpecificId machineAppSpecific) {
  sd_id128_t ns{};
  // The sd-id128 calls return a negative errno on failure.
  if (machineAppSpecific(applicationId(), &ns) >= 0) return ns;
  if (sd_id128_randomize(&ns) >= 0) return ns;
  // Not even randomness: still distinct per device, only not per host.
  return applicationId();
}

const sd_id128_t& peripheralNamespace() {
  // Kept for the whole run: were it made on each call, a random fallback would give a device a new
  // identifier every time.
  static const sd_id128_t ns = makePeripheralNamespace(sd_id128_get_machine_app_specific);
  return ns;
}

std::string peripheralIdentifier(const sd_id128_t& ns, std::string_view adapterAddress,
                                 std::string_view deviceAddress, std::string_view addressType) {
  // Separated so that no two different triples give the same name.
  std::string name;
  // The 2 is for the separators.
  name.reserve(adapterAddress.size() + deviceAddress.size() + addressType.size() + 2);
  name.append(adapterAddress)
      .append(1, '\n')
      .append(deviceAddress)
      .append(1, '\n')
      .append(addressType);
  return uuidV5Upper(uuidBytes(ns), name);
}

const platform::PeripheralIdentity& peripheralIdentity() {
  return identitySet();
}

DeviceIdentifiers::DeviceIdentifiers(const platform::PeripheralIdentity& identity,
                                     const sd_id128_t& hostNamespace)
    : host_(hostNamespace),
      fleet_(identity.fleetNamespace),
      resolver_(irksOf(identity.knownDevices)) {
  names_.reserve(identity.knownDevices.size());
  for (std::size_t i = 0; i < identity.knownDevices.size(); ++i) {
    const IrkEntry& device = identity.knownDevices[i];
    names_.push_back(irkIdentityName(device.irk));
    // If two devices list the same identity address, the first one keeps it. A device without one
    // is found only by its IRK.
    if (device.identity) identities_.try_emplace(addressBits(*device.identity), i);
  }
}

std::optional<std::size_t> DeviceIdentifiers::knownDevice(std::string_view address,
                                                          std::string_view addressType) {
  const std::optional<DeviceAddress> bytes = parseDeviceAddress(address);
  if (!bytes) return std::nullopt;
  const bool random = addressType == "random";
  // Final even when no IRK matches: a resolvable address is not looked up among the identities.
  if (random && isResolvablePrivateAddress(*bytes)) return resolver_.resolve(*bytes);
  // An identity address is public, or static random (top bits 11); a non-resolvable private one
  // is neither.
  if (addressType != "public" && !(random && ((*bytes)[0] >> 6) == 0b11)) return std::nullopt;
  const auto it = identities_.find(addressBits(*bytes));
  if (it == identities_.end()) return std::nullopt;
  return it->second;
}

std::string DeviceIdentifiers::identify(std::string_view adapterAddress, std::string_view address,
                                        std::string_view addressType) {
  // Returns before the resolver is touched.
  if (!fleet_ && names_.empty())
    return peripheralIdentifier(host_, adapterAddress, address, addressType);
  const std::optional<std::size_t> known = knownDevice(address, addressType);
  // The adapter is left out, so all sensors of a fleet agree.
  if (fleet_)
    return uuidV5Upper(*fleet_, known ? names_[*known] : addressIdentityName(address, addressType));
  if (!known) return peripheralIdentifier(host_, adapterAddress, address, addressType);
  std::string name;
  name.reserve(adapterAddress.size() + 1 + names_[*known].size());
  name.append(adapterAddress).append(1, '\n').append(names_[*known]);
  return uuidV5Upper(uuidBytes(host_), name);
}

DeviceIdentifiers& perHostIdentifiers() {
  // Built from the defaults, so setPeripheralIdentity has no effect on it.
  static DeviceIdentifiers ids;
  return ids;
}

}  // namespace korvale::sys

namespace korvale::platform {

void setPeripheralIdentity(PeripheralIdentity identity) {
  sys::identitySet() = std::move(identity);
}

}  // namespace korvale::platform
