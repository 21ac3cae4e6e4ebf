/*
 * Turns a small key-value file into the broker login. The whole text is read first, then walked
 * line by line through string views into it, and the result is checked as a pair only after the
 * last line. Each failure fills `error` and returns nullopt, so partly filled credentials never
 * leave.
 */
#include "broker/login.hpp"

#include <string_view>

#include "base/small_file.hpp"
#include "base/text_fields.hpp"
#include "broker/mqtt_text.hpp"

namespace korvale::mqtt {

std::optional<Credentials> readCredentials(const std::string& path, std::string& error) {
  const std::optional<std::string> text =
      readSmallFile(path, "configuration file", FileAccess::kOwnerOnly, error);
  if (!text) return std::nullopt;

  Credentials out;
  bool user = false;
  int number = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    ++number;
    const std::size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // Without an '=', eq is npos and the key is the whole line; the test below rejects that before
    // eq + 1 is used.
    const std::string_view key = trimSpace(line.substr(0, eq));
    if (eq == std::string_view::npos || (key != "username" && key != "password")) {
      // The line itself is not shown: it may be a mistyped password.
      error = path + " line " + std::to_string(number) +
              ": expected \"username = NAME\" or \"password = SECRET\"";
      return std::nullopt;
    }
    // Only the first '=' splits: "password = a=b" gives "a=b". A repeated key overwrites the
    // earlier value.
    const std::string value(trimSpace(line.substr(eq + 1)));
    if (key == "username") {
      out.username = value;
      user = true;
    } else {
      out.password = value;
    }
  }
  // Checked after the loop, so the two lines may come in either order. A file with neither passes,
  // with both strings empty.
  if (!user && !out.password.empty()) {
    error = path + ": a password without a username";
    return std::nullopt;
  }
  if (!validMqttText(out.username)) {
    error = path +
            ": the username holds a control character, a noncharacter or bytes that are "
            "not UTF-8, which MQTT does not allow";
    return std::nullopt;
  }
  return out;
}

}  // namespace korvale::mqtt
