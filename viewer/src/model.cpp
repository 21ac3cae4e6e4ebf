/*
 * Folds a stream of decoded records into the state a viewer displays, and turns that state into
 * sorted rows on request. Records enter through add or addWithKey and meet in addRecord, which
 * updates the counters and times common to all record types before handing device sightings to
 * addBle and scans to addWifi. Models built from consecutive pieces of input are joined with
 * merge, the earlier piece taking in the later, because later values win where only the latest
 * counts. Rows point into the model instead of copying devices or networks, so they must not be
 * kept across a change to it.
 */
#include "model.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace korvale::view {
namespace {

// Skips the write when the text is unchanged; otherwise assign can reuse the string's buffer if it
// is large enough, so a repeated value costs only a comparison.
template <typename T>
void assignIfChanged(std::string& to, T from) {
  if (to != from) to.assign(from);
}

// Overwrites every field, the optional noise included, so an entry reused from an earlier scan
// keeps nothing of the network it held before.
void copyNetwork(const Network& from, NetworkInfo& to) {
  assignIfChanged(to.id, from.id);
  assignIfChanged(to.ssid, from.ssid);
  assignIfChanged(to.bssid, from.bssid);
  assignIfChanged(to.width, from.width);
  assignIfChanged(to.band, from.band);
  assignIfChanged(to.security, from.security);
  to.rssi = from.rssi;
  to.snr = from.snr;
  to.channel = from.channel;
  to.hotspot = from.hotspot;
  to.noise = from.noise;
}

// Supplies the band order of channelChart. Unfamiliar non-empty texts share rank 3 and the empty
// one gets 4, so it sorts behind them.
int bandRank(std::string_view band) {
  if (band == "2.4GHz") return 0;
  if (band == "5GHz") return 1;
  if (band == "6GHz") return 2;
  if (band.empty()) return 4;
  return 3;
}

}  // namespace

std::string_view sortName(DeviceSort sort) {
  switch (sort) {
    case DeviceSort::kSignal:
      return "signal";
    case DeviceSort::kRate:
      return "rate";
    case DeviceSort::kRecent:
      return "last seen";
    case DeviceSort::kName:
      return "name";
  }
  // Reached only by a value outside the enumerators, as each of those returns above.
  return "";
}

std::string_view sortName(NetworkSort sort) {
  switch (sort) {
    case NetworkSort::kSignal:
      return "signal";
    case NetworkSort::kChannel:
      return "channel";
    case NetworkSort::kName:
      return "ssid";
  }
  return "";
}

void Model::add(const Record& record, std::string_view sensor, std::optional<double> at) {
  addRecord(record, sensor, keyOf(record), at);
}

// For a single stream: no sensor, and the record is filed under its own "ts". The key must be what
// keyOf gives for this same record, since addBle looks the device up by it.
void Model::addWithKey(const Record& record, std::uint64_t key) {
  addRecord(record, {}, key, std::nullopt);
}

void Model::addRecord(const Record& record, std::string_view sensor, std::uint64_t key,
                      std::optional<double> at) {
  // Counts by the variant's alternative index, so the slots of types_ follow the order of the
  // alternatives in Record.
  ++types_[record.index()];
  const double ts = std::visit([](const auto& r) { return r.ts; }, record);
  // Two times from here on: ts, the record's own, feeds only firstTs_ and lastTs_, while t, which
  // may be the arrival time, feeds rates, ages, rooms and streamTime().
  const double t = at.value_or(ts);
  rate_.add(t);
  // Both comparisons must run before anyTs_ is set, so that the first record sets both bounds
  // whatever its value, even a negative one.
  if (!anyTs_ || ts > lastTs_) lastTs_ = ts;
  if (!anyTs_ || ts < firstTs_) firstTs_ = ts;
  anyTs_ = true;
  // recentCount_ counts all records and is reduced to a slot only on use: with 16 slots, the 17th
  // record finds it at 16 and overwrites slot 0, the oldest.
  recent_[recentCount_++ % kRecent] = t;
  if (!sensor.empty()) {
    // The parameter hides the method of the same name, hence this->. The reference is good only
    // until another sensor is inserted, which may move the vector's elements.
    Sensor& from = this->sensor(sensor);
    // The first record sets the time outright; after that it only moves forward, so a late record
    // cannot turn it back.
    from.lastTs = from.heard ? std::max(from.lastTs, t) : t;
    from.heard = true;
    ++from.records;
    from.rate.add(t);
  }

  if (const auto* r = std::get_if<LocState>(&record)) {
    haveLoc_ = true;
    assignIfChanged(locState_, r->state);
  } else if (const auto* r = std::get_if<BleState>(&record)) {
    haveBle_ = true;
    assignIfChanged(bleState_, r->state);
  } else if (const auto* r = std::get_if<Ble>(&record)) {
    addBle(*r, sensor, key, t);
  } else if (const auto* r = std::get_if<Wifi>(&record)) {
    addWifi(*r, t);
  } else if (const auto* r = std::get_if<WifiError>(&record)) {
    // An error leaves scan_ and haveScan_ alone, so the rows of the last good scan stay available
    // while wifiFailed_ is set.
    haveWifi_ = wifiFailed_ = haveError_ = true;
    wifiTs_ = t;
    assignIfChanged(wifiError_, r->error);
  }
}

// Only BLE records are looked up by key; for the other types the 0 is passed along and never read.
std::uint64_t Model::keyOf(const Record& record) {
  const auto* r = std::get_if<Ble>(&record);
  return r ? idHash(r->id) : 0;
}

void Model::addBle(const Ble& r, std::string_view sensor, std::uint64_t key, double t) {
  Device* found = devices_.find(r.id, key);
  if (!found) {
    Device fresh;
    fresh.id = r.id;
    // Seeds the times and the best reading from this record, so the min and max further down start
    // from real values and not from defaults.
    fresh.firstSeen = fresh.lastSeen = t;
    fresh.bestRssi = r.rssi;
    found = &devices_.insert(std::move(fresh));
  }
  Device& d = *found;
  // Scan responses and packets without manufacturer data say less than earlier ones did: an empty
  // name does not erase a known one, and vendor and hint come from the latest record that had
  // manufacturer data (a non-empty hint), or from the latest record while none had.
  if (!r.name.empty()) assignIfChanged(d.name, r.name);
  if (!r.hint.empty() || !d.hintSeen) {
    assignIfChanged(d.vendor, r.vendor);
    assignIfChanged(d.hint, r.hint);
    // An empty hint gets here only while hintSeen is still false, so the flag never goes back to
    // false once set.
    d.hintSeen = !r.hint.empty();
  }
  if (r.details) {
    DeviceDetails& x = d.details.make();
    // The company id and the data it belongs to change together, and an empty payload never
    // replaces a known one.
    if (!r.details->mfgHex.empty() || x.mfgHex.empty()) {
      assignIfChanged(x.companyId, r.details->companyId);
      assignIfChanged(x.mfgHex, r.details->mfgHex);
    }
    const auto& services = r.details->services;
    // An empty service list keeps the earlier one, and an equal list is not rewritten.
    if (!services.empty() &&
        !std::equal(services.begin(), services.end(), x.services.begin(), x.services.end()))
      x.services.assign(services.begin(), services.end());
    if (r.details->txPower) x.txPower = r.details->txPower;
    x.connectable = r.details->connectable;
  }
  d.rssi = r.rssi;
  d.bestRssi = std::max(d.bestRssi, r.rssi);
  // The slot comes from the count before it is raised, so reading number k always sits at k %
  // kHistory. deviceRows and merge rely on this to find the oldest reading.
  d.history[d.count % kHistory] = r.rssi;
  ++d.count;
  d.firstSeen = std::min(d.firstSeen, t);
  d.lastSeen = std::max(d.lastSeen, t);
  d.rate.add(t);
  // A single stream ends here; hearings, rooms and fleet_ belong to records that name their
  // sensor.
  if (sensor.empty()) return;
  fleet_ = true;
  auto h = std::find_if(d.hearings.begin(), d.hearings.end(),
                        [&](const Hearing& x) { return x.sensor == sensor; });
  if (h == d.hearings.end()) {
    d.hearings.push_back({});
    // push_back may reallocate and invalidate h, so it is taken anew from the end. New hearings go
    // last because d.room is an index into this vector and must keep pointing at the same sensor.
    h = d.hearings.end() - 1;
    h->sensor = sensor;
    h->lastSeen = t;
  }
  h->rssi = r.rssi;
  h->lastSeen = std::max(h->lastSeen, t);
  h->peak.add(t, r.rssi);
  h->history.add(r.rssi);
  // Comes after the hearing has taken in this reading, so the room is chosen with it included.
  updateRoom(d);
}

// Finds or creates the sensor. The vector stays sorted by name, which the binary search needs, so
// a new one is inserted at its place and not appended; that may invalidate references returned
// earlier.
Sensor& Model::sensor(std::string_view name) {
  auto at = std::lower_bound(sensors_.begin(), sensors_.end(), name,
                             [](const Sensor& s, std::string_view n) { return s.name < n; });
  if (at == sensors_.end() || at->name != name) {
    at = sensors_.insert(at, Sensor{});
    at->name = name;
  }
  return *at;
}

// A status may come before any record: the sensor is then created with heard still false, and its
// lastTs means nothing yet.
void Model::sensorStatus(std::string_view name, std::string_view status) {
  assignIfChanged(sensor(name).status, status);
}

// Replaces both numbers, so a value absent from the latest stats also clears the one held before.
void Model::sensorStats(std::string_view name, std::optional<std::uint64_t> dropped,
                        std::optional<std::uint64_t> skipped) {
  Sensor& s = sensor(name);
  s.dropped = dropped;
  s.skipped = skipped;
}

// Only a change from up to down counts as a loss, and since moves only on a change. The reports
// down, up, down, down give one loss: the first has no known state before it and the last changes
// nothing but the reason.
void Model::broker(bool up, double ts, std::string_view why) {
  if (broker_.known && broker_.up && !up) ++broker_.losses;
  if (!broker_.known || broker_.up != up) broker_.since = ts;
  broker_.known = true;
  broker_.up = up;
  assignIfChanged(broker_.why, up ? std::string_view() : why);
}

void Model::addWifi(const Wifi& r, double t) {
  haveWifi_ = haveScan_ = true;
  wifiFailed_ = false;
  wifiTs_ = t;
  // Resizing keeps the existing entries, whose string buffers copyNetwork then reuses. A scan
  // without networks leaves scan_ empty but still counts as a scan.
  scan_.resize(r.items.size());
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const Network& n = r.items[i];
    copyNetwork(n, scan_[i]);
    // The map's transparent comparison finds the id without building a string; one is built only
    // for a network not seen before.
    auto it = seen_.find(n.id);
    if (it == seen_.end()) {
      it = seen_.emplace(std::string(n.id), NetworkSeen{}).first;
      // Without this, the default of 0 would beat any negative reading in the max below.
      it->second.bestRssi = n.rssi;
    }
    copyNetwork(n, it->second.last);
    it->second.bestRssi = std::max(it->second.bestRssi, n.rssi);
    ++it->second.scans;
  }
}

void Model::merge(Model&& later) {
  for (std::size_t i = 0; i < types_.size(); ++i) types_[i] += later.types_[i];
  for (std::size_t i = 0; i < skips_.size(); ++i) skips_[i] += later.skips_[i];
  rate_.merge(later.rate_);
  if (later.anyTs_ && (!anyTs_ || later.lastTs_ > lastTs_)) lastTs_ = later.lastTs_;
  if (later.anyTs_ && (!anyTs_ || later.firstTs_ < firstTs_)) firstTs_ = later.firstTs_;
  anyTs_ = anyTs_ || later.anyTs_;
  {  // The later piece's times follow this one's.
    // Gathers up to kRecent times of each model, oldest first, before the ring is overwritten.
    // With 10 records here and 12 later there are 22 times; the last 16 go to positions 6 to 21,
    // each modulo 16, where one model reading all 22 would have them.
    std::vector<double> times;
    for (const Model* m : {static_cast<const Model*>(this), static_cast<const Model*>(&later)})
      for (std::uint64_t k = m->recentCount_ - std::min<std::uint64_t>(m->recentCount_, kRecent);
           k < m->recentCount_; ++k)
        times.push_back(m->recent_[k % kRecent]);
    recentCount_ += later.recentCount_;
    const std::size_t kept = std::min(times.size(), kRecent);
    for (std::size_t i = 0; i < kept; ++i)
      recent_[(recentCount_ - kept + i) % kRecent] = times[times.size() - kept + i];
  }
  if (later.haveLoc_) haveLoc_ = true, locState_ = std::move(later.locState_);
  if (later.haveBle_) haveBle_ = true, bleState_ = std::move(later.bleState_);
  if (later.haveWifi_) {
    haveWifi_ = true;
    wifiFailed_ = later.wifiFailed_;
    wifiTs_ = later.wifiTs_;
  }
  if (later.haveScan_) haveScan_ = true, scan_ = std::move(later.scan_);
  if (later.haveError_) haveError_ = true, wifiError_ = std::move(later.wifiError_);

  for (auto& [id, n] : later.seen_) {
    // try_emplace leaves n untouched when the id is already present, so it can still be read
    // below.
    auto [it, inserted] = seen_.try_emplace(id, std::move(n));
    if (inserted) continue;
    NetworkSeen& mine = it->second;
    mine.bestRssi = std::max(mine.bestRssi, n.bestRssi);
    mine.scans += n.scans;
    mine.last = std::move(n.last);
  }

  for (Device& d : later.devices_) {
    Device* found = devices_.find(d.id);
    if (!found) {
      devices_.insert(std::move(d));
      continue;
    }
    Device& mine = *found;
    if (!d.name.empty()) mine.name = std::move(d.name);
    // The rule of addBle applied to whole pieces: later's vendor and hint win if they came with a
    // hint, or if none was seen here.
    if (d.hintSeen || !mine.hintSeen) {
      mine.vendor = std::move(d.vendor);
      mine.hint = std::move(d.hint);
      mine.hintSeen = d.hintSeen;
    }
    // The ring as if later's readings had followed this one's.
    std::array<std::int64_t, kHistory> history{};
    // Positions run through both pieces: with 5 readings here and 3 later, position 6 is later's
    // reading 1. The result goes to a separate array, and mine.count is raised only afterwards,
    // because the loop still needs the old ring and count.
    const std::uint64_t total = mine.count + d.count;
    for (std::uint64_t k = total - std::min<std::uint64_t>(total, kHistory); k < total; ++k)
      history[k % kHistory] =
          k < mine.count ? mine.history[k % kHistory] : d.history[(k - mine.count) % kHistory];
    mine.history = history;
    mine.count = total;
    mine.rssi = d.rssi;
    mine.bestRssi = std::max(mine.bestRssi, d.bestRssi);
    mine.firstSeen = std::min(mine.firstSeen, d.firstSeen);
    mine.lastSeen = std::max(mine.lastSeen, d.lastSeen);
    mine.rate.merge(d.rate);
    if (DeviceDetails* x = d.details.get()) {
      DeviceDetails& to = mine.details.make();
      if (!x->mfgHex.empty() || to.mfgHex.empty()) {
        to.companyId = std::move(x->companyId);
        to.mfgHex = std::move(x->mfgHex);
      }
      if (!x->services.empty()) to.services = std::move(x->services);
      if (x->txPower) to.txPower = x->txPower;
      to.connectable = x->connectable;
    }
    // A fleet's stream comes through a pipe and is never read in pieces; its hearings merge
    // roughly, the room as the later piece left it.
    const std::string laterRoom =
        d.room >= 0 ? d.hearings[static_cast<std::size_t>(d.room)].sensor : std::string();
    // This loop moves hearings out of d, names included, which is why laterRoom was copied first.
    // The room is then found again by name, as its index here may differ from the one in later.
    for (Hearing& h : d.hearings) {
      auto at = std::find_if(mine.hearings.begin(), mine.hearings.end(),
                             [&](const Hearing& x) { return x.sensor == h.sensor; });
      if (at == mine.hearings.end()) {
        mine.hearings.push_back(std::move(h));
        continue;
      }
      at->rssi = h.rssi;
      at->lastSeen = std::max(at->lastSeen, h.lastSeen);
      at->peak.merge(h.peak);
      for (std::int64_t reading : h.history.readings()) at->history.add(reading);
    }
    for (std::size_t i = 0; i < mine.hearings.size(); ++i)
      if (!laterRoom.empty() && mine.hearings[i].sensor == laterRoom)
        mine.room = static_cast<std::int32_t>(i), mine.settleUntil = d.settleUntil;
  }
  fleet_ = fleet_ || later.fleet_;
  for (Sensor& s : later.sensors_) {
    Sensor& mine = sensor(s.name);
    if (!s.status.empty()) mine.status = std::move(s.status);
    // lastTs counts only where heard is set, so a side that has heard nothing must not enter the
    // max with its default 0.
    if (s.heard) mine.lastTs = mine.heard ? std::max(mine.lastTs, s.lastTs) : s.lastTs;
    mine.heard = mine.heard || s.heard;
    mine.records += s.records;
    mine.rate.merge(s.rate);
    // Unlike a fresh stats message, a piece without a value keeps the number already known.
    if (s.dropped) mine.dropped = s.dropped;
    if (s.skipped) mine.skipped = s.skipped;
  }
  if (later.broker_.known) broker_ = std::move(later.broker_);
}

// The distance is taken both ways and the limit itself is kept: at now = 1000, devices last seen
// at 880 and 1120 stay, while 879 and 1121 go. Networks and sensors are not touched.
void Model::expire(double now) {
  devices_.eraseIf([now](const Device& d) { return std::abs(now - d.lastSeen) > kDropAfter; });
}

// With times 100, 101, 102 and then 9000, the newest has no neighbour, but 102 has two within 60
// seconds and is returned. The slot comparison keeps a time from agreeing with itself.
double Model::streamTime() const {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(recentCount_, kRecent));
  if (n == 0) return 0;
  std::array<double, kRecent> sorted{};
  for (std::size_t back = 0; back < n; ++back) {
    const double t = recent_[(recentCount_ - 1 - back) % kRecent];  // newest read first
    std::size_t agreeing = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (i != (recentCount_ - 1 - back) % kRecent && std::abs(recent_[i] - t) <= kAgreeWithin)
        ++agreeing;
    if (agreeing >= kAgreeing) return t;
    sorted[back] = t;
  }
  // Nothing agrees (a few records yet, or hours apart): the median is what a stray one moves least.
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
  // For an even number this is the upper of the two middle values: 5 and 500 give 500. A single
  // record gives its own time.
  return sorted[n / 2];
}

std::vector<DeviceRow> Model::deviceRows(double now, DeviceSort sort) const {
  std::vector<DeviceRow> rows;
  rows.reserve(devices_.size());
  for (const Device& d : devices_) {
    // The age is clamped because lastSeen may lie after now when a record's time runs ahead.
    DeviceRow row{&d, {}, d.rate.perSecond(now), std::max(0.0, now - d.lastSeen), false};
    row.stale = row.age > kStaleAfter;
    row.best = roomOf(d, now);
    // With a room, both the reading and the history come from its hearing, since d.rssi may be
    // from any sensor.
    row.rssi = row.best ? row.best->rssi : d.rssi;
    if (row.best) {
      row.history = row.best->history.readings();
    } else {
      const std::size_t kept = std::min<std::uint64_t>(d.count, kHistory);
      row.history.reserve(kept);
      // Unrolls the ring from the oldest reading kept to the newest.
      for (std::size_t i = 0; i < kept; ++i)
        row.history.push_back(d.history[(d.count - kept + i) % kHistory]);
    }
    rows.push_back(std::move(row));
  }
  auto before = [sort](const DeviceRow& a, const DeviceRow& b) {
    const Device& x = *a.device;
    const Device& y = *b.device;
    switch (sort) {
      case DeviceSort::kSignal:
        // Swapping a and b for rssi alone sorts it descending while ids ascend: -40 comes before
        // -70. The id settles ties, so equal readings do not change places between calls.
        return std::tie(b.rssi, x.id) < std::tie(a.rssi, y.id);
      case DeviceSort::kRate:
        if (a.perSecond != b.perSecond) return a.perSecond > b.perSecond;
        return std::tie(b.rssi, x.id) < std::tie(a.rssi, y.id);
      case DeviceSort::kRecent:
        if (x.lastSeen != y.lastSeen) return x.lastSeen > y.lastSeen;
        return x.id < y.id;
      case DeviceSort::kName:
        // Named devices first.
        if (x.name.empty() != y.name.empty()) return y.name.empty();
        return std::tie(x.name, x.id) < std::tie(y.name, y.id);
    }
    return false;
  };
  std::sort(rows.begin(), rows.end(), before);
  return rows;
}

std::vector<const NetworkInfo*> Model::networkRows(NetworkSort sort) const {
  std::vector<const NetworkInfo*> rows;
  rows.reserve(scan_.size());
  for (const NetworkInfo& n : scan_) rows.push_back(&n);
  auto before = [sort](const NetworkInfo* a, const NetworkInfo* b) {
    switch (sort) {
      case NetworkSort::kSignal:
        return std::tie(b->rssi, a->bssid, a->id) < std::tie(a->rssi, b->bssid, b->id);
      case NetworkSort::kChannel:
        return std::tie(a->channel, b->rssi, a->bssid, a->id) <
               std::tie(b->channel, a->rssi, b->bssid, b->id);
      case NetworkSort::kName:
        // Hidden networks last.
        if (a->ssid.empty() != b->ssid.empty()) return b->ssid.empty();
        return std::tie(a->ssid, b->rssi, a->bssid, a->id) <
               std::tie(b->ssid, a->rssi, b->bssid, b->id);
    }
    return false;
  };
  // Networks alike in all compared fields keep the order of the scan.
  std::stable_sort(rows.begin(), rows.end(), before);
  return rows;
}

// Orders by the best reading over all scans, not by the one in last.
std::vector<const NetworkSeen*> Model::networksSeen() const {
  std::vector<const NetworkSeen*> rows;
  rows.reserve(seen_.size());
  for (const auto& entry : seen_) rows.push_back(&entry.second);
  std::stable_sort(rows.begin(), rows.end(), [](const NetworkSeen* a, const NetworkSeen* b) {
    return b->bestRssi < a->bestRssi;  // ties keep the map's id order
  });
  return rows;
}

// Null if no scan held the id. Adding other networks does not move a map entry, so the pointer
// survives later scans, though its contents follow them.
const NetworkSeen* Model::networkSeen(std::string_view id) const {
  const auto it = seen_.find(id);
  return it == seen_.end() ? nullptr : &it->second;
}

std::uint64_t Model::skippedTotal() const {
  std::uint64_t total = 0;
  for (std::uint64_t n : skips_) total += n;
  return total;
}

// The key sorts by rank, then text, then channel, so each band's entries are adjacent and
// comparing with the last chart is enough to start a new one. Two networks on 5GHz channel 36 and
// one on 2.4GHz channel 1 give 2.4GHz with {1, 1}, then 5GHz with {36, 2}. The text in the key
// keeps apart unfamiliar bands that share a rank.
std::vector<BandChart> channelChart(const std::vector<const NetworkInfo*>& networks) {
  std::map<std::tuple<int, std::string, std::int64_t>, std::uint64_t> counts;
  for (const NetworkInfo* n : networks) ++counts[{bandRank(n->band), n->band, n->channel}];
  std::vector<BandChart> chart;
  for (const auto& [key, count] : counts) {
    const auto& [rank, band, channel] = key;
    if (chart.empty() || chart.back().band != band) chart.push_back({band, {}});
    chart.back().channels.push_back({channel, count});
  }
  return chart;
}

}  // namespace korvale::view
