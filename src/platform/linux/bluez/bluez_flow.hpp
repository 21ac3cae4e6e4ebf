#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth_central.hpp"
#include "platform/linux/backoff.hpp"

namespace korvale::sys {

// What the BlueZ central must do on the bus after an event, in the order given.
struct BluezStep {
  enum Kind {
    kOpenBus,         // connect to the system bus; report busOpened or busUnavailable
    kCloseBus,        // drop the connection with its calls, matches, timers and the object cache
    kWatchSignals,    // match org.bluez's owner changes and bluetoothd's object signals
    kFetchObjects,    // GetManagedObjects (a pending one, or a retry waiting, is dropped first)
    kCancelFetch,     // drop the pending GetManagedObjects and any retry waiting
    kClearObjects,    // empty the object cache
    kRetryFetch,      // call fetchRetryDue after `delay`
    kReopenBus,       // call reopenDue after `delay`
    kSetFilter,       // SetDiscoveryFilter on scanAdapter()
    kStartDiscovery,  // StartDiscovery on scanAdapter()
    kNotify,          // run the state callback
    kScanIfMoved,     // call scanIfMoved: the state callback may have started a scan already
  };
  Kind kind;
  std::chrono::milliseconds delay{0};  // kRetryFetch and kReopenBus only
  bool operator==(const BluezStep&) const = default;
};
using BluezSteps = std::vector<BluezStep>;

// The adapter in use (the first in path order) as the object cache holds it.
struct BluezAdapterInUse {
  std::string path;
  platform::CentralState state;  // resetting, powered off or powered on
};

// The raw adapter state and the scan's progress, driven by what the bus and bluetoothd answer
// and signal. Holds no bus and no cache: the central feeds it events (having applied any
// message to its object cache first) and carries out the steps it returns.
class BluezFlow {
 public:
  // A GetManagedObjects that got no answer is sent again after these waits; so is a connection
  // to the system bus while there is none.
  static constexpr std::chrono::milliseconds kFetchRetryFirst{1000};
  static constexpr std::chrono::milliseconds kFetchRetryCap{30000};
  static constexpr std::chrono::milliseconds kReopenFirst{250};
  static constexpr std::chrono::milliseconds kReopenCap{5000};

  platform::CentralState state() const { return state_; }
  // org.bluez's unique name; only its signals are believed. Empty while nobody owns it.
  const std::string& owner() const { return owner_; }
  // The adapter the scan was last started on since it came on.
  const std::string& scanAdapter() const { return scanAdapter_; }
  // Whether a device under `adapterPath` reporting now is an advertisement for the delegate.
  bool countsAdvertisementsFrom(std::string_view adapterPath) const {
    return scanRequested_ && state_ == platform::kCentralPoweredOn && adapter_ &&
           adapter_->path == adapterPath;
  }

  // The connection.
  BluezSteps start();
  BluezSteps busOpened();
  BluezSteps busUnavailable();
  BluezSteps busLost();
  BluezSteps reopenDue();

  // GetManagedObjects: answered by `owner` (the cache now holds its objects), failed with
  // `errorName`, or not sent at all.
  BluezSteps objectsLoaded(std::string_view owner, std::optional<BluezAdapterInUse> adapter);
  BluezSteps objectsFailed(std::string_view errorName);
  BluezSteps fetchNotSent();
  BluezSteps fetchRetryDue();

  // The bus driver's word on org.bluez; an empty owner is none.
  BluezSteps ownerChanged(std::string_view newOwner);
  // A signal changed the cache's adapters; `adapter` is the one in use now, if any.
  BluezSteps adaptersChanged(std::optional<BluezAdapterInUse> adapter);

  // The delegate's scan request, and the answers to the calls it makes.
  BluezSteps scanRequested();
  BluezSteps filterAnswered(std::optional<std::string_view> errorName);
  BluezSteps discoveryAnswered(std::optional<std::string_view> errorName);
  BluezSteps scanIfMoved();

 private:
  platform::CentralState currentState() const;
  // Appends what the state now calls for: the callback when it changed, and a scan on an
  // adapter that took over with the state unchanged.
  BluezSteps settle(BluezSteps steps = {});
  BluezSteps applyScan();
  bool scanMissing() const;

  bool bus_ = false;
  bool answered_ = false;   // the bus has said something about org.bluez on this connection
  bool everOwned_ = false;  // org.bluez has had an owner since we started
  bool ownerLost_ = false;  // bluetoothd went away and has not answered again yet
  bool denied_ = false;     // org.bluez refused us with AccessDenied
  bool fetchRetrying_ = false;
  bool reopening_ = false;
  std::string owner_;
  std::optional<BluezAdapterInUse> adapter_;
  platform::CentralState state_ = platform::kCentralUnknown;
  bool scanRequested_ = false;
  std::string scanAdapter_;
  Backoff fetchRetry_{kFetchRetryFirst, kFetchRetryCap};
  Backoff reopen_{kReopenFirst, kReopenCap};
};

}  // namespace korvale::sys
