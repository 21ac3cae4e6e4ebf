/*
 * Writes message bodies of many shapes and checks what activeChange makes of each. A table pairs a
 * function that appends one body with the answer expected for it, and the loop below the table
 * turns each body into a message and decodes it. The cases vary the position, type and number of
 * the Active entries, the interface name and the shape of the body as a whole.
 */
#include "platform/linux/geoclue/geoclue_decode.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/linux/dbus.hpp"
#include "support/bus_messages.hpp"

namespace korvale::sys {
namespace {

using testing::Messages;

// A PropertiesChanged body as `append` writes it, sealed and ready to read.
MessagePtr changed(Messages& messages, const std::function<int(sd_bus_message*)>& append) {
  return messages.make([&](sd_bus_message* m) { testing::check(append(m)); });
}

// Written out instead of taken from kGeoclueClientInterface, so a change to that constant makes
// the cases that expect a value fail.
constexpr const char* kClient = "org.freedesktop.GeoClue2.Client";

TEST(ActiveChange, ReadsOnlyABooleanActiveOfTheClient) {
  Messages messages;
  const struct {
    const char* name;
    std::function<int(sd_bus_message*)> body;
    std::optional<bool> active;
  } cases[] = {
      {"true",
       [](sd_bus_message* m) {
         // After the type string come the interface, the entry count 1, the entry's key, variant
         // type and value, and last 0 as the count of invalidated names.
         return sd_bus_message_append(m, "sa{sv}as", kClient, 1, "Active", "b", 1, 0);
       },
       true},
      {"false",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sa{sv}as", kClient, 1, "Active", "b", 0, 0);
       },
       false},
      {"after other properties of nested types",
       [](sd_bus_message* m) {
         // Nested is a variant holding a variant that holds an array of two strings; the walk has
         // to step over all of it to reach Active.
         return sd_bus_message_append(m, "sa{sv}as", kClient, 3, "Location", "o", "/l/1", "Nested",
                                      "v", "as", 2, "a", "b", "Active", "b", 1, 1, "DesktopId");
       },
       true},
      {"before other properties",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sa{sv}as", kClient, 2, "Active", "b", 0,
                                      "DistanceThreshold", "u", 5u, 0);
       },
       false},
      {"Active as text",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sa{sv}as", kClient, 1, "Active", "s", "true", 0);
       },
       std::nullopt},
      {"Active as a number",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sa{sv}as", kClient, 1, "Active", "u", 1u, 0);
       },
       std::nullopt},
      {"Active as a variant in a variant",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sa{sv}as", kClient, 1, "Active", "v", "b", 1, 0);
       },
       std::nullopt},
      {"wrongly typed Active does not hide a later one",
       [](sd_bus_message* m) {
         // The text entry leaves the result unset and the walk goes on, so the boolean entry after
         // it still decides.
         return sd_bus_message_append(m, "sa{sv}as", kClient, 2, "Active", "s", "x", "Active", "b",
                                      1, 0);
       },
       true},
      {"no Active",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sa{sv}as", kClient, 1, "DesktopId", "s", "k", 0);
       },
       std::nullopt},
      {"Active only invalidated",
       [](sd_bus_message* m) {
         // No changed entries and one invalidated name, which comes without a value.
         return sd_bus_message_append(m, "sa{sv}as", kClient, 0, 1, "Active");
       },
       std::nullopt},
      {"another interface",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sa{sv}as", "org.freedesktop.GeoClue2.Location", 1,
                                      "Active", "b", 1, 0);
       },
       std::nullopt},
      {"a body of another shape",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "sas", kClient, 1, "Active"); },
       std::nullopt},
      {"no body", [](sd_bus_message*) { return 0; }, std::nullopt},
  };
  for (const auto& c : cases) {
    MessagePtr m = changed(messages, c.body);
    // Comparing optionals keeps false apart from nothing, so a missing Active cannot pass for an
    // inactive client.
    EXPECT_EQ(activeChange(m.get()), c.active) << c.name;
  }
}

}  // namespace
}  // namespace korvale::sys
