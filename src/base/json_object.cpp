/*
 * Writes a JSON object straight into the caller's string. A field reserves its longest possible
 * output with room(), writes there and hands the end to done(), which moves used_ forward. The
 * string's size is only working room until close() cuts it to used_, or to nothing after a
 * failure.
 */
#include "base/json_object.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json_text.hpp"

namespace korvale {

JsonObject::JsonObject(std::string& out) : out_(out) {
  *room(1) = '{';
  ++used_;
}

char* JsonObject::room(std::size_t n) {
  // Growing may move the string, so a pointer from an earlier call is dead after this one.
  if (out_.size() < used_ + n) out_.resize(std::max(used_ + n, 2 * out_.size()));
  return out_.data() + used_;
}

void JsonObject::done(const char* end) {
  // A failure leaves used_ where it was and later fields are still written; close() drops them
  // all.
  if (end == nullptr) {
    ok_ = false;
    return;
  }
  used_ = static_cast<std::size_t>(end - out_.data());
}

void JsonObject::key(std::string_view key) {
  // Past the opening brace, so a field came before this one.
  if (used_ > 1) {
    *room(1) = ',';
    ++used_;
  }
  done(json_text::write(room(json_text::room(key.size())), key));
  *room(1) = ':';
  ++used_;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
  this->key(key);
  done(json_text::write(room(json_text::room(value.size())), value));
  return *this;
}

JsonObject& JsonObject::integer(std::string_view key, std::int64_t value) {
  this->key(key);
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room.
  char* p = room(24);
  done(std::to_chars(p, p + 24, value).ptr);
  return *this;
}

JsonObject& JsonObject::count(std::string_view key, std::uint64_t value) {
  this->key(key);
  char* p = room(24);
  done(std::to_chars(p, p + 24, value).ptr);
  return *this;
}

JsonObject& JsonObject::fixed(std::string_view key, double value, int decimals) {
  this->key(key);
  if (!std::isfinite(value)) {
    ok_ = false;
    return *this;
  }
  // The longest: 309 digits of DBL_MAX, a sign, the point and the decimals.
  const std::size_t longest = 312 + static_cast<std::size_t>(std::max(decimals, 0));
  char* p = room(longest);
  const auto result = std::to_chars(p, p + longest, value, std::chars_format::fixed, decimals);
  done(result.ec == std::errc() ? result.ptr : nullptr);
  return *this;
}

bool JsonObject::close() {
  *room(1) = '}';
  ++used_;
  out_.resize(ok_ ? used_ : 0);
  return ok_;
}

}  // namespace korvale
