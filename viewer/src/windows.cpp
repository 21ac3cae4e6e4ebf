#include "windows.hpp"

#include <algorithm>
#include <cmath>

namespace korvale::view {
namespace {

// Whole seconds of `t`, for times a clock can give; anything else (a "ts" of 1e300) has none.
bool wholeSecond(double t, std::int64_t& out) {
  if (!(t > -1e15 && t < 1e15)) return false;
  out = static_cast<std::int64_t>(std::floor(t));
  return true;
}

// Takes in the buckets of a window read later: a later second's bucket replaces this one's, and
// the same second's is combined with it.
template <typename Bucket, std::size_t N, typename Combine>
void mergeBuckets(std::array<Bucket, N>& into, const std::array<Bucket, N>& later,
                  Combine combine) {
  for (std::size_t i = 0; i < N; ++i) {
    if (later[i].second > into[i].second)
      into[i] = later[i];
    else if (later[i].second == into[i].second)
      combine(into[i], later[i]);
  }
}

}  // namespace

void RateWindow::add(double ts) {
  std::int64_t second = 0;
  if (!wholeSecond(ts, second)) return;
  Bucket& bucket = buckets_[static_cast<std::size_t>(((second % kSeconds) + kSeconds) % kSeconds)];
  if (second < bucket.second) return;  // older than the window this slot now holds
  if (second > bucket.second) bucket = {second, 0};
  ++bucket.count;
  if (!any_ || ts < first_) first_ = ts;
  any_ = true;
}

double RateWindow::perSecond(double now) const {
  std::int64_t current = 0;
  if (!any_ || !wholeSecond(now, current)) return 0;
  std::uint64_t events = 0;
  for (const Bucket& b : buckets_)
    if (b.second <= current && b.second > current - kSeconds) events += b.count;
  if (events == 0) return 0;
  // The oldest bucket counted starts kSeconds - 1 whole seconds before the current one; a
  // counter younger than that has seen less of the window.
  const double windowStart = static_cast<double>(current - kSeconds + 1);
  const double span = std::max(1.0, now - std::max(windowStart, first_));
  return static_cast<double>(events) / span;
}

void RateWindow::merge(const RateWindow& later) {
  if (!later.any_) return;
  mergeBuckets(buckets_, later.buckets_,
               [](Bucket& to, const Bucket& from) { to.count += from.count; });
  if (!any_ || later.first_ < first_) first_ = later.first_;
  any_ = true;
}

void PeakWindow::add(double ts, std::int64_t rssi) {
  std::int64_t second = 0;
  if (!wholeSecond(ts, second)) return;
  Bucket& b = buckets_[static_cast<std::size_t>(((second % kSeconds) + kSeconds) % kSeconds)];
  if (b.second == second) {
    b.best = std::max(b.best, rssi);
    b.worst = std::min(b.worst, rssi);
    ++b.count;
  } else if (b.second < second) {
    b = {second, rssi, rssi, 1};
  }
}

std::optional<std::int64_t> PeakWindow::peak(double now) const {
  std::int64_t current = 0;
  if (!wholeSecond(now, current)) return std::nullopt;
  std::optional<std::int64_t> best;
  for (const Bucket& b : buckets_)
    if (b.second <= current && b.second > current - kSeconds && (!best || b.best > *best))
      best = b.best;
  return best;
}

std::optional<std::int64_t> PeakWindow::floor(double now, int seconds,
                                              std::uint32_t readings) const {
  std::int64_t current = 0;
  if (!wholeSecond(now, current)) return std::nullopt;
  std::optional<std::int64_t> worst;
  std::uint64_t count = 0;
  for (const Bucket& b : buckets_) {
    if (b.count == 0 || b.second > current || b.second <= current - std::min(seconds, kSeconds))
      continue;
    worst = worst ? std::min(*worst, b.worst) : b.worst;
    count += b.count;
  }
  if (count < readings) return std::nullopt;
  return worst;
}

void PeakWindow::merge(const PeakWindow& later) {
  mergeBuckets(buckets_, later.buckets_, [](Bucket& to, const Bucket& from) {
    to.best = std::max(to.best, from.best);
    to.worst = std::min(to.worst, from.worst);
    to.count += from.count;
  });
}

std::vector<std::int64_t> History::readings() const {
  const std::size_t kept = std::min<std::uint64_t>(count, kHistory);
  std::vector<std::int64_t> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(ring[(count - kept + i) % kHistory]);
  return out;
}

}  // namespace korvale::view
