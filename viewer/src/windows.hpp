#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvale::view {

// What the model keeps of a series of readings over event time ("ts" values, never a clock).

// Events per second over the last kSeconds seconds of event time, counted in one-second buckets.
class RateWindow {
 public:
  static constexpr int kSeconds = 10;
  void add(double ts);
  double perSecond(double now) const;
  // As if `later`'s events had been added after this window's.
  void merge(const RateWindow& later);

 private:
  struct Bucket {
    std::int64_t second = INT64_MIN;
    std::uint32_t count = 0;
  };
  std::array<Bucket, kSeconds> buckets_{};
  double first_ = 0;
  bool any_ = false;
};

// The strongest reading in the last kSeconds seconds of event time, in one-second buckets, and
// the weakest of a shorter time.
class PeakWindow {
 public:
  static constexpr int kSeconds = 10;
  void add(double ts, std::int64_t rssi);
  // Nothing when no reading falls in the kSeconds seconds up to `now`.
  std::optional<std::int64_t> peak(double now) const;
  // The weakest reading in the `seconds` whole seconds up to `now` (at most kSeconds), when at
  // least `readings` readings fall in them: a level that one stray reading cannot lift.
  std::optional<std::int64_t> floor(double now, int seconds, std::uint32_t readings) const;
  void merge(const PeakWindow& later);

 private:
  struct Bucket {
    std::int64_t second = INT64_MIN;
    std::int64_t best = 0;
    std::int64_t worst = 0;
    std::uint32_t count = 0;
  };
  std::array<Bucket, kSeconds> buckets_{};
};

// RSSI readings kept per device for its sparkline.
inline constexpr std::size_t kHistory = 16;

// A ring of the latest kHistory readings.
struct History {
  std::array<std::int64_t, kHistory> ring{};  // the last min(count, kHistory) are valid
  std::uint64_t count = 0;
  void add(std::int64_t rssi) { ring[count++ % kHistory] = rssi; }
  // Oldest first.
  std::vector<std::int64_t> readings() const;
};

}  // namespace korvale::view
