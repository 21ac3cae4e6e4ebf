#include "broker/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/clock.hpp"

namespace korvale::mqtt {
namespace {

// A connected socket, blocking, whose reads and writes give up at `deadline`; -1 when none.
int connectBy(const std::string& host, int port, double deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const double left = deadline - monotonicClock();
        socklen_t size = sizeof error;
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
          error = ETIMEDOUT;
      }
    }
    if (error != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  const double left = deadline - monotonicClock();
  const auto micros = static_cast<long long>(left * 1e6);
  const timeval wait{static_cast<time_t>(micros / 1'000'000),
                     static_cast<suseconds_t>(micros % 1'000'000)};
  if (left <= 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool isAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Whether HOST:PORT answers a TLS handshake (any TLS answer, a refusal included; the certificate
// is not checked), or an MQTT CONNECT with a CONNACK (then leaves with a DISCONNECT). False when
// it does not within `timeout` seconds, closes, or cannot be reached.
bool answersTls(const std::string& host, int port, double timeout) {
  const int fd = connectBy(host, port, monotonicClock() + timeout);
  if (fd < 0) return false;
  bool tls = false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl && SSL_set_fd(ssl, fd) == 1) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    if (!isAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    ERR_clear_error();
    if (SSL_connect(ssl) == 1) {
      tls = true;
      SSL_shutdown(ssl);
    } else {
      // A TLS alert (a client certificate wanted, no common version) is TLS speaking too.
      const unsigned long e = ERR_peek_last_error();
      tls = e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) >= SSL_AD_REASON_OFFSET;
    }
  }
  ERR_clear_error();
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
  return tls;
}

bool answersMqtt(const std::string& host, int port, double timeout) {
  const int fd = connectBy(host, port, monotonicClock() + timeout);
  if (fd < 0) return false;
  // CONNECT, MQTT 3.1.1 (which every broker answers, if only to refuse the version): clean
  // session, no keep-alive, no login.
  constexpr std::string_view id = "korvale-mqtt-probe";
  std::string connect = {'\x10', static_cast<char>(12 + id.size()),
                         '\0',   '\4',
                         'M',    'Q',
                         'T',    'T',
                         '\4',   '\2',
                         '\0',   '\0',
                         '\0',   static_cast<char>(id.size())};
  connect.append(id);
  bool mqtt = false;
  if (send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(connect.size())) {
    unsigned char answer[2];
    std::size_t have = 0;
    while (have < sizeof answer) {
      const ssize_t n = recv(fd, answer + have, sizeof answer - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    mqtt = have == 2 && answer[0] == 0x20 && answer[1] == 0x02;
    if (mqtt) send(fd, "\xe0\x00", 2, MSG_NOSIGNAL);
  }
  close(fd);
  return mqtt;
}

}  // namespace

std::string wrongSchemeProblem(const BrokerUrl& broker) {
  constexpr double kProbeTimeout = 2;
  if (!broker.tls && answersTls(broker.host, broker.port, kProbeTimeout))
    return "the broker at " + broker.where() +
           " speaks TLS, not plain MQTT: give it as mqtts:// (with --cafile)";
  if (broker.tls && answersMqtt(broker.host, broker.port, kProbeTimeout))
    return "the broker at " + broker.where() +
           " speaks plain MQTT, not TLS: give it as mqtt://, or give its TLS port";
  return {};
}

bool tlsFailureIsFinal(std::string_view openSslError) {
  // Nothing from OpenSSL means the socket failed under it; an end of stream is a broker (or
  // whatever listens for it) closing in the middle of the handshake: both pass.
  return !openSslError.empty() && openSslError.find("unexpected eof") == std::string_view::npos;
}

std::string resolveFailure(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) freeaddrinfo(found);
  if (rc == 0) return {};
  return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
}

}  // namespace korvale::mqtt
