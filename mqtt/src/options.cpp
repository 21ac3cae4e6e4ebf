#include "options.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "topics.hpp"

namespace korvale::mqtt {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool parseInt(std::string_view text, long long low, long long high, long long& out) {
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

std::optional<BrokerUrl> parseBrokerUrl(const std::string& url, std::string& error) {
  BrokerUrl out;
  std::string_view rest = url;
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    out.tls = true;
    out.port = 8883;
  } else {
    error = "a broker URL starts with mqtt:// or mqtts://";
    return std::nullopt;
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) {
    error = "a broker URL holds no user or password: put them in the --config file";
    return std::nullopt;
  }
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "unclosed [ in the broker URL";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      error = "unexpected text after ] in the broker URL";
      return std::nullopt;
    }
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) {
      error = "empty port in the broker URL";
      return std::nullopt;
    }
  }
  if (host.empty() || host.find_first_of("/?# ") != std::string_view::npos) {
    error = "no host, or a path, in the broker URL";
    return std::nullopt;
  }
  long long number = 0;
  if (!port.empty()) {
    if (!parseInt(port, 1, 65535, number)) {
      error = "the broker URL's port is not a number from 1 to 65535";
      return std::nullopt;
    }
    out.port = static_cast<int>(number);
  }
  out.host = host;
  return out;
}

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
  if (!parseInt(s, 0, static_cast<long long>(kMaxSize / scale), value)) return std::nullopt;
  return static_cast<std::uint64_t>(value) * scale;
}

std::string BrokerUrl::where() const {
  std::string out;
  if (host.find(':') != std::string::npos)
    out.append("[").append(host).append("]");
  else
    out.append(host);
  return out.append(":").append(std::to_string(port));
}

std::optional<Credentials> readCredentials(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open the configuration file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = "the configuration file " + path + " is not a regular file";
    return std::nullopt;
  }
  // Checked on the open file, so the file read is the file checked.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    close(fd);
    error = "the configuration file " + path +
            " holds a password and group or others may use it: chmod 600 it";
    return std::nullopt;
  }
  std::string text;
  char block[4096];
  while (true) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > (1 << 16)) break;
  }
  close(fd);

  Credentials out;
  bool user = false;
  int number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    ++number;
    const std::size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string_view key = trim(line.substr(0, eq));
    if (eq == std::string_view::npos || (key != "username" && key != "password")) {
      // The line itself is not shown: it may be a mistyped password.
      error = path + " line " + std::to_string(number) +
              ": expected \"username = NAME\" or \"password = SECRET\"";
      return std::nullopt;
    }
    const std::string value(trim(line.substr(eq + 1)));
    if (key == "username") {
      out.username = value;
      user = true;
    } else {
      out.password = value;
    }
  }
  if (!user && !out.password.empty()) {
    error = path + ": a password without a username";
    return std::nullopt;
  }
  if (!validMqttText(out.username)) {
    error = path +
            ": the username holds a control character, a noncharacter or bytes that are "
            "not UTF-8, which MQTT does not allow";
    return std::nullopt;
  }
  return out;
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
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
  // getopt_long permutes the array of pointers, never the strings; "+" is not given, so options
  // may follow FILE.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  static char name[] = "korvale-mqtt";
  argv.push_back(name);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  optind = 0;  // a full reset, for a second parse in one process
  opterr = 0;

  Options o;
  const std::string level =
      "one topic level: no /, + or #, no control characters or noncharacters, valid UTF-8";
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv.data(), ":hV", kLong, &index);
    if (c == -1) break;
    const std::string v = optarg ? optarg : "";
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
        if (!size || *size < kMinSpoolSize) {
          error = "the spool size must be from 64K to 1024G (e.g. 512K, 64M, 1G)";
          return std::nullopt;
        }
        o.spoolSize = *size;
        break;
      }
      case kLinger: {
        long long seconds = 0;
        if (!parseInt(v, 0, 86400, seconds)) {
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
      case ':':
        error = "option '" + std::string(argv[optind - 1]) + "' needs a value";
        return std::nullopt;
      default: {
        // Unknown, ambiguous, or a value given to an option that takes none. Only the option's
        // name is shown: what follows '=' may be a mistyped secret.
        std::string arg = argv[optind - 1];
        if (!arg.starts_with("--"))
          arg = std::string("-") + static_cast<char>(optopt);  // one of a cluster, as in -hx
        else if (const std::size_t eq = arg.find('='); eq != std::string::npos)
          arg.resize(eq);
        error = "unknown option '" + arg + "'";
        return std::nullopt;
      }
    }
  }
  if (optind < argc) o.input = argv[optind++];
  if (optind < argc) {
    error = "only one FILE can be read";
    return std::nullopt;
  }
  if (o.certfile.empty() != o.keyfile.empty()) {
    error = "--cert and --key go together";
    return std::nullopt;
  }
  if (o.idKeyFile.empty() != o.irkFile.empty()) {
    error = "--id-key and --irk-file go together: the key gives each IRK its id";
    return std::nullopt;
  }
  if (!o.rooms && !(o.roomsFile.empty() && o.irkFile.empty())) {
    error = "--rooms-file, --id-key and --irk-file are for --rooms";
    return std::nullopt;
  }
  if (!o.broker.tls && (!o.cafile.empty() || !o.certfile.empty())) {
    error = "--cafile, --cert and --key are for TLS: give the broker as mqtts://";
    return std::nullopt;
  }
  return o;
}

std::string defaultSpoolDir(const std::string& sensor) {
  std::string base;
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    // systemd may list several, separated by colons; the first is ours.
    base = std::string(state).substr(0, std::string(state).find(':'));
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    base = std::string(xdg) + "/korvale-mqtt";
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::string(home) + "/.local/state/korvale-mqtt";
  } else {
    base = "/var/lib/korvale-mqtt";
  }
  return base + "/" + sensor;
}

}  // namespace korvale::mqtt
