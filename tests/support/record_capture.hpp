#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "base/record_schema.hpp"
#include "output/producer_hooks.hpp"

namespace korvale::testing {

// Why `fields` are not exactly `keys` in their order, each with a value of its key's kind; empty
// when they are.
inline std::string keysProblem(const Record& fields, std::span<const schema::Key> keys) {
  using schema::Kind;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const schema::Key& key = keys[i];
    const Record::Value* value = fields.find(key.name);
    // Appended, not added: GCC 12 warns falsely (-Wrestrict) on "..." + std::string.
    if (!value) return std::string("no \"").append(key.name).append("\"");
    const bool fits = [&] {
      switch (key.kind) {
        case Kind::kText:
          return std::holds_alternative<std::string>(*value);
        case Kind::kInteger:
          return std::holds_alternative<std::int64_t>(*value);
        case Kind::kReal:
          return std::holds_alternative<double>(*value);
        case Kind::kBoolean:
          return std::holds_alternative<bool>(*value);
        case Kind::kIntegerOrNull:
          return std::holds_alternative<std::int64_t>(*value) ||
                 std::holds_alternative<std::nullptr_t>(*value);
        case Kind::kTextList:
          return std::holds_alternative<Record::TextList>(*value);
        case Kind::kRecordList:
          return std::holds_alternative<Record::RecordList>(*value);
      }
      return false;
    }();
    if (!fits) return std::string("\"").append(key.name).append("\" of another kind");
    if (fields.fields()[i].key != key.name)
      return std::string("\"").append(key.name).append("\" out of its place");
  }
  if (fields.fields().size() != keys.size()) return "keys the schema does not name";
  return {};
}

// Why `record` is not a record the schema describes, its networks included; empty when it is.
inline std::string schemaProblem(const Record& record) {
  const Record::Value* type = record.find(schema::kType.name);
  const auto* word = type ? std::get_if<std::string>(type) : nullptr;
  const std::optional<schema::Type> known = word ? schema::typeNamed(*word) : std::nullopt;
  if (!known) return "no type the schema knows";
  if (std::string why = keysProblem(record, schema::keysOf(*known)); !why.empty())
    return *word + ": " + why;
  if (const auto* items = std::get_if<Record::RecordList>(record.find(schema::kItems.name))) {
    for (const Record& item : *items)
      if (std::string why = keysProblem(item, schema::kNetworkKeys); !why.empty())
        return *word + " network: " + why;
  }
  return {};
}

// Catches what a producer writes: each record as the line it would be, read back with an
// independent parser, while the clock reads a fixed time. A record that is not what the schema
// describes for its type is refused, as one that writes no line is. Use from one thread at a
// time. Part of the test support that the unit tests, benchmarks and fuzzers share.
class RecordCapture {
 public:
  static constexpr double kTime = 1797000000.25;

  // Hooks that keep every record here, then pass it on to `also`, if given.
  ProducerHooks hooks(std::function<void(const nlohmann::json&)> also = {}) {
    return {[this, also = std::move(also)](const Record& record) {
              const std::optional<std::string> line = jsonLine(record);
              if (!line) throw std::runtime_error("a record that writes no line");
              if (const std::string why = schemaProblem(record); !why.empty())
                throw std::runtime_error("a record off the schema: " + why);
              records.push_back(nlohmann::json::parse(*line));
              if (also) also(records.back());
            },
            [] { return kTime; }};
  }

  std::vector<nlohmann::json> records;
};

}  // namespace korvale::testing
