#pragma once

#include <systemd/sd-id128.h>

#include <string>
#include <string_view>

namespace korvale::linux {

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

}  // namespace korvale::linux
