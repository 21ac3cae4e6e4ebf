#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/line_reader.hpp"
#include "model.hpp"
#include "parse.hpp"

namespace korvale::view {

// The count a piece of the input that was no line goes to.
constexpr Skip skipOf(BrokenLine why) {
  return why == BrokenLine::kTooLong ? Skip::kTooLong : Skip::kPartial;
}

// Lines in, model updated: each line parsed, and every line that cannot be used counted. A
// fleet's lines are "sensor TAB arrival TAB record" (a record line holds no raw TAB: JSON escapes
// it), and the subscriber's own news after a TAB (see FleetSubscriber). With `details`, the model
// keeps what the detail view shows.
class Feed : public LineSink {
 public:
  explicit Feed(Model& model, bool fleet = false, bool details = false)
      : model_(model), fleet_(fleet), parser_(details) {}
  void line(std::string_view text) override {
    std::string_view sensor;
    double arrival = 0;
    bool retained = false;
    if (fleet_) {
      const std::size_t tab = text.find('\t');
      if (tab == std::string_view::npos) return model_.skipped(Skip::kNotObject);
      if (tab == 0) return news(text.substr(1));
      sensor = text.substr(0, tab);
      text.remove_prefix(tab + 1);
      const std::size_t end = text.find('\t');
      std::string_view when = text.substr(0, end);
      retained = when.starts_with('r');
      if (retained) when.remove_prefix(1);
      if (end == std::string_view::npos || !number(when, arrival))
        return model_.skipped(Skip::kNotObject);
      text.remove_prefix(end + 1);
    }
    const auto parsed = parser_.parse(text);
    if (const auto* record = std::get_if<Record>(&parsed)) {
      if (!fleet_) return model_.add(*record);
      // A retained record came when we subscribed, not when it was made: it is as old as it says,
      // though never from after its arrival.
      const double ts = std::visit([](const auto& r) { return r.ts; }, *record);
      model_.add(*record, sensor, retained ? std::min(ts, arrival) : arrival);
    } else {
      model_.skipped(std::get<Skip>(parsed));
    }
  }
  void skipped(BrokenLine why) override { model_.skipped(skipOf(why)); }

 private:
  // "status TAB sensor TAB state", "stats TAB sensor TAB payload",
  // "broker TAB up|down TAB ts [TAB why]"; anything else is not ours, and left out.
  void news(std::string_view text) {
    std::array<std::string_view, 4> field{};
    std::size_t n = 0;
    for (; n < field.size() - 1; ++n) {
      const std::size_t tab = text.find('\t');
      if (tab == std::string_view::npos) break;
      field[n] = text.substr(0, tab);
      text.remove_prefix(tab + 1);
    }
    field[n++] = text;  // the rest, TABs and all: a payload's tail stays padded
    if (n >= 3 && field[0] == "status") {
      model_.sensorStatus(field[1], field[2]);
    } else if (n >= 3 && field[0] == "stats") {
      if (const auto stats = parser_.parseStats(field[2]))
        model_.sensorStats(field[1], stats->dropped, stats->skipped);
    } else if (n >= 3 && field[0] == "broker" && (field[1] == "up" || field[1] == "down")) {
      double ts = 0;
      if (!number(field[2], ts)) return;
      model_.broker(field[1] == "up", ts, n >= 4 ? field[3] : std::string_view());
    }
  }

  // A time the subscriber wrote: a finite number and nothing else.
  static bool number(std::string_view text, double& out) {
    if (text.empty() || text.size() > 32) return false;
    const std::string copy(text);
    char* end = nullptr;
    out = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && std::isfinite(out);
  }

  Model& model_;
  bool fleet_;
  RecordParser parser_;
};

// As Feed for one stream, with each record handed to the model kAhead lines after it was parsed:
// the model loads what the record will touch meanwhile, so that its memory waits overlap the
// parsing of the lines between. Each line has its own parser in turn, which keeps its record's
// views valid until then. drain() hands over the records still held, at the end of the input.
class AheadFeed : public LineSink {
 public:
  static constexpr std::size_t kAhead = 3;
  explicit AheadFeed(Model& model) : model_(model) {}
  void line(std::string_view text) override {
    // This slot's record, kSlots lines old, was handed over already.
    Slot& slot = slots_[next_];
    slot.result = slot.parser.parse(text);
    const auto* record = std::get_if<Record>(&slot.result);
    slot.key = record ? Model::keyOf(*record) : 0;
    ++held_;
    // The step each held record has come to is how many lines ago it was parsed.
    for (std::size_t back = 0; back < std::min(held_, kAhead); ++back) {
      const Slot& s = slots_[(next_ + kSlots - back) % kSlots];
      if (s.key != 0) model_.prefetch(s.key, static_cast<int>(back));
    }
    if (held_ > kAhead) {
      apply((next_ + kSlots - kAhead) % kSlots);
      --held_;
    }
    next_ = (next_ + 1) % kSlots;
  }
  void skipped(BrokenLine why) override { model_.skipped(skipOf(why)); }
  void drain() {
    for (; held_ > 0; --held_) apply((next_ + kSlots - held_) % kSlots);
  }

 private:
  static constexpr std::size_t kSlots = kAhead + 1;
  struct Slot {
    RecordParser parser;
    std::variant<Record, Skip> result = Skip::kNotObject;
    std::uint64_t key = 0;  // Model::keyOf, 0 for no record (or, rarely, a key of 0: no prefetch)
  };
  void apply(std::size_t at) {
    if (const auto* record = std::get_if<Record>(&slots_[at].result))
      model_.addWithKey(*record, slots_[at].key);
    else
      model_.skipped(std::get<Skip>(slots_[at].result));
  }

  Model& model_;
  std::array<Slot, kSlots> slots_;
  std::size_t next_ = 0;  // the slot the next line is parsed into
  std::size_t held_ = 0;  // records parsed and not yet handed over
};

}  // namespace korvale::view
