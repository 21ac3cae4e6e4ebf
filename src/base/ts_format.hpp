#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvale {

namespace ts_digits {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The last `count` decimal digits of `value`, two at a time from the end.
inline char* digitsInto(char* out, std::uint64_t value, int count) {
  int i = count;
  for (; i >= 2; i -= 2, value /= 100) std::memcpy(out + i - 2, kDigitPairs + 2 * (value % 100), 2);
  if (i == 1) out[0] = static_cast<char>('0' + value % 10);
  return out + count;
}

}  // namespace ts_digits

// The shortest decimal that reads back as `d`, written at `out` (at most 18 characters, never in
// exponent form), for d in [2^30, 2^31): the range of "ts" from 2004 to 2038, which every record
// carries. Exact integer arithmetic on the fraction, in units of 2^-23, the half spacing of
// doubles there. Returns the end of what it wrote; null, with nothing written, outside the range
// or where it could only guess (a boundary or a tie), and then the general formatter decides.
// Inline, as the line writer calls it for every record: out of line it cost each line about one
// per cent more instructions.
inline char* formatTs(double d, char* out) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  // Biased exponent 1053 is 2^30; a zero fraction (2^30 itself) has a narrower lower half.
  if ((bits >> 52) != 1053 || (bits & kFraction) == 0) return nullptr;
  const std::uint64_t m = (bits & kFraction) | (std::uint64_t{1} << 52);  // d = m * 2^-22
  const std::uint64_t whole = m >> 22;
  // The doubles nearest d are d -+ 2^-22, so what reads back as d lies strictly between
  // (twice - 1) and (twice + 1) in units of 2^-23, twice being twice the fraction. Seven digits
  // after the point always reach into that interval: scaled by 10^7 (still far inside 64 bits),
  // it holds two or three whole numbers. The lower end is below zero for a whole second;
  // shifting rounds towards minus infinity.
  constexpr int kShift = 23;
  constexpr std::int64_t kUnitMask = (std::int64_t{1} << kShift) - 1;
  constexpr std::int64_t kScale = 10'000'000;
  const auto twice = static_cast<std::int64_t>(2 * (m & ((std::uint64_t{1} << 22) - 1)));
  const std::int64_t low = (twice - 1) * kScale;
  const std::int64_t high = (twice + 1) * kScale;
  if ((low & kUnitMask) == 0 || (high & kUnitMask) == 0) return nullptr;
  const std::int64_t first = (low >> kShift) + 1;
  const std::int64_t last = high >> kShift;
  // With fewer digits at most one number fits, and it is a multiple of ten here; the interval is
  // too narrow for two. Without one, the nearest of the seven-digit numbers.
  std::int64_t best = -1;
  for (std::int64_t n = first; n <= last && best < 0; ++n)
    if (n % 10 == 0) best = n;
  if (best < 0) {
    const std::int64_t exact = twice * kScale;
    std::int64_t bestDistance = 0;
    bool tie = false;
    for (std::int64_t n = first; n <= last; ++n) {
      const std::int64_t distance = std::abs(n * (kUnitMask + 1) - exact);
      if (n == first || distance < bestDistance) {
        best = n;
        bestDistance = distance;
        tie = false;
      } else if (distance == bestDistance) {
        tie = true;
      }
    }
    if (tie) return nullptr;
  }
  // `best` is below 10^7: the fraction never rounds up to a whole second.
  auto fraction = static_cast<std::uint64_t>(best);
  int k = 7;
  for (; k > 0 && fraction % 10 == 0; --k) fraction /= 10;
  // Every whole second in the range has ten digits.
  out = ts_digits::digitsInto(out, whole, 10);
  if (k == 0) return out;
  *out++ = '.';
  return ts_digits::digitsInto(out, fraction, k);
}

}  // namespace korvale
