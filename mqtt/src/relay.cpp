#include "relay.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "line_reader.hpp"
#include "probe.hpp"
#include "wire.hpp"

namespace korvale::mqtt {
namespace {

// Records published and not yet acknowledged, at most; libmosquitto queues what the broker's
// receive maximum does not let out yet.
constexpr std::size_t kWindow = 256;
constexpr double kFirstBackoff = 0.5;
constexpr double kMaxBackoff = 30;
constexpr double kConnectTimeout = 15;
constexpr double kStatsEvery = 1;
constexpr double kSyncEvery = 0.2;
constexpr double kFollowEvery = 0.1;
constexpr double kGoodbyeWait = 3;
// A connection that lasted this long, or on which a record was acknowledged, starts the backoff
// over.
constexpr double kSteady = 10;
// A close by the broker this soon after the first record in flight was sent is laid to it.
constexpr double kSuspectWithin = 5;
// After such a close, this many records go one publication at a time.
constexpr int kCareful = 16;
// An attempt without an answer for this long is told, and the port probed for the other scheme.
constexpr double kSilence = 5;
constexpr double kDroppedEvery = 60;
constexpr std::size_t kReadBudget = std::size_t{1} << 18;
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wallClock() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Lines in, records spooled; the rest counted.
class SpoolSink : public view::LineSink {
 public:
  SpoolSink(Spool& spool, Counts& counts, std::array<Position, kRetainedCount>& retainedRead)
      : spool_(spool), counts_(counts), retainedRead_(retainedRead) {}
  void line(std::string_view text) override {
    const auto routed = router_.route(text);
    if (const auto* r = std::get_if<Route>(&routed)) {
      spool_.append(r->type, r->id, text);
      ++counts_.records;
      if (const int slot = retainedSlot(r->type); slot >= 0)
        retainedRead_[static_cast<std::size_t>(slot)] = spool_.tail();
    } else {
      ++counts_.bad[static_cast<std::size_t>(std::get<Bad>(routed))];
    }
  }
  void skipped(view::Skip why) override {
    ++counts_
          .bad[static_cast<std::size_t>(why == view::Skip::TooLong ? Bad::TooLong : Bad::Partial)];
  }

 private:
  Spool& spool_;
  Counts& counts_;
  std::array<Position, kRetainedCount>& retainedRead_;
  LineRouter router_;
};

// What a CONNACK refusal means: true when retrying cannot help.
bool refusalIsFinal(int protocol, int rc) {
  if (protocol == 5)
    return rc != MQTT_RC_SERVER_UNAVAILABLE && rc != MQTT_RC_SERVER_BUSY &&
           rc != MQTT_RC_QUOTA_EXCEEDED && rc != MQTT_RC_CONNECTION_RATE_EXCEEDED &&
           rc != MQTT_RC_UNSPECIFIED && rc != MQTT_RC_IMPLEMENTATION_SPECIFIC;
  return rc != CONNACK_REFUSED_SERVER_UNAVAILABLE;
}

// Whether a DISCONNECT from an MQTT 5 broker blames what was sent to it, rather than the broker's
// own state (shutting down, session taken over, keep-alive, quota).
bool blamesWhatWasSent(int reason) {
  return reason == MQTT_RC_UNSPECIFIED || reason == MQTT_RC_MALFORMED_PACKET ||
         reason == MQTT_RC_PROTOCOL_ERROR || reason == MQTT_RC_IMPLEMENTATION_SPECIFIC ||
         reason == MQTT_RC_TOPIC_NAME_INVALID || reason == MQTT_RC_PACKET_TOO_LARGE ||
         reason == MQTT_RC_PAYLOAD_FORMAT_INVALID || reason == MQTT_RC_RETAIN_NOT_SUPPORTED ||
         reason == MQTT_RC_QOS_NOT_SUPPORTED;
}

}  // namespace

bool tlsFailureIsFinal(std::string_view openSslError) {
  // Nothing from OpenSSL means the socket failed under it; an end of stream is a broker (or
  // whatever listens for it) closing in the middle of the handshake: both pass.
  return !openSslError.empty() && openSslError.find("unexpected eof") == std::string_view::npos;
}

std::string statsPayload(const Counts& counts, std::uint64_t spooled, std::uint64_t dropped,
                         double ts) {
  std::uint64_t skipped = 0;
  for (const std::uint64_t n : counts.bad) skipped += n;
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "{\"type\":\"stats\",\"records\":%" PRIu64 ",\"delivered\":%" PRIu64
                        ",\"spooled\":%" PRIu64 ",\"dropped\":%" PRIu64 ",\"skipped\":%" PRIu64,
                        counts.records, counts.delivered, spooled, dropped, skipped);
  std::string out(text, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < kBadKinds; ++i) {
    n = std::snprintf(text, sizeof text, ",\"%s\":%" PRIu64,
                      std::string(badName(static_cast<Bad>(i))).c_str(), counts.bad[i]);
    out.append(text, static_cast<std::size_t>(n));
  }
  n = std::snprintf(text, sizeof text, ",\"ts\":%.4f}", ts);
  out.append(text, static_cast<std::size_t>(n));
  return out;
}

Relay::Relay(const Options& options, const Credentials& credentials, Spool& spool,
             view::Input& input, RoomMaker* rooms)
    : options_(options), credentials_(credentials), spool_(spool), input_(input), rooms_(rooms) {
  base_ = options.prefix + "/" + options.sensor + "/";
  statusTopic_ = base_ + "status";
  statsTopic_ = base_ + "stats";
  roomsTopic_ = options.prefix + "/rooms/" + options.sensor;
  sink_ = std::make_unique<SpoolSink>(spool_, counts_, retainedRead_);
  droppedTold_ = spool_.dropped();
  mosquitto_lib_init();
}

Relay::~Relay() {
  if (mosq_) mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

void Relay::fail(int status, const std::string& message) {
  if (exitStatus_ >= 0) return;
  std::fprintf(stderr, "korvale-mqtt: %s\n", message.c_str());
  exitStatus_ = status;
}

double Relay::backoffDelay() {
  backoff_ = backoff_ == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  return backoff_;
}

void Relay::startAttempt() {
  // A fresh client each time: libmosquitto would otherwise resend its own copies of what was in
  // flight, beside ours from the spool.
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
  if (!mosq_)
    return errno == EINVAL ? fail(kExitUsage, "the client id is not one MQTT allows")
                           : fail(kExitLeft, "cannot make an MQTT client: out of memory");
  // A broker that answers a publication with a refusal and then closes (mosquitto does, for an
  // ACL denial) must be heard before a write into the closed connection loses its answer: the
  // records wait until status and stats are acknowledged, and then start with one in flight.
  window_ = 1;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       protocol_ == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int rc, int, const mosquitto_property* properties) {
        static_cast<Relay*>(self)->onConnect(rc, properties);
      });
  mosquitto_disconnect_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int rc, const mosquitto_property*) {
        static_cast<Relay*>(self)->onDisconnect(rc);
      });
  mosquitto_publish_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
        static_cast<Relay*>(self)->onPublish(mid, reason);
      });
  mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
    static_cast<Relay*>(self)->onLog(level, text);
  });
  const std::string offline = "offline";
  mosquitto_will_set(mosq_, statusTopic_.c_str(), static_cast<int>(offline.size()), offline.data(),
                     1, true);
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
      return fail(kExitUsage, "TLS set-up failed (--cafile, --cert, --key): " +
                                  std::string(mosquitto_strerror(rc)));
  }
  lastLog_.clear();
  attemptAt_ = now();
  state_ = State::Connecting;
  tcpUp_ = false;
  brokerClosed_ = false;
  silenceTold_ = false;
  const int rc = mosquitto_connect_async(mosq_, options_.broker.host.c_str(), options_.broker.port,
                                         options_.keepalive);
  if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) && tlsFailureIsFinal(lastLog_)) {
    if (wrongScheme()) return;
    return fail(kExitRefused, "TLS with " + options_.broker.where() + " failed: " +
                                  (lastLog_.empty() ? mosquitto_strerror(rc) : lastLog_));
  }
  if (rc == MOSQ_ERR_SUCCESS) noteTcpUp();
  if (rc == MOSQ_ERR_EAI) {
    // Kept on: the name may come (a resolver not up yet at boot, a host added later).
    const std::string why = resolveFailure(options_.broker.host);
    return dropConnection("cannot resolve the host name " + options_.broker.host +
                          (why.empty() ? "" : ": " + why));
  }
  if (rc != MOSQ_ERR_SUCCESS)
    return dropConnection(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

void Relay::reportOutage(const std::string& why) {
  if (outageReported_) return;
  std::fprintf(stderr, "korvale-mqtt: broker %s unreachable (%s); spooling, will retry\n",
               options_.broker.where().c_str(), why.c_str());
  outageReported_ = true;
}

bool Relay::wrongScheme() {
  if (probed_ || !tcpUp_) return false;
  probed_ = true;
  const std::string why = wrongSchemeProblem(options_.broker);
  if (why.empty()) return false;
  fail(kExitUsage, why);
  return true;
}

std::string Relay::silence(double seconds) const {
  const std::string s = counted(static_cast<std::uint64_t>(seconds + 0.5), "second", "seconds");
  if (!tcpUp_) return "no answer to the connection in " + s;
  return std::string("it accepted the connection but has not answered ") +
         (options_.broker.tls ? "the TLS handshake" : "the MQTT CONNECT") + " in " + s;
}

void Relay::noteDrop() {
  const Flight* head = flights_.empty() ? nullptr : &flights_.front();
  // Once any byte of it has gone out: a broker may close on what it has read of a large record
  // before the rest is written.
  const bool onHead =
      brokerClosed_ && head && written_ > head->sentFrom && now() - head->sentAt <= kSuspectWithin;
  if (!onHead) {
    haveSuspect_ = false;
    return;
  }
  // With several publications in flight, the acknowledgements of those before the culprit may
  // have been lost with the connection, so the head is only a suspect; one publication at a time
  // then, and a close with the suspect alone in flight convicts it.
  if (careful_ > 0 && haveSuspect_ && suspect_ == head->end) {
    haveSuspect_ = false;
    haveSkip_ = true;
    skip_ = head->end;
  } else {
    haveSuspect_ = true;
    suspect_ = head->end;
  }
  careful_ = kCareful;
}

void Relay::dropConnection(const std::string& why) {
  if (exitStatus_ >= 0) return;
  // A connection closed before its CONNACK, by a port that took it: perhaps the other scheme's.
  if (state_ == State::Connecting && wrongScheme()) return;
  if (state_ == State::Connected) noteDrop();
  const bool fallback = fallback_;
  fallback_ = false;
  if (!fallback) reportOutage(why);
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  state_ = State::Idle;
  lost_ = false;
  flights_.clear();
  inflight_ = 0;
  deferred_.clear();
  controls_.clear();
  written_ = 0;
  brokerClosed_ = false;
  sent_.clear();
  controlTopics_.clear();
  ssl_ = nullptr;
  out_.clear();
  outAt_ = 0;
  in_.clear();
  pingAt_ = -1;
  sslWantsWrite_ = false;
  spool_.rewind();
  nextAttempt_ = fallback ? 0 : now() + backoffDelay();
}

void Relay::onLog(int level, const char* text) {
  if (level & MOSQ_LOG_ERR) lastLog_ = text;
}

void Relay::onConnect(int rc, const mosquitto_property* properties) {
  probed_ = true;  // the port speaks MQTT in our scheme
  if (rc == 0) {
    // From here on the socket is ours: libmosquitto reads and writes nothing more on it.
    state_ = State::Connected;
    ssl_ = mosquitto_ssl_get(mosq_);
    if (ssl_)
      SSL_set_mode(static_cast<SSL*>(ssl_),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::uint16_t receiveMax = 65535, serverKeepalive = 0;
    std::uint32_t maxPacket = 0;
    mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMax, false);
    mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxPacket, false);
    receiveMax_ = std::max<std::size_t>(receiveMax, 1);
    maxPacket_ = maxPacket;
    keepalive_ = options_.keepalive;
    if (mosquitto_property_read_int16(properties, MQTT_PROP_SERVER_KEEP_ALIVE, &serverKeepalive,
                                      false))
      keepalive_ = serverKeepalive;
    lastOut_ = connectedAt_ = now();
    pingAt_ = -1;
    if (outageReported_)
      std::fprintf(stderr, "korvale-mqtt: connected to %s again\n",
                   options_.broker.where().c_str());
    outageReported_ = false;
    statsShown_ = ~std::uint64_t{0};
    publishOnline();
    for (std::size_t i = 0; i < kRetainedCount; ++i)
      if (!retained_[i].empty() && retainedRead_[i] <= spool_.acknowledged())
        controls_.push_back({base_ + std::string(kRetainedTypes[i]), retained_[i]});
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
  fail(kExitRefused,
       std::string("the broker at ") + where + " refused " +
           (login ? "the login (user name and password of --config)" : "the connection") + ": " +
           why);
}

void Relay::onDisconnect(int rc) {
  (void)rc;
  lost_ = true;
}

void Relay::onPublish(int mid, int reason) {
  // The broker acknowledges in the order it was sent; anything else is looked for.
  auto it = sent_.begin();
  while (it != sent_.end() && it->mid != mid) ++it;
  if (it == sent_.end()) return;
  const Sent sent = *it;
  if (it == sent_.begin())
    sent_.pop_front();
  else
    sent_.erase(it);
  const bool record = sent.seq != kControl;
  if (record && inflight_ > 0) --inflight_;
  // A record passed over while one of its publications was in flight is done with already.
  if (record && (sent.seq < flightBase_ || sent.seq - flightBase_ >= flights_.size())) return;
  if (reason >= 0x80) return refused(static_cast<std::uint16_t>(mid), sent.seq, sent.part, reason);
  if (!record) {
    controlTopics_.erase(mid);
    return;
  }
  // One publication at a time while a close is being laid to a record (see careful_).
  window_ = careful_ > 0 ? 1 : std::min(window_ * 2, kWindow);
  settle(sent.seq);
}

void Relay::refused(std::uint16_t mid, std::uint64_t seq, Part part, int reason) {
  const bool record = seq != kControl;
  if (record && (reason == MQTT_RC_PACKET_TOO_LARGE || reason == MQTT_RC_TOPIC_NAME_INVALID ||
                 reason == MQTT_RC_PAYLOAD_FORMAT_INVALID)) {
    // About this one record, not the sensor's rights (mosquitto's message_size_limit answers
    // "packet too large"): it is passed over, or it would stop every run after it.
    Flight& f = flights_[seq - flightBase_];
    const bool tooLarge = reason == MQTT_RC_PACKET_TOO_LARGE;
    if (tooLarge && !f.tooLarge)
      std::fprintf(stderr,
                   "korvale-mqtt: the broker refused a record on %s%s as too large; it is "
                   "skipped\n",
                   base_.c_str(), f.type.c_str());
    if (!tooLarge && !f.rejected && !rejectedTold_) {
      std::fprintf(stderr,
                   "korvale-mqtt: the broker refused a record on %s%s: %s; it is skipped, "
                   "and any more it refuses so are counted as rejected\n",
                   base_.c_str(), f.type.c_str(), mosquitto_reason_string(reason));
      rejectedTold_ = true;
    }
    (tooLarge ? f.tooLarge : f.rejected) = true;
    // Its other publications carry the same line: none of them goes.
    std::erase_if(deferred_, [&](const Deferred& d) { return d.seq == seq; });
    f.remaining = 1;
    return settle(seq);
  }
  std::string topic = record ? recordTopic(seq, part) : std::string();
  if (const auto c = controlTopics_.find(mid); c != controlTopics_.end()) topic = c->second;
  if (!record && reason == MQTT_RC_PACKET_TOO_LARGE &&
      dropRetainedCopy(topic, "the broker refused a publication on " + topic + " as too large")) {
    controlTopics_.erase(mid);
    return;
  }
  const std::string acl = part == kRoomsPart ? roomsTopic_ : base_ + "#";
  fail(kExitRefused,
       "the broker refused a publication on " + topic + ": " + mosquitto_reason_string(reason) +
           (reason == MQTT_RC_NOT_AUTHORIZED ? " (check its ACL for " + acl + ")" : std::string()));
}

bool Relay::dropRetainedCopy(const std::string& topic, const std::string& why) {
  if (!topic.starts_with(base_)) return false;
  const int slot = retainedSlot(std::string_view(topic).substr(base_.size()));
  if (slot < 0) return false;
  // Delivered once already; sent again, it would meet the same limit after every reconnect.
  retained_[static_cast<std::size_t>(slot)].clear();
  std::fprintf(stderr, "korvale-mqtt: %s; this copy of the latest retained record is dropped\n",
               why.c_str());
  return true;
}

std::string Relay::recordTopic(std::uint64_t seq, Part part) {
  if (part == kRoomsPart) return roomsTopic_;
  const Flight& f = flights_[seq - flightBase_];
  if (part == kTypePart) return base_ + f.type;
  spool_.rewind();
  Entry e;
  while (spool_.next(e))
    if (e.end == f.end) return base_ + "ble/" + std::string(e.id);
  return base_ + "ble/...";
}

void Relay::settle(std::uint64_t seq) {
  Flight& f = flights_[seq - flightBase_];
  if (f.remaining > 0) --f.remaining;
  // Acknowledgements come in order from one connection; the spool moves only over a prefix.
  while (!flights_.empty() && flights_.front().remaining == 0) {
    Flight& done = flights_.front();
    spool_.acknowledge(done.end);
    if (done.tooLarge) {
      ++counts_.bad[static_cast<std::size_t>(Bad::TooLong)];
    } else if (done.rejected) {
      ++counts_.bad[static_cast<std::size_t>(Bad::Rejected)];
    } else {
      ++counts_.delivered;
      backoff_ = 0;  // the connection works
      if (careful_ > 0) --careful_;
      if (done.slot >= 0) retained_[static_cast<std::size_t>(done.slot)] = std::move(done.line);
    }
    flights_.pop_front();
    ++flightBase_;
  }
}

bool Relay::publish(const std::string& topic, std::string_view payload, bool retain,
                    std::uint64_t seq, Part part) {
  if (state_ != State::Connected || lost_) {
    lost_ = true;
    return false;
  }
  const std::uint64_t from = written_ + (out_.size() - outAt_);
  // Ids in flight are fewer than 65,535 (the window), so the next one is free.
  const std::uint16_t mid = lastMid_ =
      lastMid_ == 0xffff ? 1 : static_cast<std::uint16_t>(lastMid_ + 1);
  if (!wire::appendPublish(out_, protocol_, topic, payload, retain, mid,
                           maxPacket_ ? maxPacket_ : wire::kMaxRemaining + 5)) {
    // Past the broker's maximum packet size: nothing a retry changes.
    const std::string why = "cannot publish on " + topic + ": " + std::to_string(payload.size()) +
                            " bytes is more than the broker takes in one message";
    if (seq == kControl) {
      if (dropRetainedCopy(topic, why)) return true;
      fail(kExitRefused, why);
      return false;
    }
    // A record is passed over, or it would stay first in the spool and stop every run after it;
    // its size comes partly from the air.
    Flight& f = flights_[seq - flightBase_];
    if (!f.tooLarge) std::fprintf(stderr, "korvale-mqtt: %s; the record is skipped\n", why.c_str());
    f.tooLarge = true;
    settle(seq);
    return true;
  }
  sent_.push_back({mid, part, seq});
  if (seq == kControl) {
    controlTopics_[mid] = topic;
  } else {
    ++inflight_;
    Flight& f = flights_[seq - flightBase_];
    f.sentAt = now();
    if (f.sentFrom == Flight::kUnsent) f.sentFrom = from;
  }
  return true;
}

bool Relay::wireWantsWrite() const {
  return outAt_ < out_.size() || sslWantsWrite_;
}

// Bytes read, 0 when the socket would block, -1 when the connection is over (lastLog_ says why).
long Relay::wireRead(char* data, std::size_t size) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = recv(mosquitto_socket(mosq_), data, size, 0);
      if (n > 0) return n;
      if (n == 0) {
        lastLog_ = "closed by the broker";
        brokerClosed_ = true;
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      lastLog_ = std::strerror(errno);
      brokerClosed_ = errno == ECONNRESET;
      return -1;
    }
  }
  ERR_clear_error();
  const int n = SSL_read(static_cast<SSL*>(ssl_), data,
                         static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
  return n > 0 ? n : sslFailure(n, true);
}

// What a failed SSL_read or SSL_write means: 0 to try again when the socket is ready, -1 for a
// connection that is over (lastLog_ says why).
long Relay::sslFailure(int result, bool reading) {
  switch (SSL_get_error(static_cast<SSL*>(ssl_), result)) {
    case SSL_ERROR_WANT_READ:
      return 0;
    case SSL_ERROR_WANT_WRITE:
      // A read that must write first waits for the socket to be writable.
      if (reading) sslWantsWrite_ = true;
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      lastLog_ = "closed by the broker";
      brokerClosed_ = true;
      return -1;
    case SSL_ERROR_SYSCALL:
      lastLog_ = errno != 0 ? std::strerror(errno) : "closed by the broker";
      brokerClosed_ = errno == 0 || errno == ECONNRESET || errno == EPIPE;
      return -1;
    default: {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      // OpenSSL 3 calls a close without close_notify, which some brokers and proxies make, an
      // error of its own: it is the broker closing all the same.
      if (const unsigned long e = ERR_peek_error();
          ERR_GET_LIB(e) == ERR_LIB_SSL &&
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        lastLog_ = "closed by the broker";
        brokerClosed_ = true;
        return -1;
      }
#endif
      char text[256] = "TLS error";
      if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
      lastLog_ = text;
      return -1;
    }
  }
}

// Bytes written, 0 when the socket would block, -1 when the connection is over.
long Relay::wireWrite(const char* data, std::size_t size) {
  size = std::min(size, kWriteChunk);
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::send(mosquitto_socket(mosq_), data, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      lastLog_ = std::strerror(errno);
      brokerClosed_ = errno == ECONNRESET || errno == EPIPE;
      return -1;
    }
  }
  ERR_clear_error();
  const int n = SSL_write(static_cast<SSL*>(ssl_), data, static_cast<int>(size));
  return n > 0 ? n : sslFailure(n, false);
}

void Relay::flushOut() {
  while (outAt_ < out_.size() && !lost_) {
    const long n = wireWrite(out_.data() + outAt_, out_.size() - outAt_);
    if (n < 0) lost_ = true;
    if (n <= 0) break;
    outAt_ += static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
    lastOut_ = now();
  }
  if (outAt_ == out_.size()) {
    out_.clear();
    outAt_ = 0;
  }
}

void Relay::serviceWire(short revents) {
  if (revents & (POLLIN | POLLHUP | POLLERR) || (sslWantsWrite_ && (revents & POLLOUT))) {
    sslWantsWrite_ = false;
    char block[1 << 16];
    std::size_t at = 0;
    // A bounded number of reads, so that input and writing get their turn under a flood.
    for (int i = 0; i < 16 && !lost_ && exitStatus_ < 0; ++i) {
      const long n = wireRead(block, sizeof block);
      if (n < 0) lost_ = true;
      if (n <= 0) break;
      in_.append(block, static_cast<std::size_t>(n));
      wire::Packet packet;
      std::size_t used = 0;
      for (;;) {
        const wire::Parse r = wire::parse(std::string_view(in_).substr(at), packet, used);
        if (r == wire::Parse::NeedMore) break;
        if (r == wire::Parse::Malformed || packet.kind == wire::Packet::Other) {
          lastLog_ = "the broker sent what a publisher is not sent";
          lost_ = true;
          break;
        }
        at += used;
        if (packet.kind == wire::Packet::PubAck) {
          onPublish(packet.mid, packet.reason);
        } else if (packet.kind == wire::Packet::PingResponse) {
          pingAt_ = -1;
        } else {
          lastLog_ = std::string("the broker disconnected: ") +
                     (protocol_ == 5 ? mosquitto_reason_string(packet.reason) : "");
          brokerClosed_ = blamesWhatWasSent(packet.reason);
          lost_ = true;
        }
        if (lost_ || exitStatus_ >= 0) break;
      }
      if (lost_ || exitStatus_ >= 0) break;
      in_.erase(0, at);
      at = 0;
      if (!ssl_ && static_cast<std::size_t>(n) < sizeof block) break;  // drained
    }
  }
  if (!lost_ && exitStatus_ < 0) flushOut();
}

std::uint64_t Relay::statsKey() const {
  std::uint64_t key = counts_.delivered + counts_.records + spool_.dropped();
  for (const std::uint64_t n : counts_.bad) key += n;
  return key;
}

void Relay::publishOnline() {
  // Just connected, so nothing is in flight yet.
  if (receiveMax_ < 2) return (void)publish(statusTopic_, "online", true, kControl);
  publish(statsTopic_, statsPayload(counts_, spool_.pending(), spool_.dropped(), wallClock()), true,
          kControl);
  statsShown_ = statsKey();
  statsAt_ = now();
  publish(statusTopic_, "online", true, kControl);
}

bool Relay::send(const std::string& topic, std::string_view payload, std::uint64_t seq, Part part) {
  if (!deferred_.empty() || inflight_ >= window_ || sent_.size() >= receiveMax_) {
    deferred_.push_back({seq, part, topic, std::string(payload)});
    return true;
  }
  return publish(topic, payload, false, seq, part);
}

void Relay::pump() {
  // The broker's receive maximum bounds all publications in flight, the control ones included;
  // after a signal, only what is in flight goes on.
  auto open = [&] {
    return state_ == State::Connected && !lost_ && exitStatus_ < 0 && !stopping_ &&
           sent_.size() < receiveMax_;
  };

  while (!controls_.empty() && open()) {
    if (!publish(controls_.front().topic, controls_.front().payload, true, kControl)) return;
    controls_.pop_front();
  }
  auto recordsGo = [&] {
    return controls_.empty() && controlTopics_.empty() && open() && inflight_ < window_;
  };
  while (!deferred_.empty() && recordsGo()) {
    const Deferred& d = deferred_.front();
    if (!publish(d.topic, d.payload, false, d.seq, d.part)) return;
    deferred_.pop_front();
  }
  Entry e;
  while (deferred_.empty() && recordsGo() && flights_.size() < kWindow && spool_.next(e)) {
    const std::uint64_t seq = flightBase_ + flights_.size();
    if (haveSkip_ && e.end >= skip_) {
      haveSkip_ = false;
      if (e.end == skip_) {
        // The broker closed the connection on it twice: passed over, or nothing behind it goes.
        if (!rejectedTold_)
          std::fprintf(stderr,
                       "korvale-mqtt: the broker closed the connection twice on a record for "
                       "%s%.*s (%zu bytes); it is skipped, and any more such are counted as "
                       "rejected\n",
                       base_.c_str(), static_cast<int>(e.type.size()), e.type.data(),
                       e.line.size());
        rejectedTold_ = true;
        flights_.push_back({e.end, 1});
        flights_.back().rejected = true;
        settle(seq);
        continue;
      }
    }
    const bool ble = !e.id.empty();
    const bool room = ble && rooms_ && rooms_->make(e.line, room_);
    flights_.push_back({e.end, static_cast<std::uint8_t>(1 + (ble ? 1 : 0) + (room ? 1 : 0))});
    Flight& f = flights_.back();
    f.type = e.type;
    if (const int slot = retainedSlot(e.type); slot >= 0) {
      f.slot = static_cast<std::int8_t>(slot);
      f.line = e.line;
    }
    topic_.assign(base_).append(e.type);
    if (!publish(topic_, e.line, f.slot >= 0, seq)) return;
    if (!ble) continue;
    // What the window does not let out yet follows, in order, before the next record.
    topic_.assign(base_).append("ble/").append(e.id);
    if (!send(topic_, e.line, seq, kIdPart)) return;
    if (room && !send(roomsTopic_, room_, seq, kRoomsPart)) return;
  }
}

void Relay::readInput(bool& more) {
  const view::Input::Result result =
      input_.read(reader_, *sink_, kReadBudget, options_.input != "-");
  more = result == view::Input::Result::More;
  if (result == view::Input::Result::Ended) {
    inputEnded_ = true;
    inputFailed_ = !input_.error().empty();
    if (inputFailed_)
      std::fprintf(stderr, "korvale-mqtt: read error: %s\n", input_.error().c_str());
  }
  std::string error;
  if (!spool_.flush(error)) return fail(kExitLeft, error);
  if (input_.followable()) {
    // The lines taken in are on disk: a restart goes on after them (see resumeInput).
    const auto end = static_cast<std::uint64_t>(input_.offset()) - reader_.unfinished();
    spool_.mark(end,
                input_.head().substr(0, std::min<std::uint64_t>(end, view::Input::kHeadBytes)));
    if (!spool_.sync(error)) fail(kExitLeft, error);
  }
}

void Relay::resumeInput() {
  // A followed file goes on where the last run of korvale-mqtt left it, if it is the same run of
  // the file: nothing sent twice, nothing missed. Another file, or a new run in it, starts at 0.
  if (!input_.followable()) return;
  const Spool::InputMark& mark = spool_.inputMark();
  if (mark.offset > 0 && !input_.resume(static_cast<long long>(mark.offset), mark.head))
    spool_.mark(0, {});
}

void Relay::noteTcpUp() {
  if (tcpUp_ || !mosq_ || mosquitto_socket(mosq_) < 0) return;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  tcpUp_ = getpeername(mosquitto_socket(mosq_), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

bool Relay::serviceSocket(short revents) {
  if (state_ == State::Connected) {
    serviceWire(revents);
    return !lost_ && exitStatus_ < 0;
  }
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
    for (int i = 0; i < 4096 && rc == MOSQ_ERR_SUCCESS && !lost_ && exitStatus_ < 0 &&
                    state_ == State::Connecting;
         ++i) {
      errno = 0;
      rc = mosquitto_loop_read(mosq_, 1);
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    }
    if (rc == MOSQ_ERR_CONN_LOST) tcpUp_ = true;  // closed or reset: it had been made
  }
  if (rc == MOSQ_ERR_SUCCESS && !lost_ && exitStatus_ < 0 && state_ == State::Connecting &&
      (revents & (POLLHUP | POLLERR))) {
    // The connect was refused (the broker not listening yet) or the peer closed during the
    // handshake; libmosquitto's calls would go on writing into the dead socket until the connect
    // timeout. What the broker said before closing (a TLS alert) was read just above.
    lost_ = true;
    // A TLS connect's error may have gone to libmosquitto's first write already.
    lastLog_ = error != 0 ? std::strerror(error)
               : tcpUp_   ? "closed by the broker while connecting"
                          : "could not connect";
    return false;
  }
  if (state_ == State::Connected) {
    // The CONNACK came: what onConnect published goes out on our side of the socket.
    if (exitStatus_ < 0 && !lost_) flushOut();
    return !lost_ && exitStatus_ < 0;
  }
  for (int i = 0; i < 8192 && rc == MOSQ_ERR_SUCCESS && mosq_ && !lost_ && exitStatus_ < 0 &&
                  mosquitto_want_write(mosq_);
       ++i) {
    errno = 0;
    rc = mosquitto_loop_write(mosq_, 1);
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
  }
  if (rc == MOSQ_ERR_SUCCESS && mosq_ && !lost_) rc = mosquitto_loop_misc(mosq_);
  if (exitStatus_ >= 0) return false;
  if (rc == MOSQ_ERR_SUCCESS) return true;
  if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) && state_ == State::Connecting &&
      tlsFailureIsFinal(lastLog_)) {
    tcpUp_ = true;  // something answered the handshake
    if (!wrongScheme())
      fail(kExitRefused, "TLS with " + options_.broker.where() +
                             " failed: " + (lastLog_.empty() ? mosquitto_strerror(rc) : lastLog_));
    return false;
  }
  // An end of stream in the handshake: the port took the connection, then closed it.
  if (lastLog_.find("unexpected eof") != std::string::npos) tcpUp_ = true;
  lost_ = true;
  if (lastLog_.empty())
    lastLog_ = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  return false;
}

void Relay::tellDropped(double t) {
  const std::uint64_t all = spool_.dropped();
  if (all <= droppedTold_) return;
  const std::uint64_t size = options_.spoolSize;
  std::string bound = std::to_string(size);
  for (const auto& [shift, unit] : {std::pair{30, "G"}, {20, "M"}, {10, "K"}}) {
    if (size % (std::uint64_t{1} << shift) == 0) {
      bound = std::to_string(size >> shift) + unit;
      break;
    }
  }
  // After the first line of the run, the count over the spool's life too.
  const std::string inAll = droppedAt_ < 0 ? "" : " (" + std::to_string(all) + " in all)";
  std::fprintf(stderr,
               "korvale-mqtt: the spool is full (--spool-size %s): %s dropped, the oldest "
               "first%s\n",
               bound.c_str(), counted(all - droppedTold_, "record", "records").c_str(),
               inAll.c_str());
  droppedTold_ = all;
  droppedAt_ = t;
}

int Relay::run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  resumeInput();
  const bool pollInput = !input_.regular();
  double lingerFrom = -1;  // since when the end of input waits for a broker that is away
  double goodbyeAt = -1;   // since when the last status is on its way
  double lastCallAt = -1;  // since when the last stats and status wait to go
  bool lastStatsSent = false;
  bool inputMore = false;
  double followAt = 0;

  while (exitStatus_ < 0) {
    const double t = now();
    if (lost_) dropConnection(lastLog_.empty() ? "connection lost" : lastLog_);
    if (exitStatus_ >= 0) break;
    if (state_ == State::Idle && goodbyeAt < 0 && t >= nextAttempt_) startAttempt();
    if (exitStatus_ >= 0) break;
    if (state_ == State::Connecting && t - attemptAt_ > kConnectTimeout)
      dropConnection(silence(kConnectTimeout));
    if (state_ == State::Connecting && !silenceTold_ && t - attemptAt_ >= kSilence) {
      // Said now, not only at the connect timeout, which a short --linger may not reach.
      silenceTold_ = true;
      if (wrongScheme()) break;
      reportOutage(silence(kSilence));
    }
    if (state_ == State::Connected && backoff_ > 0 && t - connectedAt_ >= kSteady) backoff_ = 0;
    if (spool_.dropped() > droppedTold_ && (droppedAt_ < 0 || t - droppedAt_ >= kDroppedEvery))
      tellDropped(t);
    pump();

    if (state_ == State::Connected && lastCallAt < 0 && statsKey() != statsShown_ &&
        t - statsAt_ >= kStatsEvery && sent_.size() < receiveMax_) {
      publish(statsTopic_, statsPayload(counts_, spool_.pending(), spool_.dropped(), wallClock()),
              true, kControl);
      statsShown_ = statsKey();
      statsAt_ = t;
    }
    if (state_ == State::Connected && !lost_ && keepalive_ > 0) {
      // Keep-alive is ours too: a ping when nothing went out for a while, and a broker that
      // does not answer one is gone.
      if (pingAt_ < 0 && t - lastOut_ >= keepalive_) {
        wire::appendPingRequest(out_);
        pingAt_ = t;
      } else if (pingAt_ >= 0 && t - pingAt_ > keepalive_) {
        lastLog_ = "no answer to a ping";
        lost_ = true;
      }
    }
    if (state_ == State::Connected && !lost_) flushOut();
    if (t - syncAt_ >= kSyncEvery) {
      std::string error;
      if (!spool_.sync(error)) fail(kExitLeft, error);
      syncAt_ = t;
    }

    // The end: everything acknowledged after the input ended, or a signal.
    const bool drained = inputEnded_ && spool_.pending() == 0 && flights_.empty();
    if ((drained || stopping_) && goodbyeAt < 0) {
      if (state_ == State::Connected) {
        // The last stats, then the last status, each once the broker's receive maximum has room
        // for it, or once a goodbye's wait is over.
        if (lastCallAt < 0) lastCallAt = t;
        auto room = [&] { return sent_.size() < receiveMax_ || t - lastCallAt > kGoodbyeWait; };
        if (!lastStatsSent && room()) {
          publish(statsTopic_,
                  statsPayload(counts_, spool_.pending(), spool_.dropped(), wallClock()), true,
                  kControl);
          lastStatsSent = true;
        }
        if (lastStatsSent && room()) {
          publish(statusTopic_, "offline", true, kControl);
          goodbyeAt = t;
        }
      } else if (stopping_ || state_ == State::Idle) {
        // Drained while an attempt is under way: its outcome is waited for, so that a refusal
        // is told and an acceptance gets the last status and stats.
        break;
      }
    }
    if (goodbyeAt >= 0 &&
        (sent_.empty() || t - goodbyeAt > kGoodbyeWait || state_ != State::Connected || lost_)) {
      if (mosq_ && state_ == State::Connected && !lost_) {
        wire::appendDisconnect(out_);
        // A short wait for the socket to take it; the will covers a broker that does not.
        for (int i = 0; i < 10 && wireWantsWrite() && !lost_; ++i) {
          pollfd out{mosquitto_socket(mosq_), POLLOUT, 0};
          if (poll(&out, 1, 100) < 0 && errno != EINTR) break;
          flushOut();
        }
      }
      break;
    }
    if (inputEnded_ && !drained && !stopping_) {
      if (state_ == State::Connected) {
        lingerFrom = -1;
      } else if (lingerFrom < 0) {
        lingerFrom = t;
      } else if (t - lingerFrom >= options_.linger) {
        if (state_ == State::Connecting && !outageReported_)
          std::fprintf(stderr, "korvale-mqtt: broker %s did not answer: %s\n",
                       options_.broker.where().c_str(), silence(t - attemptAt_).c_str());
        break;
      }
    }

    // Wait for input, the broker, a signal, or the next timer.
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {sigfd, POLLIN, 0};
    const int inputSlot = (!inputEnded_ && !stopping_ && pollInput) ? static_cast<int>(count) : -1;
    if (inputSlot >= 0) fds[count++] = {input_.fd(), POLLIN, 0};
    int sockSlot = -1;
    if (mosq_ && mosquitto_socket(mosq_) >= 0) {
      sockSlot = static_cast<int>(count);
      const bool wantWrite =
          state_ == State::Connected ? wireWantsWrite() : mosquitto_want_write(mosq_);
      fds[count++] = {mosquitto_socket(mosq_),
                      static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    }
    // A regular file is read when the spool has room, without polling it.
    const bool fileReady = !inputEnded_ && !stopping_ && !pollInput &&
                           spool_.bytes() < options_.spoolSize / 2 && (inputMore || t >= followAt);
    double wait = 1.0;
    if (fileReady)
      wait = 0;
    else if (!inputEnded_ && !pollInput)
      wait = std::min(wait, std::max(0.0, followAt - t));
    if (state_ == State::Idle && goodbyeAt < 0)
      wait = std::min(wait, std::max(0.0, nextAttempt_ - t));
    if (inputEnded_ && lingerFrom >= 0)
      wait = std::min(wait, std::max(0.0, lingerFrom + options_.linger - t));
    if (goodbyeAt >= 0 || lastCallAt >= 0) wait = std::min(wait, 0.1);
    const int ready = poll(fds, count, static_cast<int>(wait * 1000 + 0.999));
    if (ready < 0 && errno != EINTR) {
      fail(kExitLeft, std::string("poll: ") + std::strerror(errno));
      break;
    }

    if (ready > 0 && fds[0].revents) {
      signalfd_siginfo info{};
      while (read(sigfd, &info, sizeof info) == sizeof info) stopping_ = true;
    }
    if (sockSlot >= 0 && mosq_) serviceSocket(ready > 0 ? fds[sockSlot].revents : 0);
    if (exitStatus_ >= 0) break;
    if (inputSlot >= 0 && ready > 0 && fds[inputSlot].revents) {
      readInput(inputMore);
    } else if (fileReady) {
      readInput(inputMore);
      if (!inputMore) followAt = now() + kFollowEvery;
    }
  }

  std::string error;
  if (!spool_.flush(error) || !spool_.sync(error)) fail(kExitLeft, error);
  if (sigfd >= 0) close(sigfd);
  // Drops are told however the run ends: the stats that count them may never reach the broker.
  tellDropped(now());
  if (exitStatus_ >= 0) return exitStatus_;
  if (spool_.pending() > 0) {
    std::fprintf(stderr, "korvale-mqtt: %s left in the spool for the next start\n",
                 counted(spool_.pending(), "record", "records").c_str());
    // A signal is the end asked for (`systemctl stop` of a busy sensor), not a failure: what is
    // left goes at the next start.
    if (!stopping_) return kExitLeft;
  }
  return inputFailed_ ? kExitLeft : exit_status::kOk;
}

}  // namespace korvale::mqtt
