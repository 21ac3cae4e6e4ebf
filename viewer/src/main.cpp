/*
 * Runs the korvale-view command: it parses the options, opens the input, and either shows the live
 * screen or reads for a while and prints a summary. run() chooses between a fleet over MQTT, which
 * goes to runFleet(), and a file or standard input; both ways end in summarize() or runScreen().
 * Results travel back as exit statuses, and messages go to standard error so that standard output
 * holds just what was asked for. Signals must be blocked before a reading thread starts.
 */
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/command_line.hpp"
#include "base/exit_status.hpp"
#include "base/input.hpp"
#include "broker/fleet.hpp"
#include "read_all.hpp"
#include "screen.hpp"
#include "summary.hpp"
#include "text.hpp"

namespace korvale::view {
namespace {

namespace status = exit_status;

constexpr std::string_view kUsage =
    "Usage: korvale-view [OPTIONS] [FILE | -]\n"
    "       korvale-view [OPTIONS] --mqtt URL [TOPIC-FILTER]\n"
    "Shows korvale's record stream live in the terminal.\n"
    "\n"
    "Reads records from FILE, following it as it grows, waiting for it when it does not exist\n"
    "yet and starting again when a new korvale run empties or replaces it; or from standard\n"
    "input when FILE is absent or \"-\":\n"
    "    korvale | korvale-view\n"
    "    korvale --out scan.jsonl & korvale-view scan.jsonl\n"
    "\n"
    "  -s, --summary     read the input to its end (or to SIGINT/SIGTERM), print plain-text\n"
    "                    tables, and exit (what happens whenever standard output is not a\n"
    "                    terminal)\n"
    "  -f, --for SECONDS read for this long, following FILE, then print the summary\n"
    "                    (with --mqtt the summary reads 10 s unless told)\n"
    "  --mqtt URL        read a fleet from an MQTT broker (mqtt://HOST[:PORT] or mqtts://...),\n"
    "                    with a SENSOR column (the room each device is in) and a sensor panel\n"
    "  -t, --topic TOPIC-FILTER   the fleet's records (default korvale/+/+); with --mqtt, an\n"
    "                    argument that is not an option is the filter too\n"
    "  --cafile FILE     the CA certificates for mqtts:// (default: the system's)\n"
    "  --config FILE     user name and password, as korvale-mqtt reads them\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "Keys: ? help, q quit, Tab switch panel, / filter, Enter details, s sort, r reverse,\n"
    "p pause, arrows, PgUp/PgDn, Home/End move. A non-empty NO_COLOR turns colours off.\n";

bool writeAll(int fd, std::string_view text) {
  // A write may take only part of the text, so the rest is offered again; an interrupted one is
  // repeated. Empty text succeeds without a write.
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int usageError(const std::string& message) {
  // The message may quote the user's arguments, so it is sanitized before it reaches the terminal.
  std::fprintf(stderr, "korvale-view: %s\nTry 'korvale-view --help'.\n", sanitize(message).c_str());
  return status::kUsage;
}

// The stream is UTF-8 whatever the user's locale says; curses draws it only in a UTF-8 locale.
void useUtf8Locale() {
  setlocale(LC_ALL, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  // Changes the character type alone, so the user's other locale settings stay. The first name the
  // system has wins; with none of them, the locale stays as it was.
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
    if (setlocale(LC_CTYPE, name)) return;
}

// The CPUs this process may run on (a container or taskset may allow fewer than the machine has).
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's CPU mask is larger than cpu_set_t. The fallback may report 0
  // for unknown, hence the floor of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// SIGINT and SIGTERM end the reading, not the process, so that the summary of what was read is
// still printed. Blocked here before any thread starts, they are taken from the returned signalfd
// (or, for a fleet, by the subscriber's waiting thread).
int blockEndSignals(bool withFd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit this mask. A thread started before it could still take the
  // signal, and the default action would end the process without a summary.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A signalfd delivers only signals that are blocked, so it comes after the mask. The caller
  // closes it; -1 means there is none.
  return withFd ? signalfd(-1, &set, SFD_CLOEXEC) : -1;
}

// `seconds` 0: to the end of the input (or a signal).
int summarize(Input& input, double seconds) {
  // Returns the exit status. A read error still prints the summary of what was read, but the
  // status is then kFailed; an exception prints no summary at all.
  std::string error;
  Model model;
  try {
    // Reading side by side needs a file whose bytes are all there to divide. A pipe, a fleet or a
    // time limit goes through readUntil instead.
    if (input.regular() && seconds == 0 && !input.fleet()) {
      // A whole file, read side by side, until the end or a signal.
      const int stop = blockEndSignals(true);
      model = readAll(input, usableCpus(), error, kPieceMin, stop);
      if (stop >= 0) close(stop);
    } else {
      // For a fleet, runFleet has blocked the signals and the subscriber's thread waits for them.
      // A signalfd here would compete with it for the same signal.
      const int stop = input.fleet() ? -1 : blockEndSignals(true);
      model = readUntil(input, seconds, stop, error);
      if (stop >= 0) close(stop);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvale-view: %s\n", e.what());
    return status::kFailed;
  }
  if (!error.empty()) std::fprintf(stderr, "korvale-view: read error: %s\n", error.c_str());
  if (!writeAll(1, summary(model))) return status::kFailed;
  return error.empty() ? status::kOk : status::kFailed;
}

// A fleet over MQTT: its records through a pipe from the subscriber's thread.
int runFleet(bool summaryMode, mqtt::FleetOptions options) {
  // run() fills in 10 seconds when --for is absent, which is meant for a summary; the live screen
  // must not inherit it.
  if (!summaryMode) options.duration = 0;
  // Only the subscriber's waiting thread takes these, to end the reading.
  if (summaryMode) blockEndSignals(false);
  useUtf8Locale();
  std::string error;
  int failed = status::kFailed;
  auto subscriber = mqtt::FleetSubscriber::start(options, error, failed);
  if (!subscriber) {
    std::fprintf(stderr, "korvale-view: %s\n", sanitize(error).c_str());
    return failed;
  }
  const std::string source = std::string(options.broker.tls ? "mqtts://" : "mqtt://") +
                             options.broker.where() + " " + options.filter;
  // The Input closes the descriptor it is given, so it gets a duplicate and the subscriber's own
  // stays open.
  auto input = Input::fleetPipe(dup(subscriber->fd()));
  int result = status::kOk;
  if (summaryMode) {
    std::fprintf(stderr, "korvale-view: subscribed to %s\n", sanitize(source).c_str());
    // The 0 sets no limit here, since the time limit went to the subscriber in options.duration.
    result = summarize(*input, 0);
  } else {
    result = runScreen(*input, source);
  }
  // Asked after the reading is over, and it overrides the result: a summary may have been printed
  // in full and the status still be kRefused.
  if (const std::string why = subscriber->failure(); !why.empty()) {
    // Only a refusal after a reconnection ends a fleet's stream early.
    std::fprintf(stderr, "korvale-view: %s\n", sanitize(why).c_str());
    result = status::kRefused;
  }
  return result;
}

// `mqtt` and `topic` tell an option left out from one given an empty value. An empty `cafile` or
// `config` counts as not given.
struct Options {
  bool summary = false;
  double seconds = 0;  // --for; 0 when not given
  std::optional<std::string> mqtt;
  std::optional<std::string> topic;
  std::string cafile, config;
  std::vector<std::string> operands;
};

// Starts above every character code, so that these never collide with the short options' letters
// in parseOptions' switch.
enum LongOnly : int { kMqtt = 256, kCafile, kConfig };

// Options may come in any order and between the operands ("--opt=value" too); "--" ends them.
// Nothing, after saying why, for a command line that is not understood.
std::optional<Options> parseOptions(const std::vector<std::string>& args, int& exitStatus) {
  // "topic" and "filter" share the code 't', so they are one option and the later value wins. The
  // row of nulls ends the table.
  static const option kLong[] = {{"summary", no_argument, nullptr, 's'},
                                 {"for", required_argument, nullptr, 'f'},
                                 {"mqtt", required_argument, nullptr, kMqtt},
                                 {"topic", required_argument, nullptr, 't'},
                                 {"filter", required_argument, nullptr, 't'},
                                 {"cafile", required_argument, nullptr, kCafile},
                                 {"config", required_argument, nullptr, kConfig},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  // A colon marks a letter that takes a value: -f and -t do, -s, -h and -V do not.
  CommandLine line(args, "sf:t:hV", kLong);
  Options o;
  for (;;) {
    const int c = line.next();
    if (c == CommandLine::kEnd) break;
    const std::string value = line.value();
    switch (c) {
      case 's':
        o.summary = true;
        break;
      case 'f': {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        // Refuses text with no number and text left after one ("10s" stops at the s). Writing
        // !(seconds > 0) catches NaN as well as 0 and negatives, and the upper bound catches
        // infinity.
        if (end == value.c_str() || *end || !(seconds > 0) || seconds > 1e7) {
          exitStatus = usageError("--for takes a number of seconds above 0");
          return std::nullopt;
        }
        o.seconds = seconds;
        break;
      }
      case kMqtt:
        o.mqtt = value;
        break;
      case 't':
        o.topic = value;
        break;
      case kCafile:
        o.cafile = value;
        break;
      case kConfig:
        o.config = value;
        break;
      case 'h':
        // Help and version also return nothing, which makes run() leave at once, but with kOk
        // unless the write failed.
        exitStatus = writeAll(1, kUsage) ? status::kOk : status::kFailed;
        return std::nullopt;
      case 'V':
        exitStatus =
            writeAll(1, "korvale-view " KORVALE_VIEW_VERSION "\n") ? status::kOk : status::kFailed;
        return std::nullopt;
      default: {
        const CommandLine::Mistake& m = line.mistake();
        // A missing value gets its own message, naming what the option wants; other mistakes bring
        // their own text.
        if (m.kind != CommandLine::Mistake::kNeedsValue) {
          exitStatus = usageError(m.text());
          return std::nullopt;
        }
        const char* needs = m.code == 'f'     ? "SECONDS"
                            : m.code == 't'   ? "TOPIC-FILTER"
                            : m.code == kMqtt ? "a broker URL"
                                              : "a FILE";
        exitStatus = usageError(m.option + " needs " + needs);
        return std::nullopt;
      }
    }
  }
  // Taken after the loop, since operands may stand between options and are all known only at the
  // end.
  o.operands = line.operands();
  return o;
}

int run(int argc, char** argv) {
  int exitStatus = status::kOk;
  const auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), exitStatus);
  if (!options) return exitStatus;
  const Options& o = *options;
  // --for asks for a summary of that much reading.
  const bool summaryMode = o.summary || o.seconds > 0 || !isatty(1);

  if (o.mqtt) {
    mqtt::FleetOptions fleet;
    fleet.duration = o.seconds > 0 ? o.seconds : 10;
    fleet.cafile = o.cafile;
    fleet.config = o.config;
    // The filter may come from --topic or as an operand, not both: "--topic a b" counts 1 + 1 and
    // is refused. So at most one of the two assignments below takes effect, and with neither the
    // default filter stays.
    if (o.operands.size() + (o.topic ? 1 : 0) > 1)
      return usageError("--mqtt reads one TOPIC-FILTER, not a FILE");
    if (o.topic) fleet.filter = *o.topic;
    if (!o.operands.empty()) fleet.filter = o.operands.front();
    if (!mqtt::validFilter(fleet.filter))
      return usageError("'" + fleet.filter + "' is not a topic filter");
    std::string error;
    const auto broker = mqtt::parseBrokerUrl(*o.mqtt, error);
    if (!broker) return usageError(error);
    fleet.broker = *broker;
    return runFleet(summaryMode, fleet);
  }
  // Reached only without --mqtt, where these options would otherwise be ignored silently.
  if (!o.cafile.empty() || !o.config.empty() || o.topic)
    return usageError("--topic, --cafile and --config go with --mqtt");
  if (o.operands.size() > 1) return usageError("only one FILE can be read");
  const std::string source = o.operands.empty() ? "-" : o.operands.front();

  useUtf8Locale();
  std::string error;
  auto input = Input::open(source, error);
  // A summary to the end of a file that does not exist yet has no end to wait for, so it fails as
  // a missing file through the branch below. With --for the wait is bounded and goes ahead.
  if (input && input->waiting() && summaryMode && o.seconds == 0)
    error = std::strerror(ENOENT), input.reset();
  if (!input) {
    std::fprintf(stderr, "korvale-view: cannot open '%s': %s\n", sanitize(source).c_str(),
                 error.c_str());
    return status::kUsage;
  }
  if (summaryMode) {
    if (input->waiting())
      std::fprintf(stderr, "korvale-view: waiting for '%s' to appear\n", sanitize(source).c_str());
    return summarize(*input, o.seconds);
  }
  // Only the live screen gets this far, as summary mode has returned above.
  if (input->isStdin() && isatty(0))
    return usageError(
        "records come from standard input, which is the terminal; "
        "pipe korvale into korvale-view or name a FILE");
  return runScreen(*input, input->isStdin() ? "(standard input)" : source);
}

}  // namespace
}  // namespace korvale::view

int main(int argc, char** argv) {
  return korvale::view::run(argc, argv);
}
