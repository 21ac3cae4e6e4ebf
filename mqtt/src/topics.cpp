/*
 * Turns one line of JSON into the topic levels it is published under, or into the reason it is
 * not. LineRouter::route parses the line, collects type and id in one pass over the fields and
 * checks their text only afterwards, so an id may come before the type. validLevel is the shared
 * rule: prefixes, sensor names, types and ble ids all go through it.
 */
#include "topics.hpp"

#include <simdjson.h>

#include "base/line_reader.hpp"
#include "broker/mqtt_text.hpp"

namespace korvale::mqtt {

// route() tells simdjson not to copy the line, so the parser may read past its end by up to its
// own padding; kPadding has to cover that.
static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

std::string_view badName(Bad why) {
  switch (why) {
    case Bad::kNotObject:
      return "not_object";
    case Bad::kNoType:
      return "no_type";
    case Bad::kBadTopic:
      return "bad_topic";
    case Bad::kTooLong:
      return "too_long";
    case Bad::kPartial:
      return "partial";
    case Bad::kRejected:
      return "rejected";
  }
  return "";
}

bool validLevel(std::string_view level) {
  if (level.empty() || level.size() > kMaxLevel) return false;
  if (level.find_first_of("/+#") != std::string_view::npos) return false;
  return validMqttText(level);
}

bool validPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '$') return false;
  while (true) {
    // On the last level slash is npos and substr takes all that is left. A trailing slash, as in
    // "korvale/", leaves an empty last level, which validLevel refuses.
    const std::size_t slash = prefix.find('/');
    if (!validLevel(prefix.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    prefix.remove_prefix(slash + 1);
  }
}

bool validSensor(std::string_view name) {
  return validLevel(name) && name != "rooms";
}

int retainedSlot(std::string_view type) {
  for (std::size_t i = 0; i < kRetainedCount; ++i)
    if (type == kRetainedTypes[i]) return static_cast<int>(i);
  return -1;
}

struct LineRouter::State {
  simdjson::dom::parser parser;
};

LineRouter::LineRouter() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete State only where it is a complete type.
LineRouter::~LineRouter() = default;

std::variant<Route, Bad> LineRouter::route(std::string_view line) {
  simdjson::dom::element root;
  if (state_->parser.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS)
    return Bad::kNotObject;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return Bad::kNotObject;
  std::string_view type, id;
  bool haveType = false, haveId = false;
  // Keys may repeat in what a stranger writes, and readers differ on which one counts: a record
  // whose topic would depend on that is refused.
  for (auto field : object) {
    if (field.key == schema::kType.name) {
      if (haveType || field.value.get_string().get(type) != simdjson::SUCCESS) return Bad::kNoType;
      haveType = true;
    } else if (field.key == schema::kId.name) {
      if (haveId) return Bad::kBadTopic;
      haveId = true;
      // An id that is not text matters only for ble: it becomes empty, which validLevel refuses
      // below, while a wifi record with "id":5 still gets its route.
      if (field.value.get_string().get(id) != simdjson::SUCCESS) id = {};
    }
  }
  if (!haveType) return Bad::kNoType;
  // PREFIX/SENSOR/status and /stats are the relay's own: a record there would stand in for them.
  if (!validLevel(type) || type == "status" || type == "stats") return Bad::kBadTopic;
  if (type != schema::typeName(schema::Type::kBle)) return Route{type, {}};
  if (!validLevel(id)) return Bad::kBadTopic;
  return Route{type, id};
}

}  // namespace korvale::mqtt
