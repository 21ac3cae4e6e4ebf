#include "session.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/clock.hpp"
#include "base/json_object.hpp"
#include "wire.hpp"

namespace korvale::mqtt {
namespace {

// Records published and not yet acknowledged, at most.
constexpr std::size_t kWindow = 256;
constexpr double kStatsEvery = 1;
// A close by the broker this soon after the first record in flight was sent is laid to it.
constexpr double kSuspectWithin = 5;
// After such a close, this many records go one publication at a time.
constexpr int kCareful = 16;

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

std::string statsPayload(const Counts& counts, std::uint64_t spooled, std::uint64_t dropped,
                         double ts) {
  std::uint64_t skipped = 0;
  for (const std::uint64_t n : counts.bad) skipped += n;
  std::string out;
  JsonObject payload(out);
  payload.text("type", "stats")
      .count("records", counts.records)
      .count("delivered", counts.delivered)
      .count("spooled", spooled)
      .count("dropped", dropped)
      .count("skipped", skipped);
  for (std::size_t i = 0; i < kBadKinds; ++i)
    payload.count(badName(static_cast<Bad>(i)), counts.bad[i]);
  payload.fixed("ts", ts, 4).close();
  return out;
}

Session::Session(const Options& options, Spool& spool, Counts& counts, RoomMaker* rooms,
                 Outcome& outcome)
    : spool_(spool), counts_(counts), rooms_(rooms), outcome_(outcome) {
  base_ = options.prefix + "/" + options.sensor + "/";
  statusTopic_ = base_ + "status";
  statsTopic_ = base_ + "stats";
  roomsTopic_ = options.prefix + "/rooms/" + options.sensor;
}

void Session::start(const Connack& connack, double t) {
  active_ = true;
  lost_ = false;
  end_ = {};
  socket_.attach(connack.socket, connack.ssl);
  protocol_ = connack.protocol;
  receiveMax_ = connack.receiveMax;
  maxPacket_ = connack.maxPacket;
  keepalive_ = connack.keepalive;
  lastOut_ = connectedAt_ = t;
  pingAt_ = -1;
  // A broker that answers a publication with a refusal and then closes (mosquitto does, for an
  // ACL denial) must be heard before a write into the closed connection loses its answer: the
  // records wait until status and stats are acknowledged, and then start with one in flight.
  window_ = 1;
  statsShown_ = ~std::uint64_t{0};
  // Just connected, so nothing is in flight yet.
  if (receiveMax_ < 2) {
    publish(statusTopic_, "online", true, kControl);
  } else {
    publishStats();
    publish(statusTopic_, "online", true, kControl);
  }
  for (std::size_t i = 0; i < kRetainedCount; ++i)
    if (!retained_[i].empty() && retainedRead_[i] <= spool_.acknowledged())
      controls_.push_back({base_ + std::string(kRetainedTypes[i]), retained_[i]});
  if (!outcome_.failed() && !lost_) flushOut();
}

void Session::end() {
  if (active_) noteDrop();
  active_ = false;
  lost_ = false;
  end_ = {};
  socket_.detach();
  flights_.clear();
  inflight_ = 0;
  deferred_.clear();
  controls_.clear();
  written_ = 0;
  sent_.clear();
  controlTopics_.clear();
  out_.clear();
  outAt_ = 0;
  in_.clear();
  pingAt_ = -1;
  spool_.rewind();
}

void Session::publishStats() {
  publish(statsTopic_, statsPayload(counts_, spool_.pending(), spool_.dropped(), wallClock()), true,
          kControl);
  statsShown_ = statsKey();
  statsAt_ = monotonicClock();
}

void Session::publishOffline() {
  publish(statusTopic_, "offline", true, kControl);
}

void Session::tick(double t, bool lastCall) {
  if (!active_) return;
  if (!lastCall && statsKey() != statsShown_ && t - statsAt_ >= kStatsEvery && hasRoom())
    publishStats();
  if (!lost_ && keepalive_ > 0) {
    // Keep-alive is ours too: a ping when nothing went out for a while, and a broker that
    // does not answer one is gone.
    if (pingAt_ < 0 && t - lastOut_ >= keepalive_) {
      wire::appendPingRequest(out_);
      pingAt_ = t;
    } else if (pingAt_ >= 0 && t - pingAt_ > keepalive_) {
      end_.why = "no answer to a ping";
      lost_ = true;
    }
  }
  if (!lost_) flushOut();
}

void Session::disconnect() {
  if (!active_ || lost_) return;
  wire::appendDisconnect(out_);
  // A short wait for the socket to take it; the will covers a broker that does not.
  for (int i = 0; i < 10 && wantsWrite() && !lost_; ++i) {
    pollfd out{socket_.fd(), POLLOUT, 0};
    if (poll(&out, 1, 100) < 0 && errno != EINTR) break;
    flushOut();
  }
}

void Session::noteDrop() {
  const Flight* head = flights_.empty() ? nullptr : &flights_.front();
  // Once any byte of it has gone out: a broker may close on what it has read of a large record
  // before the rest is written.
  const bool onHead = end_.byBroker && head && written_ > head->sentFrom &&
                      monotonicClock() - head->sentAt <= kSuspectWithin;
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

void Session::onPublish(int mid, int reason) {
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

void Session::refused(std::uint16_t mid, std::uint64_t seq, Part part, int reason) {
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
  outcome_.fail(
      kExitRefused,
      "the broker refused a publication on " + topic + ": " + mosquitto_reason_string(reason) +
          (reason == MQTT_RC_NOT_AUTHORIZED ? " (check its ACL for " + acl + ")" : std::string()));
}

bool Session::dropRetainedCopy(const std::string& topic, const std::string& why) {
  if (!topic.starts_with(base_)) return false;
  const int slot = retainedSlot(std::string_view(topic).substr(base_.size()));
  if (slot < 0) return false;
  // Delivered once already; sent again, it would meet the same limit after every reconnect.
  retained_[static_cast<std::size_t>(slot)].clear();
  std::fprintf(stderr, "korvale-mqtt: %s; this copy of the latest retained record is dropped\n",
               why.c_str());
  return true;
}

std::string Session::recordTopic(std::uint64_t seq, Part part) {
  if (part == kRoomsPart) return roomsTopic_;
  const Flight& f = flights_[seq - flightBase_];
  if (part == kTypePart) return base_ + f.type;
  spool_.rewind();
  Entry e;
  while (spool_.next(e))
    if (e.end == f.end) return base_ + "ble/" + std::string(e.id);
  return base_ + "ble/...";
}

void Session::settle(std::uint64_t seq) {
  Flight& f = flights_[seq - flightBase_];
  if (f.remaining > 0) --f.remaining;
  // Acknowledgements come in order from one connection; the spool moves only over a prefix.
  while (!flights_.empty() && flights_.front().remaining == 0) {
    Flight& done = flights_.front();
    spool_.acknowledge(done.end);
    if (done.tooLarge) {
      ++counts_.bad[static_cast<std::size_t>(Bad::kTooLong)];
    } else if (done.rejected) {
      ++counts_.bad[static_cast<std::size_t>(Bad::kRejected)];
    } else {
      ++counts_.delivered;
      if (careful_ > 0) --careful_;
      if (done.slot >= 0) retained_[static_cast<std::size_t>(done.slot)] = std::move(done.line);
    }
    flights_.pop_front();
    ++flightBase_;
  }
}

bool Session::publish(const std::string& topic, std::string_view payload, bool retain,
                      std::uint64_t seq, Part part) {
  if (!active_ || lost_) {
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
      outcome_.fail(kExitRefused, why);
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
    f.sentAt = monotonicClock();
    if (f.sentFrom == Flight::kUnsent) f.sentFrom = from;
  }
  return true;
}

bool Session::wantsWrite() const {
  return outAt_ < out_.size() || socket_.readWantsWrite();
}

void Session::flushOut() {
  while (outAt_ < out_.size() && !lost_) {
    const long n = socket_.write(out_.data() + outAt_, out_.size() - outAt_);
    if (n < 0) lost_ = true;
    if (n <= 0) break;
    outAt_ += static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
    lastOut_ = monotonicClock();
  }
  if (outAt_ == out_.size()) {
    out_.clear();
    outAt_ = 0;
  }
}

void Session::service(short revents) {
  if (revents & (POLLIN | POLLHUP | POLLERR) || (socket_.readWantsWrite() && (revents & POLLOUT))) {
    socket_.clearReadWantsWrite();
    char block[1 << 16];
    std::size_t at = 0;
    // A bounded number of reads, so that input and writing get their turn under a flood.
    for (int i = 0; i < 16 && !lost_ && !outcome_.failed(); ++i) {
      const long n = socket_.read(block, sizeof block);
      if (n < 0) lost_ = true;
      if (n <= 0) break;
      in_.append(block, static_cast<std::size_t>(n));
      wire::Packet packet;
      std::size_t used = 0;
      for (;;) {
        const wire::Parse r = wire::parse(std::string_view(in_).substr(at), packet, used);
        if (r == wire::Parse::kNeedMore) break;
        if (r == wire::Parse::kMalformed || packet.kind == wire::Packet::kOther) {
          end_.why = "the broker sent what a publisher is not sent";
          lost_ = true;
          break;
        }
        at += used;
        if (packet.kind == wire::Packet::kPubAck) {
          onPublish(packet.mid, packet.reason);
        } else if (packet.kind == wire::Packet::kPingResponse) {
          pingAt_ = -1;
        } else {
          end_.why = std::string("the broker disconnected: ") +
                     (protocol_ == 5 ? mosquitto_reason_string(packet.reason) : "");
          end_.byBroker = blamesWhatWasSent(packet.reason);
          lost_ = true;
        }
        if (lost_ || outcome_.failed()) break;
      }
      if (lost_ || outcome_.failed()) break;
      in_.erase(0, at);
      at = 0;
      if (gathering()) {
        // No write follows to carry the TCP acknowledgement, and the broker may hold back the
        // rest of its acknowledgements until it has one: sent now, and they are read next.
        socket_.acknowledgeNow();
        continue;
      }
      if (!socket_.tls() && static_cast<std::size_t>(n) < sizeof block) break;  // drained
    }
  }
  if (!lost_ && !outcome_.failed()) flushOut();
}

std::uint64_t Session::statsKey() const {
  std::uint64_t key = counts_.delivered + counts_.records + spool_.dropped();
  for (const std::uint64_t n : counts_.bad) key += n;
  return key;
}

bool Session::gathering() const {
  // Each write of records costs a round trip with the broker, whatever it holds: they go out
  // once half the room in flight is free, not as each acknowledgement frees one more.
  const std::size_t room = std::min(receiveMax_ - std::min(sent_.size(), receiveMax_),
                                    window_ - std::min(inflight_, window_));
  return !sent_.empty() && room < std::min(receiveMax_, window_) / 2;
}

bool Session::send(const std::string& topic, std::string_view payload, std::uint64_t seq,
                   Part part) {
  if (!deferred_.empty() || inflight_ >= window_ || sent_.size() >= receiveMax_) {
    deferred_.push_back({seq, part, topic, std::string(payload)});
    return true;
  }
  return publish(topic, payload, false, seq, part);
}

void Session::pump(bool stopping) {
  // The broker's receive maximum bounds all publications in flight, the control ones included;
  // after a signal, only what is in flight goes on.
  auto open = [&] {
    return active_ && !lost_ && !outcome_.failed() && !stopping && sent_.size() < receiveMax_;
  };

  while (!controls_.empty() && open()) {
    if (!publish(controls_.front().topic, controls_.front().payload, true, kControl)) return;
    controls_.pop_front();
  }
  auto recordsGo = [&] {
    return controls_.empty() && controlTopics_.empty() && open() && inflight_ < window_;
  };
  if (gathering()) return;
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

}  // namespace korvale::mqtt
