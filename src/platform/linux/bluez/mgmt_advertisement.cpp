#include "platform/linux/bluez/mgmt_advertisement.hpp"

#include <algorithm>

namespace korvale::linux {

void MgmtAdvertisement::decode() const {
  decoded_ = true;
  const AdvertisingData data = parseAdvertisingData(found_.eir);
  using Key = platform::AdvertisementKey;
  auto slot = [&](Key key) -> std::optional<platform::AdvertisementValue>& {
    return values_[static_cast<std::size_t>(key)];
  };
  if (!data.manufacturerData.empty()) {
    const auto lowest =
        std::min_element(data.manufacturerData.begin(), data.manufacturerData.end(),
                         [](const ManufacturerEntry& a, const ManufacturerEntry& b) {
                           return a.company < b.company;
                         });
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 + lowest->payload.size());
    bytes.push_back(static_cast<std::uint8_t>(lowest->company & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(lowest->company >> 8));
    bytes.insert(bytes.end(), lowest->payload.begin(), lowest->payload.end());
    slot(Key::kManufacturerData) = std::move(bytes);
  }
  if (data.name) slot(Key::kLocalName) = *data.name;
  slot(Key::kIsConnectable) = std::int64_t{found_.connectable() ? 1 : 0};
  if (data.txPower) slot(Key::kTxPowerLevel) = std::int64_t{*data.txPower};
  if (!data.serviceUuids.empty()) {
    std::vector<platform::ServiceUuid> uuids;
    uuids.reserve(data.serviceUuids.size());
    for (const std::string& text : data.serviceUuids) uuids.push_back({text});
    slot(Key::kServiceUUIDs) = std::move(uuids);
  }
}

const platform::AdvertisementValue* MgmtAdvertisement::find(platform::AdvertisementKey key) const {
  const auto index = static_cast<std::size_t>(key);
  if (index >= values_.size()) return nullptr;
  if (!decoded_) decode();
  return values_[index] ? &*values_[index] : nullptr;
}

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
  if (made) it->second = made_.identify(adapterAddress, mgmtAddressText(address), addressType);
  return it->second;
}

void MgmtReports::deliver(const MgmtDeviceFound& found, const BluezObjects& objects,
                          const std::string& adapterPath, const BluezAdapter& adapter,
                          platform::CentralManager& central,
                          platform::CentralManagerDelegate& delegate) {
  const std::optional<std::string_view> type = leAddressType(found.addressType);
  if (!type) return;
  const std::string_view adapterAddress =
      adapter.address ? std::string_view(*adapter.address) : std::string_view();
  const MgmtPeripheral peripheral(
      [&]() -> const std::string& { return ids_.of(adapterAddress, found.address, *type); },
      [&] { return objects.device(adapterPath, mgmtAddressText(found.address)); });
  const MgmtAdvertisement data(found);
  delegate.centralManagerDidDiscoverPeripheral(central, peripheral, data, found.rssi);
}

}  // namespace korvale::linux
