#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvale {

// A compact JSON object written field by field into a text, for payloads that are no record of
// the stream (korvale-mqtt's stats and room presence): texts by the line's rules, and reals with
// a fixed number of decimals, as printf's "%.Nf" writes them.
class JsonObject {
 public:
  // Starts the object in `out`, whose old content goes.
  explicit JsonObject(std::string& out);
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::int64_t value);
  JsonObject& count(std::string_view key, std::uint64_t value);
  JsonObject& fixed(std::string_view key, double value, int decimals);
  // Ends the object. False, and `out` no object, when a text was not valid UTF-8 or a real was not
  // finite: what the line would drop.
  bool close();

 private:
  // Room for `n` more bytes at the end of `out_`, where the next ones are written.
  char* room(std::size_t n);
  void done(const char* end);
  void key(std::string_view key);

  std::string& out_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace korvale
