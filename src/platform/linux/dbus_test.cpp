/*
 * Runs the error classifier and the name-owner reader over tables of cases, then tests guarded,
 * which wraps callback bodies. Out of memory has to end at the wrapper and come back as 0, while
 * any other exception has to abort the process with its text. The last test sends the
 * out-of-memory case through sd-event's own dispatch.
 */
#include "platform/linux/dbus.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/linux/guarded.hpp"
#include "support/bus_messages.hpp"

namespace korvale::sys {
namespace {

using namespace korvale::testing;

// AccessDeniedX is there to catch prefix matching: only the exact error name counts as a refusal.
TEST(BusError, ARefusalAndNoAnswerAreToldFromAnyOtherFailure) {
  const struct {
    const char* name;
    BusError kind;
  } cases[] = {
      {"org.freedesktop.DBus.Error.AccessDenied", BusError::kAccessDenied},
      {"org.freedesktop.DBus.Error.ServiceUnknown", BusError::kOther},
      {"org.freedesktop.DBus.Error.NoReply", BusError::kNoReply},
      {"org.freedesktop.DBus.Error.TimedOut", BusError::kNoReply},
      {"org.freedesktop.DBus.Error.Timeout", BusError::kNoReply},
      {"org.bluez.Error.NotReady", BusError::kOther},
      {"org.freedesktop.DBus.Error.AccessDeniedX", BusError::kOther},
      {"", BusError::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyBusError(c.name), c.kind) << c.name;
}

TEST(NameOwnerChange, BelievedOnlyFromTheBusDriverAboutTheNameAsked) {
  Messages messages;
  const auto body = [](const char* name, const char* from, const char* to) {
    return seq({str(name), str(from), str(to)});
  };
  const struct {
    const char* name;
    Put body;
    const char* sender;
    bool believed;
    const char* oldOwner;
    const char* newOwner;
  } cases[] = {
      {"appears", body("org.bluez", "", ":1.7"), "org.freedesktop.DBus", true, "", ":1.7"},
      {"leaves", body("org.bluez", ":1.7", ""), "org.freedesktop.DBus", true, ":1.7", ""},
      {"another name", body("org.bluez.x", "", ":1.7"), "org.freedesktop.DBus", false, "", ""},
      {"sent by a peer", body("org.bluez", ":1.7", ""), ":1.9", false, "", ""},
      {"no sender", body("org.bluez", ":1.7", ""), nullptr, false, "", ""},
      {"short body", seq({str("org.bluez"), str("")}), "org.freedesktop.DBus", false, "", ""},
      {"wrong types", seq({str("org.bluez"), basic('u', 7u), str("")}), "org.freedesktop.DBus",
       false, "", ""},
  };
  for (const auto& c : cases) {
    // The change holds views into this message, so the message has to live until the owners are
    // compared.
    const MessagePtr m = messages.make(c.body, c.sender);
    const std::optional<NameOwnerChange> change = readNameOwnerChange(m.get(), "org.bluez");
    ASSERT_EQ(change.has_value(), c.believed) << c.name;
    // Rejected cases end here; the empty owners in their rows are only fillers.
    if (!change) continue;
    EXPECT_EQ(change->oldOwner, c.oldOwner) << c.name;
    EXPECT_EQ(change->newOwner, c.newOwner) << c.name;
  }
}

TEST(Guarded, RunningOutOfMemoryStopsAtTheCallbackAndReadsAsHandled) {
  int ran = 0;
  EXPECT_EQ(guarded([&] { ++ran; }), 0);
  EXPECT_EQ(guarded([&] {
              ++ran;
              throw std::bad_alloc();
            }),
            0);
  // Both bodies ran, so the second 0 comes from absorbing the throw, not from skipping the call.
  EXPECT_EQ(ran, 2);
}

// Any other exception is a defect. Dropped there, it would drop every event of its kind from
// then on without a word; it ends the process instead, with the exception's text.
TEST(GuardedDeathTest, AnyOtherExceptionEndsTheProcess) {
  // This style starts the test binary afresh for each child instead of only forking, so threads
  // already running cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto aborted = ::testing::KilledBySignal(SIGABRT);
  EXPECT_EXIT(guarded([] { throw std::runtime_error("decode"); }), aborted,
              "korvale: defect in a callback: decode\n");
  EXPECT_EXIT(guarded([] { throw std::out_of_range("index 7 past 3"); }), aborted,
              "korvale: defect in a callback: index 7 past 3\n");
  // The message of this exception is the standard library's own wording, so the pattern asks only
  // for the word variant.
  EXPECT_EXIT(guarded([] {
                const std::variant<int, std::string> value = 3;
                static_cast<void>(std::get<std::string>(value));
              }),
              aborted, "korvale: defect in a callback: .*variant");
}

// Through the C code that calls it: sd-event runs a source whose callback throws, and the loop
// neither unwinds nor disables the source (a negative return would).
TEST(Guarded, AThrowingSdEventCallbackLeavesTheLoopRunning) {
  sd_event* event = nullptr;
  ASSERT_GE(sd_event_new(&event), 0);
  int calls = 0;
  sd_event_source* source = nullptr;
  // A lambda without captures converts to the C function pointer sd-event wants, so the counter
  // travels through userdata.
  ASSERT_GE(sd_event_add_defer(
                event, &source,
                [](sd_event_source*, void* userdata) {
                  return guarded([&] {
                    ++*static_cast<int*>(userdata);
                    throw std::bad_alloc();
                  });
                },
                &calls),
            0);
  // A defer source starts as one-shot; without this it would be dispatched once and calls would
  // stop at 1.
  ASSERT_GE(sd_event_source_set_enabled(source, SD_EVENT_ON), 0);
  // Timeout 0 polls without waiting, and one run dispatches at most one source, so the two runs
  // should give two calls.
  EXPECT_GE(sd_event_run(event, 0), 0);
  EXPECT_GE(sd_event_run(event, 0), 0);
  EXPECT_EQ(calls, 2);
  // Starts as OFF so that the check below passes only if the getter really wrote ON.
  int enabled = SD_EVENT_OFF;
  EXPECT_GE(sd_event_source_get_enabled(source, &enabled), 0);
  EXPECT_EQ(enabled, SD_EVENT_ON);
  sd_event_source_unref(source);
  sd_event_unref(event);
}

}  // namespace
}  // namespace korvale::sys
