#include "connection.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/clock.hpp"
#include "broker/probe.hpp"

namespace korvale::mqtt {
namespace {

constexpr double kConnectTimeout = 15;
// An attempt without an answer for this long is told, and the port probed for the other scheme.
constexpr double kSilence = 5;

// What a CONNACK refusal means: true when retrying cannot help.
bool refusalIsFinal(int protocol, int rc) {
  if (protocol == 5)
    return rc != MQTT_RC_SERVER_UNAVAILABLE && rc != MQTT_RC_SERVER_BUSY &&
           rc != MQTT_RC_QUOTA_EXCEEDED && rc != MQTT_RC_CONNECTION_RATE_EXCEEDED &&
           rc != MQTT_RC_UNSPECIFIED && rc != MQTT_RC_IMPLEMENTATION_SPECIFIC;
  return rc != CONNACK_REFUSED_SERVER_UNAVAILABLE;
}

}  // namespace

void Outcome::fail(int status, const std::string& message) {
  if (failed()) return;
  std::fprintf(stderr, "korvale-mqtt: %s\n", message.c_str());
  status_ = status;
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

Connection::Connection(const Options& options, const Credentials& credentials,
                       std::string willTopic, Outcome& outcome)
    : options_(options),
      credentials_(credentials),
      willTopic_(std::move(willTopic)),
      outcome_(outcome) {
  mosquitto_lib_init();
}

Connection::~Connection() {
  if (mosq_) mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

int Connection::socket() const {
  return mosq_ ? mosquitto_socket(mosq_) : -1;
}

bool Connection::wantsWrite() const {
  return mosq_ && mosquitto_want_write(mosq_);
}

bool Connection::takeFallback() {
  const bool fallback = fallback_;
  fallback_ = false;
  return fallback;
}

void Connection::start() {
  // A fresh client each time: libmosquitto would otherwise resend its own copies of what was in
  // flight, beside ours from the spool.
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
  if (!mosq_)
    return errno == EINVAL ? outcome_.fail(kExitUsage, "the client id is not one MQTT allows")
                           : outcome_.fail(kExitLeft, "cannot make an MQTT client: out of memory");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       protocol_ == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int rc, int, const mosquitto_property* properties) {
        static_cast<Connection*>(self)->onConnect(rc, properties);
      });
  mosquitto_disconnect_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int rc, const mosquitto_property*) {
        static_cast<Connection*>(self)->onDisconnect(rc);
      });
  mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
    static_cast<Connection*>(self)->onLog(level, text);
  });
  const std::string offline = "offline";
  mosquitto_will_set(mosq_, willTopic_.c_str(), static_cast<int>(offline.size()), offline.data(), 1,
                     true);
  if (!credentials_.username.empty())
    mosquitto_username_pw_set(
        mosq_, credentials_.username.c_str(),
        credentials_.password.empty() ? nullptr : credentials_.password.c_str());
  if (options_.broker.tls) {
    const char* cafile = options_.cafile.empty() ? nullptr : options_.cafile.c_str();
    const char* capath = cafile ? nullptr : "/etc/ssl/certs";
    const int rc = mosquitto_tls_set(
        mosq_, cafile, capath, options_.certfile.empty() ? nullptr : options_.certfile.c_str(),
        options_.keyfile.empty() ? nullptr : options_.keyfile.c_str(), nullptr);
    // The files were checked at start; this is one gone or changed since.
    if (rc != MOSQ_ERR_SUCCESS)
      return outcome_.fail(kExitUsage, "TLS set-up failed (--cafile, --cert, --key): " +
                                           std::string(mosquitto_strerror(rc)));
  }
  lastLog_.clear();
  attemptAt_ = monotonicClock();
  state_ = State::kConnecting;
  tcpUp_ = false;
  silenceTold_ = false;
  const int rc = mosquitto_connect_async(mosq_, options_.broker.host.c_str(), options_.broker.port,
                                         options_.keepalive);
  if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) && tlsFailureIsFinal(lastLog_))
    return failTls(rc);
  if (rc == MOSQ_ERR_SUCCESS) noteTcpUp();
  if (rc == MOSQ_ERR_EAI) {
    // Kept on: the name may come (a resolver not up yet at boot, a host added later).
    const std::string why = resolveFailure(options_.broker.host);
    lastLog_ =
        "cannot resolve the host name " + options_.broker.host + (why.empty() ? "" : ": " + why);
    lost_ = true;
    return;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    lastLog_ = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    lost_ = true;
  }
}

void Connection::close() {
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  state_ = State::kIdle;
  lost_ = false;
  connack_ = {};
}

void Connection::reportOutage(const std::string& why) {
  if (outageReported_) return;
  std::fprintf(stderr, "korvale-mqtt: broker %s unreachable (%s); spooling, will retry\n",
               options_.broker.where().c_str(), why.c_str());
  outageReported_ = true;
}

void Connection::tellNoAnswer(double t) const {
  if (connecting() && !outageReported_)
    std::fprintf(stderr, "korvale-mqtt: broker %s did not answer: %s\n",
                 options_.broker.where().c_str(), silence(t - attemptAt_).c_str());
}

bool Connection::wrongScheme() {
  if (probed_ || !tcpUp_) return false;
  probed_ = true;
  const std::string why = wrongSchemeProblem(options_.broker);
  if (why.empty()) return false;
  outcome_.fail(kExitUsage, why);
  return true;
}

std::string Connection::silence(double seconds) const {
  const std::string s = counted(static_cast<std::uint64_t>(seconds + 0.5), "second", "seconds");
  if (!tcpUp_) return "no answer to the connection in " + s;
  return std::string("it accepted the connection but has not answered ") +
         (options_.broker.tls ? "the TLS handshake" : "the MQTT CONNECT") + " in " + s;
}

void Connection::watch(double t) {
  if (!connecting()) return;
  if (t - attemptAt_ > kConnectTimeout) {
    lastLog_ = silence(kConnectTimeout);
    lost_ = true;
    return;
  }
  if (!silenceTold_ && t - attemptAt_ >= kSilence) {
    // Said now, not only at the connect timeout, which a short --linger may not reach.
    silenceTold_ = true;
    if (!wrongScheme()) reportOutage(silence(kSilence));
  }
}

void Connection::failTls(int rc) {
  if (wrongScheme()) return;
  outcome_.fail(kExitRefused, "TLS with " + options_.broker.where() + " failed: " +
                                  (lastLog_.empty() ? mosquitto_strerror(rc) : lastLog_));
}

void Connection::onLog(int level, const char* text) {
  if (level & MOSQ_LOG_ERR) lastLog_ = text;
}

void Connection::onConnect(int rc, const mosquitto_property* properties) {
  probed_ = true;  // the port speaks MQTT in our scheme
  if (rc == 0) {
    // From here on the socket is ours: libmosquitto reads and writes nothing more on it.
    state_ = State::kConnected;
    connack_.socket = mosquitto_socket(mosq_);
    connack_.ssl = mosquitto_ssl_get(mosq_);
    if (connack_.ssl)
      SSL_set_mode(static_cast<SSL*>(connack_.ssl),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    connack_.protocol = protocol_;
    std::uint16_t receiveMax = 65535, serverKeepalive = 0;
    std::uint32_t maxPacket = 0;
    mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMax, false);
    mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxPacket, false);
    connack_.receiveMax = std::max<std::size_t>(receiveMax, 1);
    connack_.maxPacket = maxPacket;
    connack_.keepalive = options_.keepalive;
    if (mosquitto_property_read_int16(properties, MQTT_PROP_SERVER_KEEP_ALIVE, &serverKeepalive,
                                      false))
      connack_.keepalive = serverKeepalive;
    if (outageReported_)
      std::fprintf(stderr, "korvale-mqtt: connected to %s again\n",
                   options_.broker.where().c_str());
    outageReported_ = false;
    return;
  }
  if (protocol_ == 5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
    // A 3.1.1 broker: ask again in its protocol, at once.
    protocol_ = 4;
    lost_ = true;
    fallback_ = true;
    return;
  }
  const std::string why =
      protocol_ == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
  const std::string where = options_.broker.where();
  if (!refusalIsFinal(protocol_, rc)) {
    lost_ = true;
    lastLog_ = "refused: " + why;
    return;
  }
  // mosquitto answers a wrong password with "not authorized".
  const bool login =
      protocol_ == 5
          ? (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED)
          : (rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED);
  outcome_.fail(kExitRefused,
                std::string("the broker at ") + where + " refused " +
                    (login ? "the login (user name and password of --config)" : "the connection") +
                    ": " + why);
}

void Connection::onDisconnect(int rc) {
  (void)rc;
  lost_ = true;
}

void Connection::noteTcpUp() {
  if (tcpUp_ || !mosq_ || mosquitto_socket(mosq_) < 0) return;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  tcpUp_ = getpeername(mosquitto_socket(mosq_), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

void Connection::service(short revents) {
  if (!connecting()) return;
  noteTcpUp();
  // The socket's error, before a read (a TLS one) takes it: why a connect failed.
  int error = 0;
  if (revents & (POLLHUP | POLLERR)) {
    socklen_t size = sizeof error;
    getsockopt(mosquitto_socket(mosq_), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == ECONNRESET) tcpUp_ = true;
  }
  // libmosquitto's loops stop after one packet whenever errno happens to hold EAGAIN from any
  // earlier call, so each packet is one call here, until the socket would block.
  int rc = MOSQ_ERR_SUCCESS;
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    for (int i = 0;
         i < 4096 && rc == MOSQ_ERR_SUCCESS && !lost_ && !outcome_.failed() && connecting(); ++i) {
      errno = 0;
      rc = mosquitto_loop_read(mosq_, 1);
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    }
    if (rc == MOSQ_ERR_CONN_LOST) tcpUp_ = true;  // closed or reset: it had been made
  }
  if (rc == MOSQ_ERR_SUCCESS && !lost_ && !outcome_.failed() && connecting() &&
      (revents & (POLLHUP | POLLERR))) {
    // The connect was refused (the broker not listening yet) or the peer closed during the
    // handshake; libmosquitto's calls would go on writing into the dead socket until the connect
    // timeout. What the broker said before closing (a TLS alert) was read just above.
    lost_ = true;
    // A TLS connect's error may have gone to libmosquitto's first write already.
    lastLog_ = error != 0 ? std::strerror(error)
               : tcpUp_   ? "closed by the broker while connecting"
                          : "could not connect";
    return;
  }
  // The CONNACK came: the session speaks from here on.
  if (connected()) return;
  for (int i = 0; i < 8192 && rc == MOSQ_ERR_SUCCESS && mosq_ && !lost_ && !outcome_.failed() &&
                  mosquitto_want_write(mosq_);
       ++i) {
    errno = 0;
    rc = mosquitto_loop_write(mosq_, 1);
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
  }
  if (rc == MOSQ_ERR_SUCCESS && mosq_ && !lost_) rc = mosquitto_loop_misc(mosq_);
  if (outcome_.failed() || rc == MOSQ_ERR_SUCCESS) return;
  if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) && connecting() &&
      tlsFailureIsFinal(lastLog_)) {
    tcpUp_ = true;  // something answered the handshake
    return failTls(rc);
  }
  // An end of stream in the handshake: the port took the connection, then closed it.
  if (lastLog_.find("unexpected eof") != std::string::npos) tcpUp_ = true;
  lost_ = true;
  if (lastLog_.empty())
    lastLog_ = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

}  // namespace korvale::mqtt
