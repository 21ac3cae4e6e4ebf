#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/hex.hpp"
#include "base/utf8.hpp"

// A text as a JSON string, by the record line's rules: every solidus as \/, UTF-8 as itself,
// control characters escaped, nothing for text that is not UTF-8. Inline: the line writer writes
// every key and text of every record through it.
namespace korvale::json_text {

// Room for `n` bytes of text as a JSON string: every byte a six-character \u00XX escape.
constexpr std::size_t room(std::size_t n) {
  return 2 + 6 * n;
}

using Bytes16 = signed char __attribute__((vector_size(16)));
using Words2 = std::uint64_t __attribute__((vector_size(16)));

inline Bytes16 load16(const char* in) {
  Bytes16 v;
  std::memcpy(&v, in, 16);
  return v;
}

// True when none of the bytes is outside ASCII or needs an escape. As signed bytes, everything
// from 0x80 up is below 0x20 too.
inline bool plain(Bytes16 v) {
  const Bytes16 special = (v < 0x20) | (v == '"') | (v == '\\') | (v == '/');
  const Words2 halves = reinterpret_cast<Words2>(special);
  return (halves[0] | halves[1]) == 0;
}

inline constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '/';
  return plain;
}();

template <typename Word>
std::uint64_t padded(Word w) {
  constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
  if constexpr (sizeof(Word) == 8) {
    return w;
  } else {
    return kSpaces << (8 * sizeof(Word)) | w;
  }
}

template <bool kCheck, typename Word>
bool copyOverlapping(const char* in, std::size_t n, char* out) {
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

// At most sixteen bytes copied with two overlapping loads and stores, as short keys and labels
// are: a call to memcpy would cost more than the copy. With `kCheck`, false and nothing written
// when one of them is not plain.
template <bool kCheck>
bool copyShort(const char* in, std::size_t n, char* out) {
  if (n >= 8) return copyOverlapping<kCheck, std::uint64_t>(in, n, out);
  if (n >= 4) return copyOverlapping<kCheck, std::uint32_t>(in, n, out);
  if (n >= 2) return copyOverlapping<kCheck, std::uint16_t>(in, n, out);
  if (n == 1) {
    if (kCheck && !kPlain[static_cast<unsigned char>(*in)]) return false;
    *out = *in;
  }
  return true;
}

inline char* escape(char* p, unsigned char c) {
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
      // The table read directly: through writeHexByte the compiler schedules this worse.
      *p++ = kHexLower[c >> 4];
      *p++ = kHexLower[c & 0xF];
  }
  return p;
}

// `s` as a JSON string at `p`, which has room(s.size()) bytes of room; the end of it, or
// null when `s` is not valid UTF-8.
inline char* write(char* p, std::string_view s) {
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

}  // namespace korvale::json_text
