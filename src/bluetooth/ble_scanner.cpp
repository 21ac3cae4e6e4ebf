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

// Where `key` sits in the "ble" record, which bleRecord() builds in the order of the schema's keys.
// A key that is not among them runs off the end of the array: no constant, so no build.
constexpr std::size_t bleIndex(const schema::Key& key) {
  std::size_t i = 0;
  while (schema::kBleKeys[i].name != key.name) ++i;
  return i;
}

// The "ble" record's fields that each advertisement rewrites. Only tx_power ever changes kind, so
// the text and list fields are read with std::get.
enum BleField : std::size_t {
  kId = bleIndex(schema::kId),
  kName = bleIndex(schema::kName),
  kVendor = bleIndex(schema::kVendor),
  kHint = bleIndex(schema::kHint),
  kCompanyId = bleIndex(schema::kCompanyId),
  kMfgHex = bleIndex(schema::kMfgHex),
  kServices = bleIndex(schema::kServices),
  kTxPower = bleIndex(schema::kTxPower),
  kRssi = bleIndex(schema::kRssi),
  kConnectable = bleIndex(schema::kConnectable),
  kTs = bleIndex(schema::kTs),
};

// The value a key of `kind` holds before anything is written to it.
Record::Value blank(schema::Kind kind) {
  switch (kind) {
    case schema::Kind::kText:
      return std::string();
    case schema::Kind::kInteger:
      return std::int64_t{0};
    case schema::Kind::kReal:
      return 0.0;
    case schema::Kind::kBoolean:
      return false;
    case schema::Kind::kIntegerOrNull:
      return nullptr;
    case schema::Kind::kTextList:
      return Record::TextList{};
    case schema::Kind::kRecordList:
      return Record::RecordList{};
  }
  return nullptr;
}

}  // namespace

Record BLEScanner::bleRecord() {
  // Record::of sets "type" first, as the schema's order has it.
  static_assert(schema::kBleKeys[0].name == schema::kType.name);
  Record record = Record::of(schema::Type::kBle);
  for (const schema::Key& key : std::span(schema::kBleKeys).subspan<1>())
    record.set(key, blank(key.kind));
  return record;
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
  hooks_.emit(Record::of(schema::Type::kBleState)
                  .set(schema::kState, std::string(stateWord(state)))
                  .set(schema::kTs, hooks_.clock()));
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
