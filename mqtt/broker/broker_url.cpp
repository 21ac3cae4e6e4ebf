#include "broker/broker_url.hpp"

#include <string_view>

#include "base/text_fields.hpp"

namespace korvale::mqtt {

std::optional<BrokerUrl> parseBrokerUrl(const std::string& url, std::string& error) {
  BrokerUrl out;
  std::string_view rest = url;
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    out.tls = true;
    out.port = 8883;
  } else {
    error = "a broker URL starts with mqtt:// or mqtts://";
    return std::nullopt;
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) {
    error = "a broker URL holds no user or password: put them in the --config file";
    return std::nullopt;
  }
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "unclosed [ in the broker URL";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      error = "unexpected text after ] in the broker URL";
      return std::nullopt;
    }
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) {
      error = "empty port in the broker URL";
      return std::nullopt;
    }
  }
  if (host.empty() || host.find_first_of("/?# ") != std::string_view::npos) {
    error = "no host, or a path, in the broker URL";
    return std::nullopt;
  }
  long long number = 0;
  if (!port.empty()) {
    if (!parseWholeNumber(port, 1, 65535, number)) {
      error = "the broker URL's port is not a number from 1 to 65535";
      return std::nullopt;
    }
    out.port = static_cast<int>(number);
  }
  out.host = host;
  return out;
}

std::string BrokerUrl::where() const {
  std::string out;
  if (host.find(':') != std::string::npos)
    out.append("[").append(host).append("]");
  else
    out.append(host);
  return out.append(":").append(std::to_string(port));
}

}  // namespace korvale::mqtt
