#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/bluetooth_central.hpp"

namespace korvale::testing {

// What happened, in order: the central's calls and, through `note`, whatever else a test wants
// placed between them (such as each record the scanner wrote).
struct CallLog {
  std::vector<std::string> events;
  std::vector<platform::ScanRequest> scans;
  void note(std::string event) { events.push_back(std::move(event)); }
};

// A central whose state readings are scripted and whose calls are recorded. Callbacks are
// delivered on the queue it was given, as a real central does, and waited for.
class FakeCentral final : public platform::CentralManager {
 public:
  FakeCentral(platform::CentralManagerDelegate& delegate,
              std::unique_ptr<platform::SerialQueue> queue, CallLog& log);

  platform::CentralState state() const override;
  void scanForPeripherals(const platform::ScanRequest& request) override;

  // One state callback in which state() returns the raw `readings` in turn (the last one
  // repeats); values outside the enumerators included.
  void deliverState(std::vector<std::int64_t> readings);
  void deliverAdvertisement(const platform::Peripheral& peripheral,
                            const platform::AdvertisementData& data, std::int64_t rssi);

  platform::CentralManagerDelegate& delegate() const { return delegate_; }
  // The name of the thread the queue runs its work on.
  const std::string& queueThreadName() const { return queueThreadName_; }

 private:
  void runOnQueue(std::function<void()> work);

  platform::CentralManagerDelegate& delegate_;
  std::unique_ptr<platform::SerialQueue> queue_;
  CallLog& log_;
  std::thread::id queueThread_;
  std::string queueThreadName_;
  mutable std::deque<platform::CentralState> readings_{platform::kCentralUnknown};
};

// A factory that makes one FakeCentral and hands it to the test through `made`.
platform::CentralManagerFactory fakeCentralFactory(FakeCentral*& made, CallLog& log);

// A peripheral that counts what is read from it.
class FakePeripheral final : public platform::Peripheral {
 public:
  FakePeripheral(std::string identifier, std::optional<std::string> name)
      : identifier_(std::move(identifier)), name_(std::move(name)) {}
  void identifierInto(std::string& out) const override;
  bool nameInto(std::string& out) const override;
  int reads() const { return reads_; }

 private:
  std::string identifier_;
  std::optional<std::string> name_;
  mutable int reads_ = 0;
};

// An entry as a test writes it: the kinds of platform::AdvertisementValue, each holding its own
// bytes, text or list.
using FakeValue = std::variant<std::vector<std::uint8_t>, std::string, std::int64_t,
                               std::vector<platform::ServiceUuid>, platform::OtherValue>;

// Advertisement entries from a plain map, found as views of it; counts lookups.
class FakeAdvertisementData final : public platform::AdvertisementData {
 public:
  FakeAdvertisementData() = default;
  FakeAdvertisementData(
      std::initializer_list<std::pair<const platform::AdvertisementKey, FakeValue>> entries)
      : entries_(entries) {}
  const platform::AdvertisementValue* find(platform::AdvertisementKey key) const override;
  int lookups() const { return lookups_; }

 private:
  std::map<platform::AdvertisementKey, FakeValue> entries_;
  mutable std::map<platform::AdvertisementKey, platform::AdvertisementValue> found_;
  mutable int lookups_ = 0;
};

}  // namespace korvale::testing
