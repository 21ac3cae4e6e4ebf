#include "platform/linux/bluez/bluez_flow.hpp"

#include "platform/linux/dbus.hpp"

namespace korvale::sys {

using Step = BluezStep;

// Without a system bus there is no Bluetooth to report; the bus daemon may still come (it may
// be starting, or restarting), so the connection is tried again, at waits growing to a few
// seconds.
BluezSteps BluezFlow::start() {
  return {{Step::kOpenBus}};
}

// Sent after the match rules, so nothing that happens after the snapshot is missed.
BluezSteps BluezFlow::busOpened() {
  bus_ = true;
  reopening_ = false;
  reopen_.reset();
  return {{Step::kWatchSignals}, {Step::kFetchObjects}};
}

BluezSteps BluezFlow::busUnavailable() {
  bus_ = false;
  reopening_ = true;
  return settle({{Step::kReopenBus, reopen_.next()}});
}

// The connection is gone (the bus daemon stopped): nothing more comes on it, and whatever
// comes on the next one starts from nothing, as at start.
BluezSteps BluezFlow::busLost() {
  if (!bus_) return {};
  bus_ = false;
  answered_ = false;
  ownerLost_ = false;
  denied_ = false;
  fetchRetrying_ = false;
  fetchRetry_.reset();
  owner_.clear();
  adapter_.reset();
  scanAdapter_.clear();
  reopening_ = true;
  return settle({{Step::kCloseBus}, {Step::kReopenBus, reopen_.next()}});
}

BluezSteps BluezFlow::reopenDue() {
  if (bus_ || !reopening_) return {};
  return {{Step::kOpenBus}};
}

BluezSteps BluezFlow::objectsLoaded(std::string_view owner,
                                    std::optional<BluezAdapterInUse> adapter) {
  answered_ = true;
  owner_ = owner;
  everOwned_ = true;
  ownerLost_ = false;
  denied_ = false;
  fetchRetrying_ = false;
  fetchRetry_.reset();
  adapter_ = std::move(adapter);
  return settle();
}

// A refusal is "unauthorized" and keeps what the cache has. Anything else means nobody answers
// for org.bluez (not installed, not running, not activatable) until its owner changes; but a
// call that got no answer at all (bluetoothd busy or hung, or the bus slow to start it) says
// nothing of the kind, and is sent again.
BluezSteps BluezFlow::objectsFailed(std::string_view errorName) {
  answered_ = true;
  const BusError kind = classifyBusError(errorName);
  if (kind == BusError::kAccessDenied) {
    denied_ = true;
    return settle();
  }
  owner_.clear();
  adapter_.reset();
  BluezSteps steps{{Step::kClearObjects}};
  if (kind == BusError::kNoReply) {
    fetchRetrying_ = true;
    steps.push_back({Step::kRetryFetch, fetchRetry_.next()});
  }
  return settle(std::move(steps));
}

BluezSteps BluezFlow::fetchNotSent() {
  answered_ = true;
  return settle();
}

BluezSteps BluezFlow::fetchRetryDue() {
  if (!bus_ || !fetchRetrying_) return {};
  fetchRetrying_ = false;
  return {{Step::kFetchObjects}};
}

// Whoever owns the name now has no scan of ours running, even if the state looks the same.
BluezSteps BluezFlow::ownerChanged(std::string_view newOwner) {
  answered_ = true;
  denied_ = false;
  adapter_.reset();
  scanAdapter_.clear();
  fetchRetrying_ = false;
  fetchRetry_.reset();
  if (newOwner.empty()) {
    // bluetoothd stopped or crashed; it may be restarted.
    if (everOwned_) ownerLost_ = true;
    owner_.clear();
    return settle({{Step::kClearObjects}, {Step::kCancelFetch}});
  }
  owner_ = newOwner;
  everOwned_ = true;
  // The state stays as it was until the new owner's objects are in.
  return {{Step::kClearObjects}, {Step::kFetchObjects}};
}

BluezSteps BluezFlow::adaptersChanged(std::optional<BluezAdapterInUse> adapter) {
  adapter_ = std::move(adapter);
  return settle();
}

BluezSteps BluezFlow::scanRequested() {
  scanRequested_ = true;
  return applyScan();
}

// An older bluetoothd may refuse part of the filter; discovery is still worth starting.
BluezSteps BluezFlow::filterAnswered(std::optional<std::string_view> errorName) {
  if (errorName && classifyBusError(*errorName) == BusError::kAccessDenied) {
    denied_ = true;
    return settle();
  }
  return {{Step::kStartDiscovery}};
}

// InProgress (already discovering for us) and the like need nothing done.
BluezSteps BluezFlow::discoveryAnswered(std::optional<std::string_view> errorName) {
  if (errorName && classifyBusError(*errorName) == BusError::kAccessDenied) {
    denied_ = true;
    return settle();
  }
  return {};
}

// Another adapter took over with the state unchanged: no callback asks again, so scan there.
BluezSteps BluezFlow::scanIfMoved() {
  return scanMissing() ? applyScan() : BluezSteps{};
}

platform::CentralState BluezFlow::currentState() const {
  if (!bus_) return platform::kCentralUnsupported;
  if (!answered_) return platform::kCentralUnknown;
  if (denied_) return platform::kCentralUnauthorized;
  if (ownerLost_) return platform::kCentralResetting;
  if (owner_.empty() || !adapter_) return platform::kCentralUnsupported;
  return adapter_->state;
}

BluezSteps BluezFlow::settle(BluezSteps steps) {
  const platform::CentralState now = currentState();
  if (now == platform::kCentralUnknown) return steps;
  if (now != platform::kCentralPoweredOn) scanAdapter_.clear();
  // state_ starts unknown, which is never announced, so the first known state always differs.
  if (now != state_) {
    state_ = now;
    steps.push_back({Step::kNotify});
  }
  if (scanMissing()) steps.push_back({Step::kScanIfMoved});
  return steps;
}

bool BluezFlow::scanMissing() const {
  return scanRequested_ && state_ == platform::kCentralPoweredOn && adapter_ &&
         adapter_->path != scanAdapter_;
}

// Discovery starts once the filter is in place, so it never runs unfiltered.
BluezSteps BluezFlow::applyScan() {
  if (!bus_ || !adapter_ || owner_.empty()) return {};
  scanAdapter_ = adapter_->path;
  return {{Step::kSetFilter}};
}

}  // namespace korvale::sys
