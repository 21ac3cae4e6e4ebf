#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "fleet.hpp"
#include "input.hpp"
#include "read_all.hpp"
#include "screen.hpp"
#include "summary.hpp"
#include "text.hpp"

namespace korvale::view {
namespace {

constexpr std::string_view kUsage =
    "Usage: korvale-view [--summary] [FILE | -]\n"
    "       korvale-view [--summary] [--for SECONDS] --mqtt URL [TOPIC-FILTER]\n"
    "                    [--cafile FILE] [--config FILE]\n"
    "Shows korvale's record stream live in the terminal.\n"
    "\n"
    "Reads records from FILE, following it as it grows and starting again when a new\n"
    "korvale run empties it, or from standard input when FILE is absent or \"-\":\n"
    "    korvale | korvale-view\n"
    "    korvale --out scan.jsonl & korvale-view scan.jsonl\n"
    "\n"
    "  --summary   read the input to its end, print plain-text tables, and exit\n"
    "              (what happens whenever standard output is not a terminal)\n"
    "  --mqtt URL [TOPIC-FILTER]\n"
    "              read a fleet from an MQTT broker (mqtt://HOST[:PORT] or mqtts://...),\n"
    "              the records on TOPIC-FILTER (default korvale/+/+), with a SENSOR column:\n"
    "              the sensor that hears each device best\n"
    "  --cafile FILE  the CA certificates for mqtts:// (default: the system's)\n"
    "  --config FILE  user name and password, as korvale-mqtt reads them\n"
    "  --for SECONDS  with --mqtt and --summary: read this long (default 10), or until\n"
    "              every sensor heard has ended its run, or SIGINT/SIGTERM\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Keys: q quit, Tab switch panel, s change the sort, p pause, arrows and PgUp/PgDn scroll.\n"
    "Colours follow signal strength; a non-empty NO_COLOR turns them off.\n";

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "korvale-view: %s\nTry 'korvale-view --help'.\n", sanitize(message).c_str());
  return 2;
}

// The stream is UTF-8 whatever the user's locale says; curses draws it only in a UTF-8 locale.
void useUtf8Locale() {
  setlocale(LC_ALL, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
    if (setlocale(LC_CTYPE, name)) return;
}

// The CPUs this process may run on (a container or taskset may allow fewer than the machine has).
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int summarize(Input& input) {
  std::string error;
  Model model;
  try {
    model = readAll(input, usableCpus(), error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvale-view: %s\n", e.what());
    return 1;
  }
  if (!error.empty()) std::fprintf(stderr, "korvale-view: read error: %s\n", error.c_str());
  if (!writeAll(1, summary(model))) return 1;
  return error.empty() ? 0 : 1;
}

// A fleet over MQTT: its records through a pipe from the subscriber's thread.
int runFleet(bool summaryOnly, mqtt::FleetOptions options) {
  const bool summaryMode = summaryOnly || !isatty(1);
  if (!summaryMode) {
    options.duration = 0;
  } else {
    // Only the subscriber's waiting thread takes these, to end the reading.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  useUtf8Locale();
  std::string error;
  auto subscriber = mqtt::FleetSubscriber::start(options, error);
  if (!subscriber) {
    std::fprintf(stderr, "korvale-view: %s\n", sanitize(error).c_str());
    return 1;
  }
  const std::string source = std::string(options.broker.tls ? "mqtts://" : "mqtt://") +
                             options.broker.host + ":" + std::to_string(options.broker.port) + " " +
                             options.filter;
  auto input = Input::fleetPipe(dup(subscriber->fd()));
  int status = 0;
  if (summaryMode) {
    std::fprintf(stderr, "korvale-view: subscribed to %s\n", sanitize(source).c_str());
    status = summarize(*input);
  } else {
    status = runScreen(*input, source);
  }
  if (const std::string why = subscriber->failure(); !why.empty()) {
    std::fprintf(stderr, "korvale-view: %s\n", sanitize(why).c_str());
    status = 1;
  }
  return status;
}

int run(int argc, char** argv) {
  bool summaryOnly = false;
  bool optionsDone = false;
  const char* path = nullptr;
  const char* mqttUrl = nullptr;
  mqtt::FleetOptions fleet;
  fleet.duration = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (!optionsDone && arg == "--mqtt") {
      if (i + 1 >= argc) return usageError("--mqtt needs a broker URL");
      mqttUrl = argv[++i];
      if (i + 1 < argc && argv[i + 1][0] != '-') fleet.filter = argv[++i];
      continue;
    }
    if (!optionsDone && (arg == "--cafile" || arg == "--config")) {
      if (!value(arg == "--cafile" ? fleet.cafile : fleet.config))
        return usageError(std::string(arg) + " needs a FILE");
      continue;
    }
    if (!optionsDone && arg == "--for") {
      std::string text;
      char* end = nullptr;
      if (!value(text)) return usageError("--for needs SECONDS");
      const double seconds = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end || !(seconds > 0) || seconds > 1e7)
        return usageError("--for takes a number of seconds above 0");
      fleet.duration = seconds;
      continue;
    }
    if (!optionsDone && arg == "--help") {
      return writeAll(1, kUsage) ? 0 : 1;
    } else if (!optionsDone && arg == "--version") {
      return writeAll(1, "korvale-view " KORVALE_VIEW_VERSION "\n") ? 0 : 1;
    } else if (!optionsDone && arg == "--summary") {
      summaryOnly = true;
    } else if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option '" + std::string(arg) + "'");
    } else if (path) {
      return usageError("only one FILE can be read");
    } else {
      path = argv[i];
    }
  }
  if (mqttUrl) {
    if (path) return usageError("--mqtt reads a broker, not a FILE");
    std::string error;
    const auto broker = mqtt::parseBrokerUrl(mqttUrl, error);
    if (!broker) return usageError(error);
    fleet.broker = *broker;
    return runFleet(summaryOnly, fleet);
  }
  if (!fleet.cafile.empty() || !fleet.config.empty())
    return usageError("--cafile and --config go with --mqtt");
  const std::string source = path ? path : "-";

  useUtf8Locale();
  std::string error;
  auto input = Input::open(source, error);
  if (!input) {
    std::fprintf(stderr, "korvale-view: cannot open '%s': %s\n", sanitize(source).c_str(),
                 error.c_str());
    return 1;
  }
  if (summaryOnly || !isatty(1)) return summarize(*input);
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
