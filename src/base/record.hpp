#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record_schema.hpp"

namespace korvale {

// One record of the stream: unique text keys, each with a value of one of seven kinds.
// Key order carries no meaning; set() on an existing key replaces its value.
class Record {
 public:
  using TextList = std::vector<std::string>;
  using RecordList = std::vector<Record>;
  // null, boolean, integer, real, text, list of text, list of records.
  using Value =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, TextList, RecordList>;
  struct Field {
    std::string key;
    Value value;
    bool plainKey = false;  // the key is ASCII that needs no escape, found when it was set
  };

  Record() = default;
  explicit Record(std::size_t expectedFields) { fields_.reserve(expectedFields); }
  // A record of `type`, its "type" set, with room for the schema's keys of that type.
  static Record of(schema::Type type);

  Record& set(std::string key, Value value);
  Record& set(const schema::Key& key, Value value) {
    return set(std::string(key.name), std::move(value));
  }
  const Value* find(std::string_view key) const;
  const std::vector<Field>& fields() const { return fields_; }
  // The value of the field set `index`-th. A producer that keeps one record and rewrites its
  // values in place reuses their storage from record to record.
  Value& valueAt(std::size_t index) { return fields_[index].value; }

 private:
  std::vector<Field> fields_;
};

// The record as one line of compact JSON ended by a line feed: every solidus as \/, UTF-8 as
// itself, control characters escaped. Nothing when a text is not valid UTF-8 or a real is not
// finite.
std::optional<std::string> jsonLine(const Record& record);

// The same line written into `scratch`, whose storage is reused from call to call; the view is
// valid until `scratch` changes. Its bytes beyond the line are unspecified.
std::optional<std::string_view> jsonLineInto(const Record& record, std::string& scratch);
}  // namespace korvale
