#include "output/record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "output/ts_format.hpp"

namespace korvale {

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
          copyShort<false>(field.key.data(), size, p + 1);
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
    p = reserve(p, 1);
    *p++ = '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        p = reserve(p, 1);
        *p++ = ',';
      }
      if ((p = text(p, list[i])) == nullptr) return nullptr;
    }
    p = reserve(p, 1);
    *p++ = ']';
    return p;
  }
  char* write(char* p, const Record::RecordList& list) {
    p = reserve(p, 1);
    *p++ = '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        p = reserve(p, 1);
        *p++ = ',';
      }
      if ((p = record(p, list[i])) == nullptr) return nullptr;
    }
    p = reserve(p, 1);
    *p++ = ']';
    return p;
  }

  char* text(char* p, std::string_view s) {
    // Worst case: every byte becomes a six-character \u00XX escape.
    p = reserve(p, 2 + 6 * s.size());
    *p++ = '"';
    // Most texts are short plain keys and labels: checked and copied in one go.
    if (s.size() < 16 && copyShort<true>(s.data(), s.size(), p)) {
      p[s.size()] = '"';
      return p + s.size() + 1;
    }
    const char* in = s.data();
    const char* const end = in + s.size();
    while (true) {
      // Sixteen plain bytes at a time while it can; what is left of a plain text in one go; else
      // byte by byte up to the next byte that is not plain ASCII.
      while (end - in >= 16 && plain(load16(in))) {
        std::memcpy(p, in, 16);
        p += 16;
        in += 16;
      }
      const auto left = static_cast<std::size_t>(end - in);
      if (left < 16 && copyShort<true>(in, left, p)) {
        p += left;
        break;
      }
      while (in != end && kPlain[static_cast<unsigned char>(*in)]) *p++ = *in++;
      if (in == end) break;
      const auto c = static_cast<unsigned char>(*in);
      if (c >= 0x80) {
        const std::size_t n = utf8SequenceLength({in, static_cast<std::size_t>(end - in)});
        if (n == 0) return nullptr;
        std::memcpy(p, in, n);
        p += n;
        in += n;
      } else {
        p = escape(p, c);
        ++in;
      }
    }
    *p++ = '"';
    return p;
  }

  using Bytes16 = signed char __attribute__((vector_size(16)));
  using Words2 = std::uint64_t __attribute__((vector_size(16)));

  static Bytes16 load16(const char* in) {
    Bytes16 v;
    std::memcpy(&v, in, 16);
    return v;
  }

  // True when none of the bytes is outside ASCII or needs an escape. As signed bytes, everything
  // from 0x80 up is below 0x20 too.
  static bool plain(Bytes16 v) {
    const Bytes16 special = (v < 0x20) | (v == '"') | (v == '\\') | (v == '/');
    const Words2 halves = reinterpret_cast<Words2>(special);
    return (halves[0] | halves[1]) == 0;
  }

  // At most sixteen bytes copied with two overlapping loads and stores, as short keys and labels
  // are: a call to memcpy would cost more than the copy. With `kCheck`, false and nothing written
  // when one of them is not plain.
  template <bool kCheck>
  static bool copyShort(const char* in, std::size_t n, char* out) {
    if (n >= 8) return copyOverlapping<kCheck, std::uint64_t>(in, n, out);
    if (n >= 4) return copyOverlapping<kCheck, std::uint32_t>(in, n, out);
    if (n >= 2) return copyOverlapping<kCheck, std::uint16_t>(in, n, out);
    if (n == 1) {
      if (kCheck && !kPlain[static_cast<unsigned char>(*in)]) return false;
      *out = *in;
    }
    return true;
  }

  template <bool kCheck, typename Word>
  static bool copyOverlapping(const char* in, std::size_t n, char* out) {
    Word a, b;
    std::memcpy(&a, in, sizeof a);
    std::memcpy(&b, in + n - sizeof b, sizeof b);
    if constexpr (kCheck) {
      // Each half of the check is one word, filled up with spaces, which are plain. The vector is
      // made from the two words in registers: storing them and loading 16 bytes back would stall
      // on the store forwarding, at every short key and label.
      const Words2 halves = {padded(a), padded(b)};
      if (!plain(reinterpret_cast<Bytes16>(halves))) return false;
    }
    std::memcpy(out, &a, sizeof a);
    std::memcpy(out + n - sizeof b, &b, sizeof b);
    return true;
  }

  template <typename Word>
  static std::uint64_t padded(Word w) {
    constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
    if constexpr (sizeof(Word) == 8) {
      return w;
    } else {
      return kSpaces << (8 * sizeof(Word)) | w;
    }
  }

  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '/';
    return plain;
  }();

  static char* escape(char* p, unsigned char c) {
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '/':
        *p++ = '/';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHexLower[c >> 4];
        *p++ = kHexLower[c & 0xF];
    }
    return p;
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
