#include "platform/linux/geoclue/geoclue_flow.hpp"

#include "platform/linux/dbus.hpp"

namespace korvale::sys {

using Step = GeoclueStep;

platform::AuthorizationStatus rawStatusForError(std::string_view errorName) {
  return classifyBusError(errorName) == BusError::accessDenied ? platform::kAuthorizationDenied
                                                               : platform::kAuthorizationRestricted;
}

GeoclueSteps GeoclueFlow::requestAuthorization() {
  authorizationRequested_ = true;
  if (phase_ != Phase::idle) return {};
  phase_ = Phase::awaitingClient;
  return {Step::getClient};
}

GeoclueSteps GeoclueFlow::startUpdates() {
  updatesWanted_ = true;
  // Updates stopped by us on a running client: start it again.
  if (phase_ == Phase::started && stopSent_) {
    stopSent_ = false;
    phase_ = Phase::awaitingStart;
    return {Step::start};
  }
  return {};
}

// Every stop is passed on: GeoClue takes a repeated Stop as a no-op.
GeoclueSteps GeoclueFlow::stopUpdates() {
  updatesWanted_ = false;
  // Before Start has answered there is nothing to stop yet; its answer sends the Stop.
  if (phase_ != Phase::started) return {};
  stopSent_ = true;
  return {Step::stop};
}

GeoclueSteps GeoclueFlow::clientCreated() {
  if (phase_ != Phase::awaitingClient) return {};
  askedAfterLoss_ = false;
  phase_ = Phase::awaitingDesktopId;
  return {Step::setDesktopId};
}

GeoclueSteps GeoclueFlow::clientRefused(std::string_view errorName) {
  if (phase_ != Phase::awaitingClient) return {};
  return fail(errorName);
}

// Start follows whatever Set answered: Start's own answer decides the status.
GeoclueSteps GeoclueFlow::desktopIdAnswered() {
  if (phase_ != Phase::awaitingDesktopId) return {};
  phase_ = Phase::awaitingStart;
  return {Step::start};
}

// GeoClue decides the permission only when a client starts, so Start is the request itself;
// when updates are no longer wanted by the time it succeeds, the client is stopped again.
GeoclueSteps GeoclueFlow::startAnswered(std::optional<std::string_view> errorName) {
  if (phase_ != Phase::awaitingStart) return {};
  if (errorName) return fail(*errorName);
  phase_ = Phase::started;
  status_ = platform::kAuthorizationAlways;
  if (!updatesWanted_ && !stopSent_) {
    stopSent_ = true;
    return {Step::stop, Step::notify};
  }
  return {Step::notify};
}

GeoclueSteps GeoclueFlow::activeChanged(bool active) {
  if (phase_ != Phase::awaitingStart && phase_ != Phase::started) return {};
  if (active) {
    status_ = platform::kAuthorizationAlways;
  } else {
    if (stopSent_) return {};  // our own Stop
    status_ = platform::kAuthorizationDenied;
  }
  return {Step::notify};
}

// GeoClue leaving does not mean it cannot be had: it is asked again by its well-known name, so
// the bus starts it again where it can, and only the answer to that tells whether it is out of
// reach. Once only until an instance answers, so that one dying before it answers is not
// started over and over.
GeoclueSteps GeoclueFlow::serviceGone() {
  if (phase_ == Phase::noBus) return {};
  stopSent_ = false;
  if (authorizationRequested_ && !askedAfterLoss_) {
    askedAfterLoss_ = true;
    phase_ = Phase::awaitingClient;
    status_ = platform::kAuthorizationNotDetermined;
    return {Step::dropSession, Step::getClient, Step::notify};
  }
  phase_ = Phase::idle;
  status_ = platform::kAuthorizationRestricted;
  return {Step::dropSession, Step::notify};
}

GeoclueSteps GeoclueFlow::serviceBack() {
  // A GetClient in flight is answered by the instance that just appeared: the bus started it
  // for that very call, or the call was queued while it was away.
  if (phase_ == Phase::noBus || phase_ == Phase::awaitingClient) return {};
  stopSent_ = false;
  status_ = platform::kAuthorizationNotDetermined;
  if (!authorizationRequested_) {
    phase_ = Phase::idle;
    return {Step::dropSession, Step::notify};
  }
  phase_ = Phase::awaitingClient;
  return {Step::dropSession, Step::getClient, Step::notify};
}

// Whatever comes on the next connection starts from nothing, as at start.
GeoclueSteps GeoclueFlow::noBus() {
  if (phase_ == Phase::noBus) return {};
  phase_ = Phase::noBus;
  stopSent_ = false;
  askedAfterLoss_ = false;
  reopenDelay_ = reopen_.next();
  status_ = platform::kAuthorizationRestricted;
  return {Step::dropSession, Step::closeBus, Step::reopenBus, Step::notify};
}

GeoclueSteps GeoclueFlow::reopenDue() {
  if (phase_ != Phase::noBus) return {};
  return {Step::openBus};
}

GeoclueSteps GeoclueFlow::reopenFailed() {
  if (phase_ != Phase::noBus) return {};
  reopenDelay_ = reopen_.next();
  return {Step::reopenBus};
}

// Not known again until GeoClue answers on the new connection.
GeoclueSteps GeoclueFlow::busOpened() {
  if (phase_ != Phase::noBus) return {};
  reopen_.reset();
  status_ = platform::kAuthorizationNotDetermined;
  if (!authorizationRequested_) {
    phase_ = Phase::idle;
    return {Step::notify};
  }
  phase_ = Phase::awaitingClient;
  return {Step::getClient, Step::notify};
}

GeoclueSteps GeoclueFlow::fail(std::string_view errorName) {
  phase_ = Phase::failed;
  status_ = rawStatusForError(errorName);
  return {Step::notify};
}

}  // namespace korvale::sys
