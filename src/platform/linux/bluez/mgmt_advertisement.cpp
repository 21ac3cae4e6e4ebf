#include "platform/linux/bluez/mgmt_advertisement.hpp"

namespace korvale::sys {

const std::string& MgmtIdentifiers::of(std::string_view adapterAddress,
                                       const std::array<std::uint8_t, 6>& address,
                                       std::string_view addressType) {
  if (adapter_ != adapterAddress || ids_.size() >= kMaxEntries) {
    ids_.clear();
    adapter_.assign(adapterAddress);
  }
  std::uint64_t key = addressType == "random" ? 1 : 0;
  for (std::uint8_t byte : address) key = (key << 8) | byte;
  auto [it, made] = ids_.try_emplace(key);
  if (made) it->second = made_.identify(adapterAddress, MgmtAddressText(address), addressType);
  return it->second;
}

void MgmtReports::deliver(const MgmtDeviceFound& found, const BluezObjects& objects,
                          const std::string& adapterPath, const BluezAdapter& adapter,
                          AdvertisementView& view, platform::CentralManager& central,
                          platform::CentralManagerDelegate& delegate) {
  const std::optional<std::string_view> type = leAddressType(found.addressType);
  if (!type) return;
  const std::string_view adapterAddress =
      adapter.address ? std::string_view(*adapter.address) : std::string_view();
  const auto fill = [&](Advertisement& model) {
    fillFromDeviceFound(
        model, found, decoded_,
        [&]() -> std::string_view { return ids_.of(adapterAddress, found.address, *type); },
        [&] { return objects.device(adapterPath, MgmtAddressText(found.address)); });
  };
  view.deliver(found.rssi, fill, central, delegate);
}

}  // namespace korvale::sys
