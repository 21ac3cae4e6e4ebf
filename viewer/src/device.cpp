#include "device.hpp"

#include <algorithm>
#include <cmath>

namespace korvale::view {

const Hearing* bestHearing(const Device& device, double now) {
  const Hearing* best = nullptr;
  std::optional<std::int64_t> bestPeak;
  for (const Hearing& h : device.hearings) {
    const auto peak = h.peak.peak(now);
    if (!peak) continue;
    if (!best || *peak > *bestPeak ||
        (*peak == *bestPeak && (h.lastSeen > best->lastSeen ||
                                (h.lastSeen == best->lastSeen && h.sensor < best->sensor)))) {
      best = &h;
      bestPeak = peak;
    }
  }
  if (best) return best;
  for (const Hearing& h : device.hearings)
    if (!best || h.lastSeen > best->lastSeen ||
        (h.lastSeen == best->lastSeen && h.sensor < best->sensor))
      best = &h;
  return best;
}

namespace {

// Whether `a` is the better of two sensors with the same level: the later heard, then the
// smaller name.
bool laterOrSmaller(const Hearing& a, const Hearing& b) {
  return a.lastSeen > b.lastSeen || (a.lastSeen == b.lastSeen && a.sensor < b.sensor);
}

struct RoomState {
  std::int32_t room;
  double settleUntil;
};

// One look at a device's room at time `t` (see roomOf). `ahead(i)` is hearing i's aheadSince,
// which the look updates.
template <typename Ahead>
void roomStep(const std::vector<Hearing>& hearings, Ahead&& ahead, RoomState& state, double t) {
  const Hearing* best = nullptr;
  std::optional<std::int64_t> bestLevel;
  for (const Hearing& h : hearings) {
    const auto level = h.peak.peak(t);
    if (level &&
        (!best || *level > *bestLevel || (*level == *bestLevel && laterOrSmaller(h, *best)))) {
      best = &h;
      bestLevel = level;
    }
  }
  const auto indexOf = [&](const Hearing* h) {
    return static_cast<std::int32_t>(h - hearings.data());
  };
  const auto clearAhead = [&] {
    for (std::size_t i = 0; i < hearings.size(); ++i)
      ahead(i) = std::numeric_limits<double>::quiet_NaN();
  };
  if (state.room < 0) {
    if (!best) return;
    state.room = indexOf(best);
    state.settleUntil = t + kRoomHold;
    return;
  }
  const auto roomLevel = hearings[static_cast<std::size_t>(state.room)].peak.peak(t);
  // Settling, or the room no longer hears the device: the best sensor, at once.
  if (t < state.settleUntil || !roomLevel) {
    if (best) state.room = indexOf(best);
    clearAhead();
    return;
  }
  const Hearing* next = nullptr;
  std::optional<std::int64_t> nextLevel;
  for (std::size_t i = 0; i < hearings.size(); ++i) {
    if (static_cast<std::int32_t>(i) == state.room) continue;
    const Hearing& h = hearings[i];
    const auto level = h.peak.peak(t);
    if (!level || *level < *roomLevel + static_cast<std::int64_t>(kRoomMargin)) {
      ahead(i) = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    if (std::isnan(ahead(i))) ahead(i) = t;
    if (t - ahead(i) < kRoomHold) continue;
    if (!next || *level > *nextLevel || (*level == *nextLevel && laterOrSmaller(h, *next))) {
      next = &h;
      nextLevel = level;
    }
  }
  if (next) {
    state.room = indexOf(next);
    clearAhead();
  }
}

}  // namespace

void updateRoom(Device& d) {
  RoomState state{d.room, d.settleUntil};
  roomStep(
      d.hearings, [&](std::size_t i) -> double& { return d.hearings[i].aheadSince; }, state,
      d.lastSeen);
  d.room = state.room;
  d.settleUntil = state.settleUntil;
}

const Hearing* roomOf(const Device& device, double now) {
  if (device.hearings.empty()) return nullptr;
  // The look at `now`, on copies: asking changes nothing.
  RoomState state{device.room, device.settleUntil};
  std::vector<double> ahead;
  ahead.reserve(device.hearings.size());
  for (const Hearing& h : device.hearings) ahead.push_back(h.aheadSince);
  roomStep(
      device.hearings, [&](std::size_t i) -> double& { return ahead[i]; }, state,
      std::max(now, device.lastSeen));
  if (state.room >= 0) return &device.hearings[static_cast<std::size_t>(state.room)];
  return bestHearing(device, now);
}

}  // namespace korvale::view
