#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "broker_socket.hpp"
#include "connection.hpp"
#include "options.hpp"
#include "rooms.hpp"
#include "spool.hpp"
#include "topics.hpp"

namespace korvale::mqtt {

struct Counts {
  std::array<std::uint64_t, kBadKinds> bad{};
  std::uint64_t records = 0;    // valid lines read this run
  std::uint64_t delivered = 0;  // records acknowledged this run (including spooled earlier)
};

// The stats topic's payload: one compact JSON object, retained.
std::string statsPayload(const Counts& counts, std::uint64_t spooled, std::uint64_t dropped,
                         double ts);

// Where the newest record of each retained type read this run ends in the spool.
using RetainedRead = std::array<Position, kRetainedCount>;

// The MQTT session after a CONNACK, spoken directly on the socket the connection handed over
// (through its TLS session, if any), so that many PUBLISH packets leave in one write and many
// PUBACKs arrive in one read: the spool's records published in order, each ble record also on
// its id's topic and (with --rooms) as room presence; flow control by the broker's receive
// maximum and a window of our own; the status and stats topics; keep-alive. What outlives one
// connection stays here between them: the retained state to publish again after a reconnect, the
// records a broker closed the connection on, and the counts. Everything runs on the caller's
// thread.
class Session {
 public:
  // `rooms`, when given (--rooms), makes the room presence publications.
  Session(const Options& options, Spool& spool, Counts& counts, RoomMaker* rooms, Outcome& outcome);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The connection was accepted at `t` (the monotonic clock): status and stats go first, then
  // the retained state the broker may have lost, then the spool.
  void start(const Connack& connack, double t);
  // The connection is over: what was in flight goes again on the next one. A close by the
  // broker soon after a record went out is laid to that record (see suspect_).
  void end();
  bool active() const { return active_; }
  // The connection failed under the session (why() says why); the caller ends it.
  bool lost() const { return lost_; }
  std::string why() const { return end_.why.empty() ? "connection lost" : end_.why; }
  double connectedAt() const { return connectedAt_; }

  // Publishes from the spool what the windows let out; after `stopping`, only what is in flight
  // goes on.
  void pump(bool stopping);
  // At `t`: the stats when they changed (unless the last call has begun), and a ping when nothing
  // went out for the keep-alive; then writes what waits.
  void tick(double t, bool lastCall);
  // Reads and writes the socket (poll's `revents` for it).
  void service(short revents);
  bool wantsWrite() const;

  // The end of a run: whether the broker's receive maximum has room for one more publication,
  // and whether every publication sent was acknowledged.
  bool hasRoom() const { return sent_.size() < receiveMax_; }
  bool allAcknowledged() const { return sent_.empty(); }
  void publishStats();
  void publishOffline();
  // A normal DISCONNECT, and a short wait for the socket to take it.
  void disconnect();
  // Every record taken from the spool has been acknowledged or passed over.
  bool nothingInFlight() const { return flights_.empty(); }

  RetainedRead& retainedRead() { return retainedRead_; }

 private:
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

  // A connection the broker closed on the record at the head of the flights: see suspect_.
  void noteDrop();
  // One publication of record `seq` is done with; the spool moves over what is all done.
  void settle(std::uint64_t seq);
  bool publish(const std::string& topic, std::string_view payload, bool retain, std::uint64_t seq,
               Part part = kTypePart);
  // Publishes now, or after what is deferred already when the window is closed.
  bool send(const std::string& topic, std::string_view payload, std::uint64_t seq, Part part);
  // A copy of a retained record sent again after a reconnect (see retained_) that the broker
  // will not take, being larger than its limit (one restarted with a smaller limit): said, and
  // dropped for good rather than ending the run. False for any other control publication.
  bool dropRetainedCopy(const std::string& topic, const std::string& why);
  // The topic of a record's publication, read back from the spool (for a refusal, which ends
  // the run: the spool's reading position is left anywhere).
  std::string recordTopic(std::uint64_t seq, Part part);
  void onPublish(int mid, int reason);
  // A publication the broker answered with `reason` (0x80 or more).
  void refused(std::uint16_t mid, std::uint64_t seq, Part part, int reason);
  std::uint64_t statsKey() const;
  void flushOut();
  // Whether records wait for more room before the next go out: see pump().
  bool gathering() const;

  Spool& spool_;
  Counts& counts_;
  RoomMaker* rooms_;
  Outcome& outcome_;
  std::string base_;  // "<prefix>/<sensor>/"
  std::string statusTopic_, statsTopic_, roomsTopic_;
  std::string topic_, room_;  // scratch

  // The connection: what waits to be written, what was read and is not a whole packet yet, and
  // each publication not acknowledged yet, in the order sent.
  bool active_ = false;
  bool lost_ = false;
  ConnectionEnd end_;
  BrokerSocket socket_{end_};
  int protocol_ = 5;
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
  double pingAt_ = -1;  // since when a ping waits for its answer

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
  std::unordered_map<int, std::string> controlTopics_;
  std::deque<Flight> flights_;
  std::uint64_t flightBase_ = 0;
  std::uint64_t statsShown_ = ~std::uint64_t{0};
  double statsAt_ = 0;

  // A broker restarted without its database has lost the retained state: after each reconnect,
  // the latest acknowledged record of each retained type goes again, unless a newer one of that
  // type still waits in the spool (it will follow). Where the newest of each read this run ends:
  std::array<std::string, kRetainedCount> retained_;
  RetainedRead retainedRead_{};

  // A record the broker closes the connection on (mosquitto does for what it cannot parse) would
  // be sent again after each reconnect, for good, and hold back everything behind it. A close by
  // the broker soon after the first record in flight was sent makes that record a suspect, and
  // the next kCareful records go one publication at a time; the same suspect at the next such
  // close, alone in flight, is skipped when the spool hands it out again.
  bool haveSuspect_ = false, haveSkip_ = false;
  Position suspect_, skip_;
  int careful_ = 0;
  bool rejectedTold_ = false;
};

}  // namespace korvale::mqtt
