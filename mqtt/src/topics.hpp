#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/record_schema.hpp"

namespace korvale::mqtt {

// Why an input line is not published. Every such line is counted, never fatal.
enum class Bad : std::uint8_t {
  kNotObject,  // not JSON, or JSON that is not an object
  kNoType,     // no "type" key holding a text
  kBadTopic,   // a "type" or ble "id" that cannot be one topic level; a "status" or "stats" type
  kTooLong,    // longer than the line limit, or than the broker takes in one message
  kPartial,    // the input ended in the middle of a line
  kRejected,   // the broker would not take it: it closed the connection on it, or refused its topic
};
inline constexpr std::size_t kBadKinds = 6;
std::string_view badName(Bad why);

// The topic levels a record is published under (views into the parser, valid until its next
// call): <prefix>/<sensor>/<type>, and for a ble record also <prefix>/<sensor>/ble/<id>.
struct Route {
  std::string_view type;
  std::string_view id;  // empty unless type is "ble"
};

// The longest topic level taken from a record.
inline constexpr std::size_t kMaxLevel = 256;

// Whether `level` can stand as one topic level: not empty, at most kMaxLevel bytes, valid MQTT
// text, and none of '/', '+', '#' (which would add levels or make a filter of it). Stream values
// are attacker-influenced: an id of "x/#" must not become two levels, and one the broker refuses
// must not reach it.
bool validLevel(std::string_view level);
// Whether `name` can be a sensor's level: a valid level, and not "rooms". PREFIX/rooms/ holds the
// fleet's room presence, PREFIX/rooms/SENSOR of every sensor given --rooms, which Home Assistant
// reads as PREFIX/rooms/+: a sensor named rooms would publish its records there, whatever its own
// options.
bool validSensor(std::string_view name);
// A topic prefix of one or more valid levels separated by '/', not starting with '$'.
bool validPrefix(std::string_view prefix);

// The types whose latest record the broker keeps for new subscribers, each with an index:
// retainedSlot(type) is one, or -1 for any other type.
inline constexpr std::string_view kRetainedTypes[] = {schema::typeName(schema::Type::kLocState),
                                                      schema::typeName(schema::Type::kBleState),
                                                      schema::typeName(schema::Type::kWifi)};
inline constexpr std::size_t kRetainedCount = std::size(kRetainedTypes);
int retainedSlot(std::string_view type);

class LineRouter {
 public:
  LineRouter();
  ~LineRouter();
  LineRouter(const LineRouter&) = delete;
  LineRouter& operator=(const LineRouter&) = delete;

  // `line` (without its line feed) must have kPadding readable bytes after it.
  std::variant<Route, Bad> route(std::string_view line);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvale::mqtt
