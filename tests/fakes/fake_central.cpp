/*
 * Plays the Bluetooth central for scanner tests. Callbacks go through runOnQueue to the serial
 * queue the central was given, and the calling test waits until each has finished, so it can
 * inspect the log right afterwards. Peripherals and advertisement data count their reads.
 */
#include "fake_central.hpp"

#include <pthread.h>

#include <future>
#include <type_traits>

namespace korvale::testing {

FakeCentral::FakeCentral(platform::CentralManagerDelegate& delegate,
                         std::unique_ptr<platform::SerialQueue> queue, CallLog& log)
    : delegate_(delegate), queue_(std::move(queue)), log_(log) {
  // Learns the queue's thread up front, so that scanForPeripherals can tell whether it is called
  // there.
  runOnQueue([this] {
    queueThread_ = std::this_thread::get_id();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    queueThreadName_ = name;
  });
}

platform::CentralState FakeCentral::state() const {
  const platform::CentralState reading = readings_.front();
  // Keeps the last reading: after {5, 4} the calls return 5, 4, 4 and so on.
  if (readings_.size() > 1) readings_.pop_front();
  log_.note("state " + std::to_string(reading));
  return reading;
}

void FakeCentral::scanForPeripherals(const platform::ScanRequest& request) {
  log_.note(std::this_thread::get_id() == queueThread_ ? "scan" : "scan off the queue");
  log_.scans.push_back(request);
}

void FakeCentral::runOnQueue(std::function<void()> work) {
  std::promise<void> done;
  // Capturing by reference works because the caller blocks until `work` is done. Calling this from
  // the queue itself would deadlock, since the queue would wait for its own next item.
  queue_->post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeCentral::deliverState(std::vector<std::int64_t> readings) {
  runOnQueue([&] {
    // Drops readings left from an earlier delivery. `readings` needs at least one value, because
    // state() takes the front unchecked.
    readings_.clear();
    for (std::int64_t raw : readings) readings_.push_back(static_cast<platform::CentralState>(raw));
    delegate_.centralManagerDidUpdateState(*this);
  });
}

void FakeCentral::deliverAdvertisement(const platform::Peripheral& peripheral,
                                       const platform::AdvertisementData& data, std::int64_t rssi) {
  runOnQueue([&] { delegate_.centralManagerDidDiscoverPeripheral(*this, peripheral, data, rssi); });
}

platform::CentralManagerFactory fakeCentralFactory(FakeCentral*& made, CallLog& log) {
  return [&made, &log](platform::CentralManagerDelegate& delegate,
                       std::unique_ptr<platform::SerialQueue> queue) {
    auto central = std::make_unique<FakeCentral>(delegate, std::move(queue), log);
    // Does not own the central; the pointer is good only while the factory's caller keeps it.
    made = central.get();
    log.note("central created");
    return central;
  };
}

void FakePeripheral::identifierInto(std::string& out) const {
  ++reads_;
  out = identifier_;
}

bool FakePeripheral::nameInto(std::string& out) const {
  ++reads_;
  // Leaves `out` untouched when there is no name.
  if (name_) out = *name_;
  return name_.has_value();
}

const platform::AdvertisementValue* FakeAdvertisementData::find(
    platform::AdvertisementKey key) const {
  ++lookups_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Map nodes stay put, so a returned pointer survives lookups of other keys.
  platform::AdvertisementValue& view = found_[key];
  std::visit(
      [&](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::vector<std::uint8_t>>)
          view = std::span<const std::uint8_t>(held);
        else if constexpr (std::is_same_v<Held, std::string>)
          view = std::string_view(held);
        else if constexpr (std::is_same_v<Held, std::vector<platform::ServiceUuid>>)
          view = std::span<const platform::ServiceUuid>(held);
        else
          view = held;
      },
      it->second);
  return &view;
}

}  // namespace korvale::testing
