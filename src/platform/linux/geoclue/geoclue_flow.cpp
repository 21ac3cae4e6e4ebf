#include "platform/linux/geoclue/geoclue_flow.hpp"

#include "platform/linux/dbus.hpp"

namespace korvale::sys {

using Step = GeoclueStep;

platform::AuthorizationStatus rawStatusForError(std::string_view errorName) {
  return classifyBusError(errorName) == BusError::kAccessDenied
             ? platform::kAuthorizationDenied
             : platform::kAuthorizationRestricted;
}

GeoclueSteps GeoclueFlow::requestAuthorization() {
  authorizationRequested_ = true;
  if (phase_ != Phase::kIdle) return {};
  phase_ = Phase::kAwaitingClient;
  return {Step::kGetClient};
}

GeoclueSteps GeoclueFlow::startUpdates() {
  updatesWanted_ = true;
  // Updates stopped by us on a running client: start it again.
  if (phase_ == Phase::kStarted && stopSent_) {
    stopSent_ = false;
    phase_ = Phase::kAwaitingStart;
    return {Step::kStart};
  }
  return {};
}

// Every stop is passed on: GeoClue takes a repeated Stop as a no-op.
GeoclueSteps GeoclueFlow::stopUpdates() {
  updatesWanted_ = false;
  // Before Start has answered there is nothing to stop yet; its answer sends the Stop.
  if (phase_ != Phase::kStarted) return {};
  stopSent_ = true;
  return {Step::kStop};
}

GeoclueSteps GeoclueFlow::clientCreated() {
  if (phase_ != Phase::kAwaitingClient) return {};
  askedAfterLoss_ = false;
  phase_ = Phase::kAwaitingDesktopId;
  return {Step::kSetDesktopId};
}

GeoclueSteps GeoclueFlow::clientRefused(std::string_view errorName) {
  if (phase_ != Phase::kAwaitingClient) return {};
  return fail(errorName);
}

// Start follows whatever Set answered: Start's own answer decides the status.
GeoclueSteps GeoclueFlow::desktopIdAnswered() {
  if (phase_ != Phase::kAwaitingDesktopId) return {};
  phase_ = Phase::kAwaitingStart;
  return {Step::kStart};
}

// GeoClue decides the permission only when a client starts, so Start is the request itself;
// when updates are no longer wanted by the time it succeeds, the client is stopped again.
GeoclueSteps GeoclueFlow::startAnswered(std::optional<std::string_view> errorName) {
  if (phase_ != Phase::kAwaitingStart) return {};
  if (errorName) return fail(*errorName);
  phase_ = Phase::kStarted;
  status_ = platform::kAuthorizationAlways;
  if (!updatesWanted_ && !stopSent_) {
    stopSent_ = true;
    return {Step::kStop, Step::kNotify};
  }
  return {Step::kNotify};
}

GeoclueSteps GeoclueFlow::activeChanged(bool active) {
  if (phase_ != Phase::kAwaitingStart && phase_ != Phase::kStarted) return {};
  if (active) {
    status_ = platform::kAuthorizationAlways;
  } else {
    if (stopSent_) return {};  // our own Stop
    status_ = platform::kAuthorizationDenied;
  }
  return {Step::kNotify};
}

// GeoClue leaving does not mean it cannot be had: it is asked again by its well-known name, so
// the bus starts it again where it can, and only the answer to that tells whether it is out of
// reach. Once only until an instance answers, so that one dying before it answers is not
// started over and over.
GeoclueSteps GeoclueFlow::serviceGone() {
  if (phase_ == Phase::kNoBus) return {};
  stopSent_ = false;
  if (authorizationRequested_ && !askedAfterLoss_) {
    askedAfterLoss_ = true;
    phase_ = Phase::kAwaitingClient;
    status_ = platform::kAuthorizationNotDetermined;
    return {Step::kDropSession, Step::kGetClient, Step::kNotify};
  }
  phase_ = Phase::kIdle;
  status_ = platform::kAuthorizationRestricted;
  return {Step::kDropSession, Step::kNotify};
}

GeoclueSteps GeoclueFlow::serviceBack() {
  // A GetClient in flight is answered by the instance that just appeared: the bus started it
  // for that very call, or the call was queued while it was away.
  if (phase_ == Phase::kNoBus || phase_ == Phase::kAwaitingClient) return {};
  stopSent_ = false;
  status_ = platform::kAuthorizationNotDetermined;
  if (!authorizationRequested_) {
    phase_ = Phase::kIdle;
    return {Step::kDropSession, Step::kNotify};
  }
  phase_ = Phase::kAwaitingClient;
  return {Step::kDropSession, Step::kGetClient, Step::kNotify};
}

// Whatever comes on the next connection starts from nothing, as at start.
GeoclueSteps GeoclueFlow::noBus() {
  if (phase_ == Phase::kNoBus) return {};
  phase_ = Phase::kNoBus;
  stopSent_ = false;
  askedAfterLoss_ = false;
  reopenDelay_ = reopen_.next();
  status_ = platform::kAuthorizationRestricted;
  return {Step::kDropSession, Step::kCloseBus, Step::kReopenBus, Step::kNotify};
}

GeoclueSteps GeoclueFlow::reopenDue() {
  if (phase_ != Phase::kNoBus) return {};
  return {Step::kOpenBus};
}

GeoclueSteps GeoclueFlow::reopenFailed() {
  if (phase_ != Phase::kNoBus) return {};
  reopenDelay_ = reopen_.next();
  return {Step::kReopenBus};
}

// Not known again until GeoClue answers on the new connection.
GeoclueSteps GeoclueFlow::busOpened() {
  if (phase_ != Phase::kNoBus) return {};
  reopen_.reset();
  status_ = platform::kAuthorizationNotDetermined;
  if (!authorizationRequested_) {
    phase_ = Phase::kIdle;
    return {Step::kNotify};
  }
  phase_ = Phase::kAwaitingClient;
  return {Step::kGetClient, Step::kNotify};
}

GeoclueSteps GeoclueFlow::fail(std::string_view errorName) {
  phase_ = Phase::kFailed;
  status_ = rawStatusForError(errorName);
  return {Step::kNotify};
}

}  // namespace korvale::sys
