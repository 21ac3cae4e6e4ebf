#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvale::platform {

// Raw security types a network can be asked about with supportsSecurity().
enum WifiSecurity : std::int64_t {
  kSecurityNone = 0,
  kSecurityWpaPersonal = 2,
  kSecurityWpa2Personal = 4,
  kSecurityWpa2Enterprise = 9,
  kSecurityWpa3Personal = 11,
  kSecurityWpa3Enterprise = 12,
  kSecurityWpa3Transition = 13,
};

// Raw channel bands.
enum WifiBand : std::int64_t {
  kBandUnknown = 0,
  kBand2GHz = 1,
  kBand5GHz = 2,
  kBand6GHz = 3,
};

// Raw channel widths: 1..4 carry a label; any other value is a width without one, as 320 MHz is.
enum WifiWidth : std::int64_t {
  kWidthUnknown = 0,
  kWidth20MHz = 1,
  kWidth40MHz = 2,
  kWidth80MHz = 3,
  kWidth160MHz = 4,
  kWidth320MHz = 5,
};

// A network's channel; width and band are raw values, those outside the enumerators included.
struct WifiChannel {
  std::int64_t channelNumber = 0;
  WifiWidth channelWidth = kWidthUnknown;
  WifiBand channelBand = kBandUnknown;
};

// One network of a scan result. Every read is cheap and side-effect free.
class WifiNetwork {
 public:
  virtual ~WifiNetwork() = default;
  // Signal strength and channel noise in dBm; noise is 0 when the platform has no measurement.
  virtual std::int64_t rssiValue() const = 0;
  virtual std::int64_t noiseMeasurement() const = 0;
  // The network name as valid UTF-8, or none when hidden or withheld.
  virtual std::optional<std::string> ssid() const = 0;
  // The BSSID as lower-case colon-separated hex, or none when withheld.
  virtual std::optional<std::string> bssid() const = 0;
  // None when the platform knows no channel for the network.
  virtual std::optional<WifiChannel> wlanChannel() const = 0;
  // Whether the network offers `security`; false for a value outside the enumerators.
  virtual bool supportsSecurity(WifiSecurity security) const = 0;
};

// The networks of one scan, each once, in the platform's order.
class WifiNetworks {
 public:
  virtual ~WifiNetworks() = default;
  virtual std::size_t size() const = 0;
  // `index` < size().
  virtual const WifiNetwork& at(std::size_t index) const = 0;
};

// Either networks, or an error with a readable description (empty when the platform gave none).
struct WifiScanResult {
  std::unique_ptr<const WifiNetworks> networks;
  std::string error;
};

class WifiInterface {
 public:
  virtual ~WifiInterface() = default;
  // Scans for every network in range (no network name), blocking until the scan has ended.
  virtual WifiScanResult scanForNetworks() = 0;
};

class WifiClient {
 public:
  virtual ~WifiClient() = default;
  // The default Wi-Fi interface as it is now, or none; the caller holds it for one cycle.
  virtual std::unique_ptr<WifiInterface> interface() = 0;
};

// The process-wide client, created on the first call. It is not thread-safe: use it from one
// thread only, the one that made the first call.
WifiClient& sharedWifiClient();

}  // namespace korvale::platform
