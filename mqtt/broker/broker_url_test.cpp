#include "broker/broker_url.hpp"

#include <gtest/gtest.h>

namespace korvale::mqtt {
namespace {

TEST(BrokerUrl, ReadsWhatItCanAndSaysWhyNot) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
    bool tls;
  };
  const Case cases[] = {
      {"mqtt://broker.lan", "broker.lan", 1883, false},
      {"mqtt://127.0.0.1:18830/", "127.0.0.1", 18830, false},
      {"mqtts://broker.lan", "broker.lan", 8883, true},
      {"mqtts://[::1]:8884", "::1", 8884, true},
      {"http://broker", nullptr, 0, false},
      {"broker.lan:1883", nullptr, 0, false},
      {"mqtt://", nullptr, 0, false},
      {"mqtt://user:secret@broker", nullptr, 0, false},
      {"mqtt://broker:0", nullptr, 0, false},
      {"mqtt://broker:65536", nullptr, 0, false},
      {"mqtt://broker:12ab", nullptr, 0, false},
      {"mqtt://broker:", nullptr, 0, false},
      {"mqtt://broker/topic", nullptr, 0, false},
      {"mqtt://[::1", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto url = parseBrokerUrl(c.url, error);
    if (!c.host) {
      EXPECT_FALSE(url) << c.url;
      EXPECT_FALSE(error.empty()) << c.url;
      EXPECT_EQ(error.find("secret"), std::string::npos) << c.url;
      continue;
    }
    ASSERT_TRUE(url) << c.url << ": " << error;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->tls, c.tls) << c.url;
  }
}

}  // namespace
}  // namespace korvale::mqtt
