/*
 * Plays back a script of Wi-Fi cycles and logs the calls made on the way. The client hands the
 * cycle it takes to an interface, whose scan turns the cycle's values into networks. Client,
 * interface and networks append to one CallLog by reference, so their entries share one order and
 * the log must outlive them.
 */
#include "fakes/fake_wifi_client.hpp"

namespace korvale::fakes {
namespace {

class FakeNetworks : public platform::WifiNetworks {
 public:
  FakeNetworks(const std::vector<FakeNetworkValues>& values, CallLog& log) {
    for (const FakeNetworkValues& v : values) networks_.emplace_back(v, log);
  }
  std::size_t size() const override { return networks_.size(); }
  const platform::WifiNetwork& at(std::size_t index) const override { return networks_.at(index); }

 private:
  // A deque builds each network in place and never moves it as more are added.
  std::deque<FakeWifiNetwork> networks_;
};

class FakeInterface : public platform::WifiInterface {
 public:
  FakeInterface(FakeCycle cycle, CallLog& log) : cycle_(std::move(cycle)), log_(log) {}

  platform::WifiScanResult scanForNetworks() override {
    log_.push_back("scan");
    if (cycle_.scanFails) return {nullptr, cycle_.error};
    // Copies the values, so scanning this interface again yields the same networks.
    return {std::make_unique<FakeNetworks>(cycle_.networks, log_), {}};
  }

 private:
  FakeCycle cycle_;
  CallLog& log_;
};

}  // namespace

std::int64_t FakeWifiNetwork::rssiValue() const {
  note("rssiValue");
  return values_.rssi;
}

std::int64_t FakeWifiNetwork::noiseMeasurement() const {
  note("noiseMeasurement");
  return values_.noise;
}

std::optional<std::string> FakeWifiNetwork::ssid() const {
  note("ssid");
  return values_.ssid;
}

std::optional<std::string> FakeWifiNetwork::bssid() const {
  note("bssid");
  return values_.bssid;
}

std::optional<platform::WifiChannel> FakeWifiNetwork::wlanChannel() const {
  note("wlanChannel");
  return values_.channel;
}

bool FakeWifiNetwork::supportsSecurity(platform::WifiSecurity security) const {
  note("supportsSecurity(" + std::to_string(security) + ")");
  return values_.security.count(security) > 0;
}

std::unique_ptr<platform::WifiInterface> FakeWifiClient::interface() {
  log_.push_back("interface");
  if (script_.empty()) return nullptr;
  FakeCycle cycle = std::move(script_.front());
  // Taken off even without an interface: noInterface() then scan() gives null, an interface, then
  // null from there on.
  script_.pop_front();
  if (!cycle.hasInterface) return nullptr;
  return std::make_unique<FakeInterface>(std::move(cycle), log_);
}

}  // namespace korvale::fakes
