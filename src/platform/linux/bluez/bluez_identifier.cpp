#include "platform/linux/bluez/bluez_identifier.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace korvale::linux {
namespace {

// This application's id: the machine id is never used as it is, only hashed with this.
constexpr sd_id128_t kApplicationId =
    SD_ID128_MAKE(57, c8, 78, d8, 26, 84, 4a, 7f, 8c, 73, 2a, 2e, fd, b0, 34, af);

}  // namespace

sd_id128_t makePeripheralNamespace(AppSpecificId machineAppSpecific) {
  sd_id128_t ns{};
  if (machineAppSpecific(kApplicationId, &ns) >= 0) return ns;
  if (sd_id128_randomize(&ns) >= 0) return ns;
  // Not even randomness: still distinct per device, only not per host.
  return kApplicationId;
}

const sd_id128_t& peripheralNamespace() {
  static const sd_id128_t ns = makePeripheralNamespace(sd_id128_get_machine_app_specific);
  return ns;
}

std::string peripheralIdentifier(const sd_id128_t& ns, std::string_view adapterAddress,
                                 std::string_view deviceAddress, std::string_view addressType) {
  // Separated so that no two different triples give the same name.
  std::string name;
  name.reserve(adapterAddress.size() + deviceAddress.size() + addressType.size() + 2);
  name.append(adapterAddress)
      .append(1, '\n')
      .append(deviceAddress)
      .append(1, '\n')
      .append(addressType);

  uuid_t space;
  static_assert(sizeof space == sizeof ns.bytes);
  std::memcpy(space, ns.bytes, sizeof space);
  uuid_t id;
  uuid_generate_sha1(id, space, name.data(), name.size());
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

}  // namespace korvale::linux
