#include "bluetooth/ble_scanner.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bluetooth/manufacturer.hpp"

namespace korvale {
namespace {

using platform::AdvertisementKey;
using platform::AdvertisementValue;

constexpr std::int64_t kMinRssi = -120;
constexpr std::int64_t kMaxRssi = 0;

const char* stateWord(platform::CentralState state) {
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

// The "ble" record's fields, in the order bleRecord() sets them. Only tx_power ever changes kind,
// so the text and list fields are read with std::get.
enum BleField : std::size_t {
  kType,
  kId,
  kName,
  kVendor,
  kHint,
  kCompanyId,
  kMfgHex,
  kServices,
  kTxPower,
  kRssi,
  kConnectable,
  kTs,
};

}  // namespace

Record BLEScanner::bleRecord() {
  return Record(12)
      .set("type", "ble")
      .set("id", "")
      .set("name", "")
      .set("vendor", "")
      .set("hint", "")
      .set("company_id", "")
      .set("mfg_hex", "")
      .set("services", Record::TextList{})
      .set("tx_power", nullptr)
      .set("rssi", std::int64_t{0})
      .set("connectable", false)
      .set("ts", 0.0);
}

namespace {

// The central when the queue for the Bluetooth callbacks could not start: like a machine with no
// system bus, it has no Bluetooth to offer.
class UnavailableCentral final : public platform::CentralManager {
 public:
  platform::CentralState state() const override { return platform::kCentralUnsupported; }
  void scanForPeripherals(const platform::ScanRequest&) override {}
};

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
  if (queue->startError() != 0) {
    // No thread could ever run the central's callbacks (no descriptor or memory was left for
    // its loop), so none would come. The stream says at once, from here, that there is no
    // Bluetooth, as it does when the system bus cannot be reached.
    manager = std::make_unique<UnavailableCentral>();
    centralManagerDidUpdateState(*manager);
    return;
  }
  manager = makeCentral(*this, std::move(queue));
}

void BLEScanner::centralManagerDidUpdateState(platform::CentralManager& central) {
  const platform::CentralState state = central.state();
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

  // Every value of the kept record is written anew below: nothing of the last advertisement
  // stays, only the storage.
  std::optional<std::span<const std::uint8_t>> manufacturerData;
  if (const auto* bytes =
          entry<std::span<const std::uint8_t>>(data, AdvertisementKey::kManufacturerData))
    manufacturerData = *bytes;
  classifyManufacturer(manufacturerData, {std::get<std::string>(ble_.valueAt(kVendor)),
                                          std::get<std::string>(ble_.valueAt(kHint)),
                                          std::get<std::string>(ble_.valueAt(kCompanyId)),
                                          std::get<std::string>(ble_.valueAt(kMfgHex))});

  std::string& name = std::get<std::string>(ble_.valueAt(kName));
  if (const auto* localName = entry<std::string_view>(data, AdvertisementKey::kLocalName))
    name.assign(*localName);
  else if (!peripheral.nameInto(name))
    name.clear();

  const auto* connectable = entry<std::int64_t>(data, AdvertisementKey::kIsConnectable);
  if (const auto* power = entry<std::int64_t>(data, AdvertisementKey::kTxPowerLevel))
    ble_.valueAt(kTxPower) = *power;
  else
    ble_.valueAt(kTxPower) = nullptr;

  Record::TextList& services = std::get<Record::TextList>(ble_.valueAt(kServices));
  if (const auto* uuids =
          entry<std::span<const platform::ServiceUuid>>(data, AdvertisementKey::kServiceUUIDs)) {
    services.resize(uuids->size());
    for (std::size_t i = 0; i < uuids->size(); ++i) services[i].assign((*uuids)[i].text);
  } else {
    services.clear();
  }

  peripheral.identifierInto(std::get<std::string>(ble_.valueAt(kId)));
  ble_.valueAt(kRssi) = rssi;
  ble_.valueAt(kConnectable) = connectable != nullptr && *connectable != 0;
  ble_.valueAt(kTs) = hooks_.clock();
  hooks_.emit(ble_);
}

}  // namespace korvale
