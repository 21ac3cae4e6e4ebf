#pragma once

#include <nettle/aes.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/fleet_identity.hpp"

namespace korvale::sys {

// A resolvable private address: an LE random address whose two most significant bits are 01.
inline bool isResolvablePrivateAddress(const DeviceAddress& address) {
  return (address[0] >> 6) == 0b01;
}

// The address as one number, its most significant byte highest.
inline std::uint64_t addressBits(const DeviceAddress& address) {
  std::uint64_t bits = 0;
  for (std::uint8_t byte : address) bits = (bits << 8) | byte;
  return bits;
}

// Bluetooth's address hash ah(k, r) = e(k, 0^104 || r) mod 2^24, e being AES-128 with `irk` (most
// significant byte first) as the key; `prand` and the result are 24-bit numbers.
std::uint32_t addressHash(const Irk& irk, std::uint32_t prand);

// Resolves private addresses against a list of IRKs: an address resolves under the IRK k when
// ah(k, prand) equals its hash, prand being its 3 most significant bytes and the hash the other 3.
// Each address's outcome is kept, so a new address costs one AES block per IRK, once; the table
// is emptied when it grows past its bound, as an address that rotates makes a new entry each time.
class RpaResolver {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  explicit RpaResolver(const std::vector<Irk>& irks = {});

  // The index in the list of the IRK that `address` resolves under; nothing for an address that
  // resolves under none, or that is no resolvable private address.
  std::optional<std::size_t> resolve(const DeviceAddress& address);
  // How many AES blocks resolving has cost so far.
  std::uint64_t blocks() const { return blocks_; }

 private:
  std::vector<aes128_ctx> keys_;                              // each IRK's key schedule, made once
  std::unordered_map<std::uint64_t, std::int32_t> outcomes_;  // -1: resolves under none
  std::uint64_t blocks_ = 0;
};

}  // namespace korvale::sys
