/*
 * Turns the argument list into an Options value, or into one error text for the caller to print.
 * parseOptions() takes options one by one from CommandLine and checks single values as they come;
 * rules that tie options together wait until the loop is over, since options may come in any
 * order. File names are stored as given, not opened. defaultSpoolDir() stands apart because the
 * sensor name it needs may be settled only after parsing.
 */
#include "options.hpp"

#include <cstdlib>
#include <string_view>

#include "base/command_line.hpp"
#include "base/text_fields.hpp"
#include "broker/mqtt_text.hpp"
#include "topics.hpp"

namespace korvale::mqtt {

// Strips one K, M or G, reads the rest as a whole number and multiplies. Zero is accepted here;
// the lower bound is the caller's to check.
std::optional<std::uint64_t> parseSize(const std::string& text) {
  std::string_view s = text;
  std::uint64_t scale = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
      case 'k':
        scale = std::uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        scale = std::uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        scale = std::uint64_t{1} << 30;
        break;
    }
    if (scale != 1) s.remove_suffix(1);
  }
  long long value = 0;
  // The bound is divided by the scale instead of checking the product, so the multiplication below
  // cannot overflow. For "1025G" the limit is 2^40 / 2^30 = 1024, and 1025 is refused before it is
  // scaled.
  if (!parseWholeNumber(s, 0, static_cast<long long>(kMaxSize / scale), value)) return std::nullopt;
  return static_cast<std::uint64_t>(value) * scale;
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
  // Codes for options without a short form start at 256, above any character code, so they cannot
  // clash with 'h' or 'V' in the switch.
  enum : int {
    kBroker = 256,
    kPrefix,
    kSensor,
    kClientId,
    kConfig,
    kCafile,
    kCert,
    kKey,
    kSpoolDir,
    kSpoolSize,
    kLinger,
    kRooms,
    kRoomsFile,
    kIdKey,
    kIrkFile,
  };
  // The last field of a row is the code that the switch below matches. The row of nulls ends the
  // table.
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"broker", required_argument, nullptr, kBroker},
      {"prefix", required_argument, nullptr, kPrefix},
      {"sensor", required_argument, nullptr, kSensor},
      {"client-id", required_argument, nullptr, kClientId},
      {"config", required_argument, nullptr, kConfig},
      {"cafile", required_argument, nullptr, kCafile},
      {"cert", required_argument, nullptr, kCert},
      {"key", required_argument, nullptr, kKey},
      {"spool-dir", required_argument, nullptr, kSpoolDir},
      {"spool-size", required_argument, nullptr, kSpoolSize},
      {"linger", required_argument, nullptr, kLinger},
      {"rooms", no_argument, nullptr, kRooms},
      {"rooms-file", required_argument, nullptr, kRoomsFile},
      {"id-key", required_argument, nullptr, kIdKey},
      {"irk-file", required_argument, nullptr, kIrkFile},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine line(args, "hV", kLong);
  Options o;
  const std::string level =
      "one topic level: no /, + or #, no control characters or noncharacters, valid UTF-8";
  for (;;) {
    const int c = line.next();
    if (c == CommandLine::kEnd) break;
    const std::string v = line.value();
    switch (c) {
      case 'h':
        o.help = true;
        break;
      case 'V':
        o.version = true;
        break;
      case kBroker: {
        auto url = parseBrokerUrl(v, error);
        if (!url) return std::nullopt;
        o.broker = *url;
        break;
      }
      case kPrefix:
        o.prefix = v;
        if (!validPrefix(o.prefix)) {
          error = "the prefix must be topic levels, each " + level + ", not starting with $";
          return std::nullopt;
        }
        break;
      case kSensor:
        o.sensor = v;
        // The general check goes first, so a malformed name gets the message about topic levels
        // and the reserved name rooms gets its own.
        if (!validLevel(o.sensor)) {
          error = "the sensor name must be " + level;
          return std::nullopt;
        }
        if (!validSensor(o.sensor)) {
          error = "a sensor cannot be named rooms: PREFIX/rooms/ holds the fleet's room presence";
          return std::nullopt;
        }
        break;
      case kClientId:
        o.clientId = v;
        // MQTT puts a two-byte length before a string, hence at most 65535 bytes. An empty id is
        // refused because run() reads an empty clientId as not given and would replace it.
        if (o.clientId.empty() || o.clientId.size() > 0xffff || !validMqttText(o.clientId)) {
          error = "the client id must be valid UTF-8 without control characters or noncharacters";
          return std::nullopt;
        }
        break;
      case kConfig:
        o.config = v;
        break;
      case kCafile:
        o.cafile = v;
        break;
      case kCert:
        o.certfile = v;
        break;
      case kKey:
        o.keyfile = v;
        break;
      case kSpoolDir:
        o.spoolDir = v;
        break;
      case kSpoolSize: {
        const auto size = parseSize(v);
        // parseSize() has already refused sizes above the maximum; this adds the minimum. "64K" is
        // 65536 and passes, "63K" is 64512 and fails.
        if (!size || *size < kMinSpoolSize) {
          error = "the spool size must be from 64K to 1024G (e.g. 512K, 64M, 1G)";
          return std::nullopt;
        }
        o.spoolSize = *size;
        break;
      }
      case kLinger: {
        long long seconds = 0;
        if (!parseWholeNumber(v, 0, 86400, seconds)) {
          error = "--linger takes whole seconds from 0 to 86400";
          return std::nullopt;
        }
        o.linger = static_cast<double>(seconds);
        break;
      }
      case kRooms:
        o.rooms = true;
        break;
      case kRoomsFile:
        o.roomsFile = v;
        break;
      case kIdKey:
        o.idKeyFile = v;
        break;
      case kIrkFile:
        o.irkFile = v;
        break;
      // CommandLine words its own mistakes, such as an unknown option or a missing value.
      default:
        error = line.mistake().text();
        return std::nullopt;
    }
  }
  const std::vector<std::string> operands = line.operands();
  // Without an operand, input keeps its default "-", standard input.
  if (!operands.empty()) o.input = operands.front();
  if (operands.size() > 1) {
    error = "only one FILE can be read";
    return std::nullopt;
  }
  // The two sides differ when exactly one of the files was given; both or neither pass.
  if (o.certfile.empty() != o.keyfile.empty()) {
    error = "--cert and --key go together";
    return std::nullopt;
  }
  if (o.idKeyFile.empty() != o.irkFile.empty()) {
    error = "--id-key and --irk-file go together: the key gives each IRK its id";
    return std::nullopt;
  }
  // Testing irkFile is enough: the check above has made sure that idKeyFile is given or absent
  // along with it. Keep this order.
  if (!o.rooms && !(o.roomsFile.empty() && o.irkFile.empty())) {
    error = "--rooms-file, --id-key and --irk-file are for --rooms";
    return std::nullopt;
  }
  // certfile stands for keyfile too, since the pair was checked above.
  if (!o.broker.tls && (!o.cafile.empty() || !o.certfile.empty())) {
    error = "--cafile, --cert and --key are for TLS: give the broker as mqtts://";
    return std::nullopt;
  }
  return o;
}

std::string defaultSpoolDir(const std::string& sensor) {
  std::string base;
  // A variable that is set but empty counts as unset.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    // systemd may list several, separated by colons; the first is ours.
    base = std::string(state).substr(0, std::string(state).find(':'));
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    // A relative XDG_STATE_HOME or HOME is passed over, as the spool's place would then depend on
    // the directory the program was started in.
    base = std::string(xdg) + "/korvale-mqtt";
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::string(home) + "/.local/state/korvale-mqtt";
  } else {
    base = "/var/lib/korvale-mqtt";
  }
  return base + "/" + sensor;
}

}  // namespace korvale::mqtt
