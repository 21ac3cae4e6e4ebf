#include "relay.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/clock.hpp"
#include "topics.hpp"

namespace korvale::mqtt {
namespace {

constexpr double kFirstBackoff = 0.5;
constexpr double kMaxBackoff = 30;
constexpr double kSyncEvery = 0.2;
constexpr double kFollowEvery = 0.1;
constexpr double kGoodbyeWait = 3;
// A connection that lasted this long, or on which a record was acknowledged, starts the backoff
// over.
constexpr double kSteady = 10;
constexpr double kDroppedEvery = 60;
constexpr std::size_t kReadBudget = std::size_t{1} << 18;

// Lines in, records spooled; the rest counted.
class SpoolSink : public LineSink {
 public:
  SpoolSink(Spool& spool, Counts& counts, RetainedRead& retainedRead)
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
  void skipped(BrokenLine why) override {
    ++counts_.bad[static_cast<std::size_t>(why == BrokenLine::kTooLong ? Bad::kTooLong
                                                                       : Bad::kPartial)];
  }

 private:
  Spool& spool_;
  Counts& counts_;
  RetainedRead& retainedRead_;
  LineRouter router_;
};

}  // namespace

Relay::Relay(const Options& options, const Credentials& credentials, Spool& spool, Input& input,
             RoomMaker* rooms)
    : options_(options),
      spool_(spool),
      input_(input),
      connection_(options, credentials, options.prefix + "/" + options.sensor + "/status",
                  outcome_),
      session_(options, spool, counts_, rooms, outcome_) {
  sink_ = std::make_unique<SpoolSink>(spool_, counts_, session_.retainedRead());
  droppedTold_ = spool_.dropped();
}

double Relay::backoffDelay() {
  backoff_ = backoff_ == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  return backoff_;
}

void Relay::startAttempt() {
  connection_.start();
  if (connection_.lost()) dropConnection(connection_.why());
}

void Relay::serviceSocket(short revents) {
  if (session_.active()) return session_.service(revents);
  connection_.service(revents);
  if (connection_.connected() && !outcome_.failed()) {
    deliveredBefore_ = counts_.delivered;
    session_.start(connection_.connack(), monotonicClock());
  }
}

void Relay::dropConnection(const std::string& why) {
  if (outcome_.failed()) return;
  // A connection closed before its CONNACK, by a port that took it: perhaps the other scheme's.
  if (connection_.connecting() && connection_.wrongScheme()) return;
  const bool fallback = connection_.takeFallback();
  if (!fallback) connection_.reportOutage(why);
  // A record acknowledged on it: the connection worked.
  if (session_.active() && counts_.delivered != deliveredBefore_) backoff_ = 0;
  session_.end();
  connection_.close();
  nextAttempt_ = fallback ? 0 : monotonicClock() + backoffDelay();
}

void Relay::readInput(bool& more) {
  const Input::Result result = input_.read(reader_, *sink_, kReadBudget, options_.input != "-");
  more = result == Input::Result::kMore;
  if (result == Input::Result::kEnded) {
    inputEnded_ = true;
    inputFailed_ = !input_.error().empty();
    if (inputFailed_)
      std::fprintf(stderr, "korvale-mqtt: read error: %s\n", input_.error().c_str());
  }
  std::string error;
  if (!spool_.flush(error)) return outcome_.fail(kExitLeft, error);
  if (input_.followable()) {
    // The lines taken in are on disk: a restart goes on after them (see resumeInput).
    const auto end = static_cast<std::uint64_t>(input_.offset()) - reader_.unfinished();
    spool_.mark(end, input_.head().substr(0, std::min<std::uint64_t>(end, Input::kHeadBytes)));
    if (!spool_.sync(error)) outcome_.fail(kExitLeft, error);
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

  while (!outcome_.failed()) {
    const double t = monotonicClock();
    if (session_.lost())
      dropConnection(session_.why());
    else if (connection_.lost())
      dropConnection(connection_.why());
    if (outcome_.failed()) break;
    if (connection_.idle() && goodbyeAt < 0 && t >= nextAttempt_) startAttempt();
    if (outcome_.failed()) break;
    connection_.watch(t);
    if (connection_.lost()) dropConnection(connection_.why());
    if (outcome_.failed()) break;
    if (session_.active() && backoff_ > 0 && t - session_.connectedAt() >= kSteady) backoff_ = 0;
    if (spool_.dropped() > droppedTold_ && (droppedAt_ < 0 || t - droppedAt_ >= kDroppedEvery))
      tellDropped(t);
    session_.pump(stopping_);
    session_.tick(t, lastCallAt >= 0);
    if (t - syncAt_ >= kSyncEvery) {
      std::string error;
      if (!spool_.sync(error)) outcome_.fail(kExitLeft, error);
      syncAt_ = t;
    }

    // The end: everything acknowledged after the input ended, or a signal.
    const bool drained = inputEnded_ && spool_.pending() == 0 && session_.nothingInFlight();
    if ((drained || stopping_) && goodbyeAt < 0) {
      if (session_.active()) {
        // The last stats, then the last status, each once the broker's receive maximum has room
        // for it, or once a goodbye's wait is over.
        if (lastCallAt < 0) lastCallAt = t;
        auto room = [&] { return session_.hasRoom() || t - lastCallAt > kGoodbyeWait; };
        if (!lastStatsSent && room()) {
          session_.publishStats();
          lastStatsSent = true;
        }
        if (lastStatsSent && room()) {
          session_.publishOffline();
          goodbyeAt = t;
        }
      } else if (stopping_ || connection_.idle()) {
        // Drained while an attempt is under way: its outcome is waited for, so that a refusal
        // is told and an acceptance gets the last status and stats.
        break;
      }
    }
    if (goodbyeAt >= 0 && (session_.allAcknowledged() || t - goodbyeAt > kGoodbyeWait ||
                           !session_.active() || session_.lost())) {
      session_.disconnect();
      break;
    }
    if (inputEnded_ && !drained && !stopping_) {
      if (session_.active()) {
        lingerFrom = -1;
      } else if (lingerFrom < 0) {
        lingerFrom = t;
      } else if (t - lingerFrom >= options_.linger) {
        connection_.tellNoAnswer(t);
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
    if (const int socket = connection_.socket(); socket >= 0) {
      sockSlot = static_cast<int>(count);
      const bool wantWrite = session_.active() ? session_.wantsWrite() : connection_.wantsWrite();
      fds[count++] = {socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    }
    // A regular file is read when the spool has room, without polling it.
    const bool fileReady = !inputEnded_ && !stopping_ && !pollInput &&
                           spool_.bytes() < options_.spoolSize / 2 && (inputMore || t >= followAt);
    double wait = 1.0;
    if (fileReady)
      wait = 0;
    else if (!inputEnded_ && !pollInput)
      wait = std::min(wait, std::max(0.0, followAt - t));
    if (connection_.idle() && goodbyeAt < 0) wait = std::min(wait, std::max(0.0, nextAttempt_ - t));
    if (inputEnded_ && lingerFrom >= 0)
      wait = std::min(wait, std::max(0.0, lingerFrom + options_.linger - t));
    if (goodbyeAt >= 0 || lastCallAt >= 0) wait = std::min(wait, 0.1);
    const int ready = poll(fds, count, static_cast<int>(wait * 1000 + 0.999));
    if (ready < 0 && errno != EINTR) {
      outcome_.fail(kExitLeft, std::string("poll: ") + std::strerror(errno));
      break;
    }

    if (ready > 0 && fds[0].revents) {
      signalfd_siginfo info{};
      while (read(sigfd, &info, sizeof info) == sizeof info) stopping_ = true;
    }
    if (sockSlot >= 0) serviceSocket(ready > 0 ? fds[sockSlot].revents : 0);
    if (outcome_.failed()) break;
    if (inputSlot >= 0 && ready > 0 && fds[inputSlot].revents) {
      readInput(inputMore);
    } else if (fileReady) {
      readInput(inputMore);
      if (!inputMore) followAt = monotonicClock() + kFollowEvery;
    }
  }

  std::string error;
  if (!spool_.flush(error) || !spool_.sync(error)) outcome_.fail(kExitLeft, error);
  if (sigfd >= 0) close(sigfd);
  // Drops are told however the run ends: the stats that count them may never reach the broker.
  tellDropped(monotonicClock());
  if (outcome_.failed()) return outcome_.status();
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
