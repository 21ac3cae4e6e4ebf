#include "parse.hpp"

#include <simdjson.h>

#include <array>
#include <optional>
#include <vector>

namespace korvale::view {

static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

using simdjson::dom::element;

// The keys any record type uses, found in one pass over the object.
enum Key : std::uint8_t {
  kType,
  kTs,
  kState,
  kId,
  kName,
  kVendor,
  kHint,
  kRssi,
  kItems,
  kError,
  kCompanyId,
  kMfgHex,
  kServices,
  kTxPower,
  kConnectable,
  kRecordKeys
};
// The keys of a network item.
enum ItemKey : std::uint8_t {
  kItemId,
  kSsid,
  kBssid,
  kItemRssi,
  kSnr,
  kChannel,
  kWidth,
  kBand,
  kSecurity,
  kHotspot,
  kNoise,
  kItemKeys
};

template <std::size_t N>
struct Fields {
  std::array<element, N> value{};
  std::array<bool, N> present{};
};

// Key lookups by length first: this runs for every key of every line.
std::optional<Key> recordKey(std::string_view k) {
  switch (k.size()) {
    case 2:
      if (k == "ts") return kTs;
      if (k == "id") return kId;
      break;
    case 4:
      if (k == "type") return kType;
      if (k == "name") return kName;
      if (k == "hint") return kHint;
      if (k == "rssi") return kRssi;
      break;
    case 5:
      if (k == "state") return kState;
      if (k == "items") return kItems;
      if (k == "error") return kError;
      break;
    case 6:
      if (k == "vendor") return kVendor;
      break;
    case 7:
      if (k == "mfg_hex") return kMfgHex;
      break;
    case 8:
      if (k == "services") return kServices;
      if (k == "tx_power") return kTxPower;
      break;
    case 10:
      if (k == "company_id") return kCompanyId;
      break;
    case 11:
      if (k == "connectable") return kConnectable;
      break;
  }
  return std::nullopt;
}

std::optional<ItemKey> itemKey(std::string_view k) {
  switch (k.size()) {
    case 2:
      if (k == "id") return kItemId;
      break;
    case 3:
      if (k == "snr") return kSnr;
      break;
    case 4:
      if (k == "ssid") return kSsid;
      if (k == "rssi") return kItemRssi;
      if (k == "band") return kBand;
      break;
    case 5:
      if (k == "bssid") return kBssid;
      if (k == "width") return kWidth;
      if (k == "noise") return kNoise;
      break;
    case 7:
      if (k == "channel") return kChannel;
      break;
    case 8:
      if (k == "security") return kSecurity;
      break;
    case 10:
      if (k == "is_hotspot") return kHotspot;
      break;
  }
  return std::nullopt;
}

template <std::size_t N, typename KeyOf>
Fields<N> collect(simdjson::dom::object object, KeyOf keyOf) {
  Fields<N> fields;
  for (auto field : object) {
    if (const auto key = keyOf(field.key)) {
      fields.value[*key] = field.value;
      fields.present[*key] = true;
    }
  }
  return fields;
}

// Each getter gives false when the key is missing or holds another kind of value.
template <std::size_t N>
bool text(const Fields<N>& f, std::size_t key, std::string_view& out) {
  return f.present[key] && f.value[key].get_string().get(out) == simdjson::SUCCESS;
}
template <std::size_t N>
bool integer(const Fields<N>& f, std::size_t key, std::int64_t& out) {
  return f.present[key] && f.value[key].get_int64().get(out) == simdjson::SUCCESS;
}
template <std::size_t N>
bool number(const Fields<N>& f, std::size_t key, double& out) {
  return f.present[key] && f.value[key].get_double().get(out) == simdjson::SUCCESS;
}
template <std::size_t N>
bool boolean(const Fields<N>& f, std::size_t key, bool& out) {
  return f.present[key] && f.value[key].get_bool().get(out) == simdjson::SUCCESS;
}

bool network(element value, Network& n) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  const auto f = collect<kItemKeys>(object, itemKey);
  std::int64_t noise = 0;
  if (integer(f, kNoise, noise)) n.noise = noise;
  return text(f, kItemId, n.id) && text(f, kSsid, n.ssid) && text(f, kBssid, n.bssid) &&
         integer(f, kItemRssi, n.rssi) && integer(f, kSnr, n.snr) &&
         integer(f, kChannel, n.channel) && text(f, kWidth, n.width) && text(f, kBand, n.band) &&
         text(f, kSecurity, n.security) && boolean(f, kHotspot, n.hotspot);
}

// The optional keys of a ble record, each left empty when missing or of another kind.
void bleDetails(const Fields<kRecordKeys>& f, BleDetails& d, std::vector<std::string_view>& services) {
  text(f, kCompanyId, d.companyId);
  text(f, kMfgHex, d.mfgHex);
  services.clear();
  simdjson::dom::array list;
  if (f.present[kServices] && f.value[kServices].get_array().get(list) == simdjson::SUCCESS) {
    for (element item : list) {
      std::string_view uuid;
      if (item.get_string().get(uuid) == simdjson::SUCCESS) services.push_back(uuid);
    }
  }
  d.services = services;
  std::int64_t power = 0;
  d.txPower = integer(f, kTxPower, power) ? std::optional(power) : std::nullopt;
  bool flag = false;
  d.connectable = boolean(f, kConnectable, flag) ? std::optional(flag) : std::nullopt;
}

}  // namespace

struct RecordParser::State {
  // Bounded by the longest line the reader hands out.
  simdjson::dom::parser parser;
  std::vector<Network> items;
  bool details = false;
  BleDetails ble;
  std::vector<std::string_view> services;
};

RecordParser::RecordParser(bool details) : state_(std::make_unique<State>()) {
  state_->details = details;
}
RecordParser::~RecordParser() = default;

std::variant<Record, Skip> RecordParser::parse(std::string_view line) {
  element root;
  if (state_->parser.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS)
    return Skip::NotObject;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return Skip::NotObject;
  const auto f = collect<kRecordKeys>(object, recordKey);

  std::string_view type;
  double ts = 0;
  if (!text(f, kType, type)) return Skip::BadKey;
  std::size_t kind = 0;
  while (kind < kTypeNames.size() && kTypeNames[kind] != type) ++kind;
  if (kind == kTypeNames.size()) return Skip::UnknownType;
  if (!number(f, kTs, ts)) return Skip::BadKey;

  switch (kind) {
    case 0:
      return Record{Ready{ts}};
    case 1: {
      LocState r{{}, ts};
      if (!text(f, kState, r.state)) return Skip::BadKey;
      return Record{r};
    }
    case 2: {
      BleState r{{}, ts};
      if (!text(f, kState, r.state)) return Skip::BadKey;
      return Record{r};
    }
    case 3: {
      Ble r{};
      r.ts = ts;
      if (!text(f, kId, r.id) || !text(f, kName, r.name) || !text(f, kVendor, r.vendor) ||
          !text(f, kHint, r.hint) || !integer(f, kRssi, r.rssi))
        return Skip::BadKey;
      if (state_->details) {
        state_->ble = {};
        bleDetails(f, state_->ble, state_->services);
        r.details = &state_->ble;
      }
      return Record{r};
    }
    case 4: {
      simdjson::dom::array items;
      if (!f.present[kItems] || f.value[kItems].get_array().get(items) != simdjson::SUCCESS)
        return Skip::BadKey;
      state_->items.clear();
      for (element item : items) {
        Network n{};
        if (!network(item, n)) return Skip::BadKey;
        state_->items.push_back(n);
      }
      return Record{Wifi{state_->items, ts}};
    }
    default: {
      WifiError r{{}, ts};
      if (!text(f, kError, r.error)) return Skip::BadKey;
      return Record{r};
    }
  }
}

std::optional<RecordParser::Stats> RecordParser::parseStats(std::string_view payload) {
  element root;
  simdjson::dom::object object;
  if (state_->parser.parse(payload.data(), payload.size(), false).get(root) != simdjson::SUCCESS ||
      root.get_object().get(object) != simdjson::SUCCESS)
    return std::nullopt;
  Stats stats;
  for (auto field : object) {
    std::uint64_t n = 0;
    if (field.key == "dropped" && field.value.get_uint64().get(n) == simdjson::SUCCESS)
      stats.dropped = n;
    else if (field.key == "skipped" && field.value.get_uint64().get(n) == simdjson::SUCCESS)
      stats.skipped = n;
  }
  return stats;
}

}  // namespace korvale::view
