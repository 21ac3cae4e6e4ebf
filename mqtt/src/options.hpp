#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker_url.hpp"

namespace korvale::mqtt {

// "64M", "512K", "1G", "100000": bytes. Nothing for an unreadable size or one past kMaxSize.
inline constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 40;
std::optional<std::uint64_t> parseSize(const std::string& text);

struct Options {
  std::string input = "-";
  BrokerUrl broker{"localhost", 1883, false};
  std::string prefix = "korvale";
  std::string sensor;  // the host name when not given
  std::string clientId;
  std::string config;
  std::string cafile, certfile, keyfile;
  std::string spoolDir;  // the default below when not given
  std::uint64_t spoolSize = std::uint64_t{64} << 20;
  double linger = 30;
  int keepalive = 30;
  bool rooms = false;              // room presence on PREFIX/rooms/SENSOR
  std::string roomsFile;           // its settings and calibration
  std::string idKeyFile, irkFile;  // which id has which IRK label
  bool help = false, version = false;
};
inline constexpr std::uint64_t kMinSpoolSize = std::uint64_t{64} << 10;

// The command line (without the program's name), options and FILE in any order, "--opt value" or
// "--opt=value"; nothing, with `error`, for a usage error.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

// Where the spool lives when --spool-dir is not given: $STATE_DIRECTORY (a systemd service's
// StateDirectory=), else $XDG_STATE_HOME/korvale-mqtt, else ~/.local/state/korvale-mqtt; then a
// folder per sensor, so that two sensors on one machine do not share one.
std::string defaultSpoolDir(const std::string& sensor);

}  // namespace korvale::mqtt
