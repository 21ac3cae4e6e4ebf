/*
 * Plays BluezFlow through scripted bus events and compares the steps it returns and the state it
 * reports after each one. A script is a list of Beats, built from the small step and event helpers
 * so that it reads as a table. No step is carried out here: the script stands in for the central
 * and supplies the answers itself. The beats of one script run on one flow, so each expectation
 * rests on the events before it. A second test checks whose reports count as advertisements as the
 * scan, the power and the owner change.
 */
#include "platform/linux/bluez/bluez_flow.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace korvale::sys {

// GoogleTest finds this by argument-dependent lookup when a failed EXPECT_EQ prints a BluezSteps,
// so it must stay in BluezStep's own namespace, outside the unnamed one. Without it a mismatch
// would be printed as raw bytes.
void PrintTo(const BluezStep& step, std::ostream* os) {
  // Indexed by the value of Kind, so the names must follow the enum's order: kRetryFetch is 6 and
  // finds "retryFetch". A kind added to the enum needs its name at the same place here.
  static const char* const kNames[] = {
      "openBus",    "closeBus",  "watchSignals", "fetchObjects",   "cancelFetch", "clearObjects",
      "retryFetch", "reopenBus", "setFilter",    "startDiscovery", "notify",      "scanIfMoved"};
  *os << kNames[step.kind];
  // A zero delay is left out: retryIn(2s) prints as "retryFetch(2000 ms)", a plain fetch as
  // "fetchObjects".
  if (step.delay.count() != 0) *os << "(" << step.delay.count() << " ms)";
}

namespace {

using namespace std::chrono_literals;
using S = BluezStep;
using Event = std::function<BluezSteps(BluezFlow&)>;

// Opening the bus does not leave this state; the first answer or failure does.
constexpr platform::CentralState kUnknown = platform::kCentralUnknown;
// Expected when the adapter itself reports it, and when bluetoothd goes away after having
// answered.
constexpr platform::CentralState kResetting = platform::kCentralResetting;
// Expected for no system bus, no bluetoothd, no reply and no adapter alike; the steps are what
// tells these cases apart.
constexpr platform::CentralState kUnsupported = platform::kCentralUnsupported;
// Expected after AccessDenied, be it for the objects, the filter or the discovery.
constexpr platform::CentralState kUnauthorized = platform::kCentralUnauthorized;
constexpr platform::CentralState kOff = platform::kCentralPoweredOff;
constexpr platform::CentralState kOn = platform::kCentralPoweredOn;

// The three errors call for different recoveries of GetManagedObjects: AccessDenied and
// ServiceUnknown schedule no retry and wait for a new owner, while NoReply is retried after a
// delay.
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";

struct Beat {
  const char* event;
  Event run;
  // Compared element by element, so the order and the delays count as well. An empty list means
  // that the event must ask for nothing.
  BluezSteps steps;              // what the central must do
  // Checked even where no change is expected, to catch a state that moves without a notify.
  platform::CentralState state;  // afterwards
};

// These constants carry the default delay of zero. Equality includes the delay, so a flow that put
// a wait on one of these steps would fail the comparison.
const BluezStep openBus{S::kOpenBus};
const BluezStep closeBus{S::kCloseBus};
const BluezStep watch{S::kWatchSignals};
const BluezStep fetch{S::kFetchObjects};
const BluezStep cancelFetch{S::kCancelFetch};
const BluezStep clear{S::kClearObjects};
const BluezStep setFilter{S::kSetFilter};
const BluezStep startDiscovery{S::kStartDiscovery};
const BluezStep notify{S::kNotify};
// Called a step because scanIfMoved below is the event; both occur in the same stories, the step
// first and the central's call in answer to it later.
const BluezStep scanIfMovedStep{S::kScanIfMoved};
BluezStep retryIn(std::chrono::milliseconds delay) {
  return {S::kRetryFetch, delay};
}
BluezStep reopenIn(std::chrono::milliseconds delay) {
  return {S::kReopenBus, delay};
}

// Already an optional, so it fits loaded and adapters directly; a story passes std::nullopt where
// no adapter is left.
std::optional<BluezAdapterInUse> adapter(const char* path, platform::CentralState state) {
  return BluezAdapterInUse{path, state};
}

// Each event takes the flow as an argument instead of capturing one, so the same constant serves
// every story.
const Event start = [](BluezFlow& f) { return f.start(); };
const Event opened = [](BluezFlow& f) { return f.busOpened(); };
const Event unavailable = [](BluezFlow& f) { return f.busUnavailable(); };
const Event lost = [](BluezFlow& f) { return f.busLost(); };
const Event reopenDue = [](BluezFlow& f) { return f.reopenDue(); };
const Event retryDue = [](BluezFlow& f) { return f.fetchRetryDue(); };
const Event notSent = [](BluezFlow& f) { return f.fetchNotSent(); };
const Event scan = [](BluezFlow& f) { return f.scanRequested(); };
// No error name means that the call succeeded; filterRefused and discoveryRefused pass one.
const Event filterSet = [](BluezFlow& f) { return f.filterAnswered(std::nullopt); };
const Event discovering = [](BluezFlow& f) { return f.discoveryAnswered(std::nullopt); };
const Event scanIfMoved = [](BluezFlow& f) { return f.scanIfMoved(); };
// The event runs long after this function has returned, hence the capture by value. For the owner
// that copies the pointer and not the text, so pass a string literal; the same holds for the other
// helpers taking a const char*.
Event loaded(const char* owner, std::optional<BluezAdapterInUse> in) {
  return [=](BluezFlow& f) { return f.objectsLoaded(owner, in); };
}
Event failed(const char* error) {
  return [=](BluezFlow& f) { return f.objectsFailed(error); };
}
// An empty name says that bluetoothd has left the bus.
Event owner(const char* name) {
  return [=](BluezFlow& f) { return f.ownerChanged(name); };
}
// Unlike loaded, this carries no owner: it stands for a signal that arrives after the objects were
// fetched.
Event adapters(std::optional<BluezAdapterInUse> in) {
  return [=](BluezFlow& f) { return f.adaptersChanged(in); };
}
Event filterRefused(const char* error) {
  return [=](BluezFlow& f) { return f.filterAnswered(error); };
}
Event discoveryRefused(const char* error) {
  return [=](BluezFlow& f) { return f.discoveryAnswered(error); };
}

// Start-up on a bus with bluetoothd and hci0 on, the delegate asking for a scan on "on".
std::vector<Beat> scanning() {
  // Filter and discovery are separate beats because StartDiscovery is asked for only once the
  // filter call has been answered. The flow ends powered on with the scan running on hci0, ready
  // for a story to disturb it.
  return {{"start", start, {openBus}, kUnknown},
          {"bus opened", opened, {watch, fetch}, kUnknown},
          {"objects", loaded(":1.5", adapter("/org/bluez/hci0", kOn)), {notify}, kOn},
          {"delegate scans", scan, {setFilter}, kOn},
          {"filter set", filterSet, {startDiscovery}, kOn},
          {"discovering", discovering, {}, kOn}};
}

// Start-up up to the first GetManagedObjects.
std::vector<Beat> fetching() {
  // Ends with the fetch still pending, so the story appended to it chooses the first answer.
  return {{"start", start, {openBus}, kUnknown}, {"bus opened", opened, {watch, fetch}, kUnknown}};
}

// Takes the opening by value and extends that copy.
std::vector<Beat> then(std::vector<Beat> first, const std::vector<Beat>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

TEST(BluezFlow, FollowsTheBusAndBluetoothdThroughEachStory) {
  // The retry waits double from 1 s to 16 s and then stay at 30 s, since 32 s would pass
  // kFetchRetryCap. The reopen waits go 250 ms, 500 ms, 1 s, 2 s, 4 s and then 5 s, since 8 s
  // would pass kReopenCap. A successful answer starts the fetch waits over, so a later failure
  // waits 1 s again. A notify appears only where the state changes: the first missing reply turns
  // unknown into unsupported, the following ones change nothing.
  const struct {
    // Printed with the beat's event when a check fails, as event names such as "retry due" recur
    // within a story.
    const char* name;
    // When a wanted scan has to be set up again, the steps end in scanIfMoved, after any notify.
    // If the state callback has already asked for the scan, that later call must return nothing,
    // or the filter would be set twice. When hci1 takes over from hci0 while both are on, no
    // notify comes, and scanIfMoved is what sets the filter there. Timers may also fire late: a
    // retry or reopen that was overtaken must return no steps.
    std::vector<Beat> beats;
  } cases[] = {
      {"adapter on, scanned", scanning()},
      {"GetManagedObjects unanswered: sent again at doubling waits, capped, until it answers",
       then(fetching(),
            {{"no reply", failed(kNoReply), {clear, retryIn(1s), notify}, kUnsupported},
             {"retry due", retryDue, {fetch}, kUnsupported},
             {"no reply", failed(kNoReply), {clear, retryIn(2s)}, kUnsupported},
             {"retry due", retryDue, {fetch}, kUnsupported},
             {"no reply", failed(kNoReply), {clear, retryIn(4s)}, kUnsupported},
             {"retry due", retryDue, {fetch}, kUnsupported},
             {"no reply", failed(kNoReply), {clear, retryIn(8s)}, kUnsupported},
             {"retry due", retryDue, {fetch}, kUnsupported},
             {"no reply", failed(kNoReply), {clear, retryIn(16s)}, kUnsupported},
             {"retry due", retryDue, {fetch}, kUnsupported},
             {"no reply", failed(kNoReply), {clear, retryIn(30s)}, kUnsupported},
             {"retry due", retryDue, {fetch}, kUnsupported},
             {"no reply", failed(kNoReply), {clear, retryIn(30s)}, kUnsupported},
             {"retry due", retryDue, {fetch}, kUnsupported},
             {"answered", loaded(":1.5", adapter("/org/bluez/hci0", kOn)), {notify}, kOn},
             {"a stale retry", retryDue, {}, kOn},
             {"bluetoothd restarts", owner(""), {clear, cancelFetch, notify}, kResetting},
             {"new owner", owner(":1.6"), {clear, fetch}, kResetting},
             {"no reply again: waits from the start, still resetting",
              failed(kNoReply),
              {clear, retryIn(1s)},
              kResetting}})},
      {"a retry overtaken by a new owner is dropped",
       then(fetching(),
            {{"no reply", failed(kNoReply), {clear, retryIn(1s), notify}, kUnsupported},
             {"new owner", owner(":1.6"), {clear, fetch}, kUnsupported},
             {"old retry due", retryDue, {}, kUnsupported},
             {"answered", loaded(":1.6", adapter("/org/bluez/hci0", kOff)), {notify}, kOff}})},
      {"no bluetoothd: no retry, the owner's arrival fetches",
       then(fetching(),
            {{"service unknown", failed(kServiceUnknown), {clear, notify}, kUnsupported},
             {"no retry", retryDue, {}, kUnsupported},
             {"bluetoothd starts", owner(":1.9"), {clear, fetch}, kUnsupported},
             {"answered", loaded(":1.9", adapter("/org/bluez/hci0", kOn)), {notify}, kOn}})},
      {"GetManagedObjects not sent",
       then(fetching(), {{"not sent", notSent, {notify}, kUnsupported}})},
      {"refused by policy, then a new owner lets us in",
       then(fetching(),
            {{"access denied", failed(kAccessDenied), {notify}, kUnauthorized},
             {"new owner", owner(":1.9"), {clear, fetch}, kUnauthorized},
             {"answered", loaded(":1.9", adapter("/org/bluez/hci0", kOn)), {notify}, kOn}})},
      {"no system bus at start: tried again until the bus daemon is there",
       {{"start", start, {openBus}, kUnknown},
        {"no bus", unavailable, {reopenIn(250ms), notify}, kUnsupported},
        {"reopen due", reopenDue, {openBus}, kUnsupported},
        {"still none", unavailable, {reopenIn(500ms)}, kUnsupported},
        {"reopen due", reopenDue, {openBus}, kUnsupported},
        {"still none", unavailable, {reopenIn(1s)}, kUnsupported},
        {"reopen due", reopenDue, {openBus}, kUnsupported},
        {"still none", unavailable, {reopenIn(2s)}, kUnsupported},
        {"reopen due", reopenDue, {openBus}, kUnsupported},
        {"still none", unavailable, {reopenIn(4s)}, kUnsupported},
        {"reopen due", reopenDue, {openBus}, kUnsupported},
        {"still none", unavailable, {reopenIn(5s)}, kUnsupported},
        {"reopen due", reopenDue, {openBus}, kUnsupported},
        {"bus there", opened, {watch, fetch}, kUnsupported},
        {"objects", loaded(":1.5", adapter("/org/bluez/hci0", kOn)), {notify}, kOn},
        {"a stale reopen", reopenDue, {}, kOn}}},
      {"system bus lost while scanning: reopened once back, the scan asked for again",
       then(scanning(), {{"bus lost", lost, {closeBus, reopenIn(250ms), notify}, kUnsupported},
                         {"lost again", lost, {}, kUnsupported},
                         {"reopen due", reopenDue, {openBus}, kUnsupported},
                         {"not back yet", unavailable, {reopenIn(500ms)}, kUnsupported},
                         {"reopen due", reopenDue, {openBus}, kUnsupported},
                         {"bus back", opened, {watch, fetch}, kUnsupported},
                         {"objects",
                          loaded(":1.7", adapter("/org/bluez/hci0", kOn)),
                          {notify, scanIfMovedStep},
                          kOn},
                         {"delegate scans", scan, {setFilter}, kOn},
                         {"its state callback done", scanIfMoved, {}, kOn},
                         {"lost once more: waits from the start",
                          lost,
                          {closeBus, reopenIn(250ms), notify},
                          kUnsupported}})},
      {"bluetoothd restarts while scanning",
       then(scanning(), {{"gone", owner(""), {clear, cancelFetch, notify}, kResetting},
                         {"back", owner(":1.8"), {clear, fetch}, kResetting},
                         {"objects",
                          loaded(":1.8", adapter("/org/bluez/hci0", kOn)),
                          {notify, scanIfMovedStep},
                          kOn},
                         {"delegate scans", scan, {setFilter}, kOn},
                         {"its state callback done", scanIfMoved, {}, kOn}})},
      {"bluetoothd gone before it ever answered reads as no service",
       then(fetching(), {{"gone", owner(""), {clear, cancelFetch, notify}, kUnsupported}})},
      {"powered off and on: the state callback scans, no second filter",
       then(scanning(),
            {{"off", adapters(adapter("/org/bluez/hci0", kOff)), {notify}, kOff},
             {"on", adapters(adapter("/org/bluez/hci0", kOn)), {notify, scanIfMovedStep}, kOn},
             {"delegate scans", scan, {setFilter}, kOn},
             {"after the callback", scanIfMoved, {}, kOn}})},
      {"another adapter takes over, state unchanged: scanned there",
       then(scanning(),
            {{"hci1 first", adapters(adapter("/org/bluez/hci1", kOn)), {scanIfMovedStep}, kOn},
             {"check", scanIfMoved, {setFilter}, kOn},
             {"filter set", filterSet, {startDiscovery}, kOn}})},
      {"adapter resetting, removed, and none left",
       then(scanning(),
            {{"resetting", adapters(adapter("/org/bluez/hci0", kResetting)), {notify}, kResetting},
             {"removed", adapters(std::nullopt), {notify}, kUnsupported},
             {"scan without adapter", scan, {}, kUnsupported}})},
      {"filter refused by policy",
       then(scanning(), {{"delegate scans", scan, {setFilter}, kOn},
                         {"refused", filterRefused(kAccessDenied), {notify}, kUnauthorized}})},
      {"filter refused otherwise: discovery started anyway; its refusal by policy counts",
       then(scanning(), {{"delegate scans", scan, {setFilter}, kOn},
                         {"filter failed",
                          filterRefused("org.bluez.Error.InvalidArguments"),
                          {startDiscovery},
                          kOn},
                         {"in progress", discoveryRefused("org.bluez.Error.InProgress"), {}, kOn},
                         {"delegate scans", scan, {setFilter}, kOn},
                         {"filter set", filterSet, {startDiscovery}, kOn},
                         {"refused", discoveryRefused(kAccessDenied), {notify}, kUnauthorized}})},
  };
  for (const auto& c : cases) {
    // A fresh flow for each story, so no backoff wait, owner or scan request carries over from the
    // one before.
    BluezFlow flow;
    for (const Beat& beat : c.beats) {
      // Running the event changes the flow, so this has to come before the state check. EXPECT
      // lets the story go on after a mismatch; the first failure reported is the one to look at,
      // as later ones may follow from it.
      EXPECT_EQ(beat.run(flow), beat.steps) << c.name << ": " << beat.event;
      EXPECT_EQ(flow.state(), beat.state) << c.name << ": " << beat.event;
    }
  }
}

// Which reports are advertisements for the delegate: only once a scan is asked for, only while
// on, only from the adapter in use; and the owner whose signals count.
TEST(BluezFlow, CountsAdvertisementsOnlyFromTheAdapterInUseWhileOnAndScanning) {
  BluezFlow flow;
  // The returned steps are ignored here, since the stories above check them.
  flow.start();
  flow.busOpened();
  flow.objectsLoaded(":1.5", adapter("/org/bluez/hci0", kOn));
  // The owner is taken from the answer itself; no ownerChanged was needed.
  EXPECT_EQ(flow.owner(), ":1.5");
  // The adapter is on and in use, so only the missing scan request holds this back.
  EXPECT_FALSE(flow.countsAdvertisementsFrom("/org/bluez/hci0")) << "before the scan";
  flow.scanRequested();
  // Set by the request at once, before the filter or the discovery is answered.
  EXPECT_EQ(flow.scanAdapter(), "/org/bluez/hci0");
  EXPECT_TRUE(flow.countsAdvertisementsFrom("/org/bluez/hci0")) << "scanning";
  EXPECT_FALSE(flow.countsAdvertisementsFrom("/org/bluez/hci1")) << "another adapter";
  // The scan request outlives the power-off: once the adapter is on again its reports count
  // without a second scanRequested.
  flow.adaptersChanged(adapter("/org/bluez/hci0", kOff));
  EXPECT_FALSE(flow.countsAdvertisementsFrom("/org/bluez/hci0")) << "powered off";
  flow.adaptersChanged(adapter("/org/bluez/hci0", kOn));
  EXPECT_TRUE(flow.countsAdvertisementsFrom("/org/bluez/hci0")) << "on again";
  flow.ownerChanged("");
  EXPECT_EQ(flow.owner(), "");
  // The request still stands, but without an owner the state is no longer powered on.
  EXPECT_FALSE(flow.countsAdvertisementsFrom("/org/bluez/hci0")) << "bluetoothd gone";
}

}  // namespace
}  // namespace korvale::sys
