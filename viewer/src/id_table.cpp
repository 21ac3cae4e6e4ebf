/*
 * Hashes ids for IdTable: the process's seed and the id's length start the state, the bytes are
 * folded in by chunks of up to 16, and a last fold mixes the result.
 */
#include "id_table.hpp"

#include <sys/auxv.h>

#include <cstring>

namespace korvale::view {
namespace {

__extension__ using Wide = unsigned __int128;

// Folds a 128-bit product: the mixing step of the wyhash family.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t word(const char* at, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, at, n);
  return w;
}

// Random bytes the kernel hands every process.
std::uint64_t processSeed() {
  // Drawn once: a table's slots stay findable only while an id keeps its hash.
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0x9e3779b97f4a7c15ULL;
    if (const auto* random = reinterpret_cast<const char*>(getauxval(AT_RANDOM)))
      s ^= word(random, sizeof s);
    return s;
  }();
  return seed;
}

}  // namespace

std::uint64_t idHash(std::string_view id) {
  constexpr std::uint64_t k1 = 0xa0761d6478bd642fULL, k2 = 0xe7037ed1a0b428dbULL;
  // word() pads a short tail with zeros, so without the length "a" and "a\0" would hash alike.
  std::uint64_t h = processSeed() ^ fold(id.size() ^ k1, k2);
  const char* p = id.data();
  std::size_t left = id.size();
  // Leaves 0 to 15 bytes: a 17-byte id takes one round here, then its last byte alone.
  for (; left >= 16; p += 16, left -= 16) h = fold(word(p, 8) ^ k1 ^ h, word(p + 8, 8) ^ k2);
  if (left > 8)
    h = fold(word(p, 8) ^ k1 ^ h, word(p + 8, left - 8) ^ k2);
  else if (left > 0)
    h = fold(word(p, left) ^ k1 ^ h, k2);
  return fold(h ^ k2, k1);
}

}  // namespace korvale::view
