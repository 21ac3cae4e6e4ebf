#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/wifi_client.hpp"

namespace korvale::fakes {

// Everything asked of the fakes, in order, as short texts ("interface", "scan",
// "net1.rssiValue", "net1.supportsSecurity(11)"); tests may append their own entries.
using CallLog = std::vector<std::string>;

struct FakeNetworkValues {
  std::string name = "net";  // prefix of this network's entries in the log
  std::int64_t rssi = -50;
  std::int64_t noise = -90;
  std::optional<std::string> ssid = std::nullopt;
  std::optional<std::string> bssid = std::nullopt;
  std::optional<platform::WifiChannel> channel = std::nullopt;
  std::set<std::int64_t> security = {};  // the raw security types it supports
};

// A network that answers from its values and logs every read.
class FakeWifiNetwork : public platform::WifiNetwork {
 public:
  FakeWifiNetwork(FakeNetworkValues values, CallLog& log) : values_(std::move(values)), log_(log) {}

  std::int64_t rssiValue() const override;
  std::int64_t noiseMeasurement() const override;
  std::optional<std::string> ssid() const override;
  std::optional<std::string> bssid() const override;
  std::optional<platform::WifiChannel> wlanChannel() const override;
  bool supportsSecurity(platform::WifiSecurity security) const override;

 private:
  void note(const std::string& what) const { log_.push_back(values_.name + "." + what); }
  FakeNetworkValues values_;
  CallLog& log_;
};

// One scripted cycle: no interface, a failed scan, or a scan that yields these networks.
struct FakeCycle {
  bool hasInterface = true;
  bool scanFails = false;
  std::string error;  // the failed scan's description
  std::vector<FakeNetworkValues> networks;

  static FakeCycle noInterface() { return {false, false, {}, {}}; }
  static FakeCycle failure(std::string error) { return {true, true, std::move(error), {}}; }
  static FakeCycle scan(std::vector<FakeNetworkValues> networks) {
    return {true, false, {}, std::move(networks)};
  }
};

// Answers each interface() call with the next scripted cycle; no interface once the script
// has run out.
class FakeWifiClient : public platform::WifiClient {
 public:
  FakeWifiClient(std::vector<FakeCycle> script, CallLog& log)
      : script_(script.begin(), script.end()), log_(log) {}

  std::unique_ptr<platform::WifiInterface> interface() override;

 private:
  std::deque<FakeCycle> script_;
  CallLog& log_;
};

}  // namespace korvale::fakes
