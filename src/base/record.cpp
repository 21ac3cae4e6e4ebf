#include "base/record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_text.hpp"
#include "base/ts_format.hpp"

namespace korvale {

Record Record::of(schema::Type type) {
  Record record(schema::keysOf(type).size());
  record.set(schema::kType, std::string(schema::typeName(type)));
  return record;
}

Record& Record::set(std::string key, Value value) {
  for (Field& field : fields_) {
    if (field.key == key) {
      field.value = std::move(value);
      return *this;
    }
  }
  fields_.push_back({std::move(key), std::move(value)});
  Field& added = fields_.back();
  added.plainKey = std::all_of(added.key.begin(), added.key.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/';
  });
  return *this;
}

const Record::Value* Record::find(std::string_view key) const {
  for (const Field& field : fields_)
    if (field.key == key) return &field.value;
  return nullptr;
}

namespace {

// Writes one record's JSON into a buffer it grows itself. The write position is a local pointer
// passed from call to call and returned: kept in a member, it would be stored and loaded again
// around every byte written, since a char store may alias it. Each writer reserves room for its
// longest output first; nullptr as soon as something cannot be written.
class LineWriter {
 public:
  // Writes over `out`, whose size is kept at its capacity so that no byte is cleared twice.
  explicit LineWriter(std::string& out) : out_(out) {
    if (out_.size() < kInitialSize) out_.resize(kInitialSize);
    end_ = out_.data() + out_.size();
  }

  std::optional<std::string_view> line(const Record& r) {
    char* p = record(out_.data(), r);
    if (p == nullptr) return std::nullopt;
    p = reserve(p, 1);
    *p++ = '\n';
    return std::string_view(out_.data(), static_cast<std::size_t>(p - out_.data()));
  }

 private:
  char* record(char* p, const Record& r) {
    p = reserve(p, 1);
    *p++ = '{';
    bool first = true;
    for (const Record::Field& field : r.fields()) {
      const std::size_t size = field.key.size();
      if (field.plainKey) {
        p = reserve(p, size + 4);
        if (!first) *p++ = ',';
        p[0] = '"';
        if (size <= 16)
          json_text::copyShort<false>(field.key.data(), size, p + 1);
        else
          std::memcpy(p + 1, field.key.data(), size);
        p[size + 1] = '"';
        p[size + 2] = ':';
        p += size + 3;
      } else {
        if (!first) {
          p = reserve(p, 1);
          *p++ = ',';
        }
        if ((p = text(p, field.key)) == nullptr) return nullptr;
        p = reserve(p, 1);
        *p++ = ':';
      }
      first = false;
      if ((p = value(p, field.value)) == nullptr) return nullptr;
    }
    p = reserve(p, 1);
    *p++ = '}';
    return p;
  }

  // `p` with room for `n` more bytes after it; the buffer may move.
  char* reserve(char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) < n) [[unlikely]]
      return grow(p, n);
    return p;
  }
  [[gnu::noinline]] char* grow(char* p, std::size_t n) {
    const auto used = static_cast<std::size_t>(p - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    end_ = out_.data() + out_.size();
    return out_.data() + used;
  }
  static char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }

  char* value(char* p, const Record::Value& v) {
    return std::visit([this, p](const auto& x) { return write(p, x); }, v);
  }

  char* write(char* p, std::nullptr_t) { return put(reserve(p, 4), "null"); }
  char* write(char* p, bool b) {
    return put(reserve(p, 5), b ? std::string_view("true") : std::string_view("false"));
  }
  char* write(char* p, std::int64_t n) {
    p = reserve(p, 24);
    return std::to_chars(p, p + 24, n).ptr;
  }
  char* write(char* p, double d) {
    if (!std::isfinite(d)) return nullptr;
    p = reserve(p, 24);
    if (char* end = formatTs(d, p)) return end;
    // Shortest digits that read back to the same double, never in exponent form; the longest
    // (the smallest subnormal) takes 327 characters.
    constexpr std::size_t kLongest = 400;
    p = reserve(p, kLongest);
    const auto result = std::to_chars(p, p + kLongest, d, std::chars_format::fixed);
    return result.ec == std::errc() ? result.ptr : nullptr;
  }
  char* write(char* p, const std::string& s) { return text(p, s); }
  char* write(char* p, const Record::TextList& list) {
    return items(p, list, [this](char* at, const std::string& s) { return text(at, s); });
  }
  char* write(char* p, const Record::RecordList& list) {
    return items(p, list, [this](char* at, const Record& r) { return record(at, r); });
  }
  // A JSON array of `list`, each element written by `element`.
  template <typename List, typename Element>
  char* items(char* p, const List& list, Element element) {
    p = reserve(p, 1);
    *p++ = '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        p = reserve(p, 1);
        *p++ = ',';
      }
      if ((p = element(p, list[i])) == nullptr) return nullptr;
    }
    p = reserve(p, 1);
    *p++ = ']';
    return p;
  }

  char* text(char* p, std::string_view s) {
    return json_text::write(reserve(p, json_text::room(s.size())), s);
  }

  static constexpr std::size_t kInitialSize = 512;

  std::string& out_;
  char* end_ = nullptr;
};

}  // namespace

std::optional<std::string_view> jsonLineInto(const Record& record, std::string& scratch) {
  return LineWriter(scratch).line(record);
}

std::optional<std::string> jsonLine(const Record& record) {
  std::string scratch;
  const auto line = jsonLineInto(record, scratch);
  if (!line) return std::nullopt;
  return std::string(*line);
}

}  // namespace korvale
