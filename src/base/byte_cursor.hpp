#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace korvale {

// Reads little-endian fields off the front of bytes that anyone may have sent. Every pull checks
// what is left. One that runs past the end gives nothing and ends the cursor: every later pull
// fails too, so a field cut short can never let a later one be read out of place.
class ByteCursor {
 public:
  using Bytes = std::span<const std::uint8_t>;

  ByteCursor() = default;
  explicit ByteCursor(Bytes bytes) : rest_(bytes) {}

  std::size_t left() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  // What has not been pulled yet.
  Bytes rest() const { return rest_; }

  std::optional<std::uint8_t> u8() { return little<std::uint8_t, 1>(); }
  std::optional<std::uint16_t> le16() { return little<std::uint16_t, 2>(); }
  std::optional<std::uint32_t> le32() { return little<std::uint32_t, 4>(); }

  // The next `n` bytes as they are.
  std::optional<Bytes> bytes(std::size_t n) {
    if (n > rest_.size()) return fail<Bytes>();
    const Bytes front(rest_.data(), n);
    rest_ = Bytes(rest_.data() + n, rest_.size() - n);
    return front;
  }

 private:
  template <typename T, std::size_t kSize>
  std::optional<T> little() {
    if (kSize > rest_.size()) return fail<T>();
    const std::uint8_t* p = rest_.data();
    T value = 0;
    if constexpr (kSize == sizeof(T) && std::endian::native == std::endian::little) {
      // One load where the machine's order is the wire's: decoders read every report this way.
      std::memcpy(&value, p, kSize);
    } else {
      for (std::size_t i = 0; i < kSize; ++i) value |= static_cast<T>(T{p[i]} << (8 * i));
    }
    rest_ = Bytes(p + kSize, rest_.size() - kSize);
    return value;
  }

  template <typename T>
  std::optional<T> fail() {
    rest_ = {};
    return std::nullopt;
  }

  Bytes rest_;
};

}  // namespace korvale
