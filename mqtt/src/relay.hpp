#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/input.hpp"
#include "base/line_reader.hpp"
#include "broker/login.hpp"
#include "connection.hpp"
#include "options.hpp"
#include "rooms.hpp"
#include "session.hpp"
#include "spool.hpp"

namespace korvale::mqtt {

// Reads the input into the spool and publishes the spool, in order, over one MQTT connection at
// a time: each attempt made by a Connection, each accepted connection spoken to by the Session,
// a lost one tried again after a backoff while the records wait in the spool. Everything runs on
// the calling thread, on one poll loop.
class Relay {
 public:
  // `rooms`, when given (--rooms), makes the room presence publications.
  Relay(const Options& options, const Credentials& credentials, Spool& spool, Input& input,
        RoomMaker* rooms = nullptr);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int run();

 private:
  void startAttempt();
  void dropConnection(const std::string& why);
  void serviceSocket(short revents);
  double backoffDelay();
  void tellDropped(double t);
  void readInput(bool& more);
  void resumeInput();

  const Options& options_;
  Spool& spool_;
  Input& input_;
  Outcome outcome_;
  Counts counts_;
  Connection connection_;
  Session session_;

  double nextAttempt_ = 0;
  double backoff_ = 0;
  std::uint64_t deliveredBefore_ = 0;  // the delivered count when the connection was accepted

  // Records dropped for spool space: told on stderr at most once a minute.
  std::uint64_t droppedTold_ = 0;
  double droppedAt_ = -1;

  LineReader reader_;
  std::unique_ptr<LineSink> sink_;
  double syncAt_ = 0;
  bool inputEnded_ = false;
  bool inputFailed_ = false;  // it ended with a read error: the run ends as failed
  bool stopping_ = false;
};

}  // namespace korvale::mqtt
