#include "platform/linux/geoclue/geoclue_decode.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "platform/linux/dbus.hpp"

namespace korvale::linux {
namespace {

// A bus that never connects, only to build and read messages.
class Messages {
 public:
  Messages() {
    sd_bus* raw = nullptr;
    sd_bus_new(&raw);
    bus_.reset(raw);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    sd_bus_set_fd(bus_.get(), fds_[0], fds_[0]);
    sd_bus_start(bus_.get());
  }
  ~Messages() { close(fds_[1]); }

  // A PropertiesChanged signal with the body `append` writes, sealed and ready to read.
  MessagePtr signal(const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus_.get(), &raw, "/org/freedesktop/GeoClue2/Client/1",
                                        "org.freedesktop.DBus.Properties", "PropertiesChanged"),
              0);
    MessagePtr m(raw);
    EXPECT_GE(append(m.get()), 0);
    EXPECT_GE(sd_bus_message_seal(m.get(), ++cookie_, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(m.get(), true), 0);
    return m;
  }

 private:
  BusPtr bus_;
  int fds_[2] = {-1, -1};
  uint64_t cookie_ = 0;
};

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
    MessagePtr m = messages.signal(c.body);
    EXPECT_EQ(activeChange(m.get()), c.active) << c.name;
  }
}

}  // namespace
}  // namespace korvale::linux
