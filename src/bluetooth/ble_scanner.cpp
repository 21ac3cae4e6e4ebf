#include "bluetooth/ble_scanner.hpp"

#include <span>
#include <string>
#include <utility>

#include "bluetooth/manufacturer.hpp"

namespace korvale {
namespace {

using platform::AdvertisementKey;
using platform::AdvertisementValue;

constexpr std::int64_t kMinRssi = -120;
constexpr std::int64_t kMaxRssi = 0;

const char* stateWord(std::int64_t state) {
  switch (state) {
    case platform::kCentralResetting:
      return "resetting";
    case platform::kCentralUnsupported:
      return "unsupported";
    case platform::kCentralUnauthorized:
      return "unauthorized";
    case platform::kCentralPoweredOff:
      return "powered_off";
    case platform::kCentralPoweredOn:
      return "powered_on";
    default:
      return "unknown";
  }
}

// The entry under `key` if it holds a T; an entry of any other kind counts as missing.
template <typename T>
const T* entry(const platform::AdvertisementData& data, AdvertisementKey key) {
  const AdvertisementValue* value = data.find(key);
  return value ? std::get_if<T>(value) : nullptr;
}

}  // namespace

BLEScanner::BLEScanner(platform::CentralManagerFactory makeCentral, ProducerHooks hooks)
    : hooks_(std::move(hooks)) {
  auto queue = std::make_unique<platform::SerialQueue>("korvale.ble");
  manager = makeCentral(*this, std::move(queue));
}

void BLEScanner::centralManagerDidUpdateState(platform::CentralManager& central) {
  const std::int64_t state = central.state();
  hooks_.emit(
      Record(3).set("type", "ble_state").set("state", stateWord(state)).set("ts", hooks_.clock()));
  // Read again: the adapter may have changed since the record was made.
  if (central.state() != platform::kCentralPoweredOn) return;
  central.scanForPeripherals(platform::ScanRequest{.services = {}, .allowDuplicates = true});
}

void BLEScanner::centralManagerDidDiscoverPeripheral(platform::CentralManager&,
                                                     const platform::Peripheral& peripheral,
                                                     const platform::AdvertisementData& data,
                                                     std::int64_t rssi) {
  // Checked before anything else is read, so a rejected advertisement costs nothing more.
  if (rssi < kMinRssi || rssi > kMaxRssi) return;

  std::optional<std::span<const std::uint8_t>> manufacturerData;
  if (const auto* bytes =
          entry<std::vector<std::uint8_t>>(data, AdvertisementKey::kManufacturerData))
    manufacturerData = *bytes;
  ManufacturerInfo info = classifyManufacturer(manufacturerData);

  std::string name;
  if (const auto* localName = entry<std::string>(data, AdvertisementKey::kLocalName))
    name = *localName;
  else
    name = peripheral.name().value_or("");

  const auto* connectable = entry<std::int64_t>(data, AdvertisementKey::kIsConnectable);
  Record::Value txPower = nullptr;
  if (const auto* power = entry<std::int64_t>(data, AdvertisementKey::kTxPowerLevel))
    txPower = *power;

  Record::TextList services;
  if (const auto* uuids =
          entry<std::vector<platform::ServiceUuid>>(data, AdvertisementKey::kServiceUUIDs)) {
    services.reserve(uuids->size());
    for (const platform::ServiceUuid& uuid : *uuids) services.push_back(uuid.text);
  }

  std::string id = peripheral.identifier();
  const double ts = hooks_.clock();
  hooks_.emit(Record(12)
                  .set("type", "ble")
                  .set("id", std::move(id))
                  .set("name", std::move(name))
                  .set("vendor", std::move(info.vendor))
                  .set("hint", std::move(info.hint))
                  .set("company_id", std::move(info.companyHex))
                  .set("mfg_hex", std::move(info.mfgHex))
                  .set("services", std::move(services))
                  .set("tx_power", std::move(txPower))
                  .set("rssi", rssi)
                  .set("connectable", connectable != nullptr && *connectable != 0)
                  .set("ts", ts));
}

}  // namespace korvale
