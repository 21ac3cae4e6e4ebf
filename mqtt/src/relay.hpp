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
  // A record's publications: on its type's topic, on ble/<id>, on the rooms topic.
  enum Part : std::uint8_t { kTypePart, kIdPart, kRoomsPart };
  struct Flight {
    Position end;
    std::uint8_t remaining;  // publications of this record not yet acknowledged
    bool tooLarge = false;   // one of them was more than the broker takes, and was passed over
    bool rejected = false;   // the broker would not take it (see suspect_): passed over
    std::string type{};      // for messages
    std::int8_t slot = -1;   // its retained type's index, and then `line` is a copy of it
    std::string line{};
    double sentAt = 0;  // when its latest publication was handed to the socket
    // The connection's byte count where its first publication starts.
    static constexpr std::uint64_t kUnsent = ~std::uint64_t{0};
    std::uint64_t sentFrom = kUnsent;
  };
  static constexpr std::uint64_t kControl = ~std::uint64_t{0};

  void startAttempt();
  void dropConnection(const std::string& why);
  // The first line of an outage (or a broker that does not answer), once until connected again.
  void reportOutage(const std::string& why);
  // A connection the broker closed on the record at the head of the flights: see suspect_.
  void noteDrop();
  // When the broker's port speaks the other scheme (TLS for mqtt://, plain MQTT for mqtts://),
  // ends the run with a usage error saying so. At most once, and only before any CONNACK.
  bool wrongScheme();
  // What an attempt under way for `seconds` waits for, for a broker that does not answer.
  std::string silence(double seconds) const;
  void tellDropped(double t);
  void fail(int status, const std::string& message);
  void pump();
  // One publication of record `seq` is done with; the spool moves over what is all done.
  void settle(std::uint64_t seq);
  bool publish(const std::string& topic, std::string_view payload, bool retain, std::uint64_t seq,
               Part part = kTypePart);
  void publishOnline();
  // Publishes now, or after what is deferred already when the window is closed.
  bool send(const std::string& topic, std::string_view payload, std::uint64_t seq, Part part);
  // A copy of a retained record sent again after a reconnect (see retained_) that the broker
  // will not take, being larger than its limit (one restarted with a smaller limit): said, and
  // dropped for good rather than ending the run. False for any other control publication.
  bool dropRetainedCopy(const std::string& topic, const std::string& why);
  // The topic of a record's publication, read back from the spool (for a refusal, which ends
  // the run: the spool's reading position is left anywhere).
  std::string recordTopic(std::uint64_t seq, Part part);
  // A publication the broker answered with `reason` (0x80 or more).
  void refused(std::uint16_t mid, std::uint64_t seq, Part part, int reason);
  void readInput(bool& more);
  void resumeInput();
  std::uint64_t statsKey() const;
  bool serviceSocket(short revents);
  void noteTcpUp();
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
    Part part;
    std::uint64_t seq;
  };
  std::deque<Sent> sent_;
  std::uint16_t lastMid_ = 0;
  std::size_t receiveMax_ = 65535;  // the broker's receive maximum (MQTT 5)
  std::uint32_t maxPacket_ = 0;     // the broker's maximum packet size (MQTT 5); 0: the protocol's
  int keepalive_ = 0;
  double connectedAt_ = 0;
  std::uint64_t written_ = 0;  // bytes written on this connection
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
    Part part;
    std::string topic, payload;
  };
  std::deque<Deferred> deferred_;
  // Control publications (retained, kControl) that wait for room in the broker's receive maximum
  // before any record goes.
  struct Control {
    std::string topic, payload;
  };
  std::deque<Control> controls_;

  // A broker restarted without its database has lost the retained state: after each reconnect,
  // the latest acknowledged record of each retained type goes again, unless a newer one of that
  // type still waits in the spool (it will follow). Where the newest of each read this run ends:
  std::array<std::string, kRetainedCount> retained_;
  std::array<Position, kRetainedCount> retainedRead_{};

  // A record the broker closes the connection on (mosquitto does for what it cannot parse) would
  // be sent again after each reconnect, for good, and hold back everything behind it. A close by
  // the broker soon after the first record in flight was sent makes that record a suspect, and
  // the next kCareful records go one publication at a time; the same suspect at the next such
  // close, alone in flight, is skipped when the spool hands it out again.
  bool brokerClosed_ = false;  // the broker ended this connection (not our timeouts)
  bool haveSuspect_ = false, haveSkip_ = false;
  Position suspect_, skip_;
  int careful_ = 0;
  bool rejectedTold_ = false;

  // Telling a broker that does not answer from a wrong scheme.
  bool tcpUp_ = false;  // this attempt's TCP connection was made
  bool probed_ = false;
  bool silenceTold_ = false;

  // Records dropped for spool space: told on stderr at most once a minute.
  std::uint64_t droppedTold_ = 0;
  double droppedAt_ = -1;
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
  bool inputFailed_ = false;  // it ended with a read error: the run ends as failed
  bool stopping_ = false;
};

}  // namespace korvale::mqtt
