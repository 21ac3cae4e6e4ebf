#pragma once

#include <systemd/sd-id128.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fleet_identity.hpp"
#include "platform/bluetooth_central.hpp"
#include "platform/linux/bluez/rpa_resolver.hpp"

namespace korvale::sys {

// The namespace of this host's peripheral identifiers: derived from the machine id for this
// application, so it is stable across runs yet tells nothing of the machine id; random for the
// run when the machine has no id. Made once.
const sd_id128_t& peripheralNamespace();

// The namespace from `machineAppSpecific` (sd_id128_get_machine_app_specific), or a random one
// when that fails.
using AppSpecificId = int (*)(sd_id128_t app, sd_id128_t* ret);
sd_id128_t makePeripheralNamespace(AppSpecificId machineAppSpecific);

// The identifier of one remote device as seen from one adapter: a name-based (SHA-1, version 5)
// UUID of the three addresses under `ns`, as 36 upper-case characters. The addresses cannot be
// read back from it.
std::string peripheralIdentifier(const sd_id128_t& ns, std::string_view adapterAddress,
                                 std::string_view deviceAddress, std::string_view addressType);

// What setPeripheralIdentity was given; nothing at all until then.
const platform::PeripheralIdentity& peripheralIdentity();

// The identifiers one central gives the devices it hears. With nothing set, the per-host
// peripheralIdentifier. With a fleet namespace, the id of the device's identity alone, never of
// the host or the adapter: its address and type, or for a known device its IRK. Without one, a
// known device is named by its IRK under the host's namespace, per adapter, as other devices are.
// A known device is a resolvable private address that resolves under a listed IRK, or a public or
// static address that a listed device gives as its identity. Use from one thread.
class DeviceIdentifiers {
 public:
  explicit DeviceIdentifiers(const platform::PeripheralIdentity& identity = {},
                             const sd_id128_t& hostNamespace = peripheralNamespace());

  // The identifier of the device at `address` ("AA:BB:CC:DD:EE:FF") of `addressType` ("public",
  // "random"), as Device1 names them, heard by the adapter at `adapterAddress`. Once per device
  // and address: a new private address costs one AES block per IRK.
  std::string identify(std::string_view adapterAddress, std::string_view address,
                       std::string_view addressType);

 private:
  // The index of the known device at `address`, if it is one.
  std::optional<std::size_t> knownDevice(std::string_view address, std::string_view addressType);

  sd_id128_t host_;
  std::optional<UuidBytes> fleet_;
  std::vector<std::string> names_;                             // "irk:<hex>" of each known device
  std::unordered_map<std::uint64_t, std::size_t> identities_;  // identity address to device
  RpaResolver resolver_;
};

// The per-host identifiers, nothing set. They keep no state, so every thread may share them.
DeviceIdentifiers& perHostIdentifiers();

}  // namespace korvale::sys
