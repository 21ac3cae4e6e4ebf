#pragma once

#include <string>
#include <string_view>

#include "broker/broker_url.hpp"

namespace korvale::mqtt {

// Tell a broker given with the wrong scheme (mqtt:// for a TLS port, mqtts:// for a plain one)
// from one that is away: each opens a connection of its own to HOST:PORT and sees whether it
// answers a TLS handshake (any TLS answer, a refusal included; the certificate is not checked),
// or an MQTT CONNECT with a CONNACK (then leaves with a DISCONNECT). False when it does not within
// `timeout` seconds, closes, or cannot be reached. Blocking; for the rare moment a connection
// was closed before its CONNACK.
bool answersTls(const std::string& host, int port, double timeout);
bool answersMqtt(const std::string& host, int port, double timeout);

// What to say when `broker`'s port speaks the other scheme than its URL's, probed as above (2 s
// at most); empty when it does not. The same words in korvale-mqtt and korvale-view.
std::string wrongSchemeProblem(const BrokerUrl& broker);

// Whether a TLS failure during the handshake, as OpenSSL logged it (empty when it logged
// nothing), is the broker's certificate or TLS set-up refusing us, which retrying would not
// change; a connection closed during the handshake (a broker restarting) is retried.
bool tlsFailureIsFinal(std::string_view openSslError);

// Why `host` does not resolve, as getaddrinfo says it; empty when it resolves.
std::string resolveFailure(const std::string& host);

}  // namespace korvale::mqtt
