#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/exit_status.hpp"
#include "input.hpp"
#include "line_reader.hpp"
#include "options.hpp"
#include "rooms.hpp"
#include "spool.hpp"
#include "topics.hpp"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace korvale::mqtt {

// Exit statuses, shared with korvale-view: records left undelivered or a local failure, a usage
// error, the broker (or its certificate) refused us.
inline constexpr int kExitLeft = exit_status::kFailed;
inline constexpr int kExitUsage = exit_status::kUsage;
inline constexpr int kExitRefused = exit_status::kRefused;

struct Counts {
  std::array<std::uint64_t, kBadKinds> bad{};
  std::uint64_t records = 0;    // valid lines read this run
  std::uint64_t delivered = 0;  // records acknowledged this run (including spooled earlier)
};

// The stats topic's payload: one compact JSON object, retained.
std::string statsPayload(const Counts& counts, std::uint64_t spooled, std::uint64_t dropped,
                         double ts);

// Whether a TLS failure during the handshake, as OpenSSL logged it (empty when it logged
// nothing), is the broker's certificate or TLS set-up refusing us, which retrying would not
// change; a connection closed during the handshake (a broker restarting) is retried.
bool tlsFailureIsFinal(std::string_view openSslError);

// Reads the input into the spool and publishes the spool, in order, over one MQTT connection at
// a time; everything runs on the calling thread, on one poll loop.
class Relay {
 public:
  // `rooms`, when given (--rooms), makes the room presence publications.
  Relay(const Options& options, const Credentials& credentials, Spool& spool, view::Input& input,
        RoomMaker* rooms = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int run();

 private:
  enum class State { Idle, Connecting, Connected };
  struct Flight {
    Position end;
    std::uint8_t remaining;  // publications of this record not yet acknowledged
    bool tooLarge = false;   // one of them was more than the broker takes, and was passed over
  };
  static constexpr std::uint64_t kControl = ~std::uint64_t{0};

  void startAttempt();
  void dropConnection(const std::string& why);
  void fail(int status, const std::string& message);
  void pump();
  // One publication of record `seq` is done with; the spool moves over what is all done.
  void settle(std::uint64_t seq);
  bool publish(const std::string& topic, std::string_view payload, bool retain, std::uint64_t seq);
  void publishOnline();
  // Publishes now, or after what is deferred already when the window is closed.
  bool send(const std::string& topic, std::string_view payload, std::uint64_t seq);
  void readInput(bool& more);
  void resumeInput();
  std::uint64_t statsKey() const;
  bool serviceSocket(short revents);
  // The connected socket, spoken to directly (through libmosquitto's TLS session, if any).
  void serviceWire(short revents);
  long wireRead(char* data, std::size_t size);
  long wireWrite(const char* data, std::size_t size);
  long sslFailure(int result, bool reading);
  void flushOut();
  bool wireWantsWrite() const;
  double backoffDelay();

  void onConnect(int rc, const mosquitto_property* properties);
  void onDisconnect(int rc);
  void onPublish(int mid, int reason);
  void onLog(int level, const char* text);

  const Options& options_;
  const Credentials& credentials_;
  Spool& spool_;
  view::Input& input_;
  std::string base_;  // "<prefix>/<sensor>/"
  std::string topic_;
  std::string statusTopic_, statsTopic_;

  mosquitto* mosq_ = nullptr;
  State state_ = State::Idle;
  int protocol_ = 5;  // 5, or 4 (3.1.1) after a broker refused 5
  double attemptAt_ = 0;
  double nextAttempt_ = 0;
  double backoff_ = 0;
  bool lost_ = false;  // a callback saw the connection end; handled after the loop call
  bool outageReported_ = false;
  bool fallback_ = false;  // the connection ended to ask again in 3.1.1: no outage, no backoff
  std::string lastLog_;
  int exitStatus_ = -1;  // set when the run must end now

  // The connection after its CONNACK: what waits to be written, what was read and is not a whole
  // packet yet, and each publication not acknowledged yet, in the order sent.
  void* ssl_ = nullptr;
  std::string out_;
  std::size_t outAt_ = 0;
  std::string in_;
  struct Sent {
    std::uint16_t mid;
    std::uint64_t seq;
  };
  std::deque<Sent> sent_;
  std::uint16_t lastMid_ = 0;
  std::size_t receiveMax_ = 65535;  // the broker's receive maximum (MQTT 5)
  std::uint32_t maxPacket_ = 0;     // the broker's maximum packet size (MQTT 5); 0: the protocol's
  int keepalive_ = 0;
  double lastOut_ = 0;
  double pingAt_ = -1;          // since when a ping waits for its answer
  bool sslWantsWrite_ = false;  // a TLS read needs the socket writable first

  // Publications in flight at most: 1 on a new connection, doubled by each acknowledgement, so
  // that the first one's fate (an ACL denial, say) is known before others follow it.
  std::size_t window_ = 1;
  std::size_t inflight_ = 0;  // record publications not yet acknowledged
  // A ble record's further publications, when the window closed between them.
  struct Deferred {
    std::uint64_t seq;
    std::string topic, payload;
  };
  std::deque<Deferred> deferred_;
  // Room presence (--rooms): one more publication for a ble record the rate rule lets out.
  std::string roomsTopic_;
  RoomMaker* rooms_;
  std::string room_;
  std::deque<Flight> flights_;
  std::uint64_t flightBase_ = 0;
  std::unordered_map<int, std::string> controlTopics_;

  Counts counts_;
  view::LineReader reader_;
  std::unique_ptr<view::LineSink> sink_;
  std::uint64_t statsShown_ = ~std::uint64_t{0};
  double statsAt_ = 0;
  double syncAt_ = 0;
  bool inputEnded_ = false;
  bool stopping_ = false;
};

}  // namespace korvale::mqtt
