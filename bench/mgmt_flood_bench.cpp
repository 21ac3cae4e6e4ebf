// CPU per advertisement on the management path, by bench/ble_flood.py's method: a flood at a
// fixed rate, and the CPU time of the receiving side per advertisement. The real reader takes
// Device Found frames from a socket pair whose other end a pacing thread writes, on an sd-event
// loop of its own; each becomes a record through the central's steps (identifier, the cache's
// name, the advertisement data) and BLEScanner, written by the real emit to a file. Only the
// loop thread's CPU is counted, as only it is korvale's. The floor takes the same frames the
// least a reader can: poll, recv, and for each Device Found whose lengths add up one fixed line
// as long as korvale's, written with write(2). The two take turns in rounds at each rate. Prints
// both, the ratio (goal <= 1.25) and its spread over the rounds; asserts nothing.
//
// Usage: build/mgmt_flood_bench [EVENTS-PER-RATE]   (make benchmarks first)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/ble_scanner.hpp"
#include "output/emitter.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"
#include "platform/linux/bluez/mgmt_advertisement.hpp"
#include "platform/linux/bluez/mgmt_reader.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace korvale;
using namespace korvale::sys;

class NoCentral final : public platform::CentralManager {
 public:
  platform::CentralState state() const override { return platform::kCentralPoweredOn; }
  void scanForPeripherals(const platform::ScanRequest&) override {}
};

std::vector<std::uint8_t> deviceFound(unsigned device) {
  // An iPhone's Nearby Info with flags: 100 devices in turn, public addresses.
  const std::vector<std::uint8_t> eir = {0x02, 0x01, 0x1A, 0x0A, 0xFF, 0x4C, 0x00,
                                         0x10, 0x05, 0x03, 0x1C, 0x1D, 0x2E, 0x3F};
  std::vector<std::uint8_t> f = {0x12, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(14 + eir.size()),
                                 0x00};
  const std::uint8_t params[] = {static_cast<std::uint8_t>(device),
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0xC0,
                                 1,
                                 static_cast<std::uint8_t>(-60),
                                 0,
                                 0,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(eir.size()),
                                 0};
  f.insert(f.end(), std::begin(params), std::end(params));
  f.insert(f.end(), eir.begin(), eir.end());
  return f;
}

double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What reads the frames on the receiving thread until `events` have been delivered, then closes
// the socket; returns that thread's CPU seconds.
using Receiver = std::function<double(int fd, long events, std::atomic<long>& delivered)>;

// The management path as korvale runs it.
double korvaleReader(int fd, long events, std::atomic<long>& delivered) {
  sd_event* event = nullptr;
  sd_event_new(&event);
  BLEScanner scanner([](platform::CentralManagerDelegate&, std::unique_ptr<platform::SerialQueue>) {
    return std::make_unique<NoCentral>();
  });
  NoCentral central;
  BluezObjects objects;  // the central's cache; empty, so each lookup misses as for a new device
  MgmtReports reports;
  AdvertisementView view;
  const std::string adapterPath = "/org/bluez/hci0";
  BluezAdapter adapter;
  adapter.address = "00:AA:01:00:00:23";
  MgmtReader reader(
      event,
      [&](std::uint16_t, const MgmtDeviceFound& found) {
        reports.deliver(found, objects, adapterPath, adapter, view, central, scanner);
        delivered.fetch_add(1, std::memory_order_relaxed);
      },
      [&] { return fd; });
  reader.open();
  const double start = threadCpuSeconds();
  while (delivered.load() < events) sd_event_run(event, 100000);
  const double cpu = threadCpuSeconds() - start;
  sd_event_unref(event);
  return cpu;
}

// The floor: the same frames, and one fixed line each to `out`.
Receiver floorReader(int out, std::string line) {
  return [out, line = std::move(line)](int fd, long events, std::atomic<long>& delivered) {
    const double start = threadCpuSeconds();
    std::uint8_t frame[1024];
    while (delivered.load(std::memory_order_relaxed) < events) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      for (ssize_t n; (n = recv(fd, frame, sizeof frame, 0)) > 0;) {
        // What any reader must check to find the report: a Device Found whose header's length,
        // and the event's own length of its advertising data, agree with what came.
        const auto le16 = [&](int at) { return frame[at] | frame[at + 1] << 8; };
        if (n < 20 || le16(0) != 0x0012 || le16(4) != n - 6 || le16(18) != n - 20) continue;
        if (write(out, line.data(), line.size()) < 0) std::exit(1);
        delivered.fetch_add(1, std::memory_order_relaxed);
      }
    }
    const double cpu = threadCpuSeconds() - start;
    close(fd);
    return cpu;
  };
}

// Floods the receiver at `rate` frames a second; its CPU microseconds per advertisement.
double flood(int rate, long events, bool asksCommands, const Receiver& receive) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) std::exit(1);
  int bigger = 4 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUFFORCE, &bigger, sizeof bigger);
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &bigger, sizeof bigger);
  const int kernel = pair[1];

  std::atomic<long> delivered{0};
  double cpu = 0;
  std::thread loop([&] { cpu = receive(pair[0], events, delivered); });

  if (asksCommands) {
    // Answer Read Commands as the kernel answers a trusted socket.
    std::uint8_t ask[6];
    while (recv(kernel, ask, sizeof ask, 0) < 0) std::this_thread::yield();
    const std::uint8_t reply[] = {0x01, 0x00, 0xFF, 0xFF, 0x09, 0x00, 0x02, 0x00,
                                  0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x00};
    send(kernel, reply, sizeof reply, 0);
  }

  std::vector<std::vector<std::uint8_t>> frames;
  for (unsigned d = 0; d < 100; ++d) frames.push_back(deviceFound(d));
  const auto begin = std::chrono::steady_clock::now();
  const auto tick = std::chrono::milliseconds(1);
  long sent = 0;
  for (long ms = 1; sent < events; ++ms) {
    const long due = std::min(events, static_cast<long>(rate) * ms / 1000);
    for (; sent < due; ++sent) {
      const auto& f = frames[static_cast<std::size_t>(sent % 100)];
      while (send(kernel, f.data(), f.size(), 0) < 0) std::this_thread::yield();
    }
    std::this_thread::sleep_until(begin + ms * tick);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (delivered.load() < events && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (delivered.load() < events) {
    std::fprintf(stderr, "only %ld of %ld delivered\n", delivered.load(), events);
    std::exit(1);
  }
  loop.join();
  close(kernel);
  return cpu * 1e6 / static_cast<double>(events);
}

// The first line of the file at `path`, with its line feed.
std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 100000;
  const korvale::testing::TempDir dir;
  const std::string path = dir / "mgmt_flood.jsonl";
  korvale::outHandle =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (*korvale::outHandle < 0) return 1;
  // Each rate's two readers take turns in short rounds, each round in the other order from the
  // last, so that a change in the machine's load weighs on both alike.
  constexpr int kRounds = 6;
  const long perRound = std::max(1L, events / kRounds);
  std::string line;  // korvale's first line, once it has written one
  for (int rate : {10000, 20000}) {
    double ours = 0, least = 0, lowest = 1e9, highest = 0;
    for (int round = 0; round < kRounds; ++round) {
      double roundOurs = 0, roundLeast = 0;
      const auto runOurs = [&] {
        roundOurs = flood(rate, perRound, true, korvaleReader);
        if (line.empty()) line = firstLine(path.c_str());
      };
      const auto runFloor = [&] {
        roundLeast = flood(rate, perRound, false, floorReader(*korvale::outHandle, line));
      };
      if (round % 2 == 0) {
        runOurs();
        runFloor();
      } else {
        runFloor();
        runOurs();
      }
      ours += roundOurs / kRounds;
      least += roundLeast / kRounds;
      lowest = std::min(lowest, roundOurs / roundLeast);
      highest = std::max(highest, roundOurs / roundLeast);
    }
    std::printf(
        "%6d/s: %ld advertisements each: korvale %.2f us, floor %.2f us CPU per "
        "advertisement; korvale/floor = %.2f (goal <= 1.25; rounds %.2f-%.2f)\n",
        rate, perRound * kRounds, ours, least, ours / least, lowest, highest);
  }
  std::printf("(lines of %zu bytes, to %s)\n", firstLine(path.c_str()).size(), path.c_str());
  return 0;
}
