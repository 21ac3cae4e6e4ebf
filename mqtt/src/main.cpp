/*
 * Takes the program from its command line to a running relay. run() parses the options, settles
 * the sensor name, loads credentials and room settings, opens the spool and then the input, and
 * hands them to Relay, whose result becomes the exit status. A step that fails prints one message
 * to stderr and ends the run there. The order matters: the client id and the default spool folder
 * are built from the sensor name, so that name must be settled first.
 */
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/input.hpp"
#include "broker/login.hpp"
#include "broker/tls_files.hpp"
#include "options.hpp"
#include "relay.hpp"
#include "rooms.hpp"
#include "spool.hpp"
#include "topics.hpp"

namespace korvale::mqtt {
namespace {

constexpr const char* kUsage =
    "Usage: korvale-mqtt [OPTIONS] [FILE | -]\n"
    "Publishes korvale's record stream to an MQTT broker, nothing lost while it is away.\n"
    "\n"
    "Reads records from standard input, or follows FILE as korvale-view does:\n"
    "    korvale | korvale-mqtt --broker mqtts://broker.lan --cafile ca.pem --config mqtt.conf\n"
    "\n"
    "  --broker URL       mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (default mqtt://localhost)\n"
    "  --prefix TOPIC     topic prefix (default korvale)\n"
    "  --sensor NAME      this sensor's topic level, not rooms (default: the host name)\n"
    "  --client-id ID     MQTT client id (default korvale-mqtt-SENSOR)\n"
    "  --config FILE      username and password, in a file only its owner may read\n"
    "  --cafile FILE      TLS: the CA certificates that vouch for the broker\n"
    "  --cert FILE, --key FILE   TLS: this client's certificate and key\n"
    "  --spool-dir DIR    where records wait for the broker\n"
    "                     (default $STATE_DIRECTORY, $XDG_STATE_HOME/korvale-mqtt or\n"
    "                     ~/.local/state/korvale-mqtt, then /SENSOR)\n"
    "  --spool-size SIZE  bound of the spool, oldest dropped past it (default 64M, 64K to 1024G)\n"
    "  --linger SECONDS   at the end of input, how long to wait for a broker that is away\n"
    "                     (default 30)\n"
    "  --rooms            room presence for Home Assistant's mqtt_room on PREFIX/rooms/SENSOR:\n"
    "                     {id, name, distance, ...} per device, smoothed, every 2 s at most\n"
    "                     or at once when it moves by 25%\n"
    "  --rooms-file FILE  its settings and calibration (see the manual)\n"
    "  --id-key FILE, --irk-file FILE   korvale's fleet key and IRK file: room presence\n"
    "                     names a device by its IRK label when it advertises no name\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "Options and FILE go in any order; a value may also follow as --option=VALUE.\n"
    "\n"
    "Topics: PREFIX/SENSOR/TYPE for each record (loc_state, ble_state, wifi retained),\n"
    "PREFIX/SENSOR/ble/ID for each ble record, PREFIX/SENSOR/status (online, offline) and\n"
    "PREFIX/SENSOR/stats (counts), both retained. QoS 1.\n";

int run(int argc, char** argv) {
  std::string error;
  auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "korvale-mqtt: %s\nTry 'korvale-mqtt --help'.\n", error.c_str());
    return kExitUsage;
  }
  // Answered only after the whole line has parsed, so a usage error wins over --help: `--help
  // --sensor a/b` prints the error. fputs and puts return a negative number on failure, which
  // becomes status 1.
  if (options->help) return std::fputs(kUsage, stdout) >= 0 ? 0 : 1;
  if (options->version) return std::puts("korvale-mqtt " KORVALE_MQTT_VERSION) >= 0 ? 0 : 1;
  if (options->sensor.empty()) {
    // gethostname may leave a cut-off name without its ending zero. The array starts zeroed and
    // the call is told of one byte less, so the last byte stays zero.
    char host[HOST_NAME_MAX + 1] = {};
    // The host name must pass the same check as --sensor, so a host named rooms is turned down too
    // and the user has to pick a name.
    if (gethostname(host, sizeof host - 1) == 0 && validSensor(host)) options->sensor = host;
    if (options->sensor.empty()) {
      std::fprintf(stderr,
                   "korvale-mqtt: the host name cannot be a sensor's topic level: give "
                   "--sensor\n");
      return kExitUsage;
    }
  }
  if (options->clientId.empty()) options->clientId = "korvale-mqtt-" + options->sensor;
  // An empty string means no problem was found.
  if (const std::string why = tlsFilesProblem(options->cafile, options->certfile, options->keyfile);
      !why.empty()) {
    std::fprintf(stderr, "korvale-mqtt: %s\n", why.c_str());
    return kExitUsage;
  }
  Credentials credentials;
  if (!options->config.empty()) {
    auto read = readCredentials(options->config, error);
    if (!read) {
      std::fprintf(stderr, "korvale-mqtt: %s\n", error.c_str());
      return kExitUsage;
    }
    credentials = std::move(*read);
  }
  std::unique_ptr<RoomMaker> rooms;
  // roomMakerFor() runs only with --rooms, and then null means failure. Without --rooms the
  // pointer stays null, which is how Relay gets no room maker.
  if (options->rooms && !(rooms = roomMakerFor(*options, error))) {
    std::fprintf(stderr, "korvale-mqtt: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options->spoolDir.empty()) options->spoolDir = defaultSpoolDir(options->sensor);
  // Opened before the input, so a spool that cannot be used ends the run before any record is
  // taken in.
  auto spool = Spool::open(options->spoolDir, options->spoolSize, error);
  if (!spool) {
    std::fprintf(stderr, "korvale-mqtt: %s\n", error.c_str());
    return kExitLeft;
  }
  auto input = Input::open(options->input, error);
  if (!input) {
    std::fprintf(stderr, "korvale-mqtt: cannot open '%s': %s\n", options->input.c_str(),
                 error.c_str());
    return kExitUsage;
  }
  // As `tail -F`: korvale may not have made its file yet.
  if (input->waiting())
    std::fprintf(stderr, "korvale-mqtt: waiting for '%s' to appear\n", options->input.c_str());
  // Relay is handed objects that run() owns. Declared last, it is destroyed first, while the
  // spool, the input and the room maker still exist; keep it below them.
  Relay relay(*options, credentials, *spool, *input, rooms.get());
  return relay.run();
}

}  // namespace
}  // namespace korvale::mqtt

int main(int argc, char** argv) {
  try {
    return korvale::mqtt::run(argc, argv);
  } catch (const std::exception& e) {
    // Catching here also unwinds run(), so its locals are destroyed before the program ends with
    // status 1.
    std::fprintf(stderr, "korvale-mqtt: %s\n", e.what());
    return 1;
  }
}
