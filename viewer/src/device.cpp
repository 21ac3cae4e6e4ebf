#include "device.hpp"

#include <algorithm>
#include <cmath>

namespace korvale::view {

namespace {

// Whether `a` is the better of two sensors with the same level: the later heard, then the
// smaller name.
bool laterOrSmaller(const Hearing& a, const Hearing& b) {
  return a.lastSeen > b.lastSeen || (a.lastSeen == b.lastSeen && a.sensor < b.sensor);
}

// Of the hearings but `skip` that `level` gives a level for, the one with the highest (a tie as
// laterOrSmaller says); nothing when it gives none.
template <typename Level>
const Hearing* strongest(const std::vector<Hearing>& hearings, Level&& level,
                         const Hearing* skip = nullptr) {
  const Hearing* best = nullptr;
  std::int64_t bestLevel = 0;
  for (const Hearing& h : hearings) {
    if (&h == skip) continue;
    const std::optional<std::int64_t> l = level(h);
    if (l && (!best || *l > bestLevel || (*l == bestLevel && laterOrSmaller(h, *best)))) {
      best = &h;
      bestLevel = *l;
    }
  }
  return best;
}

const Hearing* strongestOfWindow(const std::vector<Hearing>& hearings, double t) {
  return strongest(hearings, [t](const Hearing& h) { return h.peak.peak(t); });
}

struct RoomState {
  std::int32_t room;
  double settleUntil;
};

// One look at a device's room at time `t` (see roomOf). `ahead(i)` is hearing i's aheadSince,
// which the look updates.
template <typename Ahead>
void roomStep(const std::vector<Hearing>& hearings, Ahead&& ahead, RoomState& state, double t) {
  const Hearing* best = strongestOfWindow(hearings, t);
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
  // A challenger is judged on the weakest of its latest readings, the room on its peak.
  const auto challenge = [t](const Hearing& h) {
    return h.peak.floor(t, static_cast<int>(kRoomHold), kRoomReadings);
  };
  const Hearing* room = &hearings[static_cast<std::size_t>(state.room)];
  for (std::size_t i = 0; i < hearings.size(); ++i) {
    if (&hearings[i] == room) continue;
    const auto level = challenge(hearings[i]);
    if (!level || *level < *roomLevel + static_cast<std::int64_t>(kRoomMargin))
      ahead(i) = std::numeric_limits<double>::quiet_NaN();
    else if (std::isnan(ahead(i)))
      ahead(i) = t;
  }
  const Hearing* next = strongest(
      hearings,
      [&](const Hearing& h) -> std::optional<std::int64_t> {
        const double since = ahead(static_cast<std::size_t>(&h - hearings.data()));
        if (std::isnan(since) || t - since < kRoomHold) return std::nullopt;
        return challenge(h);
      },
      room);
  if (next) {
    state.room = indexOf(next);
    clearAhead();
  }
}

}  // namespace

const Hearing* bestHearing(const Device& device, double now) {
  if (const Hearing* best = strongestOfWindow(device.hearings, now)) return best;
  // Nobody heard it of late: the last to, each at the same level.
  return strongest(device.hearings, [](const Hearing&) { return std::optional<std::int64_t>(0); });
}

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
