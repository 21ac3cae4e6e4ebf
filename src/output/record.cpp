#include "output/record.hpp"

#include <charconv>
#include <cmath>

#include "output/utf8.hpp"

namespace korvale {

Record& Record::set(std::string key, Value value) {
  for (Field& field : fields_) {
    if (field.key == key) {
      field.value = std::move(value);
      return *this;
    }
  }
  fields_.push_back({std::move(key), std::move(value)});
  return *this;
}

const Record::Value* Record::find(std::string_view key) const {
  for (const Field& field : fields_)
    if (field.key == key) return &field.value;
  return nullptr;
}

namespace {

// Writes one record's JSON into `out`; false as soon as something cannot be written.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}

  bool record(const Record& record) {
    out_.push_back('{');
    bool first = true;
    for (const Record::Field& field : record.fields()) {
      if (!first) out_.push_back(',');
      first = false;
      if (!text(field.key)) return false;
      out_.push_back(':');
      if (!value(field.value)) return false;
    }
    out_.push_back('}');
    return true;
  }

 private:
  bool value(const Record::Value& v) {
    return std::visit([this](const auto& x) { return write(x); }, v);
  }

  bool write(std::nullptr_t) {
    out_.append("null");
    return true;
  }
  bool write(bool b) {
    out_.append(b ? "true" : "false");
    return true;
  }
  bool write(std::int64_t n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, result.ptr);
    return true;
  }
  bool write(double d) {
    if (!std::isfinite(d)) return false;
    // Shortest digits that read back to the same double, never in exponent form.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    if (result.ec != std::errc()) return false;
    out_.append(buffer, result.ptr);
    return true;
  }
  bool write(const std::string& s) { return text(s); }
  bool write(const Record::TextList& list) {
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!text(list[i])) return false;
    }
    out_.push_back(']');
    return true;
  }
  bool write(const Record::RecordList& list) {
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!record(list[i])) return false;
    }
    out_.push_back(']');
    return true;
  }

  bool text(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const std::size_t n = utf8SequenceLength(s.substr(i));
        if (n == 0) return false;
        i += n;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\' && c != '/') {
        ++i;
        continue;
      }
      out_.append(s.data() + plain, i - plain);
      out_.push_back('\\');
      switch (c) {
        case '"': out_.push_back('"'); break;
        case '\\': out_.push_back('\\'); break;
        case '/': out_.push_back('/'); break;
        case '\b': out_.push_back('b'); break;
        case '\f': out_.push_back('f'); break;
        case '\n': out_.push_back('n'); break;
        case '\r': out_.push_back('r'); break;
        case '\t': out_.push_back('t'); break;
        default:
          out_.append("u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
      }
      plain = ++i;
    }
    out_.append(s.data() + plain, s.size() - plain);
    out_.push_back('"');
    return true;
  }

  std::string& out_;
};

}  // namespace

std::optional<std::string> jsonLine(const Record& record) {
  std::string line;
  line.reserve(256);
  if (!LineWriter(line).record(record)) return std::nullopt;
  line.push_back('\n');
  return line;
}

}  // namespace korvale
