// Cost per record of our JSON line against nlohmann::json's dump, and of emit to a file against a
// bare write(2) of the same bytes. Prints the two ratios after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "output/emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvale::Record;

Record bleRecord() {
  return Record(12)
      .set("type", "ble")
      .set("id", "3F2504E0-4F89-51D3-9A0C-0305E82C3301")
      .set("name", "Galaxy Buds2 Pro")
      .set("vendor", "Apple")
      .set("hint", "iPhone/iPad/Watch")
      .set("company_id", "0x004C")
      .set("mfg_hex", "4C0010051C1A2B3C4D5E6F70")
      .set("services", Record::TextList{"FE9F", "180F"})
      .set("tx_power", nullptr)
      .set("rssi", -67)
      .set("connectable", false)
      .set("ts", 1766112323.123456);
}

Record wifiRecord() {
  Record::RecordList items;
  for (int i = 0; i < 30; ++i) {
    items.push_back(Record(11)
                        .set("id", "a4:2b:b0:12:34:" + std::to_string(10 + i))
                        .set("ssid", i % 3 ? "Cafe 5G" : "내아이폰")
                        .set("bssid", "a4:2b:b0:12:34:" + std::to_string(10 + i))
                        .set("rssi", -40 - i)
                        .set("noise", -95)
                        .set("snr", 55 - i)
                        .set("channel", 36 + 4 * (i % 8))
                        .set("width", "80MHz")
                        .set("band", "5GHz")
                        .set("security", i % 4 ? "WPA2" : "기타")
                        .set("is_hotspot", i % 3 == 0));
  }
  const auto count = static_cast<std::int64_t>(items.size());
  return Record(4)
      .set("type", "wifi")
      .set("items", items)
      .set("count", count)
      .set("ts", 1766112323.5);
}

nlohmann::json toJson(const Record& record);

nlohmann::json toJson(const Record::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Record::RecordList>) {
          nlohmann::json list = nlohmann::json::array();
          for (const Record& r : v) list.push_back(toJson(r));
          return list;
        } else {
          return v;
        }
      },
      value);
}

nlohmann::json toJson(const Record& record) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& field : record.fields()) object[field.key] = toJson(field.value);
  return object;
}

// As emit does it: into a buffer reused from record to record.
void ourLine(benchmark::State& state, const Record& record) {
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(korvale::jsonLineInto(record, scratch));
}

// The tree is built once, outside the timing: only the serialisation is measured.
void nlohmannDump(benchmark::State& state, const Record& record) {
  const nlohmann::json tree = toJson(record);
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump() + "\n");
}

// A file of this run's own, gone from its directory once opened.
int openTemp(const korvale::testing::TempDir& dir, const char* name) {
  const std::string path = dir / name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  unlink(path.c_str());
  return fd;
}

// emit and a bare write of the same line, in alternating batches of a thousand to two files that
// grow alike, so that a busy neighbour or the file system's state weighs on both the same. The
// counters are medians over the batches; "ratio" is the median of the batches' emit/write.
void emitAgainstWrite(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 1000;
  const Record record = bleRecord();
  const std::string line = *korvale::jsonLine(record);
  const korvale::testing::TempDir dir;
  korvale::outHandle = openTemp(dir, "emit");
  const int fd = openTemp(dir, "write");
  std::vector<double> emitNs, writeNs, ratios;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) korvale::emit(record);
    const auto emitted = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    const auto written = Clock::now();
    emitNs.push_back(std::chrono::duration<double, std::nano>(emitted - start).count() / kBatch);
    writeNs.push_back(std::chrono::duration<double, std::nano>(written - emitted).count() / kBatch);
    ratios.push_back(emitNs.back() / writeNs.back());
  }
  close(fd);
  close(*korvale::outHandle);
  korvale::outHandle.reset();
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["emit_ns"] = median(emitNs);
  state.counters["write_ns"] = median(writeNs);
  state.counters["ratio"] = median(ratios);
}

// Medians of five: the ratios come from separate runs, and one noisy run would swing them.
BENCHMARK_CAPTURE(ourLine, ble, bleRecord())->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(nlohmannDump, ble, bleRecord())->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(ourLine, wifi30, wifiRecord())->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(nlohmannDump, wifi30, wifiRecord())->Repetitions(5)->ReportAggregatesOnly();
// 400 batches bound each file to ~100 MB.
BENCHMARK(emitAgainstWrite)->Iterations(400)->Repetitions(3)->ReportAggregatesOnly();

// Keeps the per-iteration time of each run (the median where there are repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name =
          run.benchmark_name().substr(0, run.benchmark_name().rfind("_median"));
      times_[name] = run.GetAdjustedRealTime();
      if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end())
        times_[name + ":ratio"] = ratio->second;
    }
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    const double ta = reporter.time(a), tb = reporter.time(b);
    if (ta > 0 && tb > 0)
      std::printf("%-40s %6.2f\n", (std::string(a) + " / " + b).c_str(), ta / tb);
  };
  std::printf("\nratios (goal: dump/ours >= 5, emit/write <= 1.2)\n");
  ratio("nlohmannDump/ble/repeats:5", "ourLine/ble/repeats:5");
  ratio("nlohmannDump/wifi30/repeats:5", "ourLine/wifi30/repeats:5");
  const double emitOverWrite = reporter.time("emitAgainstWrite/iterations:400/repeats:3:ratio");
  if (emitOverWrite > 0) std::printf("%-40s %6.2f\n", "emit / write", emitOverWrite);
  std::printf("(%s)\n",
              "per-record times: the rows above; emit and write use files under $TMPDIR or /tmp");
  benchmark::Shutdown();
  return 0;
}
