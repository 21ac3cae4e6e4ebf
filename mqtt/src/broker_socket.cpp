/*
 * Carries the session's bytes by recv and send on a plain socket, or by SSL_read and SSL_write
 * when attach was given a TLS session. Both routes reduce their results to a count, 0 for waiting,
 * or -1 after recording the end in the shared ConnectionEnd. TLS failures in either direction meet
 * in sslFailure. attach has to come before the first read or write.
 */
#include "broker_socket.hpp"

#include <openssl/err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace korvale::mqtt {

void BrokerSocket::attach(int fd, void* ssl) {
  fd_ = fd;
  ssl_ = ssl;
  // A wait left over from the previous connection must not carry over to this one.
  readWantsWrite_ = false;
}

void BrokerSocket::acknowledgeNow() {
  // An even value acknowledges what is due and keeps delayed acknowledgements on: only this one
  // is hastened. Without it (not TCP, an older kernel), the acknowledgement goes later.
  const int once = 2;
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &once, sizeof once);
}

long BrokerSocket::read(char* data, std::size_t size) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = recv(fd_, data, size, 0);
      if (n > 0) return n;
      // recv also returns 0 for a zero-sized buffer, so `size` must be above 0 or a live
      // connection is taken for closed.
      if (n == 0) {
        end_.why = "closed by the broker";
        end_.byBroker = true;
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      end_.why = std::strerror(errno);
      end_.byBroker = errno == ECONNRESET;
      return -1;
    }
  }
  // SSL_get_error looks at the thread's error queue, so an entry left by an earlier call could
  // turn a plain "try again" into a failure.
  ERR_clear_error();
  const int n = SSL_read(static_cast<SSL*>(ssl_), data,
                         static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
  return n > 0 ? n : sslFailure(n, true);
}

long BrokerSocket::sslFailure(int result, bool reading) {
  switch (SSL_get_error(static_cast<SSL*>(ssl_), result)) {
    case SSL_ERROR_WANT_READ:
      return 0;
    case SSL_ERROR_WANT_WRITE:
      if (reading) readWantsWrite_ = true;
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      end_.why = "closed by the broker";
      end_.byBroker = true;
      return -1;
    case SSL_ERROR_SYSCALL:
      end_.why = errno != 0 ? std::strerror(errno) : "closed by the broker";
      end_.byBroker = errno == 0 || errno == ECONNRESET || errno == EPIPE;
      return -1;
    default: {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      // OpenSSL 3 calls a close without close_notify, which some brokers and proxies make, an
      // error of its own: it is the broker closing all the same.
      if (const unsigned long e = ERR_peek_error();
          ERR_GET_LIB(e) == ERR_LIB_SSL &&
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        end_.why = "closed by the broker";
        end_.byBroker = true;
        return -1;
      }
#endif
      char text[256] = "TLS error";
      if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
      end_.why = text;
      return -1;
    }
  }
}

long BrokerSocket::write(const char* data, std::size_t size) {
  // The cap also keeps the size within the int that SSL_write takes.
  size = std::min(size, kWriteChunk);
  if (!ssl_) {
    for (;;) {
      // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
      // ends the process, instead of returning EPIPE.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      end_.why = std::strerror(errno);
      end_.byBroker = errno == ECONNRESET || errno == EPIPE;
      return -1;
    }
  }
  ERR_clear_error();
  // After a 0, OpenSSL expects the same bytes offered again; the SSL modes set in
  // Connection::onConnect let them have moved in memory.
  const int n = SSL_write(static_cast<SSL*>(ssl_), data, static_cast<int>(size));
  return n > 0 ? n : sslFailure(n, false);
}

}  // namespace korvale::mqtt
