#include "session.hpp"

#include <gtest/gtest.h>

namespace korvale::mqtt {
namespace {

// Every sensor's readers (korvale-view, dashboards) take these bytes: the counts in this order, the
// time with four decimals.
TEST(StatsPayload, KeepsItsExactForm) {
  Counts counts;
  counts.records = 12;
  counts.delivered = 10;
  counts.bad[static_cast<std::size_t>(Bad::kNotObject)] = 2;
  counts.bad[static_cast<std::size_t>(Bad::kRejected)] = 1;
  EXPECT_EQ(statsPayload(counts, 3, 4, 1766112323.1),
            R"({"type":"stats","records":12,"delivered":10,"spooled":3,"dropped":4,"skipped":3,)"
            R"("not_object":2,"no_type":0,"bad_topic":0,"too_long":0,"partial":0,"rejected":1,)"
            R"("ts":1766112323.1000})");
}

}  // namespace
}  // namespace korvale::mqtt
