/*
 * Checks, decodes, cuts and repairs UTF-8 without tables or state. leadInfo() holds the rules for
 * lead bytes, and utf8SequenceLength() applies them to one sequence; decoding, validation and
 * repair all go through it, so they agree on what is well formed. Cutting looks only for
 * continuation bytes and therefore relies on text that is already valid.
 */
#include "base/utf8.hpp"

namespace korvale {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Valid range of the second byte for a given lead byte; the third and fourth are always 80..BF.
struct LeadInfo {
  // 0 when the byte cannot start a sequence.
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

// The narrowed second bytes shut out what the length alone would let through: overlong forms after
// E0 and F0, surrogates after ED, values past U+10FFFF after F4. E0 and ED must be tested before
// the general three-byte case, or it would swallow them.
LeadInfo leadInfo(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Bytes of the longest prefix that could still start a valid sequence (at least 1), for the
// replacement of one ill-formed subpart.
std::size_t illFormedLength(std::string_view text) {
  const LeadInfo info = leadInfo(static_cast<unsigned char>(text[0]));
  if (info.length < 2 || text.size() < 2) return 1;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < info.secondLow || second > info.secondHigh) return 1;
  // Two bytes fit so far. E2 82 followed by "x" gives 2, hence one replacement for both, while ED
  // A0 has already returned 1.
  std::size_t n = 2;
  while (n < info.length && n < text.size() && isContinuation(static_cast<unsigned char>(text[n])))
    ++n;
  return n;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  const LeadInfo info = leadInfo(static_cast<unsigned char>(text[0]));
  if (info.length <= 1) return info.length;
  if (text.size() < info.length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < info.secondLow || second > info.secondHigh) return 0;
  for (std::size_t i = 2; i < info.length; ++i)
    if (!isContinuation(static_cast<unsigned char>(text[i]))) return 0;
  return info.length;
}

Utf8Char decodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t n = lead < 0x80 ? 1 : utf8SequenceLength(text);
  // With length 0 the code is just the raw first byte and means nothing.
  if (n <= 1) return {lead, n};
  // The lead byte's payload bits, then six from each continuation byte.
  char32_t code = lead & (0xFF >> (n + 1));
  // For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 is 0xE9.
  for (std::size_t i = 1; i < n; ++i)
    code = code << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {code, n};
}

std::string_view cutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped, and it exists because the text is longer than `limit`.
  // While it is a continuation byte the cut would split a character, so the cut moves back, to 0
  // if need be.
  std::size_t end = limit;
  while (end > 0 && isContinuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = utf8SequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a replacement takes three bytes and may stand for one.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8SequenceLength(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      // At least 1, so the loop always moves on.
      bytes.remove_prefix(illFormedLength(bytes));
    }
  }
  return out;
}

}  // namespace korvale
