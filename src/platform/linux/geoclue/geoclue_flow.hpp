#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/backoff.hpp"
#include "platform/location_manager.hpp"

namespace korvale::sys {

// What the GeoClue manager must do on the bus after an event, in the order given. When the
// authorization callback is due it is always the last step.
enum class GeoclueStep {
  kDropSession,   // forget the GeoClue instance: its pending call, signal matches, client
  kGetClient,     // ask GeoClue's Manager for a client
  kSetDesktopId,  // name ourselves on the client; GeoClue refuses Start without it
  kStart,         // the client's Start
  kStop,          // the client's Stop
  kCloseBus,      // drop the connection to the system bus with its matches
  kReopenBus,     // call reopenDue after reopenDelay()
  kOpenBus,       // connect to the system bus; report busOpened or reopenFailed
  kNotify,        // run the authorization callback
};
using GeoclueSteps = std::vector<GeoclueStep>;

// The raw status a failed GeoClue call leaves: a refusal is "denied", anything else means the
// service cannot be used ("restricted").
platform::AuthorizationStatus rawStatusForError(std::string_view errorName);

// The raw authorization status and the client's progress, driven by what GeoClue answers and
// signals. Holds no bus: the manager feeds it events and carries out the steps it returns.
// Raw status: 0 until GeoClue has answered (again, after it or the bus left), 1 no service or no
// bus, 2 refused or deactivated, 3 running.
class GeoclueFlow {
 public:
  platform::AuthorizationStatus status() const { return status_; }

  // Calls from the monitor.
  GeoclueSteps requestAuthorization();
  GeoclueSteps startUpdates();
  GeoclueSteps stopUpdates();

  // Answers to our calls. An empty error name stands for an answer we cannot read.
  GeoclueSteps clientCreated();
  GeoclueSteps clientRefused(std::string_view errorName);
  GeoclueSteps desktopIdAnswered();
  GeoclueSteps startAnswered(std::optional<std::string_view> errorName);

  // Signals from GeoClue and the bus.
  GeoclueSteps activeChanged(bool active);
  GeoclueSteps serviceGone();
  GeoclueSteps serviceBack();
  // No bus at all, or the connection to it is lost: "restricted" until a connection is made
  // again, tried after waits that grow to a few seconds, as the bus daemon may be restarting.
  GeoclueSteps noBus();
  GeoclueSteps reopenDue();
  GeoclueSteps reopenFailed();
  GeoclueSteps busOpened();
  // The wait the last kReopenBus step asked for.
  std::chrono::milliseconds reopenDelay() const { return reopenDelay_; }

  static constexpr std::chrono::milliseconds kReopenFirst{250};
  static constexpr std::chrono::milliseconds kReopenCap{5000};

 private:
  enum class Phase {
    kIdle,
    kAwaitingClient,
    kAwaitingDesktopId,
    kAwaitingStart,
    kStarted,
    kFailed,
    kNoBus
  };

  GeoclueSteps fail(std::string_view errorName);

  platform::AuthorizationStatus status_ = platform::kAuthorizationNotDetermined;
  Phase phase_ = Phase::kIdle;
  bool authorizationRequested_ = false;
  bool updatesWanted_ = false;
  // Set once we have sent Stop to this client: the Active change it causes is ours, not
  // GeoClue's revocation.
  bool stopSent_ = false;
  // Set when GeoClue's leaving made us ask again, cleared by the next client we are given.
  bool askedAfterLoss_ = false;
  Backoff reopen_{kReopenFirst, kReopenCap};
  std::chrono::milliseconds reopenDelay_{0};
};

}  // namespace korvale::sys
