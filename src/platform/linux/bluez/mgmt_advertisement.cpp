/*
 * Turns a Device Found event into an advertisement offered to the view, remembering an identifier
 * and bluetoothd's device for each address. Delivery drops non-LE events, forgets remembered
 * devices when the cache or adapter path changes, and then hands the view a callback. Identifier
 * and device are worked out inside that callback, so an event for which the view doesn't run it
 * costs neither.
 */
#include "platform/linux/bluez/mgmt_advertisement.hpp"

#include "platform/linux/bluez/rpa_resolver.hpp"

namespace korvale::sys {
namespace {

// bluetoothd's device for `heard` under `adapterPath`: the one last looked up while the cache has
// neither gained nor lost a device since, for it never moves one it holds.
const BluezDevice* knownDevice(MgmtIdentifiers::Heard& heard, const BluezObjects& objects,
                               const std::string& adapterPath) {
  const std::uint64_t now = objects.devicesGeneration();
  // An empty mark equals no generation, so a new or forgotten entry is looked up here. A null
  // result is kept too, and an unknown address isn't searched for again until the generation
  // moves.
  if (heard.lookedUpAt != now) {
    heard.device = objects.device(adapterPath, heard.text);
    heard.lookedUpAt = now;
  }
  // A device's Address may change in place; then it is no longer the one at this address.
  if (heard.device != nullptr && heard.device->address != heard.text.view()) return nullptr;
  return heard.device;
}

}  // namespace

MgmtIdentifiers::Heard& MgmtIdentifiers::heard(std::string_view adapterAddress,
                                               const std::array<std::uint8_t, 6>& address,
                                               std::string_view addressType) {
  // This runs before the key is searched for, so a full table is emptied even when the address is
  // already in it. References from earlier calls then dangle.
  if (adapter_ != adapterAddress || heard_.size() >= kMaxEntries) {
    heard_.clear();
    adapter_.assign(adapterAddress);
  }
  // The six address bytes fill bits 0 to 47; bit 48 keeps a public and a random device with equal
  // bytes apart.
  const std::uint64_t key =
      addressBits(address) | (addressType == "random" ? std::uint64_t{1} << 48 : 0);
  auto [it, made] = heard_.try_emplace(key);
  Heard& entry = it->second;
  if (made) {
    entry.text = MgmtAddressText(address);
    entry.id = made_.identify(adapterAddress, entry.text, addressType);
  }
  return entry;
}

void MgmtIdentifiers::forgetDevices() {
  // Identifiers stay, as they don't depend on the cache; only the lookup marks go.
  for (auto& [key, entry] : heard_) entry.lookedUpAt.reset();
}

void MgmtReports::deliver(const MgmtDeviceFound& found, const BluezObjects& objects,
                          const std::string& adapterPath, const BluezAdapter& adapter,
                          AdvertisementView& view, platform::CentralManager& central,
                          platform::CentralManagerDelegate& delegate) {
  const std::optional<std::string_view> type = leAddressType(found.addressType);
  if (!type) return;
  // Device pointers belong to one cache and path, and another cache could show the same generation
  // number, so the marks can't be relied on across a switch.
  if (&objects != objects_ || adapterPath != adapterPath_) {
    objects_ = &objects;
    adapterPath_ = adapterPath;
    ids_.forgetDevices();
  }
  const std::string_view adapterAddress =
      adapter.address ? std::string_view(*adapter.address) : std::string_view();
  // Captures by reference, so it must run before deliver returns.
  const auto fill = [&](Advertisement& model) {
    MgmtIdentifiers::Heard& heard = ids_.heard(adapterAddress, found.address, *type);
    fillFromDeviceFound(
        model, found, decoded_, [&]() -> std::string_view { return heard.id; },
        [&] { return knownDevice(heard, objects, adapterPath); });
  };
  view.deliver(found.rssi, fill, central, delegate);
}

}  // namespace korvale::sys
