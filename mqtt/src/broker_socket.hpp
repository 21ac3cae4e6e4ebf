#pragma once

#include <cstddef>
#include <string>

namespace korvale::mqtt {

// How a connection ended, as the first to see it end said.
struct ConnectionEnd {
  std::string why;
  bool byBroker = false;  // the broker ended it (not our timeouts)
};

// The socket a CONNACK handed over, read and written without blocking, through its TLS session
// when it has one. A read or a write that finds the connection over says why in the
// ConnectionEnd it was given.
class BrokerSocket {
 public:
  explicit BrokerSocket(ConnectionEnd& end) : end_(end) {}
  BrokerSocket(const BrokerSocket&) = delete;
  BrokerSocket& operator=(const BrokerSocket&) = delete;

  // `ssl` is OpenSSL's SSL over `fd`, or null for plain MQTT.
  void attach(int fd, void* ssl);
  void detach() { attach(-1, nullptr); }
  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // Bytes read, 0 when the socket would block, -1 when the connection is over.
  long read(char* data, std::size_t size);
  // Bytes written (at most kWriteChunk of them), 0 when the socket would block, -1 when the
  // connection is over.
  long write(const char* data, std::size_t size);
  static constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
  // Sends the TCP acknowledgement of what was read now rather than after the kernel's delayed-ACK
  // wait, which otherwise goes with the next write. A broker's further packets that wait for it
  // (Nagle's algorithm) then follow at once.
  void acknowledgeNow();
  // A TLS read that must write first waits for the socket to be writable, and is tried again
  // then.
  bool readWantsWrite() const { return readWantsWrite_; }
  void clearReadWantsWrite() { readWantsWrite_ = false; }

 private:
  // What a failed SSL_read or SSL_write means: 0 to try again when the socket is ready, -1 for
  // a connection that is over.
  long sslFailure(int result, bool reading);

  ConnectionEnd& end_;
  int fd_ = -1;
  void* ssl_ = nullptr;
  bool readWantsWrite_ = false;
};

}  // namespace korvale::mqtt
