/*
 * A BLE record's line becomes a presence payload here, through a track kept per device. The work
 * starts with the labels from the key and IRK files, which must exist before the rooms file is
 * parsed, because its label lines resolve to device ids through them. Each record is then
 * validated, added to its device's ring of recent readings, smoothed with outliers cut, turned
 * into metres and held against the rate rule. A record held back by that rule still counts in
 * later smoothing. The tracks, the JSON parser and the scratch window are shared between calls
 * without a lock, so calls on one maker must not overlap.
 */
#include "rooms.hpp"

#include <simdjson.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <list>
#include <vector>

#include "base/clock.hpp"
#include "base/fleet_identity.hpp"
#include "base/json_object.hpp"
#include "base/record_schema.hpp"
#include "base/small_file.hpp"
#include "base/text_fields.hpp"
#include "base/utf8.hpp"
#include "options.hpp"
#include "topics.hpp"

namespace korvale::mqtt {

// With P1 at -59, a reading of -79 gives 10^(20/20) = 10 m. Both bounds are whole hundredths, so
// rounding after the clamp cannot leave the range.
double distanceAt(double rssi, double power1m) {
  const double metres = std::pow(10.0, (power1m - rssi) / 20.0);
  return std::round(std::clamp(metres, 0.01, 1000.0) * 100.0) / 100.0;
}

// The optional is tested, not its value: a stated 0 dBm gives -41, while no statement gives -59.
double defaultPower1m(std::optional<std::int64_t> txPower) {
  return txPower ? static_cast<double>(*txPower) - kLossAt1m : kReferencePower1m;
}

namespace {

// Reorders `values`, which must not be empty. After nth_element nothing before `half` is larger
// than the upper middle value, so for an even count the largest of that part is the lower middle.
// For -60, -70, -64, -62 the upper is -62, the lower -64 and the median -63.
double median(std::vector<double>& values) {
  const std::size_t half = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half),
                   values.end());
  const double upper = values[half];
  if (values.size() % 2 == 1) return upper;
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half)) +
          upper) /
         2;
}

}  // namespace

std::optional<Smoothed> smoothRssi(std::span<const double> readings) {
  if (readings.empty()) return std::nullopt;
  std::vector<double> work(readings.begin(), readings.end());
  const double centre = median(work);
  // The deviations are taken from `readings`, since median() has shuffled `work`; each slot is
  // overwritten, so its order no longer matters.
  for (std::size_t i = 0; i < readings.size(); ++i) work[i] = std::fabs(readings[i] - centre);
  // 1.4826 MAD estimates the spread of normal noise. Fading makes readings far weaker than the
  // signal much more common than far stronger ones, so the weak side is cut closer. The floor
  // keeps a steady device's one-dB wobble from making every other reading an outlier.
  const double sigma = 1.4826 * median(work);
  // For -60, -61, -60, -75 the median is -60.5 and the median deviation 0.5, so sigma is about
  // 0.74 and the floor of 4 rules both sides. The limits are -64.5 and -56.5: -75 is dropped and
  // the mean of the other three is -60.33.
  const double low = centre - std::max(kWeakCut * sigma, kOutlierFloor);
  const double high = centre + std::max(kStrongCut * sigma, kOutlierFloor);
  double sum = 0;
  std::size_t kept = 0;
  for (const double r : readings) {
    if (r < low || r > high) continue;
    sum += r;
    ++kept;
  }
  // `kept` cannot be zero for finite readings: the smallest deviation is at most the median
  // deviation, and both cuts are wider than that.
  return Smoothed{sum / static_cast<double>(kept), kept};
}

// ---- The rooms file.

namespace {

// A decimal number, signed or not, and nothing else.
std::optional<double> decimal(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here. "+-5" keeps its plus and is
  // therefore refused.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text must be consumed: "1e3" stops at the "e" in fixed format and is refused.
  // from_chars does accept "inf" and "nan", hence the finite check; a NaN would pass both
  // comparisons in inRange.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<double> inRange(std::string_view text, double low, double high) {
  const auto value = decimal(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

}  // namespace

// Stops at the first line it cannot accept and returns nothing, so settings stored before that
// line never reach the caller.
std::optional<RoomSettings> parseRoomSettings(std::string_view text, std::string_view sensor,
                                              const Labels& labels, std::string& error) {
  RoomSettings out;
  // Where each setting was given, so that a second one names the first.
  std::unordered_map<std::string, int> given;
  int number = 0;
  auto bad = [&](const std::string& why) {
    error = std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (!text.empty()) {
    // Blank and comment lines are counted too, so that the number in an error matches the file.
    ++number;
    const std::size_t nl = text.find('\n');
    const std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // The last '=': a label may hold one.
    const std::size_t eq = line.rfind('=');
    if (eq == std::string_view::npos) return bad("expected KEY [NAME] = VALUE");
    const std::string_view left = trimSpace(line.substr(0, eq)),
                           value = trimSpace(line.substr(eq + 1));
    // Only the first blank splits, so a name may hold more of them: "label Living room = -60"
    // gives the key "label" and the name "Living room".
    const std::size_t space = left.find_first_of(" \t");
    const std::string_view key = left.substr(0, space);
    const std::string_view name =
        space == std::string_view::npos ? std::string_view{} : trimSpace(left.substr(space));
    // emplace leaves an earlier entry as it was, which is how the message can name the first line.
    // It writes `error` itself, so callers just return nothing on false.
    auto once = [&](const std::string& what) -> bool {
      const auto [at, fresh] = given.emplace(what, number);
      if (!fresh)
        error = std::to_string(number) + ": " + what + " is given already, on line " +
                std::to_string(at->second);
      return fresh;
    };

    if (key == "every" || key == "step") {
      if (!name.empty())
        return bad(std::string(key) + " takes no name: " + std::string(key) + " = VALUE");
      if (key == "every") {
        const auto seconds = inRange(value, 0.1, 3600);
        if (!seconds) return bad("every takes seconds, from 0.1 to 3600");
        out.every = *seconds;
      } else {
        // The percent sign is required: "25%" and "25 %" both become 0.25, while a bare "25" is
        // refused.
        const auto percent = value.ends_with('%')
                                 ? inRange(trimSpace(value.substr(0, value.size() - 1)), 0, 1000)
                                 : std::nullopt;
        if (!percent) return bad("step takes a percentage from 0% to 1000%, such as 25%");
        out.step = *percent / 100;
      }
      if (!once(std::string(key))) return std::nullopt;
    } else if (key == "sensor") {
      if (!validLevel(name)) return bad("sensor takes a sensor's name: sensor NAME = DB");
      const auto offset = inRange(value, -60, 60);
      if (!offset) return bad("a sensor's offset is in dB, from -60 to 60");
      if (!once("sensor " + std::string(name))) return std::nullopt;
      // Lines for other sensors are checked in full but not kept, so one file can serve several
      // sensors, and a mistake in any sensor's line refuses it for all of them.
      if (name == sensor) out.offset = *offset;
    } else if (key == "device" || key == "label") {
      const auto power = inRange(value, -127, 20);
      if (!power) return bad("a device's power at 1 m is in dBm, from -127 to 20");
      std::vector<std::string> ids;
      if (key == "device") {
        if (!validLevel(name) || name.find_first_of(" \t") != std::string_view::npos)
          return bad(
              "device takes a device's id, one word: device ID = DBM (or label LABEL = DBM)");
        ids.emplace_back(name);
      } else {
        if (name.empty()) return bad("label takes a label of the IRK file: label LABEL = DBM");
        // Several devices may carry the same label; each of them gets this power.
        for (const auto& [id, label] : labels)
          if (label == name) ids.push_back(id);
        if (ids.empty())
          return bad(labels.empty() ? "a label needs the IRK file and key (--irk-file, --id-key)"
                                    : "no device of the IRK file has this label");
      }
      for (const std::string& id : ids) {
        // Keyed by device id whichever way the line named it, so a device line and a label line
        // that reach the same device count as a duplicate.
        if (!once("the power at 1 m of device " + id)) return std::nullopt;
        out.power1m[id] = *power;
      }
    } else {
      return bad("unknown setting: expected every, step, sensor, device or label");
    }
  }
  return out;
}

std::optional<RoomSettings> readRoomSettings(const std::string& path, std::string_view sensor,
                                             const Labels& labels, std::string& error) {
  const std::optional<std::string> text =
      readSmallFile(path, "rooms file", FileAccess::kAnyone, error);
  if (!text) return std::nullopt;
  auto settings = parseRoomSettings(*text, sensor, labels, error);
  // Puts the path before the parser's "7: reason", giving "PATH:7: reason". A failed read returned
  // earlier, with its own message.
  if (!settings) error = path + ":" + error;
  return settings;
}

// ---- The maker.

namespace {

// Fractional numbers and strings fail get_int64. An integer out of range is still written to
// `out`, so use it only after a true result.
bool dbm(simdjson::dom::element value, std::int64_t& out) {
  return value.get_int64().get(out) == simdjson::SUCCESS && out >= -127 && out <= 20;
}

struct Reading {
  double ts;
  double rssi;  // with the sensor's offset
};

struct Track {
  std::string id;
  std::string name;  // the last one it advertised
  std::array<Reading, kMaxReadings> readings;
  std::size_t first = 0, count = 0;  // a ring, oldest first
  double lastTs = 0;
  bool published = false;
  double publishedTs = 0;
  double publishedDistance = 0;  // unrounded

  // `first` may stay where it is, since any index can start an empty ring. The name is kept, and
  // the next add() replaces lastTs.
  void reset() {
    count = 0;
    published = false;
  }
  // Times must come in rising order, because expiry stops at the first reading still in the
  // window. Adding one at 105 drops those at 100 or earlier and keeps 100.1. The new reading never
  // expires itself, so `count` is at least 1 afterwards.
  void add(double ts, double rssi) {
    if (count == kMaxReadings) {
      first = (first + 1) % kMaxReadings;
      --count;
    }
    readings[(first + count) % kMaxReadings] = {ts, rssi};
    ++count;
    lastTs = ts;
    while (count > 0 && readings[first].ts <= ts - kSmoothingWindow) {
      first = (first + 1) % kMaxReadings;
      --count;
    }
  }
};

}  // namespace

struct RoomMaker::State {
  RoomSettings settings;
  Labels labels;
  Clock wallClock;
  simdjson::dom::parser parser;
  // Most recently heard first; the index's keys are the tracks' own ids.
  std::list<Track> tracks;
  // The views point into ids inside the list's nodes. Splicing moves no node in memory, so keys
  // and iterators stay valid, but a track's id must not change while it is indexed.
  std::unordered_map<std::string_view, std::list<Track>::iterator> index;
  std::vector<double> window;

  Track& track(std::string_view id) {
    if (const auto it = index.find(id); it != index.end()) {
      tracks.splice(tracks.begin(), tracks, it->second);
      return tracks.front();
    }
    tracks.emplace_front();
    // The id is set before indexing, because the key is a view of this very string.
    tracks.front().id = id;
    index.emplace(tracks.front().id, tracks.begin());
    return tracks.front();
  }
  // Those unheard for long, by the clock; a device heard "later" than now was heard before the
  // clock was set back.
  void forget(const Track& keep, double wall) {
    auto old = [&](const Track& t) {
      return t.lastTs <= wall - kForgetAfter || t.lastTs > wall + kStaleAfter;
    };
    // Only the back is examined, so an old track further forward waits until it gets there. `keep`
    // is spared because make() still holds a reference to it.
    while (!tracks.empty() && &tracks.back() != &keep &&
           (tracks.size() > kMaxDevices || old(tracks.back()))) {
      // The index entry goes first: its key views the id that pop_back destroys.
      index.erase(tracks.back().id);
      tracks.pop_back();
    }
  }
};

RoomMaker::RoomMaker(RoomSettings settings, Labels labels, Clock wallClock)
    : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->labels = std::move(labels);
  state_->wallClock = wallClock ? std::move(wallClock) : Clock(korvale::wallClock);
}
RoomMaker::~RoomMaker() = default;

std::size_t RoomMaker::tracked() const {
  return state_->tracks.size();
}

bool RoomMaker::make(std::string_view line, std::string& out) {
  State& s = *state_;
  simdjson::dom::object object;
  // The spool's lines have no padding after them: the parser copies them.
  if (s.parser.parse(line.data(), line.size(), true).get_object().get(object) != simdjson::SUCCESS)
    return false;
  std::string_view id, name;
  std::int64_t rssi = 0, tx = 0;
  double ts = 0;
  simdjson::dom::element value;
  // All checks that can refuse a malformed or stale record come before the track lookup, so such a
  // record neither creates a track nor refreshes one.
  if (object[schema::kId.name].get_string().get(id) != simdjson::SUCCESS || !validLevel(id) ||
      object[schema::kRssi.name].get(value) != simdjson::SUCCESS || !dbm(value, rssi) ||
      object[schema::kTs.name].get_double().get(ts) != simdjson::SUCCESS)
    return false;
  const double wall = s.wallClock();
  if (std::fabs(wall - ts) > kStaleAfter) return false;
  if (object[schema::kName.name].get_string().get(name) != simdjson::SUCCESS) name = {};
  const bool haveTx =
      object[schema::kTxPower.name].get(value) == simdjson::SUCCESS && dbm(value, tx);

  Track& t = s.track(id);
  // With the last reading at 1000 and the clock set back to 900, 1000 is past 910, so the track
  // starts afresh. Set back by only 5 seconds, the device's records are refused until their times
  // pass 1000.
  if (t.count > 0 && ts <= t.lastTs) {
    // Not newer: a record sent again after a reconnection, unless the clock was set back since
    // the device was last heard.
    if (t.lastTs <= wall + kStaleAfter) return false;
    t.reset();
  }
  const double heard = static_cast<double>(rssi) + s.settings.offset;
  t.add(ts, heard);
  if (!name.empty()) {
    // At most a Bluetooth name's 248 bytes, cut between characters: a forged line's megabyte
    // name would otherwise be kept for each of kMaxDevices tracks.
    t.name.assign(cutUtf8(name, kMaxNameBytes));
  }
  s.forget(t, wall);

  s.window.clear();
  for (std::size_t i = 0; i < t.count; ++i)
    s.window.push_back(t.readings[(t.first + i) % kMaxReadings].rssi);
  // Dereferenced without a test because add() has just left at least the new reading in the
  // window.
  const Smoothed smoothed = *smoothRssi(s.window);
  const auto calibrated = s.settings.power1m.find(t.id);
  const double p1 = calibrated != s.settings.power1m.end()
                        ? calibrated->second
                        : defaultPower1m(haveTx ? std::optional<std::int64_t>(tx) : std::nullopt);
  const double metres = std::pow(10.0, (p1 - smoothed.rssi) / 20.0);
  // With the defaults and 4 m last published, 4.9 m within 2 seconds is held back and 5.1 m goes
  // out. The comparison is with the last published distance, not the last computed one, so a slow
  // drift adds up until it passes the step.
  if (t.published && ts - t.publishedTs < s.settings.every &&
      std::fabs(metres - t.publishedDistance) <= s.settings.step * t.publishedDistance)
    return false;
  t.published = true;
  t.publishedTs = ts;
  t.publishedDistance = metres;

  // The name the device advertised wins over its label from the IRK file.
  std::string_view shown = t.name;
  if (shown.empty())
    if (const auto label = s.labels.find(t.id); label != s.labels.end()) shown = label->second;
  // "rssi" is the value as received, without the sensor's offset; both distances and
  // "smoothed_rssi" include it.
  return JsonObject(out)
      .text("id", t.id)
      .text("name", shown)
      .fixed("distance", distanceAt(smoothed.rssi, p1), 2)
      .integer("rssi", rssi)
      .fixed("raw_distance", distanceAt(heard, p1), 2)
      .fixed("smoothed_rssi", smoothed.rssi, 1)
      .fixed("power_1m", p1, 1)
      .count("readings", smoothed.kept)
      .close();
}

Labels irkLabels(const IdKey& key, const std::vector<IrkEntry>& irks) {
  const UuidBytes ns = fleetNamespace(key);
  Labels labels;
  for (const IrkEntry& e : irks) {
    if (e.label.empty()) continue;
    std::string name = irkIdentityName(e.irk);  // the IRK in hex
    // For entries that yield the same id, emplace keeps the first label.
    labels.emplace(uuidV5Upper(ns, name), e.label);
    explicit_bzero(name.data(), name.size());
  }
  return labels;
}

std::unique_ptr<RoomMaker> roomMakerFor(const Options& options, std::string& error) {
  Labels labels;
  if (!options.idKeyFile.empty()) {
    std::optional<IdKey> key = readIdKey(options.idKeyFile, error);
    std::optional<std::vector<IrkEntry>> irks;
    if (key) irks = readIrkFile(options.irkFile, error);
    if (irks) labels = irkLabels(*key, *irks);
    // Only the ids are kept: the secrets are not left in freed memory.
    if (key) explicit_bzero(key->bytes.data(), key->bytes.size());
    if (irks)
      for (IrkEntry& e : *irks) explicit_bzero(e.irk.data(), e.irk.size());
    // Tested after the wiping, so the key is cleared even when the IRK file fails. `irks` is also
    // empty when the key could not be read, so this covers both failures.
    if (!irks) return nullptr;
  }
  RoomSettings settings;
  if (!options.roomsFile.empty()) {
    auto read = readRoomSettings(options.roomsFile, options.sensor, labels, error);
    if (!read) return nullptr;
    settings = std::move(*read);
  }
  return std::make_unique<RoomMaker>(std::move(settings), std::move(labels));
}

}  // namespace korvale::mqtt
