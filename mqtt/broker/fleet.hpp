#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "broker/broker_url.hpp"

struct mosquitto;

namespace korvale::mqtt {

// The sensor a record topic names: "<prefix>/<sensor>/<type>" whose payload is a record of that
// type (its "type" member says so). Nothing for every other topic of a fleet: a ble record's copy
// on ".../ble/<id>", status, stats, or a sensor name holding a TAB or a line feed.
std::optional<std::string_view> recordSensor(std::string_view topic, std::string_view payload);

// Whether `filter` is a topic filter a broker takes ('+' and '#' only as whole levels, '#' last).
bool validFilter(const std::string& filter);

struct FleetOptions {
  BrokerUrl broker;
  std::string filter = "korvale/+/+";
  std::string cafile, config;
  double duration = 0;  // > 0: the stream ends after this many seconds (or a signal)
};

// A fleet's records as one stream: subscribes to `filter` and writes each record's line, after
// the sensor's name, a TAB, the time it arrived (wall clock, "r" before it for a retained one)
// and a TAB, to a pipe that the viewer reads as its input. Beside the records, lines that start
// with a TAB (no sensor is empty) say what else the viewer shows:
//   TAB "status" TAB sensor TAB ("online" | "offline")   a sensor's status topic
//   TAB "stats" TAB sensor TAB payload                    its stats topic, as published
//   TAB "broker" TAB ("up" | "down") TAB ts [TAB why]     the connection, ts on this clock
// The client runs on libmosquitto's own thread. With a duration, the stream ends when that time
// is up, at SIGINT or SIGTERM, or once every sensor heard live has said "offline" (its run
// ended), whichever comes first; those signals must be blocked before start() so that only its
// waiting thread takes them.
class FleetSubscriber {
 public:
  // Nothing, with `error` set and `status` the exit status it calls for (see exit_status.hpp),
  // when the client cannot be set up or the broker refuses it (a refusal, a TLS failure or a
  // port of the other scheme is reported at once, not retried).
  static std::unique_ptr<FleetSubscriber> start(const FleetOptions& options, std::string& error,
                                                int& status);
  ~FleetSubscriber();
  FleetSubscriber(const FleetSubscriber&) = delete;
  FleetSubscriber& operator=(const FleetSubscriber&) = delete;

  // The read end of the pipe; it ends when the stream does.
  int fd() const { return readFd_; }
  // Why the stream ended early, if it did (a refused reconnection).
  std::string failure() const;

  void onMessage(std::string_view topic, std::string_view payload, bool retained);
  void onConnect(int rc);
  void onDisconnect(int rc);

 private:
  explicit FleetSubscriber(FleetOptions options) : options_(std::move(options)) {}
  void end(const std::string& why);
  void writeLine(std::string_view sensor, std::string_view line);
  void writeBroker(bool up, std::string_view why);

  FleetOptions options_;
  mosquitto* mosq_ = nullptr;
  int readFd_ = -1;
  std::thread waiter_;
  std::atomic<bool> subscribed_{false};
  std::atomic<int> connectResult_{-1};
  std::atomic<bool> tlsFailed_{false};    // OpenSSL turned the broker down (its certificate, say)
  std::atomic<bool> closedEarly_{false};  // a connection ended before any CONNACK

  mutable std::mutex mutex_;  // guards everything below, taken on libmosquitto's thread too
  int writeFd_ = -1;
  std::set<std::string, std::less<>> live_, offline_;  // sensors heard live; those that ended
  std::string failure_;
  std::string tlsError_;  // OpenSSL's first word on it
};

}  // namespace korvale::mqtt
