/*
 * Matches private addresses to IRKs by recomputing their 24-bit hash under each key. The
 * constructor expands the keys once; resolve() tries them in list order, stops at the first match
 * and remembers the outcome. addressHash() does the same calculation for a single key.
 */
#include "platform/linux/bluez/rpa_resolver.hpp"

#include <array>

namespace korvale::sys {
namespace {

std::uint32_t hashWith(const aes128_ctx& key, std::uint32_t prand) {
  std::array<std::uint8_t, AES_BLOCK_SIZE> block{};
  // prand goes into the last three bytes; the zeroed rest is the padding.
  block[13] = static_cast<std::uint8_t>(prand >> 16);
  block[14] = static_cast<std::uint8_t>(prand >> 8);
  block[15] = static_cast<std::uint8_t>(prand);
  aes128_encrypt(&key, block.size(), block.data(), block.data());
  return std::uint32_t{block[13]} << 16 | std::uint32_t{block[14]} << 8 | block[15];
}

}  // namespace

std::uint32_t addressHash(const Irk& irk, std::uint32_t prand) {
  aes128_ctx key;
  aes128_set_encrypt_key(&key, irk.data());
  return hashWith(key, prand & 0xFFFFFF);
}

RpaResolver::RpaResolver(const std::vector<Irk>& irks) : keys_(irks.size()) {
  for (std::size_t i = 0; i < irks.size(); ++i) aes128_set_encrypt_key(&keys_[i], irks[i].data());
}

std::optional<std::size_t> RpaResolver::resolve(const DeviceAddress& address) {
  if (keys_.empty() || !isResolvablePrivateAddress(address)) return std::nullopt;
  const std::uint64_t whole = addressBits(address);
  auto it = outcomes_.find(whole);
  if (it == outcomes_.end()) {
    if (outcomes_.size() >= kMaxEntries) outcomes_.clear();
    // Stored as a miss first, so a loop without a match leaves -1 behind. Clearing comes before
    // this, or `it` would dangle.
    it = outcomes_.emplace(whole, -1).first;
    // 0x7081940DFBAA splits into prand 0x708194 and hash 0x0DFBAA.
    const auto prand = static_cast<std::uint32_t>(whole >> 24);
    const auto hash = static_cast<std::uint32_t>(whole & 0xFFFFFF);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      ++blocks_;
      if (hashWith(keys_[i], prand) == hash) {
        it->second = static_cast<std::int32_t>(i);
        break;
      }
    }
  }
  if (it->second < 0) return std::nullopt;
  return static_cast<std::size_t>(it->second);
}

}  // namespace korvale::sys
