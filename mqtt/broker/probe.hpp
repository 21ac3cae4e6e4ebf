#pragma once

#include <string>
#include <string_view>

#include "broker/broker_url.hpp"

namespace korvale::mqtt {

// What to say when `broker`'s port speaks the other scheme than its URL's (mqtt:// for a TLS port,
// mqtts:// for a plain one), told from a broker that is away by a connection of its own to the
// port (2 s at most); empty when it does not. Blocking; for the rare moment a connection was
// closed before its CONNACK. The same words in korvale-mqtt and korvale-view.
std::string wrongSchemeProblem(const BrokerUrl& broker);

// Whether a TLS failure during the handshake, as OpenSSL logged it (empty when it logged
// nothing), is the broker's certificate or TLS set-up refusing us, which retrying would not
// change; a connection closed during the handshake (a broker restarting) is retried.
bool tlsFailureIsFinal(std::string_view openSslError);

// Why `host` does not resolve, as getaddrinfo says it; empty when it resolves.
std::string resolveFailure(const std::string& host);

}  // namespace korvale::mqtt
