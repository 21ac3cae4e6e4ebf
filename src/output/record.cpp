#include "output/record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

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

// The shortest decimal that reads back as `d`, for d in [2^30, 2^31): the range of "ts" from 2004
// to 2038, which every record carries. Exact integer arithmetic in units of 2^-23, the half
// spacing of doubles there; null, with nothing written, where it could only guess (a boundary
// or a tie), and then the general formatter decides.
char* clockReal(double d, char* out) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  // Biased exponent 1053 is 2^30; a zero fraction (2^30 itself) has a narrower lower half.
  if ((bits >> 52) != 1053 || (bits & kFraction) == 0) return nullptr;
  const std::uint64_t m = (bits & kFraction) | (std::uint64_t{1} << 52);  // d = m * 2^-22
  using Wide = unsigned __int128;
  constexpr Wide kUnit = Wide{1} << 23;
  std::uint64_t scale = 1;
  for (int k = 0; k <= 7; ++k, scale *= 10) {
    // The doubles nearest d are d -+ 2^-22, so what reads back as d lies strictly between
    // (2m - 1) and (2m + 1) in units of 2^-23; scaled by 10^k for k fractional digits.
    const Wide low = (2 * Wide{m} - 1) * scale;
    const Wide high = (2 * Wide{m} + 1) * scale;
    if (low % kUnit == 0 || high % kUnit == 0) return nullptr;
    const Wide first = low / kUnit + 1;
    const Wide last = high / kUnit;
    if (first > last) continue;
    // Of several with as few digits, the nearest to d.
    const Wide exact = 2 * Wide{m} * scale;
    Wide best = first;
    Wide bestDistance = 0;
    bool tie = false;
    for (Wide n = first; n <= last; ++n) {
      const Wide at = n * kUnit;
      const Wide distance = at > exact ? at - exact : exact - at;
      if (n == first || distance < bestDistance) {
        best = n;
        bestDistance = distance;
        tie = false;
      } else if (distance == bestDistance) {
        tie = true;
      }
    }
    if (tie) return nullptr;
    // Below 2^31 * 10^7, so in 64 bits.
    const auto digits = static_cast<std::uint64_t>(best);
    const std::uint64_t whole = digits / scale;
    std::uint64_t fraction = digits % scale;
    out = std::to_chars(out, out + 20, whole).ptr;
    if (k == 0) return out;
    *out++ = '.';
    for (int i = k - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    return out + k;
  }
  return nullptr;
}

// Writes one record's JSON into a buffer it grows itself, so the hot loops store through a plain
// pointer; false as soon as something cannot be written.
class LineWriter {
 public:
  // Writes over `out`, whose size is kept at its capacity so that no byte is cleared twice.
  explicit LineWriter(std::string& out) : out_(out) {
    if (out_.size() < kInitialSize) out_.resize(kInitialSize);
  }

  std::string_view finishLine() {
    put('\n');
    return {out_.data(), length_};
  }

  bool record(const Record& record) {
    put('{');
    bool first = true;
    for (const Record::Field& field : record.fields()) {
      if (!first) put(',');
      first = false;
      if (field.plainKey) {
        char* at = room(field.key.size() + 3);
        at[0] = '"';
        std::memcpy(at + 1, field.key.data(), field.key.size());
        at[field.key.size() + 1] = '"';
        at[field.key.size() + 2] = ':';
        length_ += field.key.size() + 3;
      } else {
        if (!text(field.key)) return false;
        put(':');
      }
      if (!value(field.value)) return false;
    }
    put('}');
    return true;
  }

 private:
  // Room for `n` more bytes at the end of what is written.
  char* room(std::size_t n) {
    if (out_.size() - length_ < n) [[unlikely]]
      grow(n);
    return out_.data() + length_;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    out_.resize(std::max(out_.size() * 2, length_ + n));
  }
  void put(char c) {
    *room(1) = c;
    ++length_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    length_ += s.size();
  }

  bool value(const Record::Value& v) {
    return std::visit([this](const auto& x) { return write(x); }, v);
  }

  bool write(std::nullptr_t) {
    put("null");
    return true;
  }
  bool write(bool b) {
    put(b ? std::string_view("true") : std::string_view("false"));
    return true;
  }
  bool write(std::int64_t n) {
    char* at = room(24);
    length_ += static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - at);
    return true;
  }
  bool write(double d) {
    if (!std::isfinite(d)) return false;
    char* at = room(24);
    if (char* end = clockReal(d, at)) {
      length_ += static_cast<std::size_t>(end - at);
      return true;
    }
    // Shortest digits that read back to the same double, never in exponent form; the longest
    // (the smallest subnormal) takes 327 characters.
    char digits[400];
    const auto result = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed);
    if (result.ec != std::errc()) return false;
    put(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
    return true;
  }
  bool write(const std::string& s) { return text(s); }
  bool write(const Record::TextList& list) {
    put('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) put(',');
      if (!text(list[i])) return false;
    }
    put(']');
    return true;
  }
  bool write(const Record::RecordList& list) {
    put('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) put(',');
      if (!record(list[i])) return false;
    }
    put(']');
    return true;
  }

  bool text(std::string_view s) {
    // Worst case: every byte becomes a six-character \u00XX escape.
    char* const start = room(2 + 6 * s.size());
    start[0] = '"';
    // Most texts are short plain keys and labels: checked and copied in one go.
    if (s.size() < 16 && copyPlainShort(s.data(), s.size(), start + 1)) {
      start[s.size() + 1] = '"';
      length_ += s.size() + 2;
      return true;
    }
    char* p = start + 1;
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
      if (left < 16 && copyPlainShort(in, left, p)) {
        p += left;
        break;
      }
      while (in != end && kPlain[static_cast<unsigned char>(*in)]) *p++ = *in++;
      if (in == end) break;
      const auto c = static_cast<unsigned char>(*in);
      if (c >= 0x80) {
        const std::size_t n = utf8SequenceLength({in, static_cast<std::size_t>(end - in)});
        if (n == 0) return false;
        std::memcpy(p, in, n);
        p += n;
        in += n;
      } else {
        p = escape(p, c);
        ++in;
      }
    }
    *p++ = '"';
    length_ += static_cast<std::size_t>(p - start);
    return true;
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

  // Fewer than sixteen bytes checked and copied with two overlapping loads, as short keys and
  // labels are; false, with nothing written, when one of them is not plain.
  static bool copyPlainShort(const char* in, std::size_t n, char* out) {
    if (n >= 8) return copyOverlapping<std::uint64_t>(in, n, out);
    if (n >= 4) return copyOverlapping<std::uint32_t>(in, n, out);
    if (n >= 2) return copyOverlapping<std::uint16_t>(in, n, out);
    if (n == 1 && !kPlain[static_cast<unsigned char>(*in)]) return false;
    if (n == 1) *out = *in;
    return true;
  }

  template <typename Word>
  static bool copyOverlapping(const char* in, std::size_t n, char* out) {
    Word a, b;
    std::memcpy(&a, in, sizeof a);
    std::memcpy(&b, in + n - sizeof b, sizeof b);
    // Each half of the check is one word, filled up with spaces, which are plain. The vector is
    // made from the two words in registers: storing them and loading 16 bytes back would stall
    // on the store forwarding, at every short key and label.
    const Words2 halves = {padded(a), padded(b)};
    if (!plain(reinterpret_cast<Bytes16>(halves))) return false;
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
    static constexpr char kHex[] = "0123456789abcdef";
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
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    return p;
  }

  static constexpr std::size_t kInitialSize = 512;

  std::string& out_;
  std::size_t length_ = 0;
};

}  // namespace

std::optional<std::string_view> jsonLineInto(const Record& record, std::string& scratch) {
  LineWriter writer(scratch);
  if (!writer.record(record)) return std::nullopt;
  return writer.finishLine();
}

std::optional<std::string> jsonLine(const Record& record) {
  std::string scratch;
  const auto line = jsonLineInto(record, scratch);
  if (!line) return std::nullopt;
  return std::string(*line);
}

}  // namespace korvale
