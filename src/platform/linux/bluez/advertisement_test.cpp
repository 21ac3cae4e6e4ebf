/*
 * Checks how AdvertisementView hands one advertisement to a central delegate, and how
 * serviceUuidText shortens a UUID's text. A fill callback writes the model, deliver passes the
 * view to Reader, and Reader copies what it can read into an owned Read. The tests compare that
 * copy after deliver has returned. One view serves several deliveries, so a value left from an
 * earlier one shows up as a mismatch.
 */
#include "platform/linux/bluez/advertisement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The expected values name only the fields a case sets; the rest are empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvale::sys {
namespace {

using platform::AdvertisementKey;
using Bytes = std::vector<std::uint8_t>;

// Does nothing when asked to scan: deliver needs a central to pass on, and Reader's callbacks
// ignore it.
class NoCentral final : public platform::CentralManager {
 public:
  platform::CentralState state() const override { return platform::kCentralPoweredOn; }
  void scanForPeripherals(const platform::ScanRequest&) override {}
};

// What a delegate can read of one advertisement through the seam, owned.
struct Read {
  std::string id;
  std::optional<std::string> peripheralName;
  // Unset means the key had no entry, while a set but empty value means an entry with no bytes.
  // The table below relies on the difference.
  std::optional<Bytes> manufacturerData;
  std::optional<std::string> localName;
  std::optional<std::int64_t> connectable;
  std::optional<std::int64_t> txPower;
  std::optional<std::vector<std::string>> services;
  bool operator==(const Read&) const = default;
};

// Reads everything when `readAll`, nothing otherwise.
class Reader final : public platform::CentralManagerDelegate {
 public:
  bool readAll = true;
  // Replaced whole by each report that is read; a delivery with readAll off leaves it as it was.
  Read last;

  void centralManagerDidUpdateState(platform::CentralManager&) override {}
  void centralManagerDidDiscoverPeripheral(platform::CentralManager&,
                                           const platform::Peripheral& peripheral,
                                           const platform::AdvertisementData& data,
                                           std::int64_t) override {
    if (!readAll) return;
    // Starts empty for each report, so a key that is not found stays unset instead of keeping an
    // older value.
    Read r;
    peripheral.identifierInto(r.id);
    if (std::string name; peripheral.nameInto(name)) r.peripheralName = name;
    if (const auto* v = data.find(AdvertisementKey::kManufacturerData)) {
      // std::get also checks the entry's type: a value stored as another alternative throws and
      // fails the test.
      const auto bytes = std::get<std::span<const std::uint8_t>>(*v);
      r.manufacturerData.emplace(bytes.begin(), bytes.end());
    }
    if (const auto* v = data.find(AdvertisementKey::kLocalName))
      r.localName.emplace(std::get<std::string_view>(*v));
    if (const auto* v = data.find(AdvertisementKey::kIsConnectable))
      r.connectable = std::get<std::int64_t>(*v);
    if (const auto* v = data.find(AdvertisementKey::kTxPowerLevel))
      r.txPower = std::get<std::int64_t>(*v);
    if (const auto* v = data.find(AdvertisementKey::kServiceUUIDs)) {
      // Set before the loop, so that an empty list still counts as an entry.
      r.services.emplace();
      for (const auto& uuid : std::get<std::span<const platform::ServiceUuid>>(*v))
        r.services->push_back(uuid.text);
    }
    last = r;
  }
};

TEST(AdvertisementView, EachKeyReadsItsPartOfTheModel) {
  const Bytes mfg = {0x4C, 0x00, 0x12};
  // 180D stands twice because the view is expected to pass the list on as it is; dropping repeats
  // is not its work. These are named objects because the model takes spans of them.
  const std::vector<platform::ServiceUuid> uuids = {{"180D"}, {"180D"}, {"FE2C1234"}};
  const struct Case {
    const char* name;
    Advertisement model;
    Read want;
  } cases[] = {
      {"nothing but the id", {.id = "ID-1"}, {.id = "ID-1"}},
      {"everything",
       {.id = "ID-2",
        .localName = "Tag",
        .knownName = "Known",
        .manufacturerData = mfg,
        .services = uuids,
        .txPower = -8,
        .connectable = true},
       {.id = "ID-2",
        .peripheralName = "Known",
        .manufacturerData = mfg,
        .localName = "Tag",
        .connectable = 1,
        .txPower = -8,
        .services = std::vector<std::string>{"180D", "180D", "FE2C1234"}}},
      {"empty texts and lists are entries",
       {.id = "ID-3",
        .localName = "",
        .manufacturerData = std::span<const std::uint8_t>(),
        .services = std::span<const platform::ServiceUuid>(),
        .connectable = false},
       {.id = "ID-3",
        .manufacturerData = Bytes{},
        .localName = "",
        .connectable = 0,
        .services = std::vector<std::string>{}}},
  };
  // One view and one reader for every case, forwards then backwards: nothing of one report may
  // show in the next.
  AdvertisementView view;
  Reader reader;
  NoCentral central;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // The first pass runs 0, 1, 2 and the second 2, 1, 0. So the full report comes right before
      // the one with empty entries, and later right before the one with only an id, where anything
      // left over would show.
      const Case& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
      view.deliver(
          -60, [&](Advertisement& model) { model = c.model; }, central, reader);
      EXPECT_EQ(reader.last, c.want) << c.name;
    }
  }
}

// The model is filled when first read, once, and not at all when nothing is read: a report the
// survey turns away costs nothing more.
TEST(AdvertisementView, FilledOnlyWhenReadAndOnce) {
  AdvertisementView view;
  Reader reader;
  NoCentral central;
  int fills = 0;
  // Counts over both deliveries: 0 after the first and 1 after the second, so neither a fill too
  // early nor a repeated one can hide.
  const auto fill = [&](Advertisement& model) {
    ++fills;
    // Only the id is set. The other six reads ask for fields this leaves alone, and they must not
    // start another fill.
    model.id = "ID";
  };
  reader.readAll = false;
  view.deliver(-60, fill, central, reader);
  EXPECT_EQ(fills, 0);
  reader.readAll = true;
  view.deliver(-60, fill, central, reader);
  EXPECT_EQ(fills, 1) << "read seven times, filled once";
}

TEST(Advertisement, ServiceUuidText) {
  // On the base UUID the tail is dropped: 0000180d gives 180D, while fe2c1234 keeps its eight
  // digits as its upper half is not zero. One digit off the base, as in the tail ending fc, keeps
  // all 36 characters in upper case. A wrong length, a plus sign in place of a hyphen or a digit
  // beyond f is refused.
  const struct {
    const char* in;
    // Unset where the text must be refused.
    std::optional<std::string> out;
  } cases[] = {
      {"0000180d-0000-1000-8000-00805f9b34fb", "180D"},
      {"0000FE2C-0000-1000-8000-00805F9B34FB", "FE2C"},
      {"fe2c1234-0000-1000-8000-00805f9b34fb", "FE2C1234"},
      {"00000000-0000-1000-8000-00805f9b34fb", "0000"},
      {"0000180d-0000-1000-8000-00805f9b34fc", "0000180D-0000-1000-8000-00805F9B34FC"},
      {"6e400001-b5a3-f393-e0a9-e50e24dcca9e", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
      {"180d", std::nullopt},
      {"0000180d-0000-1000-8000-00805f9b34fb0", std::nullopt},
      {"0000180d+0000-1000-8000-00805f9b34fb", std::nullopt},
      {"0000180g-0000-1000-8000-00805f9b34fb", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show both outcomes: a refused text must leave it untouched, an accepted
    // one must replace it.
    std::string out = "before";
    EXPECT_EQ(serviceUuidText(c.in, out), c.out.has_value()) << c.in;
    EXPECT_EQ(out, c.out.value_or("before")) << c.in;
  }
}

}  // namespace
}  // namespace korvale::sys
