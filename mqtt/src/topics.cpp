#include "topics.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/utf8.hpp"
#include "parse.hpp"

namespace korvale::mqtt {

static_assert(view::kPadding >= simdjson::SIMDJSON_PADDING);

std::string_view badName(Bad why) {
  switch (why) {
    case Bad::NotObject:
      return "not_object";
    case Bad::NoType:
      return "no_type";
    case Bad::BadTopic:
      return "bad_topic";
    case Bad::TooLong:
      return "too_long";
    case Bad::Partial:
      return "partial";
    case Bad::Rejected:
      return "rejected";
  }
  return "";
}

bool validMqttText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = bytes[at];
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) return false;
      ++at;
      continue;
    }
    // Well-formed, shortest form, no surrogates, at most U+10FFFF.
    const std::size_t n = utf8SequenceLength(text.substr(at));
    if (n == 0) return false;
    char32_t c = lead & (0xff >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (bytes[at + i] & 0x3f);
    if (c <= 0x9f || (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe) return false;
    at += n;
  }
  return true;
}

bool validLevel(std::string_view level) {
  if (level.empty() || level.size() > kMaxLevel) return false;
  if (level.find_first_of("/+#") != std::string_view::npos) return false;
  return validMqttText(level);
}

bool validPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '$') return false;
  while (true) {
    const std::size_t slash = prefix.find('/');
    if (!validLevel(prefix.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    prefix.remove_prefix(slash + 1);
  }
}

int retainedSlot(std::string_view type) {
  for (std::size_t i = 0; i < kRetainedCount; ++i)
    if (type == kRetainedTypes[i]) return static_cast<int>(i);
  return -1;
}

bool retainedType(std::string_view type) {
  return retainedSlot(type) >= 0;
}

double bleDistance(std::int64_t rssi, std::optional<std::int64_t> txPower) {
  const double p1 = txPower ? static_cast<double>(*txPower) - kLossAt1m : kReferencePower1m;
  const double metres = std::pow(10.0, (p1 - static_cast<double>(rssi)) / 20.0);
  return std::round(std::clamp(metres, 0.01, 1000.0) * 100.0) / 100.0;
}

namespace {

// A JSON string as korvale writes its own: UTF-8 as itself, '/' as "\/", control characters
// escaped.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

bool dbm(simdjson::dom::element value, std::int64_t& out) {
  return value.get_int64().get(out) == simdjson::SUCCESS && out >= -127 && out <= 20;
}

}  // namespace

struct RoomMaker::State {
  simdjson::dom::parser parser;
};

RoomMaker::RoomMaker() : state_(std::make_unique<State>()) {}
RoomMaker::~RoomMaker() = default;

bool RoomMaker::make(std::string_view line, std::string& out) {
  simdjson::dom::object object;
  // The spool's lines have no padding after them: the parser copies them.
  if (state_->parser.parse(line.data(), line.size(), true).get_object().get(object) !=
      simdjson::SUCCESS)
    return false;
  std::string_view id, name;
  std::int64_t rssi = 0, tx = 0;
  simdjson::dom::element rssiValue;
  if (object["id"].get_string().get(id) != simdjson::SUCCESS ||
      object["rssi"].get(rssiValue) != simdjson::SUCCESS || !dbm(rssiValue, rssi))
    return false;
  if (object["name"].get_string().get(name) != simdjson::SUCCESS) name = {};
  simdjson::dom::element txValue;
  const bool haveTx = object["tx_power"].get(txValue) == simdjson::SUCCESS && dbm(txValue, tx);
  char number[64];
  out.assign("{\"id\":");
  appendJsonString(out, id);
  out += ",\"name\":";
  appendJsonString(out, name);
  std::snprintf(number, sizeof number, ",\"rssi\":%lld,\"distance\":%.2f}",
                static_cast<long long>(rssi),
                bleDistance(rssi, haveTx ? std::optional<std::int64_t>(tx) : std::nullopt));
  out += number;
  return true;
}

struct LineRouter::State {
  simdjson::dom::parser parser;
};

LineRouter::LineRouter() : state_(std::make_unique<State>()) {}
LineRouter::~LineRouter() = default;

std::variant<Route, Bad> LineRouter::route(std::string_view line) {
  simdjson::dom::element root;
  if (state_->parser.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS)
    return Bad::NotObject;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return Bad::NotObject;
  std::string_view type, id;
  bool haveType = false, haveId = false;
  // Keys may repeat in what a stranger writes, and readers differ on which one counts: a record
  // whose topic would depend on that is refused.
  for (auto field : object) {
    if (field.key == "type") {
      if (haveType || field.value.get_string().get(type) != simdjson::SUCCESS) return Bad::NoType;
      haveType = true;
    } else if (field.key == "id") {
      if (haveId) return Bad::BadTopic;
      haveId = true;
      if (field.value.get_string().get(id) != simdjson::SUCCESS) id = {};
    }
  }
  if (!haveType) return Bad::NoType;
  if (!validLevel(type)) return Bad::BadTopic;
  if (type != "ble") return Route{type, {}};
  if (!validLevel(id)) return Bad::BadTopic;
  return Route{type, id};
}

}  // namespace korvale::mqtt
