/*
 * Turns one line of JSON into a typed record, or into the reason why it was skipped. A line is
 * parsed into simdjson's tree, its known keys are gathered into numbered slots in a single pass,
 * and the fields its type requires are then read from those slots with a check of their kind. The
 * texts in a result are views into the parser's own buffers, and ble details point into the
 * parser's state. A result must therefore be used up before the same RecordParser is asked to
 * parse anything else, statistics included.
 */
#include "parse.hpp"

#include <simdjson.h>

#include <array>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/record_schema.hpp"

namespace korvale::view {

// simdjson reads whole blocks and may run past the end of the text. The parse calls below tell it
// not to copy the input first, so callers must leave kPadding readable bytes after each line.
static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

using simdjson::dom::element;

// The keys of a record that this reader uses, and those of a network: each collected in one
// pass over the object, in the slot of its place here.
constexpr std::array kRecordKeys = {
    schema::kType,      schema::kTs,     schema::kState,    schema::kId,      schema::kName,
    schema::kVendor,    schema::kHint,   schema::kRssi,     schema::kItems,   schema::kError,
    schema::kCompanyId, schema::kMfgHex, schema::kServices, schema::kTxPower, schema::kConnectable};
constexpr std::array kItemKeys = std::to_array(schema::kNetworkKeys);

// Gives N when the name is not in the list; `read` relies on that to reject such a key at compile
// time.
template <std::size_t N>
constexpr std::size_t slotOf(const std::array<schema::Key, N>& keys, std::string_view name) {
  std::size_t i = 0;
  while (i < N && keys[i].name != name) ++i;
  return i;
}
template <const schema::Key& K>
constexpr auto kRecordSlot = static_cast<std::uint8_t>(slotOf(kRecordKeys, K.name));
template <const schema::Key& K>
constexpr auto kItemSlot = static_cast<std::uint8_t>(slotOf(kItemKeys, K.name));

// Key lookups by length first: this runs for every key of every line. That each finds every key of
// its list, in its slot, is checked at compile time (findsEach, below).
constexpr std::optional<std::uint8_t> recordSlot(std::string_view k) {
  using namespace schema;
  // A key of another length is turned away without comparing any text, and "ts" needs one
  // comparison. The lengths are written out by hand, so a key renamed in the schema to another
  // length needs a new case here.
  switch (k.size()) {
    case 2:
      if (k == kTs.name) return kRecordSlot<kTs>;
      if (k == kId.name) return kRecordSlot<kId>;
      break;
    case 4:
      if (k == kType.name) return kRecordSlot<kType>;
      if (k == kName.name) return kRecordSlot<kName>;
      if (k == kHint.name) return kRecordSlot<kHint>;
      if (k == kRssi.name) return kRecordSlot<kRssi>;
      break;
    case 5:
      if (k == kState.name) return kRecordSlot<kState>;
      if (k == kItems.name) return kRecordSlot<kItems>;
      if (k == kError.name) return kRecordSlot<kError>;
      break;
    case 6:
      if (k == kVendor.name) return kRecordSlot<kVendor>;
      break;
    case 7:
      if (k == kMfgHex.name) return kRecordSlot<kMfgHex>;
      break;
    case 8:
      if (k == kServices.name) return kRecordSlot<kServices>;
      if (k == kTxPower.name) return kRecordSlot<kTxPower>;
      break;
    case 10:
      if (k == kCompanyId.name) return kRecordSlot<kCompanyId>;
      break;
    case 11:
      if (k == kConnectable.name) return kRecordSlot<kConnectable>;
      break;
  }
  return std::nullopt;
}

// Kept apart from recordSlot because the slots differ: a name such as "rssi" occurs in both lists,
// each with its own place.
constexpr std::optional<std::uint8_t> itemSlot(std::string_view k) {
  using namespace schema;
  switch (k.size()) {
    case 2:
      if (k == kId.name) return kItemSlot<kId>;
      break;
    case 3:
      if (k == kSnr.name) return kItemSlot<kSnr>;
      break;
    case 4:
      if (k == kSsid.name) return kItemSlot<kSsid>;
      if (k == kRssi.name) return kItemSlot<kRssi>;
      if (k == kBand.name) return kItemSlot<kBand>;
      break;
    case 5:
      if (k == kBssid.name) return kItemSlot<kBssid>;
      if (k == kWidth.name) return kItemSlot<kWidth>;
      if (k == kNoise.name) return kItemSlot<kNoise>;
      break;
    case 7:
      if (k == kChannel.name) return kItemSlot<kChannel>;
      break;
    case 8:
      if (k == kSecurity.name) return kItemSlot<kSecurity>;
      break;
    case 10:
      if (k == kIsHotspot.name) return kItemSlot<kIsHotspot>;
      break;
  }
  return std::nullopt;
}

// Every listed key is found in its slot, whatever the schema's names become.
template <std::size_t N>
constexpr bool findsEach(const std::array<schema::Key, N>& keys,
                         std::optional<std::uint8_t> (*find)(std::string_view)) {
  // An empty result compares unequal to any number, so a key that is not found fails here just
  // like one in the wrong slot.
  for (std::size_t i = 0; i < N; ++i)
    if (find(keys[i].name) != i) return false;
  return true;
}
static_assert(findsEach(kRecordKeys, recordSlot));
static_assert(findsEach(kItemKeys, itemSlot));

// A value may only be touched when its `present` flag is set, since a default element refers to no
// document.
template <const auto& Keys>
struct Fields {
  std::array<element, Keys.size()> value{};
  std::array<bool, Keys.size()> present{};
};

// Unknown keys are ignored. If a key occurs twice the last one wins: {"ts":1,"ts":2} gives 2.
template <const auto& Keys, typename SlotOf>
Fields<Keys> collect(simdjson::dom::object object, SlotOf slot) {
  Fields<Keys> fields;
  for (auto field : object) {
    if (const auto at = slot(field.key)) {
      fields.value[*at] = field.value;
      fields.present[*at] = true;
    }
  }
  return fields;
}

// The value under key `K` read as the schema's kind for it: false when the key is missing or
// holds another kind of value.
template <const schema::Key& K, const auto& Keys, typename T>
bool read(const Fields<Keys>& f, T& out) {
  // Worked out while compiling, so reading a field costs one flag test and no search.
  constexpr std::size_t i = slotOf(Keys, K.name);
  static_assert(i < Keys.size(), "a key that is not collected");
  if (!f.present[i]) return false;
  using schema::Kind;
  if constexpr (K.kind == Kind::kText) {
    static_assert(std::is_same_v<T, std::string_view>);
    return f.value[i].get_string().get(out) == simdjson::SUCCESS;
  } else if constexpr (K.kind == Kind::kInteger || K.kind == Kind::kIntegerOrNull) {
    static_assert(std::is_same_v<T, std::int64_t>);
    // Null is not an integer, so a null value reads as false, the same as a missing key. A number
    // with a fraction is refused as well.
    return f.value[i].get_int64().get(out) == simdjson::SUCCESS;
  } else if constexpr (K.kind == Kind::kReal) {
    static_assert(std::is_same_v<T, double>);
    // Whole numbers are accepted too, so "ts":1 reads as 1.0.
    return f.value[i].get_double().get(out) == simdjson::SUCCESS;
  } else if constexpr (K.kind == Kind::kBoolean) {
    static_assert(std::is_same_v<T, bool>);
    return f.value[i].get_bool().get(out) == simdjson::SUCCESS;
  } else {
    static_assert(std::is_same_v<T, simdjson::dom::array>);
    return f.value[i].get_array().get(out) == simdjson::SUCCESS;
  }
}

// Noise is the one key that may be missing or null. All others are required, and the chain stops
// at the first that fails, leaving `n` half filled, so the caller must discard it on false.
bool network(element value, Network& n) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  const auto f = collect<kItemKeys>(object, itemSlot);
  std::int64_t noise = 0;
  if (read<schema::kNoise>(f, noise)) n.noise = noise;
  return read<schema::kId>(f, n.id) && read<schema::kSsid>(f, n.ssid) &&
         read<schema::kBssid>(f, n.bssid) && read<schema::kRssi>(f, n.rssi) &&
         read<schema::kSnr>(f, n.snr) && read<schema::kChannel>(f, n.channel) &&
         read<schema::kWidth>(f, n.width) && read<schema::kBand>(f, n.band) &&
         read<schema::kSecurity>(f, n.security) && read<schema::kIsHotspot>(f, n.hotspot);
}

// The optional keys of a ble record, each left empty when missing or of another kind.
void bleDetails(const Fields<kRecordKeys>& f, BleDetails& d,
                std::vector<std::string_view>& services) {
  // The results are ignored on purpose: a failed read leaves the field as it was, so the caller
  // has to pass in a fresh `d`.
  read<schema::kCompanyId>(f, d.companyId);
  read<schema::kMfgHex>(f, d.mfgHex);
  services.clear();
  simdjson::dom::array list;
  if (read<schema::kServices>(f, list)) {
    for (element item : list) {
      std::string_view uuid;
      // An entry that is not text is left out and the rest are kept: ["180D", 5] gives just
      // "180D".
      if (item.get_string().get(uuid) == simdjson::SUCCESS) services.push_back(uuid);
    }
  }
  // Taken only when the list is complete, as push_back can still extend or move it.
  d.services = services;
  std::int64_t power = 0;
  d.txPower = read<schema::kTxPower>(f, power) ? std::optional(power) : std::nullopt;
  bool flag = false;
  d.connectable = read<schema::kConnectable>(f, flag) ? std::optional(flag) : std::nullopt;
}

}  // namespace

struct RecordParser::State {
  // Bounded by the longest line the reader hands out.
  simdjson::dom::parser parser;
  // Kept between calls so that its memory is reused from one scan to the next.
  std::vector<Network> items;
  bool details = false;
  BleDetails ble;
  std::vector<std::string_view> services;
};

RecordParser::RecordParser(bool details) : state_(std::make_unique<State>()) {
  state_->details = details;
}
// Defined here because destroying the unique_ptr needs the complete State, which only this source
// has.
RecordParser::~RecordParser() = default;

std::variant<Record, Skip> RecordParser::parse(std::string_view line) {
  element root;
  if (state_->parser.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS)
    return Skip::kNotObject;
  simdjson::dom::object object;
  // Valid JSON can still be the wrong shape: "[]" parses but is no object.
  if (root.get_object().get(object) != simdjson::SUCCESS) return Skip::kNotObject;
  const auto f = collect<kRecordKeys>(object, recordSlot);

  std::string_view word;
  double ts = 0;
  // The order of these checks decides the reason given. An unknown type that also lacks "ts" is
  // reported as kUnknownType, because the type is looked up before the time is read.
  if (!read<schema::kType>(f, word)) return Skip::kBadKey;
  const std::optional<schema::Type> type = schema::typeNamed(word);
  if (!type) return Skip::kUnknownType;
  if (!read<schema::kTs>(f, ts)) return Skip::kBadKey;

  switch (*type) {
    case schema::Type::kReady:
      return Record{Ready{ts}};
    case schema::Type::kLocState: {
      LocState r{{}, ts};
      if (!read<schema::kState>(f, r.state)) return Skip::kBadKey;
      return Record{r};
    }
    case schema::Type::kBleState: {
      BleState r{{}, ts};
      if (!read<schema::kState>(f, r.state)) return Skip::kBadKey;
      return Record{r};
    }
    case schema::Type::kBle: {
      Ble r{};
      r.ts = ts;
      // All five must be present, but a text may be empty: a device without a name sends
      // "name":"".
      if (!read<schema::kId>(f, r.id) || !read<schema::kName>(f, r.name) ||
          !read<schema::kVendor>(f, r.vendor) || !read<schema::kHint>(f, r.hint) ||
          !read<schema::kRssi>(f, r.rssi))
        return Skip::kBadKey;
      if (state_->details) {
        // Reset first, because bleDetails does not touch fields whose keys are missing and the
        // previous device's company id would otherwise show up on this one.
        state_->ble = {};
        bleDetails(f, state_->ble, state_->services);
        r.details = &state_->ble;
      }
      return Record{r};
    }
    case schema::Type::kWifi: {
      simdjson::dom::array items;
      if (!read<schema::kItems>(f, items)) return Skip::kBadKey;
      state_->items.clear();
      for (element item : items) {
        Network n{};
        // One bad network rejects the whole scan. A scan replaces the one before it, so a
        // shortened list would look as if networks had vanished.
        if (!network(item, n)) return Skip::kBadKey;
        state_->items.push_back(n);
      }
      return Record{Wifi{state_->items, ts}};
    }
    case schema::Type::kWifiError: {
      WifiError r{{}, ts};
      if (!read<schema::kError>(f, r.error)) return Skip::kBadKey;
      return Record{r};
    }
  }
  // Each case above returns, so this is reached only if the type has a value that none of them
  // handles.
  return Skip::kUnknownType;
}

// Uses the same parser as parse, with the same need for padding after the text. Gives nothing if
// the payload is not a JSON object, but does not ask for any key.
std::optional<RecordParser::Stats> RecordParser::parseStats(std::string_view payload) {
  element root;
  simdjson::dom::object object;
  if (state_->parser.parse(payload.data(), payload.size(), false).get(root) != simdjson::SUCCESS ||
      root.get_object().get(object) != simdjson::SUCCESS)
    return std::nullopt;
  Stats stats;
  for (auto field : object) {
    std::uint64_t n = 0;
    // A negative or non-numeric count is passed over and leaves its field as it was, so
    // {"dropped":4,"skipped":-1} sets only `dropped`.
    if (field.key == "dropped" && field.value.get_uint64().get(n) == simdjson::SUCCESS)
      stats.dropped = n;
    else if (field.key == "skipped" && field.value.get_uint64().get(n) == simdjson::SUCCESS)
      stats.skipped = n;
  }
  return stats;
}

}  // namespace korvale::view
