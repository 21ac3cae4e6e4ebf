#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exit_status.hpp"
#include "broker/login.hpp"
#include "options.hpp"

struct mosquitto;
typedef struct mqtt5__property mosquitto_property;

namespace korvale::mqtt {

// Exit statuses, shared with korvale-view: records left undelivered or a local failure, a usage
// error, the broker (or its certificate) refused us.
inline constexpr int kExitLeft = exit_status::kFailed;
inline constexpr int kExitUsage = exit_status::kUsage;
inline constexpr int kExitRefused = exit_status::kRefused;

// How a run ends early: the first failure, said on standard error, sets the exit status.
class Outcome {
 public:
  void fail(int status, const std::string& message);
  bool failed() const { return status_ >= 0; }
  int status() const { return status_; }

 private:
  int status_ = -1;
};

// What a CONNACK handed over: the socket and its TLS session, on which libmosquitto reads and
// writes nothing more, and the broker's limits.
struct Connack {
  int socket = -1;
  void* ssl = nullptr;             // OpenSSL's SSL, when the broker is spoken to over TLS
  int protocol = 5;                // 5, or 4 (3.1.1)
  std::size_t receiveMax = 65535;  // the broker's receive maximum (MQTT 5)
  std::uint32_t maxPacket = 0;     // the broker's maximum packet size (MQTT 5); 0: the protocol's
  int keepalive = 0;               // seconds; the broker's own when it named one
};

// Reaching the broker, one attempt at a time, through libmosquitto: the TCP connection, TLS,
// the CONNECT with its will, and the CONNACK. A CONNACK that accepts makes the connection
// connected() and hands its socket over (connack()); one that refuses ends the run through the
// Outcome when retrying cannot help. A broker given with the other scheme's port, or one that
// does not answer, is told apart and said once. Everything runs on the caller's thread.
class Connection {
 public:
  Connection(const Options& options, const Credentials& credentials, std::string willTopic,
             Outcome& outcome);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A fresh attempt. It may be lost() or the run failed at once.
  void start();
  // Reads and writes what libmosquitto has for the socket (poll's `revents` for it), up to the
  // CONNACK.
  void service(short revents);
  // At `t` (the monotonic clock): an attempt unanswered for long is lost, and one unanswered for
  // a while is said (or found to be the other scheme's, which ends the run).
  void watch(double t);
  // The attempt or the connection is over (why() says why); close() it.
  bool lost() const { return lost_; }
  std::string why() const { return lastLog_.empty() ? "connection lost" : lastLog_; }
  // Ends what close() is called on: the attempt, or the connection the session had.
  void close();

  bool idle() const { return state_ == State::kIdle; }
  bool connecting() const { return state_ == State::kConnecting; }
  bool connected() const { return state_ == State::kConnected; }
  const Connack& connack() const { return connack_; }
  // The socket to poll, -1 when there is none; whether libmosquitto has bytes for it.
  int socket() const;
  bool wantsWrite() const;
  // The broker asked to be spoken to in 3.1.1: the next attempt goes at once, with no outage told
  // and no backoff. Taken once.
  bool takeFallback();

  // When the broker's port speaks the other scheme (TLS for mqtt://, plain MQTT for mqtts://),
  // ends the run with a usage error saying so. At most once, and only before any CONNACK.
  bool wrongScheme();
  // The first line of an outage (or a broker that does not answer), once until connected again.
  void reportOutage(const std::string& why);
  // What an attempt under way for `seconds` waits for, for a broker that does not answer.
  std::string silence(double seconds) const;
  // Says that the broker never answered the attempt under way at `t`, unless an outage was said.
  void tellNoAnswer(double t) const;

 private:
  enum class State { kIdle, kConnecting, kConnected };

  void noteTcpUp();
  void onConnect(int rc, const mosquitto_property* properties);
  void onDisconnect(int rc);
  void onLog(int level, const char* text);
  // A TLS failure that retrying cannot mend ends the run, unless the port is the other scheme's.
  void failTls(int rc);

  const Options& options_;
  const Credentials& credentials_;
  const std::string willTopic_;
  Outcome& outcome_;

  mosquitto* mosq_ = nullptr;
  State state_ = State::kIdle;
  Connack connack_;
  int protocol_ = 5;  // 5, or 4 (3.1.1) after a broker refused 5
  double attemptAt_ = 0;
  bool lost_ = false;  // a callback or a read saw the attempt end; handled by the caller
  bool outageReported_ = false;
  bool fallback_ = false;  // the attempt ended to ask again in 3.1.1: no outage, no backoff
  std::string lastLog_;

  // Telling a broker that does not answer from a wrong scheme.
  bool tcpUp_ = false;  // this attempt's TCP connection was made
  bool probed_ = false;
  bool silenceTold_ = false;
};

// "1 second", "2 seconds".
std::string counted(std::uint64_t n, const char* one, const char* many);

}  // namespace korvale::mqtt
