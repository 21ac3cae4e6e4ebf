#include "broker/probe.hpp"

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

}  // namespace
}  // namespace korvale::mqtt
