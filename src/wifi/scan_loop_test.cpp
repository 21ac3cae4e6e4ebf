/*
 * Drives the Wi-Fi loop with a scripted client and recording hooks, then checks the records it
 * emitted, the pauses it asked for and the order of its calls. Most tests build a LoopRun, whose
 * constructor plays the whole script on the calling thread, so everything is settled before the
 * first check. The last two go through startWifiLoop, where a worker thread runs the loop: one
 * waits on a promise, the other expects a child process to exit.
 */
#include "wifi/scan_loop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "fakes/fake_wifi_client.hpp"
#include "support/record_capture.hpp"

namespace korvale {
namespace {

using fakes::CallLog;
using fakes::FakeCycle;
using fakes::FakeNetworkValues;
using fakes::FakeWifiClient;
using nlohmann::json;

const platform::WifiChannel kChannel6{6, platform::kWidth20MHz, platform::kBand2GHz};
const platform::WifiChannel kChannel36{36, platform::kWidth80MHz, platform::kBand5GHz};

// Runs `cycles` cycles against the script; every emit, clock read and pause goes into the log.
struct LoopRun {
  CallLog log;
  testing::RecordCapture capture;
  // Refers to this object's own `capture`, so a copied LoopRun would still read the original's
  // records.
  std::vector<json>& records = capture.records;
  std::vector<double> pauses;

  LoopRun(std::vector<FakeCycle> script, int cycles) {
    FakeWifiClient client(std::move(script), log);
    double now = 1000.0;
    WifiLoopHooks hooks{{capture.hooks([this](const json&) { log.push_back("emit"); }).emit,
                         [this, &now] {
                           log.push_back("clock");
                           // Adds before returning: the first reading is 1000.5, the second
                           // 1001.0, so "ts" tells which clock reading a record got.
                           return now += 0.5;
                         }},
                        [this, &cycles](double seconds) {
                          log.push_back("pause");
                          pauses.push_back(seconds);
                          // Counts down before answering: from 4 the answers are true, true, true,
                          // false, which gives four cycles and four pauses. The loop asks only
                          // after a cycle, so 1 still gives a full one.
                          return --cycles > 0;
                        }};
    runWifiLoop(client, hooks);
  }
};

json item(const LoopRun& run, std::size_t index) {
  return run.records.at(0)["items"].at(index);
}

TEST(WifiLoop, ReportsAMissingInterfaceUntilOneAppears) {
  const LoopRun run({FakeCycle::noInterface(), FakeCycle::noInterface(),
                     FakeCycle::scan({{.ssid = "Cafe"}}), FakeCycle::scan({})},
                    4);
  ASSERT_EQ(run.records.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(run.records[i], json({{"type", "wifi_error"},
                                    {"error", "Wi-Fi 인터페이스를 찾을 수 없습니다."},
                                    {"ts", 1000.5 + 0.5 * i}}))
        << i;
  }
  // Counts UTF-8 bytes: 13 Hangul syllables of 3 bytes and 10 ASCII characters make 49. The same
  // text with decomposed syllables would look alike but be longer.
  EXPECT_EQ(run.records[0]["error"].get<std::string>().size(), 49u);
  EXPECT_EQ(run.records[2]["type"], "wifi");
  EXPECT_EQ(run.records[3]["type"], "wifi");
  // The interface is asked for again every cycle, and every outcome gets the same pause.
  const CallLog expected = {"interface", "clock", "emit",      "pause", "interface",    "clock",
                            "emit",      "pause", "interface", "scan",  "net.rssiValue"};
  // Compares only the start of the log, up to the first read of the network in the third cycle.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.log.begin())) << run.log.size();
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "interface"), 4);
  EXPECT_EQ(run.pauses, std::vector<double>(4, 4.0));
}

TEST(WifiLoop, ReportsAFailedScanWithItsDescription) {
  const LoopRun run({FakeCycle::failure("Network is down"), FakeCycle::failure("")}, 2);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0],
            json({{"type", "wifi_error"}, {"error", "Network is down"}, {"ts", 1000.5}}));
  // A failure without a description still says something readable.
  EXPECT_EQ(run.records[1]["type"], "wifi_error");
  // wifiCycle substitutes its own text for an empty description. Only its presence is checked, so
  // the wording can change without touching this test.
  EXPECT_FALSE(run.records[1]["error"].get<std::string>().empty());
  EXPECT_EQ(run.pauses, std::vector<double>(2, 4.0));
}

TEST(WifiLoop, BuildsEachItemFromTheNetworkAndItsLabels) {
  const LoopRun run({FakeCycle::scan({{.rssi = -48,
                                       .noise = -92,
                                       .ssid = "my iPhone",
                                       .bssid = "aa:bb:cc:00:11:22",
                                       .channel = kChannel36,
                                       .security = {4, 13}}})},
                    1);
  ASSERT_EQ(run.records.size(), 1u);
  const json& record = run.records[0];
  // The four keys are "type", "items", "count" and "ts"; an added one fails here.
  EXPECT_EQ(record.size(), 4u);
  EXPECT_EQ(record["type"], "wifi");
  EXPECT_EQ(record["count"], 1);
  // The snr is -48 - (-92) = 44, and with a BSSID present the id is that BSSID alone. Security 4
  // by itself reads "WPA2" in a later test, so with 4 and 13 together the WPA3 label has to win.
  EXPECT_EQ(item(run, 0), json({{"id", "aa:bb:cc:00:11:22"},
                                {"ssid", "my iPhone"},
                                {"bssid", "aa:bb:cc:00:11:22"},
                                {"rssi", -48},
                                {"noise", -92},
                                {"snr", 44},
                                {"channel", 36},
                                {"width", "80MHz"},
                                {"band", "5GHz"},
                                {"security", "WPA3"},
                                {"is_hotspot", true}}));
  // Integers stay integers on the line.
  EXPECT_TRUE(item(run, 0)["snr"].is_number_integer());
}

TEST(WifiLoop, FiltersOnSignalBeforeReadingAnythingElse) {
  struct Case {
    std::int64_t rssi;
    bool kept;
  };
  // The floor of -110 is inclusive and there is no ceiling, so 5 and INT64_MAX pass. A 0 is above
  // the floor but is dropped by a rule of its own.
  const Case cases[] = {{-110, true}, {-111, false},  {0, false},         {-1, true},
                        {5, true},    {-9000, false}, {INT64_MIN, false}, {INT64_MAX, true}};
  std::vector<FakeNetworkValues> networks;
  for (const Case& c : cases)
    networks.push_back({.name = std::to_string(c.rssi), .rssi = c.rssi, .noise = 0});
  const LoopRun run({FakeCycle::scan(networks)}, 1);

  ASSERT_EQ(run.records.size(), 1u);
  std::vector<std::int64_t> kept;
  for (const json& it : run.records[0]["items"]) kept.push_back(it["rssi"]);
  // Filled in case order, so the comparison checks order as well as membership: -110, -1, 5,
  // INT64_MAX.
  std::vector<std::int64_t> expected;
  for (const Case& c : cases)
    if (c.kept) expected.push_back(c.rssi);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(run.records[0]["count"], expected.size());
  for (const Case& c : cases) {
    // The dot closes the network's name in the log entry. Without it, "-1" would also match the
    // reads of "-110" and "-111".
    const std::string prefix = std::to_string(c.rssi) + ".";
    const auto reads = std::count_if(run.log.begin(), run.log.end(),
                                     [&](const std::string& s) { return s.starts_with(prefix); });
    if (c.kept)
      EXPECT_GT(reads, 1) << c.rssi;
    else
      EXPECT_EQ(reads, 1) << c.rssi << ": only the RSSI may be read";
  }
  // A noise of 0 is no special case: the difference is the RSSI itself.
  EXPECT_EQ(run.records[0]["items"][0]["snr"], -110);
}

TEST(WifiLoop, DefaultsWithheldNamesAndAMissingChannel) {
  const LoopRun run(
      {FakeCycle::scan(
          {{.ssid = std::nullopt, .bssid = std::nullopt, .channel = kChannel6, .security = {4}},
           {.ssid = "Lab", .channel = std::nullopt, .security = {0}},
           {.ssid = "", .bssid = "", .channel = kChannel6}})},
      1);
  ASSERT_EQ(run.records.size(), 1u);
  const json withheld = item(run, 0);
  EXPECT_EQ(withheld["ssid"], "");
  EXPECT_EQ(withheld["bssid"], "");
  EXPECT_EQ(withheld["is_hotspot"], false);
  // With neither BSSID nor SSID the id begins straight at the channel part.
  EXPECT_EQ(withheld["id"], "#ch6#2.4GHz#WPA2");

  const json noChannel = item(run, 1);
  EXPECT_EQ(noChannel["channel"], 0);
  EXPECT_EQ(noChannel["width"], "");
  EXPECT_EQ(noChannel["band"], "");
  // A missing channel counts as number 0 with an empty band, hence "ch0" and nothing between the
  // next two hash signs.
  EXPECT_EQ(noChannel["id"], "Lab#ch0##Open");

  // Empty texts from the platform are the same as none.
  EXPECT_EQ(item(run, 2)["id"], "#ch6#2.4GHz#기타");
}

TEST(WifiLoop, WritesAnEmptyListWhenNothingPasses) {
  // The first scan finds no networks; the second finds two that the filter drops, one for its 0
  // and one for being under the floor. Both must end in the same kind of record.
  const LoopRun run({FakeCycle::scan({}), FakeCycle::scan({{.rssi = 0}, {.rssi = -120}})}, 2);
  ASSERT_EQ(run.records.size(), 2u);
  for (const json& record : run.records) {
    EXPECT_EQ(record["items"], json::array());
    EXPECT_EQ(record["count"], 0);
    EXPECT_TRUE(record["ts"].is_number());
  }
}

TEST(WifiLoop, KeepsEnumerationOrderAndDuplicatesAndTakesTheTimeLast) {
  // "a" and "c" differ only in the name used for logging, which is not part of an item, so a count
  // of 2 shows that equal networks are not merged.
  const LoopRun run({FakeCycle::scan({{.name = "a", .ssid = "Same", .channel = kChannel6},
                                      {.name = "b", .rssi = 0},
                                      {.name = "c", .ssid = "Same", .channel = kChannel6}})},
                    1);
  ASSERT_EQ(run.records.size(), 1u);
  ASSERT_EQ(run.records[0]["count"], 2);
  EXPECT_EQ(item(run, 0), item(run, 1));
  // "ts" is read once, after the last network has been read.
  const auto clock = std::find(run.log.begin(), run.log.end(), "clock");
  const auto lastRead = std::find(run.log.rbegin(), run.log.rend(), "c.supportsSecurity(0)");
  ASSERT_NE(clock, run.log.end());
  ASSERT_NE(lastRead, run.log.rend());
  // base() of a reverse iterator points one past the element found. If the last read is at index
  // 9, it gives 10, so the clock entry must be at 10 or later.
  EXPECT_LE(lastRead.base() - run.log.begin(), clock - run.log.begin());
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "clock"), 1);
}

TEST(WifiLoop, ACycleThatThrowsStillGivesItsRecordAndTheLoopGoesOn) {
  // Throws on the first call and has no interface on the second, so the second record proves that
  // the loop survived the exception.
  struct ThrowingClient : platform::WifiClient {
    int calls = 0;
    std::unique_ptr<platform::WifiInterface> interface() override {
      if (++calls == 1) throw std::runtime_error("out of sockets");
      return nullptr;
    }
  } client;
  std::vector<json> records;
  int cycles = 2;
  runWifiLoop(client, {{[&](const Record& r) { records.push_back(json::parse(*jsonLine(r))); },
                        [] { return 1.0; }},
                       [&](double) { return --cycles > 0; }});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], json({{"type", "wifi_error"}, {"error", "out of sockets"}, {"ts", 1.0}}));
  EXPECT_EQ(records[1]["error"], "Wi-Fi 인터페이스를 찾을 수 없습니다.");
}

TEST(StartWifiLoop, ReturnsAtOnceAndRunsOnTheUtilityWorker) {
  CallLog log;
  FakeWifiClient client({FakeCycle::noInterface()}, log);
  // Shared with the worker, which may still be unwinding when the test returns.
  auto done = std::make_shared<std::promise<std::string>>();
  // Written by emit and read by pause, both on the worker; the promise then carries the name to
  // the test's thread.
  auto emittedOn = std::make_shared<std::string>();
  auto threadName = done->get_future();
  WifiLoopHooks hooks{{[emittedOn](const Record&) {
                         // "korvale.wifi" takes 13 bytes with its terminator, so it fits.
                         char name[16] = {};
                         pthread_getname_np(pthread_self(), name, sizeof name);
                         *emittedOn = name;
                       },
                       [] { return 0.0; }},
                      [done, emittedOn](double) {
                        // A promise accepts one value and a second set_value would throw, so the
                        // pause has to end the loop after this cycle.
                        done->set_value(*emittedOn);
                        return false;
                      }};
  startWifiLoop(client, std::move(hooks));
  // The worker holds `client`, a local, by reference. The pause comes after the only cycle, so
  // once the future is ready the loop makes no more calls on it.
  ASSERT_EQ(threadName.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(threadName.get(), "korvale.wifi");
}

// When not even the error record of a failed cycle can be made, Wi-Fi is gone and the stream
// cannot say so: the process ends, with the status and the line that do.
TEST(StartWifiLoopDeathTest, AWorkerThatCannotReportEndsTheProcess) {
  // Runs the child by starting the test binary again instead of only forking, which matters for a
  // test that involves threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The clock throws twice: first for the missing-interface record in wifiCycle, then for the
  // error record in runWifiLoop's catch. The second exception leaves the loop and reaches the
  // worker's handler, which ends the process, so the empty emit is never called.
  EXPECT_EXIT(
      {
        CallLog log;
        FakeWifiClient client({FakeCycle::noInterface()}, log);
        startWifiLoop(client, {{[](const Record&) {}, []() -> double { throw std::bad_alloc(); }},
                               [](double) { return true; }});
        // Bounded: a worker that ended quietly fails the test rather than hanging it.
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(1),
      "^korvale: the Wi-Fi worker cannot report its scans: std::bad_alloc\n$");
}

}  // namespace
}  // namespace korvale
