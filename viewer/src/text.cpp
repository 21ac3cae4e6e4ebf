#include "text.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"

namespace korvale::view {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Decodes the well-formed UTF-8 sequence at `text[i]` and moves `i` past it; an ill-formed one
// gives kIllFormed and moves `i` past its first byte.
char32_t nextChar(std::string_view text, std::size_t& i) {
  const Utf8Char c = decodeUtf8(text.substr(i));
  if (c.length == 0) {
    ++i;
    return kIllFormed;
  }
  i += c.length;
  return c.code;
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Bidirectional embeddings, overrides, isolates and marks: a terminal that does bidi would let one
// reorder the rest of a row.
bool isBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The width data of a UTF-8 C library locale, whatever the user's own locale is.
locale_t widthLocale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

// Width when no UTF-8 locale exists at all: the wide blocks that the stream's texts use.
int fallbackWidth(char32_t c) {
  if (isControl(c)) return -1;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
      (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
      (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  if (c >= 0x0300 && c <= 0x036F) return 0;
  return 1;
}

// Switches this thread to the width locale for the life of the object.
class WidthScope {
 public:
  WidthScope() : locale_(widthLocale()) {
    if (locale_) previous_ = uselocale(locale_);
  }
  ~WidthScope() {
    if (locale_) uselocale(previous_);
  }
  WidthScope(const WidthScope&) = delete;
  WidthScope& operator=(const WidthScope&) = delete;

  int width(char32_t c) const {
    if (c >= 0x20 && c < 0x7F) return 1;
    if (!locale_) return fallbackWidth(c);
    return wcwidth(static_cast<wchar_t>(c));
  }

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

// Printable ASCII only: nothing to replace, one column a byte. Most of a stream's texts are,
// and they need neither decoding nor the width locale.
bool plainAscii(std::string_view text) {
  for (const char ch : text)
    if (ch < 0x20 || ch > 0x7E) return false;
  return true;
}

}  // namespace

std::string sanitize(std::string_view text) {
  if (plainAscii(text)) return std::string(text);
  const WidthScope scope;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = nextChar(text, i);
    if (c == kIllFormed || isControl(c) || isBidiControl(c) || scope.width(c) < 0)
      out.append(kReplacement);
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

int displayWidth(std::string_view text) {
  if (plainAscii(text)) return static_cast<int>(text.size());
  const WidthScope scope;
  int width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = nextChar(text, i);
    const int w = c == kIllFormed ? 1 : scope.width(c);
    width += w < 0 ? 1 : w;
  }
  return width;
}

namespace {

// The longest prefix of `text` that takes at most `budget` columns, and its width.
std::string_view prefixWithin(std::string_view text, int budget, int& used) {
  if (plainAscii(text)) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(std::max(budget, 0)));
    used = static_cast<int>(n);
    return text.substr(0, n);
  }
  const WidthScope scope;
  used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = nextChar(text, next);
    int w = c == kIllFormed ? 1 : scope.width(c);
    if (w < 0) w = 1;
    if (used + w > budget) break;
    used += w;
    i = next;
  }
  return text.substr(0, i);
}

std::string cut(std::string_view text, int width, int& used) {
  if (width <= 0) {
    used = 0;
    return {};
  }
  std::string_view head = prefixWithin(text, width, used);
  if (head.size() == text.size()) return std::string(head);
  head = prefixWithin(text, width - 1, used);
  used += 1;
  std::string out(head);
  out.append(kEllipsis);
  return out;
}

}  // namespace

std::string clip(std::string_view text, int width) {
  int used = 0;
  return cut(text, width, used);
}

std::string fit(std::string_view text, int width, Align align) {
  int used = 0;
  std::string body = cut(text, width, used);
  const std::string pad(static_cast<std::size_t>(width > used ? width - used : 0), ' ');
  return align == Align::kLeft ? body + pad : pad + body;
}

}  // namespace korvale::view
