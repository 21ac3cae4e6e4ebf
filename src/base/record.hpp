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

// A compact JSON object written field by field into a text, for payloads that are no record of
// the stream (korvale-mqtt's stats and room presence): texts by the line's rules, and reals with
// a fixed number of decimals, as printf's "%.Nf" writes them.
class JsonObject {
 public:
  // Starts the object in `out`, whose old content goes.
  explicit JsonObject(std::string& out);
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::int64_t value);
  JsonObject& count(std::string_view key, std::uint64_t value);
  JsonObject& fixed(std::string_view key, double value, int decimals);
  // Ends the object. False, and `out` no object, when a text was not valid UTF-8 or a real was not
  // finite: what the line would drop.
  bool close();

 private:
  // Room for `n` more bytes at the end of `out_`, where the next ones are written.
  char* room(std::size_t n);
  void done(const char* end);
  void key(std::string_view key);

  std::string& out_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace korvale
