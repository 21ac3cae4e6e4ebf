#include "relay.hpp"

#include <gtest/gtest.h>

namespace korvale::mqtt {
namespace {

TEST(TlsFailure, OnlyARefusalByTheBrokersTlsEndsTheRun) {
  // The texts libmosquitto logs from OpenSSL's error queue (OpenSSL 3).
  const struct {
    const char* name;
    const char* logged;
    bool final;
  } cases[] = {
      {"unknown CA", "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed",
       true},
      {"alert from the broker",
       "OpenSSL Error[0]: error:0A000410:SSL routines::sslv3 alert handshake failure", true},
      {"wrong protocol", "OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number",
       true},
      // A broker saving its database on the way out still listens, and closes what it accepted.
      {"closed in the handshake",
       "OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading", false},
      {"socket error, nothing from OpenSSL", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsFailureIsFinal(c.logged), c.final) << c.name;
}

// Every sensor's readers (korvale-view, dashboards) take these bytes: the counts in this order, the
// time with four decimals.
TEST(StatsPayload, KeepsItsExactForm) {
  Counts counts;
  counts.records = 12;
  counts.delivered = 10;
  counts.bad[static_cast<std::size_t>(Bad::NotObject)] = 2;
  counts.bad[static_cast<std::size_t>(Bad::Rejected)] = 1;
  EXPECT_EQ(statsPayload(counts, 3, 4, 1766112323.1),
            R"({"type":"stats","records":12,"delivered":10,"spooled":3,"dropped":4,"skipped":3,)"
            R"("not_object":2,"no_type":0,"bad_topic":0,"too_long":0,"partial":0,"rejected":1,)"
            R"("ts":1766112323.1000})");
}

}  // namespace
}  // namespace korvale::mqtt
