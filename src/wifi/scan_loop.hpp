#pragma once

#include <functional>

#include "base/record.hpp"
#include "output/producer_hooks.hpp"
#include "platform/wifi_client.hpp"

namespace korvale {

// The pause after every cycle, whatever its outcome.
inline constexpr double kWifiPauseSeconds = 4.0;

// What the loop uses besides the Wi-Fi client. The defaults are the system's: emit, the wall
// clock, and a pause that blocks the thread and always answers true.
struct WifiLoopHooks : ProducerHooks {
  // Blocks for the given seconds; false ends the loop, which only tests ask for.
  std::function<bool(double seconds)> pause;

  static WifiLoopHooks system();
};

// One cycle: asks the client for its interface, scans, and builds the "wifi" record of the
// networks that pass the signal filter, or a "wifi_error" record.
Record wifiCycle(platform::WifiClient& client, const std::function<double()>& clock);

// Cycle, emit, pause, for as long as the pause answers true.
void runWifiLoop(platform::WifiClient& client, const WifiLoopHooks& hooks);

// Runs the loop on the utility worker "korvale.wifi" and returns at once. The first form
// fetches the shared client on the worker, where it then stays.
void startWifiLoop();
void startWifiLoop(platform::WifiClient& client, WifiLoopHooks hooks);

}  // namespace korvale
