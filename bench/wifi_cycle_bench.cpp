// One Wi-Fi cycle's own processing for 100 networks: the scan dump's netlink messages decoded
// (attributes and information elements), labelled, and built into the "wifi" record; and the
// same with the record's JSON line. The kernel's part (the scan itself) is not in it.
//
// Counters: allocs = heap allocations per cycle, allocs_per_network = the same per network.
#include <benchmark/benchmark.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <string>
#include <vector>

#include "base/record.hpp"
#include "platform/linux/nl80211/nl80211_parse.hpp"
#include "support/counting_allocator.hpp"
#include "support/wifi_messages.hpp"
#include "wifi/scan_loop.hpp"

namespace {

using korvale::Record;
using korvale::sys::Nl80211Network;
using korvale::sys::parseScanMessage;
using namespace korvale::testing;
using MessagePtr = NlMessagePtr;

// The divisor for allocs_per_network as well as the dump's size. The registered benchmark names
// spell out 100, so they have to change along with it.
constexpr int kNetworks = 100;

// The elements a typical access point's probe response carries besides the ones decoded.
const Bytes kCommon =
    element(1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}) +
    element(7, {'K', 'R', 0x20, 0x24, 0x04, 0x17, 0x95, 0x05, 0x1E}) +
    element(45, Bytes(26, 0xEF)) + element(127, Bytes(10, 0x04)) + element(191, Bytes(12, 0x91)) +
    element(221, {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x80, 0x00, 0x03, 0xA4, 0x00, 0x00,
                  0x27, 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00}) +
    element(221,
            {0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02});

struct Template {
  std::uint32_t frequency;
  Bytes elements;
};

// Five shapes that take different paths through the decoder: the fourth has a zero-length SSID,
// the third has a multi-byte UTF-8 name and no htOperation element. Frequencies agree with the
// channel given to htOperation, for example 5180 = 5000 + 5 * 36.
std::vector<Template> templates() {
  const Bytes vht80 = element(192, {0x01, 42, 0x00, 0xFC, 0xFF});
  const Bytes he6 =
      element(255, {36, 0x00, 0x00, 0x02, 0x01, 0xFC, 0xFF, 0x25, 0x03, 0x27, 0x2F, 0x01});
  const Bytes eht320 = element(255, {106, 0x01, 0x44, 0x44, 0x44, 0x44, 0x04, 0x1F, 0x2F});
  return {
      {5180, ssid("Cafe Guest") + kCommon + rsn({2}) + htOperation(36, 0x05) + vht80},
      {2437,
       ssid("HomeNetwork-2.4G-Extended") + kCommon + rsn({2, 8}, 0x4C) + htOperation(6, 0x00)},
      {5955, ssid("내아이폰") + kCommon + rsn({8, 24}, 0xCC) + he6 + eht320},
      {5500, element(0, {}) + kCommon + rsn({1, 5}, 0x0C) + htOperation(100, 0x05) + vht80},
      {2462, ssid("Galaxy S23 Ultra 1234") + kCommon + rsn({2}) + htOperation(11, 0x07)},
  };
}

// A scan dump as the kernel sends it: one message per BSS.
std::vector<MessagePtr> scanDump() {
  const std::vector<Template> shapes = templates();
  std::vector<MessagePtr> dump;
  for (int i = 0; i < kNetworks; ++i) {
    // Shapes repeat in turn, so 100 networks give each of the five 20 times; network 7 takes shape
    // 2.
    const Template& shape = shapes[i % shapes.size()];
    dump.push_back(scanReply(
        [&](nl_msg* m) {
          // The index fills the last two bytes, high byte first, which keeps addresses distinct up
          // to 65536 networks; network 99 ends in 00:63.
          const std::uint8_t bssid[6] = {0x02,
                                         0x1A,
                                         0x11,
                                         0x00,
                                         static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i)};
          nla_put(m, NL80211_BSS_BSSID, sizeof bssid, bssid);
          nla_put_u32(m, NL80211_BSS_FREQUENCY, shape.frequency);
          // The ull suffix makes the product 64-bit: network 99 gives 12222222111, more than 32
          // bits hold.
          nla_put_u64(m, NL80211_BSS_TSF, 123456789ull * i);
          nla_put_u16(m, NL80211_BSS_BEACON_INTERVAL, 100);
          nla_put_u16(m, NL80211_BSS_CAPABILITY, 0x1511);
          nla_put(m, NL80211_BSS_INFORMATION_ELEMENTS, static_cast<int>(shape.elements.size()),
                  shape.elements.data());
          // The same elements go in a second time as the beacon's, so a message carries both
          // attributes.
          nla_put(m, NL80211_BSS_BEACON_IES, static_cast<int>(shape.elements.size()),
                  shape.elements.data());
          // Hundredths of a dBm, from -3000 (-30 dBm) for network 0 down to -8940 (-89.4 dBm) for
          // network 99. The attribute is unsigned, so the cast carries the negative value as its
          // two's complement bits.
          nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-3000 - 60 * i));
          nla_put_u32(m, NL80211_BSS_SEEN_MS_AGO, 40);
        },
        NLM_F_MULTI));
  }
  return dump;
}

// Decodes the dump as the nl80211 client does when its scan has ended.
class DumpInterface final : public korvale::platform::WifiInterface {
 public:
  // Keeps a reference only, so the dump must outlive this object.
  explicit DumpInterface(const std::vector<MessagePtr>& dump) : dump_(dump) {}
  // Decodes the whole dump afresh on every call. The vector starts empty without a reserve, so its
  // regrowth is part of the allocations counted; a message that yields no network is passed over.
  korvale::platform::WifiScanResult scanForNetworks() override {
    std::vector<Nl80211Network> networks;
    for (const MessagePtr& m : dump_)
      if (auto network = parseScanMessage(nlmsg_hdr(m.get()))) networks.push_back(*network);
    return {std::make_unique<korvale::sys::Nl80211Networks>(std::move(networks)), {}};
  }

 private:
  const std::vector<MessagePtr>& dump_;
};

class DumpClient final : public korvale::platform::WifiClient {
 public:
  explicit DumpClient(const std::vector<MessagePtr>& dump) : dump_(dump) {}
  // Each call puts a new DumpInterface on the heap, an allocation that decodeOnly doesn't have
  // because it keeps its own on the stack.
  std::unique_ptr<korvale::platform::WifiInterface> interface() override {
    return std::make_unique<DumpInterface>(dump_);
  }

 private:
  const std::vector<MessagePtr>& dump_;
};

// Call it straight after the timed loop, with a count taken just before it. The total is read
// first, so storing the counters can't add to it. kAvgIterations divides by the iterations: 250000
// allocations over 1000 iterations show as 250 and 2.5.
void countAllocations(benchmark::State& state, std::size_t before) {
  const double total = static_cast<double>(allocationCount.load() - before);
  state.counters["allocs"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  state.counters["allocs_per_network"] =
      benchmark::Counter(total / kNetworks, benchmark::Counter::kAvgIterations);
}

void decodeOnly(benchmark::State& state) {
  const std::vector<MessagePtr> dump = scanDump();
  DumpInterface interface(dump);
  // Taken once the dump exists, which keeps the cost of building the messages out of the result.
  const std::size_t before = allocationCount.load();
  // The returned networks are destroyed within the iteration, so freeing them is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(interface.scanForNetworks());
  countAllocations(state, before);
}

void cycle(benchmark::State& state) {
  const std::vector<MessagePtr> dump = scanDump();
  DumpClient client(dump);
  // A constant time gives every iteration the same input, and building the std::function here
  // keeps it out of the loop.
  const std::function<double()> clock = [] { return 1766112323.25; };
  const std::size_t before = allocationCount.load();
  for (auto _ : state) {
    Record record = korvale::wifiCycle(client, clock);
    benchmark::DoNotOptimize(record);
  }
  countAllocations(state, before);
}

// Repeats the work of cycle and adds serialisation, so the difference between the two results is
// the price of the line.
void cycleWithLine(benchmark::State& state) {
  const std::vector<MessagePtr> dump = scanDump();
  DumpClient client(dump);
  const std::function<double()> clock = [] { return 1766112323.25; };
  const std::size_t before = allocationCount.load();
  for (auto _ : state) {
    std::optional<std::string> line = korvale::jsonLine(korvale::wifiCycle(client, clock));
    // An empty result is reported as an error instead of passing for a fast run.
    if (!line) state.SkipWithError("the record did not serialise");
    benchmark::DoNotOptimize(line);
  }
  countAllocations(state, before);
}

BENCHMARK(decodeOnly)->Name("wifi/decode_100_networks")->Unit(benchmark::kMicrosecond);
BENCHMARK(cycle)->Name("wifi/cycle_100_networks")->Unit(benchmark::kMicrosecond);
BENCHMARK(cycleWithLine)->Name("wifi/cycle_100_networks_with_line")->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
