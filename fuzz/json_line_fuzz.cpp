// Random record trees through the line writer: every line it writes must read back to the same
// values with an independent reader, and it must write nothing when a text is not UTF-8 or a real
// is not finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "base/record.hpp"
#include "base/utf8.hpp"

namespace {

using korvale::Record;

// Reads the fuzzer's bytes as a little program that builds a record tree.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  // Mostly short texts, as keys and labels are; now and then up to 4 KiB, past the writer's
  // first buffer and through its sixteen-byte loop many times.
  std::string text() {
    const uint8_t lead = byte();
    size_t n = lead >= 0xF0 ? (lead - 0xEF) * 256 : lead % 24;
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  template <typename T>
  T number() {
    T value{};
    const size_t n = std::min(sizeof value, size_ - std::min(pos_, size_));
    std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

Record build(Reader& in, int depth) {
  Record record;
  const int fields = in.byte() % 6;
  for (int i = 0; i < fields && !in.empty(); ++i) {
    std::string key = in.text();
    switch (in.byte() % 7) {
      case 0:
        record.set(key, nullptr);
        break;
      case 1:
        record.set(key, (in.byte() & 1) != 0);
        break;
      case 2:
        record.set(key, in.number<int64_t>());
        break;
      case 3:
        record.set(key, in.number<double>());
        break;
      case 4:
        record.set(key, in.text());
        break;
      case 5: {
        Record::TextList list(in.byte() % 4);
        for (auto& s : list) s = in.text();
        record.set(key, list);
        break;
      }
      case 6: {
        Record::RecordList list(depth < 3 ? in.byte() % 3 : 0);
        for (auto& r : list) r = build(in, depth + 1);
        record.set(key, list);
        break;
      }
    }
  }
  return record;
}

// Whether the tree may be written at all: every text UTF-8, every real finite.
bool writable(const Record& record) {
  for (const auto& field : record.fields()) {
    if (!korvale::isValidUtf8(field.key)) return false;
    const auto& v = field.value;
    if (auto* d = std::get_if<double>(&v); d && !std::isfinite(*d)) return false;
    if (auto* s = std::get_if<std::string>(&v); s && !korvale::isValidUtf8(*s)) return false;
    if (auto* l = std::get_if<Record::TextList>(&v))
      for (const auto& s : *l)
        if (!korvale::isValidUtf8(s)) return false;
    if (auto* l = std::get_if<Record::RecordList>(&v))
      for (const auto& r : *l)
        if (!writable(r)) return false;
  }
  return true;
}

bool same(const Record& record, const nlohmann::json& j);

bool same(const Record::Value& v, const nlohmann::json& j) {
  if (std::get_if<std::nullptr_t>(&v)) return j.is_null();
  if (auto* b = std::get_if<bool>(&v)) return j.is_boolean() && j.get<bool>() == *b;
  if (auto* n = std::get_if<int64_t>(&v)) return j.is_number_integer() && j.get<int64_t>() == *n;
  if (auto* d = std::get_if<double>(&v)) return j.is_number() && j.get<double>() == *d;
  if (auto* s = std::get_if<std::string>(&v)) return j.is_string() && j.get<std::string>() == *s;
  if (auto* l = std::get_if<Record::TextList>(&v)) {
    if (!j.is_array() || j.size() != l->size()) return false;
    for (size_t i = 0; i < l->size(); ++i)
      if (!j[i].is_string() || j[i].get<std::string>() != (*l)[i]) return false;
    return true;
  }
  const auto& l = std::get<Record::RecordList>(v);
  if (!j.is_array() || j.size() != l.size()) return false;
  for (size_t i = 0; i < l.size(); ++i)
    if (!same(l[i], j[i])) return false;
  return true;
}

bool same(const Record& record, const nlohmann::json& j) {
  if (!j.is_object() || j.size() != record.fields().size()) return false;
  for (const auto& field : record.fields()) {
    auto it = j.find(field.key);
    if (it == j.end() || !same(field.value, *it)) return false;
  }
  return true;
}

// Every solidus is escaped: preceded by an odd run of reverse solidi.
bool solidiEscaped(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '/') continue;
    size_t run = 0;
    while (run < i && line[i - 1 - run] == '\\') ++run;
    if (run % 2 == 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const Record record = build(in, 0);
  const auto line = korvale::jsonLine(record);
  if (line.has_value() != writable(record)) __builtin_trap();
  // emit writes through one buffer per thread, reused from record to record: whatever an earlier
  // line left in it must not change this one.
  static std::string scratch;
  const auto reused = korvale::jsonLineInto(record, scratch);
  if (reused.has_value() != line.has_value() || (line && *reused != *line)) __builtin_trap();
  if (!line) return 0;
  // One line: only the final byte may be a line feed, and nothing is left bare that must not be.
  if (line->back() != '\n' || line->find('\n') != line->size() - 1) __builtin_trap();
  if (!solidiEscaped(*line)) __builtin_trap();
  const auto parsed = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !same(record, parsed)) __builtin_trap();
  return 0;
}
