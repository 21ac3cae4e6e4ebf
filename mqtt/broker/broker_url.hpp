#pragma once

#include <optional>
#include <string>

namespace korvale::mqtt {

struct BrokerUrl {
  std::string host;
  int port = 1883;
  bool tls = false;
  // "HOST:PORT", an IPv6 address in brackets ("[::1]:8883"), for messages.
  std::string where() const;
};
// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (a trailing "/" allowed; IPv6 as [ADDR]). Nothing,
// with `error` set, for anything else: a user or password in a URL would end up in `ps`.
std::optional<BrokerUrl> parseBrokerUrl(const std::string& url, std::string& error);

}  // namespace korvale::mqtt
