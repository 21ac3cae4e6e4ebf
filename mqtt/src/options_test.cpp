/*
 * Checks how sizes and command lines are read, without opening a file or a connection. The tests
 * run tables of cases and print the text, name or first argument of a row that fails. Accepted
 * lines are checked by the fields they set, refused ones by a piece of their message, so the rest
 * of the wording can change freely.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvale::mqtt {
namespace {

// The upper bound is tried from both sides and in both forms: 1024G and 1099511627776 are the same
// 2^40 bytes, and one step more in either form is refused.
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
  // Optionals are compared, so a refused size cannot pass for a size of 0.
  for (const auto& c : cases) EXPECT_EQ(parseSize(c.text), c.bytes) << c.text;
}

// The rows give the same settings in different places, so one set of expectations serves them all.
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
    // ASSERT ends the test here, because the lines below dereference the result.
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
  // After "--" even "-h" is a file name, not a request for help.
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
    // A fresh string for each row, so a message left by the row before cannot satisfy the search.
    std::string error;
    EXPECT_FALSE(parseOptions(c.args, error)) << c.args[0];
    EXPECT_NE(error.find(c.says), std::string::npos) << c.args[0] << ": " << error;
    // A password typed on the command line by mistake must not be echoed in the error, which may
    // end up in a log.
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.args[0];
  }
}

}  // namespace
}  // namespace korvale::mqtt
