#pragma once

#include <netlink/msg.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/nl80211/wifi_elements.hpp"
#include "platform/wifi_client.hpp"

namespace korvale::sys {

// Decoders for the nl80211 messages the client reads, from the message bytes alone. Attributes
// of a wrong size count as missing; the information elements inside come from the air and are
// decoded by wifi_elements.

// One BSS of a scan dump, everything the seam reads already decoded.
class Nl80211Network final : public platform::WifiNetwork {
 public:
  std::int64_t rssiValue() const override { return rssi_; }
  std::int64_t noiseMeasurement() const override { return noise_; }
  std::optional<std::string> ssid() const override;
  std::optional<std::string> bssid() const override;
  std::optional<platform::WifiChannel> wlanChannel() const override { return channel_; }
  bool supportsSecurity(platform::WifiSecurity security) const override {
    return security_.has(security);
  }

  // The frequency the BSS was heard on, to find its channel's survey entry; 0 when unknown.
  std::uint32_t frequency() const { return frequency_; }
  void setNoise(std::int64_t noise) { noise_ = noise; }

 private:
  friend std::optional<Nl80211Network> parseScanMessage(nlmsghdr*);

  std::int64_t rssi_ = 0;
  std::int64_t noise_ = 0;
  std::uint32_t frequency_ = 0;
  std::optional<std::array<std::uint8_t, 6>> bssid_;
  std::optional<platform::WifiChannel> channel_;
  SecuritySet security_;  // decided when parsed: the labels ask for it type after type
  std::uint8_t ssidLength_ = 0;
  std::array<std::uint8_t, 255> ssidBytes_{};  // an element holds at most 255 bytes
};

// The networks of one scan, as the client hands them to the survey.
class Nl80211Networks final : public platform::WifiNetworks {
 public:
  explicit Nl80211Networks(std::vector<Nl80211Network> networks) : networks_(std::move(networks)) {}
  std::size_t size() const override { return networks_.size(); }
  const platform::WifiNetwork& at(std::size_t index) const override { return networks_[index]; }

 private:
  std::vector<Nl80211Network> networks_;
};

// A GET_SCAN dump reply; none when it carries no BSS.
std::optional<Nl80211Network> parseScanMessage(nlmsghdr* message);

struct SurveyEntry {
  std::uint32_t frequency = 0;
  std::optional<std::int64_t> noise;  // dBm
};

// A GET_SURVEY dump reply; none when it carries no survey for a frequency.
std::optional<SurveyEntry> parseSurveyMessage(nlmsghdr* message);

// The noise of the first survey entry for `frequency` that has one; 0 when there is none.
std::int64_t surveyNoise(const std::vector<SurveyEntry>& survey, std::uint32_t frequency);

struct InterfaceEntry {
  std::uint32_t ifindex = 0;
  bool station = false;
};

// A GET_INTERFACE dump reply; none without an interface index.
std::optional<InterfaceEntry> parseInterfaceMessage(nlmsghdr* message);

enum class ScanEvent { kNone, kResults, kAborted };

// What a message of the "scan" multicast group says about the scan on `ifindex`.
ScanEvent parseScanEvent(nlmsghdr* message, std::uint32_t ifindex);

// The readable description of a positive errno, as scan errors carry it.
std::string describeErrno(int errnum);

}  // namespace korvale::sys
