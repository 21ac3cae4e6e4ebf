#include "platform/linux/bluez/discovery_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/bus_messages.hpp"

namespace korvale::sys {
namespace {

using namespace korvale::testing;

// The filter's entries as text, key=signature:value, in the order sent.
std::vector<std::string> filterEntries(sd_bus_message* m) {
  std::vector<std::string> entries;
  EXPECT_GT(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    EXPECT_GT(sd_bus_message_read_basic(m, 's', &key), 0);
    EXPECT_GT(sd_bus_message_peek_type(m, nullptr, &contents), 0);
    std::string entry = std::string(key) + "=" + contents + ":";
    EXPECT_GT(sd_bus_message_enter_container(m, 'v', contents), 0);
    if (std::string_view(contents) == "s") {
      const char* s = nullptr;
      EXPECT_GT(sd_bus_message_read_basic(m, 's', &s), 0);
      entry += s;
    } else if (std::string_view(contents) == "b") {
      int b = 0;
      EXPECT_GT(sd_bus_message_read_basic(m, 'b', &b), 0);
      entry += b ? "true" : "false";
    } else if (std::string_view(contents) == "n") {
      std::int16_t n = 0;
      EXPECT_GT(sd_bus_message_read_basic(m, 'n', &n), 0);
      entry += std::to_string(n);
    } else if (std::string_view(contents) == "as") {
      EXPECT_GT(sd_bus_message_enter_container(m, 'a', "s"), 0);
      const char* s = nullptr;
      while (sd_bus_message_read_basic(m, 's', &s) > 0) entry += std::string(s) + ",";
      EXPECT_GE(sd_bus_message_exit_container(m), 0);
    } else {
      EXPECT_GE(sd_bus_message_skip(m, contents), 0);
    }
    EXPECT_GE(sd_bus_message_exit_container(m), 0);
    EXPECT_GE(sd_bus_message_exit_container(m), 0);
    entries.push_back(entry);
  }
  EXPECT_GE(sd_bus_message_exit_container(m), 0);
  return entries;
}

// The RSSI entry is a proximity condition: bluetoothd after 5.87 (e004414a1) signals RSSI at every
// report only under one, and without it a steady advertiser with neither manufacturer nor service
// data gives no record. -127 is the lowest that bluetoothd takes (5.66 and upstream both refuse
// less), below the signal window's -120: the kernel then drops only reports with RSSI 127 ("not
// available"), which the window turns away anyway.
TEST(DiscoveryFilter, LeDuplicatesAsAskedAndTheRssiCondition) {
  using Entries = std::vector<std::string>;
  Messages messages;
  const struct {
    platform::ScanRequest request;
    Entries want;
  } cases[] = {
      {{{}, true}, {"Transport=s:le", "DuplicateData=b:true", "RSSI=n:-127"}},
      {{{}, false}, {"Transport=s:le", "DuplicateData=b:false", "RSSI=n:-127"}},
      {{{{"180D"}, {"FE2C1234"}}, true},
       {"Transport=s:le", "DuplicateData=b:true", "RSSI=n:-127", "UUIDs=as:180D,FE2C1234,"}},
  };
  for (const auto& c : cases) {
    MessagePtr m = messages.make(
        [&](sd_bus_message* raw) { ASSERT_GE(appendDiscoveryFilter(raw, c.request), 0); });
    EXPECT_EQ(filterEntries(m.get()), c.want);
  }
}

}  // namespace
}  // namespace korvale::sys
