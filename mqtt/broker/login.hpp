#pragma once

#include <optional>
#include <string>

namespace korvale::mqtt {

struct Credentials {
  std::string username, password;
};
// The configuration file: "username = NAME" and "password = SECRET" lines, '#' comments. It must
// be a regular file that neither group nor others can read or write, and the name must be text
// that MQTT allows; its values never appear in `error`.
std::optional<Credentials> readCredentials(const std::string& path, std::string& error);

}  // namespace korvale::mqtt
