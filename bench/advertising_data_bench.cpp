// Cost of decoding one advertising report's structures, the work the management path does per
// advertisement before the record: a typical full 31-byte advertisement (flags, a 16-bit UUID
// list, TX power, a name, manufacturer data), and the same with a scan response carrying a
// 128-bit UUID and a longer name. Read the time column as ns per parse; allocs counts the heap
// allocations per parse once the parser's storage has grown (0: none).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/linux/bluez/advertising_data.hpp"
#include "support/counting_allocator.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kAdvertising = {
    0x02, 0x01, 0x06,                                      // flags
    0x05, 0x03, 0x0D, 0x18, 0x0F, 0x18,                    // 180D, 180F
    0x02, 0x0A, 0xFC,                                      // TX power -4
    0x08, 0x09, 'H',  'R',  'M',  ' ',  '4',  '2',  'C',   // complete name
    0x08, 0xFF, 0x6B, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,  // manufacturer data
    0x00,                                                  // padding to 31 bytes
};

const Bytes kScanResponse = {
    0x11, 0x07, 0x9E, 0xCA, 0xDC, 0x24, 0x0E, 0xE5, 0xA9, 0xE0, 0x93, 0xF3, 0xA3,
    0xB5, 0x01, 0x00, 0x40, 0x6E,  // 6E400001-B5A3-F393-E0A9-E50E24DCCA9E
    0x0C, 0x09, 'H',  'R',  'M',  ' ',  'S',  't',  'r',  'a',  'p',  ' ',  '4',
};

// One parser for every report, as the management path keeps one; the first parse grows it.
void parseEach(benchmark::State& state, const Bytes& advertising, const Bytes& scanResponse) {
  korvale::sys::AdvertisingData parsed;
  parsed.parse(advertising, scanResponse);
  const std::size_t before = korvale::testing::allocationCount.load();
  for (auto _ : state) {
    parsed.parse(advertising, scanResponse);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(korvale::testing::allocationCount.load() - before),
                         benchmark::Counter::kAvgIterations);
}

void BM_Advertisement31(benchmark::State& state) {
  parseEach(state, kAdvertising, {});
}
BENCHMARK(BM_Advertisement31);

void BM_AdvertisementWithScanResponse(benchmark::State& state) {
  parseEach(state, kAdvertising, kScanResponse);
}
BENCHMARK(BM_AdvertisementWithScanResponse);

}  // namespace

BENCHMARK_MAIN();
