#include "options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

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

TEST(Options, SizesAndUsageErrors) {
  EXPECT_EQ(parseSize("64M"), std::uint64_t{64} << 20);
  EXPECT_EQ(parseSize("512k"), std::uint64_t{512} << 10);
  EXPECT_EQ(parseSize("1000"), 1000u);
  EXPECT_FALSE(parseSize("M"));
  EXPECT_FALSE(parseSize("-1M"));
  std::string error;
  auto o = parseOptions({"--sensor", "kitchen", "--spool-size", "1M", "scan.jsonl"}, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->sensor, "kitchen");
  EXPECT_EQ(o->spoolSize, std::uint64_t{1} << 20);
  EXPECT_EQ(o->input, "scan.jsonl");
  const std::vector<std::vector<std::string>> refused = {
      {"--sensor", "a/b"},         {"--prefix", "a/#"},       {"--spool-size", "1K"},
      {"--broker", "tcp://x"},     {"--cafile", "ca.pem"},    {"--cert", "c.pem"},
      {"--password", "secret"},    {"--sensor"},              {"a", "b"},
      {"--rooms-file", "r.conf"},  {"--rooms", "--id-key", "fleet.key"},
      {"--rooms", "--irk-file", "irks"},
  };
  for (const auto& args : refused) {
    error.clear();
    EXPECT_FALSE(parseOptions(args, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
    EXPECT_EQ(error.find("secret"), std::string::npos) << args[0];
  }
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvale-mqtt-config-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/mqtt.conf";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  std::string dir_, path_;
};

TEST_F(Config, ReadsCredentialsOnlyFromAPrivateFile) {
  write("# broker login\nusername = sensor-1\npassword =  s3cr3t pass \n", 0600);
  std::string error;
  auto c = readCredentials(path_, error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->username, "sensor-1");
  EXPECT_EQ(c->password, "s3cr3t pass");

  for (const mode_t mode : {0640, 0604, 0620, 0660}) {
    chmod(path_.c_str(), mode);
    error.clear();
    EXPECT_FALSE(readCredentials(path_, error)) << std::oct << mode;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << std::oct << mode;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << std::oct << mode;
  }
}

TEST_F(Config, RefusesWhatItCannotReadWithoutShowingIt) {
  const char* bad[] = {"username sensor\n", "pasword = s3cr3t\n", "password = s3cr3t\n"};
  for (const char* text : bad) {
    write(text, 0600);
    std::string error;
    EXPECT_FALSE(readCredentials(path_, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << text;
  }
  std::string error;
  EXPECT_FALSE(readCredentials(dir_, error));
  EXPECT_FALSE(readCredentials(dir_ + "/absent", error));
}

}  // namespace
}  // namespace korvale::mqtt
