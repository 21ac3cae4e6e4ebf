#include "options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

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

TEST(Options, Sizes) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"64M", std::uint64_t{64} << 20},
      {"512k", std::uint64_t{512} << 10},
      {"1000", 1000},
      {"1024G", kMaxSize},
      {"1099511627776", kMaxSize},
      {"1025G", std::nullopt},
      {"1099511627777", std::nullopt},
      {"99999999G", std::nullopt},            // past the bound
      {"17179869184G", std::nullopt},         // 2^64 bytes: would wrap to 0
      {"999999999999999999G", std::nullopt},  // and far past it
      {"M", std::nullopt},
      {"-1M", std::nullopt},
      {"1.5G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSize(c.text), c.bytes) << c.text;
}

TEST(Options, AnyOrderAndEitherValueForm) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"options first", {"--sensor", "kitchen", "--spool-size", "1M", "scan.jsonl"}},
      {"FILE first", {"scan.jsonl", "--sensor", "kitchen", "--spool-size", "1M"}},
      {"FILE between", {"--sensor=kitchen", "scan.jsonl", "--spool-size=1M"}},
      {"after --", {"--spool-size", "1M", "--sensor", "kitchen", "--", "scan.jsonl"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto o = parseOptions(c.args, error);
    ASSERT_TRUE(o) << c.name << ": " << error;
    EXPECT_EQ(o->sensor, "kitchen") << c.name;
    EXPECT_EQ(o->spoolSize, std::uint64_t{1} << 20) << c.name;
    EXPECT_EQ(o->input, "scan.jsonl") << c.name;
    EXPECT_FALSE(o->help || o->version) << c.name;
  }
  std::string error;
  for (const char* help : {"-h", "--help"}) EXPECT_TRUE(parseOptions({help}, error)->help) << help;
  for (const char* version : {"-V", "--version"})
    EXPECT_TRUE(parseOptions({version}, error)->version) << version;
  EXPECT_EQ(parseOptions({"-"}, error)->input, "-");
  EXPECT_EQ(parseOptions({"--", "-h"}, error)->input, "-h");
  const auto url = parseOptions({"--broker=mqtts://[::1]:8884", "--cafile=ca.pem"}, error);
  ASSERT_TRUE(url) << error;
  EXPECT_EQ(url->broker.where(), "[::1]:8884");
  EXPECT_EQ(url->cafile, "ca.pem");
}

TEST(Options, UsageErrorsSayWhat) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--sensor", "a/b"}, "the sensor name must be one topic level"},
      {{"--sensor", "a\u0085b"}, "the sensor name must be one topic level"},
      {{"--sensor=\xEF\xBF\xBE"}, "the sensor name must be one topic level"},
      {{"--sensor", "rooms"}, "a sensor cannot be named rooms"},
      {{"--prefix", "a/#"}, "the prefix must be topic levels"},
      {{"--prefix", "site/\x1b[2J"}, "the prefix must be topic levels"},
      {{"--client-id", "id\xC2\x9B"}, "the client id must be"},
      {{"--spool-size", "1K"}, "from 64K to 1024G"},
      {{"--spool-size", "99999999G"}, "from 64K to 1024G"},
      {{"--broker", "tcp://x"}, "mqtt:// or mqtts://"},
      {{"--cafile", "ca.pem"}, "give the broker as mqtts://"},
      {{"--broker", "mqtts://x", "--cert", "c.pem"}, "--cert and --key go together"},
      {{"--password", "secret"}, "unknown option '--password'"},
      {{"--password=secret"}, "unknown option '--password'"},
      {{"--rooms=secret"}, "unknown option '--rooms'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-hx"}, "unknown option '-x'"},
      {{"--sensor"}, "option '--sensor' needs a value"},
      {{"a", "b"}, "only one FILE"},
      {{"--rooms-file", "r.conf"}, "are for --rooms"},
      {{"--rooms", "--id-key", "fleet.key"}, "--id-key and --irk-file go together"},
      {{"--rooms", "--irk-file", "irks"}, "--id-key and --irk-file go together"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseOptions(c.args, error)) << c.args[0];
    EXPECT_NE(error.find(c.says), std::string::npos) << c.args[0] << ": " << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.args[0];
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
  const char* bad[] = {"username sensor\n", "pasword = s3cr3t\n", "password = s3cr3t\n",
                       "username = a\xC2\x85\npassword = s3cr3t\n"};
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
