/*
 * Plays scripted events into a GeoclueFlow and checks the steps it returns and the raw status it
 * then holds, with no bus involved. Each script is a list of beats run in order on one flow, so a
 * beat's expectation depends on the beats before it. The events are small callables that forward
 * to one flow method each, which lets the table read as a story. A second test follows only the
 * waits between attempts to reopen the bus.
 */
#include "platform/linux/geoclue/geoclue_flow.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvale::sys {
namespace {

using S = GeoclueStep;
using Event = std::function<GeoclueSteps(GeoclueFlow&)>;

// One event and what must follow from it. The steps are compared as a vector, so their order
// counts: {kStop, kNotify} does not match {kNotify, kStop}.
struct Beat {
  const char* event;
  Event run;
  GeoclueSteps steps;   // what the manager must do
  std::int32_t status;  // the raw status afterwards
};

const Event request = [](GeoclueFlow& f) { return f.requestAuthorization(); };
// Gives a step only on a client we stopped ourselves; at other times it just records the wish,
// which startAnswered reads later.
const Event startUpdates = [](GeoclueFlow& f) { return f.startUpdates(); };
const Event stopUpdates = [](GeoclueFlow& f) { return f.stopUpdates(); };
const Event created = [](GeoclueFlow& f) { return f.clientCreated(); };
const Event desktopIdSet = [](GeoclueFlow& f) { return f.desktopIdAnswered(); };
// No error name means that Start succeeded.
const Event started = [](GeoclueFlow& f) { return f.startAnswered(std::nullopt); };
// Accepted while Start is still unanswered as well. It sets the status but leaves the phase alone,
// so the answer to Start is still taken afterwards and notifies a second time.
const Event active = [](GeoclueFlow& f) { return f.activeChanged(true); };
// Counts as a revocation, status 2, unless our own Stop came first; then the flow returns nothing
// and the status stays 3.
const Event inactive = [](GeoclueFlow& f) { return f.activeChanged(false); };
const Event gone = [](GeoclueFlow& f) { return f.serviceGone(); };
// Ignored while a GetClient is in flight, since that call will be answered; after a failure it
// starts the whole exchange afresh.
const Event back = [](GeoclueFlow& f) { return f.serviceBack(); };
const Event noBus = [](GeoclueFlow& f) { return f.noBus(); };
// Leaves the flow in its no-bus phase, so that reopenFailed or busOpened can follow. Once the bus
// is open, a late call returns no steps.
const Event reopenDue = [](GeoclueFlow& f) { return f.reopenDue(); };
const Event reopenFailed = [](GeoclueFlow& f) { return f.reopenFailed(); };
const Event busOpened = [](GeoclueFlow& f) { return f.busOpened(); };
// The callable keeps only the pointer, so the text must outlive it; string literals and constants
// do.
Event refused(const char* error) {
  return [error](GeoclueFlow& f) { return f.clientRefused(error); };
}
Event startFailed(const char* error) {
  return [error](GeoclueFlow& f) { return f.startAnswered(error); };
}

// Leads to status 2 as a refusal, whereas the ServiceUnknown and Failed names in the table lead to
// 1.
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// How the monitor's construction drives the flow up to a sent Start.
std::vector<Beat> upToStart() {
  // The status stays 0 throughout, because nothing here answers Start. The second beat returns no
  // steps but matters later: without it the flow would send Stop as soon as Start succeeded.
  return {{"request", request, {S::kGetClient}, 0},
          {"start updates", startUpdates, {}, 0},
          {"client created", created, {S::kSetDesktopId}, 0},
          {"DesktopId set", desktopIdSet, {S::kStart}, 0}};
}

// Takes the first list by value, so it can be extended and returned without touching the caller's.
std::vector<Beat> then(std::vector<Beat> first, const std::vector<Beat>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Two flags explain the less obvious beats. A stop before Start is answered returns nothing and
// only clears the wish for updates; the answer then gives kStop and kNotify and marks the Stop as
// ours, so the Active false after it changes nothing. When GeoClue leaves, the first loss asks
// again with status 0, and a second loss before any client is created gives up with status 1. A
// created client clears that mark, so a later loss asks again.
TEST(GeoclueFlow, FollowsGeoClueThroughEachStory) {
  const struct {
    const char* name;
    // Losing GeoClue or the bus forgets that a Stop was sent, but not that updates are unwanted.
    // That is why the stories that stop and then lose either one expect kStop again after the next
    // successful Start.
    std::vector<Beat> beats;
  } cases[] = {
      {"allowed, Active before Start's answer, then our own Stop",
       then(upToStart(), {{"Active true", active, {S::kNotify}, 3},
                          {"Start answered", started, {S::kNotify}, 3},
                          {"stop updates", stopUpdates, {S::kStop}, 3},
                          {"Active false after our Stop", inactive, {}, 3},
                          {"stop again", stopUpdates, {S::kStop}, 3}})},
      {"updates started again after our own Stop",
       then(upToStart(), {{"Start answered", started, {S::kNotify}, 3},
                          {"stop updates", stopUpdates, {S::kStop}, 3},
                          {"Active false after our Stop", inactive, {}, 3},
                          {"start updates again", startUpdates, {S::kStart}, 3},
                          {"Start answered again", started, {S::kNotify}, 3},
                          {"start while running", startUpdates, {}, 3}})},
      {"allowed, Start's answer before Active",
       then(upToStart(), {{"Start answered", started, {S::kNotify}, 3},
                          {"Active true", active, {S::kNotify}, 3}})},
      {"refused by Start",
       then(upToStart(), {{"Start refused", startFailed(kAccessDenied), {S::kNotify}, 2},
                          {"late Active", active, {}, 2}})},
      {"Start failing otherwise",
       then(upToStart(),
            {{"Start failed", startFailed("org.freedesktop.DBus.Error.Failed"), {S::kNotify}, 1}})},
      {"revoked by GeoClue and granted again",
       then(upToStart(), {{"Start answered", started, {S::kNotify}, 3},
                          {"Active false", inactive, {S::kNotify}, 2},
                          {"Active true", active, {S::kNotify}, 3}})},
      {"stop asked before Start answered",
       then(upToStart(), {{"stop updates", stopUpdates, {}, 0},
                          {"Start answered", started, {S::kStop, S::kNotify}, 3},
                          {"Active false after our Stop", inactive, {}, 3}})},
      {"no GeoClue on the bus",
       {{"request", request, {S::kGetClient}, 0},
        {"GetClient refused",
         refused("org.freedesktop.DBus.Error.ServiceUnknown"),
         {S::kNotify},
         1}}},
      {"GetClient refused by policy",
       {{"request", request, {S::kGetClient}, 0},
        {"GetClient refused", refused(kAccessDenied), {S::kNotify}, 2}}},
      {"GetClient answered with something unreadable",
       {{"request", request, {S::kGetClient}, 0}, {"bad answer", refused(""), {S::kNotify}, 1}}},
      {"GetClient held, GeoClue leaves: asked again, its new instance answers",
       {{"request", request, {S::kGetClient}, 0},
        {"gone", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0},
        {"back", back, {}, 0},
        {"client created", created, {S::kSetDesktopId}, 0}}},
      {"GeoClue stopped while running: asked again, the bus starts it, allowed again",
       then(upToStart(),
            {{"Start answered", started, {S::kNotify}, 3},
             {"gone", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0},
             {"back", back, {}, 0},
             {"client created", created, {S::kSetDesktopId}, 0},
             {"DesktopId set", desktopIdSet, {S::kStart}, 0},
             {"Active true", active, {S::kNotify}, 3},
             {"Start answered", started, {S::kNotify}, 3},
             {"gone once more", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0}})},
      {"GeoClue stopped while running, and the bus cannot start it again",
       then(upToStart(),
            {{"Start answered", started, {S::kNotify}, 3},
             {"gone", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0},
             {"GetClient refused",
              refused("org.freedesktop.DBus.Error.ServiceUnknown"),
              {S::kNotify},
              1},
             {"appears of itself", back, {S::kDropSession, S::kGetClient, S::kNotify}, 0}})},
      {"the instance asked again leaves without answering: not asked a third time",
       {{"request", request, {S::kGetClient}, 0},
        {"gone", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0},
        {"gone again", gone, {S::kDropSession, S::kNotify}, 1},
        {"back", back, {S::kDropSession, S::kGetClient, S::kNotify}, 0},
        {"client created", created, {S::kSetDesktopId}, 0},
        {"gone after answering", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0}}},
      {"GeoClue leaves before we asked anything",
       {{"gone", gone, {S::kDropSession, S::kNotify}, 1},
        {"back", back, {S::kDropSession, S::kNotify}, 0}}},
      {"the bus starts GeoClue for our GetClient",
       {{"request", request, {S::kGetClient}, 0},
        {"appears", back, {}, 0},
        {"client created", created, {S::kSetDesktopId}, 0}}},
      {"GeoClue restarts after our Stop: asked again, stopped again",
       then(upToStart(), {{"Start answered", started, {S::kNotify}, 3},
                          {"stop updates", stopUpdates, {S::kStop}, 3},
                          {"gone", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0},
                          {"back", back, {}, 0},
                          {"client created", created, {S::kSetDesktopId}, 0},
                          {"DesktopId set", desktopIdSet, {S::kStart}, 0},
                          {"Start answered", started, {S::kStop, S::kNotify}, 3}})},
      {"answers from an instance that left are ignored",
       then(upToStart(), {{"gone", gone, {S::kDropSession, S::kGetClient, S::kNotify}, 0},
                          {"stale Start answer", started, {}, 0},
                          {"stale Active", inactive, {}, 0}})},
      {"no system bus until it comes",
       {{"request", request, {S::kGetClient}, 0},
        {"start updates", startUpdates, {}, 0},
        {"no bus", noBus, {S::kDropSession, S::kCloseBus, S::kReopenBus, S::kNotify}, 1},
        {"no bus again", noBus, {}, 1},
        {"a name appearing", back, {}, 1},
        {"a stale answer", created, {}, 1},
        {"time to try", reopenDue, {S::kOpenBus}, 1},
        {"still no bus", reopenFailed, {S::kReopenBus}, 1},
        {"time to try again", reopenDue, {S::kOpenBus}, 1},
        {"the bus is there", busOpened, {S::kGetClient, S::kNotify}, 0},
        {"a late timer", reopenDue, {}, 0},
        {"client created", created, {S::kSetDesktopId}, 0},
        {"DesktopId set", desktopIdSet, {S::kStart}, 0},
        {"Start answered", started, {S::kNotify}, 3}}},
      {"bus lost while running: asked again on the new connection, stopped again",
       then(upToStart(),
            {{"Start answered", started, {S::kNotify}, 3},
             {"stop updates", stopUpdates, {S::kStop}, 3},
             {"bus lost", noBus, {S::kDropSession, S::kCloseBus, S::kReopenBus, S::kNotify}, 1},
             {"time to try", reopenDue, {S::kOpenBus}, 1},
             {"the bus is back", busOpened, {S::kGetClient, S::kNotify}, 0},
             {"client created", created, {S::kSetDesktopId}, 0},
             {"DesktopId set", desktopIdSet, {S::kStart}, 0},
             {"Start answered", started, {S::kStop, S::kNotify}, 3}})},
      {"bus lost while GeoClue is out of reach: the loss itself is told",
       {{"request", request, {S::kGetClient}, 0},
        {"GetClient refused",
         refused("org.freedesktop.DBus.Error.ServiceUnknown"),
         {S::kNotify},
         1},
        {"bus lost", noBus, {S::kDropSession, S::kCloseBus, S::kReopenBus, S::kNotify}, 1},
        {"time to try", reopenDue, {S::kOpenBus}, 1},
        {"the bus is back", busOpened, {S::kGetClient, S::kNotify}, 0}}},
      {"Active before any client is ignored",
       {{"request", request, {S::kGetClient}, 0}, {"Active true", active, {}, 0}}},
  };
  for (const auto& c : cases) {
    // A fresh flow for each case, so no phase or flag carries over from the story before.
    GeoclueFlow flow;
    for (const Beat& beat : c.beats) {
      // The event runs here, so the status check has to come after it. A mismatch does not end the
      // story, and later beats may then fail as a consequence: look at the first one reported.
      EXPECT_EQ(beat.run(flow), beat.steps) << c.name << ": " << beat.event;
      EXPECT_EQ(flow.status(), beat.status) << c.name << ": " << beat.event;
    }
  }
}

// The connection is tried again at waits doubling to a few seconds, from the start after each
// connection made.
TEST(GeoclueFlow, TriesTheBusAgainAtGrowingWaits) {
  using std::chrono::milliseconds;
  GeoclueFlow flow;
  flow.requestAuthorization();
  // Losing the bus already draws the first wait, 250 ms, so the list starts with it before any
  // attempt has failed.
  flow.noBus();
  std::vector<milliseconds> waits{flow.reopenDelay()};
  // Six failed attempts add six waits to the first, seven in all. Each doubles the one before
  // until 4000 would become 8000, which the cap holds at 5000; the last wait stays there.
  for (int i = 0; i < 6; ++i) {
    flow.reopenDue();
    // This is the call that draws the next wait; reopenDue only asks for the connection to be
    // opened.
    flow.reopenFailed();
    waits.push_back(flow.reopenDelay());
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{
                       milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(2000),
                       milliseconds(4000), milliseconds(5000), milliseconds(5000)}));
  // Needed for two reasons: it resets the waits, and it leaves the no-bus phase. Without it the
  // noBus below would return early and the delay would still read 5000.
  flow.busOpened();
  flow.noBus();
  EXPECT_EQ(flow.reopenDelay(), milliseconds(250));
}

}  // namespace
}  // namespace korvale::sys
