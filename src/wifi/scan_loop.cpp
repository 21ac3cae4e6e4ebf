#include "wifi/scan_loop.hpp"

#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "base/record_schema.hpp"
#include "output/emitter.hpp"
#include "platform/run_loop.hpp"
#include "wifi/labels.hpp"

namespace korvale {
namespace {

constexpr std::string_view kNoInterfaceText = "Wi-Fi 인터페이스를 찾을 수 없습니다.";
// For a platform that reports a failed scan without saying why.
constexpr std::string_view kScanFailedText = "Wi-Fi scan failed";
constexpr std::string_view kWorkerName = "korvale.wifi";

constexpr std::int64_t kRssiFloor = -110;

// Both come from the platform as small dBm values; saturate rather than overflow on nonsense.
std::int64_t difference(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

bool passesSignalFilter(std::int64_t rssi) {
  return rssi != 0 && rssi >= kRssiFloor;
}

Record networkItem(const platform::WifiNetwork& network, std::int64_t rssi) {
  std::string ssid = network.ssid().value_or(std::string());
  std::string bssid = network.bssid().value_or(std::string());
  const std::int64_t noise = network.noiseMeasurement();
  const std::optional<platform::WifiChannel> channel = network.wlanChannel();
  const std::int64_t channelNumber = channel ? channel->channelNumber : 0;
  const std::string_view width =
      widthLabel(channel ? std::optional(channel->channelWidth) : std::nullopt);
  const std::string_view band =
      bandLabel(channel ? std::optional(channel->channelBand) : std::nullopt);
  const std::string_view security = securityLabel(network);

  const bool hotspot = looksLikeHotspot(ssid);
  std::string id = networkID(ssid, bssid, channelNumber, band, security);

  Record item(std::size(schema::kNetworkKeys));
  item.set(schema::kId, std::move(id))
      .set(schema::kSsid, std::move(ssid))
      .set(schema::kBssid, std::move(bssid))
      .set(schema::kRssi, rssi)
      .set(schema::kNoise, noise)
      .set(schema::kSnr, difference(rssi, noise))
      .set(schema::kChannel, channelNumber)
      .set(schema::kWidth, std::string(width))
      .set(schema::kBand, std::string(band))
      .set(schema::kSecurity, std::string(security))
      .set(schema::kIsHotspot, hotspot);
  return item;
}

Record errorRecord(std::string_view error, const std::function<double()>& clock) {
  Record record = Record::of(schema::Type::kWifiError);
  record.set(schema::kError, std::string(error)).set(schema::kTs, clock());
  return record;
}

void pauseThread(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void submitLoop(std::function<platform::WifiClient&()> fetchClient, WifiLoopHooks hooks) {
  platform::runOnUtilityWorker(
      std::string(kWorkerName), [fetchClient = std::move(fetchClient), hooks = std::move(hooks)] {
        try {
          runWifiLoop(fetchClient(), hooks);
        } catch (const std::exception& error) {
          // Nothing may leave the thread, and the loop only gets here when even an error record
          // could not be made or written: the stream cannot tell that Wi-Fi is gone, so the
          // process ends with a status that does.
          endForFailedProducer("the Wi-Fi worker cannot report its scans", error.what());
        }
      });
}

}  // namespace

WifiLoopHooks WifiLoopHooks::system() {
  return {ProducerHooks::system(), [](double seconds) {
            pauseThread(seconds);
            return true;
          }};
}

Record wifiCycle(platform::WifiClient& client, const std::function<double()>& clock) {
  // Held for this cycle only: the next one asks again, so an interface that comes or goes is
  // picked up at once.
  const std::unique_ptr<platform::WifiInterface> interface = client.interface();
  if (!interface) return errorRecord(kNoInterfaceText, clock);

  const platform::WifiScanResult result = interface->scanForNetworks();
  if (!result.networks)
    return errorRecord(result.error.empty() ? kScanFailedText : result.error, clock);

  const platform::WifiNetworks& networks = *result.networks;
  Record::RecordList items;
  items.reserve(networks.size());
  for (std::size_t i = 0; i < networks.size(); ++i) {
    const platform::WifiNetwork& network = networks.at(i);
    // The filter comes first: a dropped network costs one read.
    const std::int64_t rssi = network.rssiValue();
    if (!passesSignalFilter(rssi)) continue;
    items.push_back(networkItem(network, rssi));
  }
  const auto count = static_cast<std::int64_t>(items.size());
  Record record = Record::of(schema::Type::kWifi);
  record.set(schema::kItems, std::move(items)).set(schema::kCount, count).set(schema::kTs, clock());
  return record;
}

void runWifiLoop(platform::WifiClient& client, const WifiLoopHooks& hooks) {
  do {
    // A cycle that throws (out of memory, say) still gives its record and the loop goes on.
    try {
      hooks.emit(wifiCycle(client, hooks.clock));
    } catch (const std::exception& error) {
      hooks.emit(errorRecord(error.what(), hooks.clock));
    }
  } while (hooks.pause(kWifiPauseSeconds));
}

void startWifiLoop() {
  // The shared client is fetched on the worker, so it and its socket belong to that thread.
  submitLoop([]() -> platform::WifiClient& { return platform::sharedWifiClient(); },
             WifiLoopHooks::system());
}

void startWifiLoop(platform::WifiClient& client, WifiLoopHooks hooks) {
  submitLoop([&client]() -> platform::WifiClient& { return client; }, std::move(hooks));
}

}  // namespace korvale
