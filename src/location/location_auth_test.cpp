/*
 * Runs LocationAuth against a scripted fake location manager and checks the manager calls it makes
 * and the "loc_state" records it writes. A test sets the script's status, constructs the monitor,
 * invokes its callbacks directly and then reads the script's call list and the captured records.
 * Construction itself writes one record, so the expected counts start from one.
 */
#include "location/location_auth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_location_manager.hpp"
#include "support/record_capture.hpp"

namespace korvale {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Catches every record the monitor writes.
class LocationAuthTest : public ::testing::Test {
 protected:
  const std::vector<json>& records() const { return capture_.records; }
  ProducerHooks hooks() { return capture_.hooks(); }

  // Usable only after a LocationAuth has been built with the script's factory, which is what sets
  // `created`.
  FakeLocationManager& lm() { return *script_.created; }

  // Shared with the fake: changing `status` here changes what the next authorization reading
  // returns, and the fake adds its calls to `calls`.
  FakeLocationManager::Script script_;

 private:
  testing::RecordCapture capture_;
};

TEST_F(LocationAuthTest, ConstructsInOrderAndWritesOneRecordBeforeReturning) {
  script_.status = 0;
  LocationAuth auth(FakeLocationManager::factory(script_), hooks());

  // The whole list is compared in order: the delegate is set before permission is requested, and
  // the status is read last.
  EXPECT_EQ(script_.calls, (Calls{"create", "setDelegate", "requestAlwaysAuthorization",
                                  "startUpdatingLocation", "authorizationStatus"}));
  EXPECT_EQ(lm().delegate(), &auth);
  const std::vector<json> written = records();
  ASSERT_EQ(written.size(), 1u);
  const json& record = written[0];
  EXPECT_EQ(record.size(), 3u) << record;
  EXPECT_EQ(record["type"], "loc_state");
  EXPECT_EQ(record["state"], "not_determined");
  EXPECT_EQ(record["ts"], testing::RecordCapture::kTime) << record;
}

TEST_F(LocationAuthTest, MapsEveryRawStatusToItsWord) {
  // 3 and 4 share one word. 5 and -1 are the nearest values outside the known range, and the
  // 32-bit limits must also give "unknown" rather than fail.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "not_determined"}, {1, "restricted"},      {2, "denied"},
      {3, "authorized"},     {4, "authorized"},      {5, "unknown"},
      {-1, "unknown"},       {INT32_MIN, "unknown"}, {INT32_MAX, "unknown"},
  };
  LocationAuth auth(FakeLocationManager::factory(script_), hooks());
  for (const auto& [raw, word] : cases) {
    script_.status = raw;
    auth.locationManagerDidChangeAuthorization(lm());
    EXPECT_EQ(records().back()["state"], word) << "raw " << raw;
  }
  // The extra one is the record written during construction, before the loop.
  EXPECT_EQ(records().size(), 1 + std::size(cases));
}

TEST_F(LocationAuthTest, ReportsEveryCallbackEvenWhenNothingChanged) {
  script_.status = 3;
  LocationAuth auth(FakeLocationManager::factory(script_), hooks());
  auth.locationManagerDidChangeAuthorization(lm());
  auth.locationManagerDidChangeAuthorization(lm());

  const std::vector<json> written = records();
  // One record from construction and one per callback; equal states are not merged.
  ASSERT_EQ(written.size(), 3u);
  for (const json& record : written) {
    EXPECT_EQ(record["type"], "loc_state");
    EXPECT_EQ(record["state"], "authorized");
  }
}

TEST_F(LocationAuthTest, ReadsTheStatusFromItsOwnManagerNotTheCallbacksArgument) {
  script_.status = 3;
  LocationAuth auth(FakeLocationManager::factory(script_), hooks());
  FakeLocationManager::Script strangerScript;
  // A reading taken from the argument would give "denied", so the two sources cannot be confused.
  // The stranger's empty call list further down shows it was not even asked.
  strangerScript.status = 2;
  FakeLocationManager stranger(strangerScript);

  auth.locationManagerDidChangeAuthorization(stranger);

  EXPECT_EQ(records().back()["state"], "authorized");
  EXPECT_TRUE(strangerScript.calls.empty());
  EXPECT_EQ(script_.calls.back(), "authorizationStatus");
}

TEST_F(LocationAuthTest, ADeliveryOfLocationsStopsUpdatesWithoutARecordEachTime) {
  LocationAuth auth(FakeLocationManager::factory(script_), hooks());
  // Drops the calls made during construction, leaving only those caused by the deliveries.
  script_.calls.clear();

  auth.locationManagerDidUpdateLocations(lm(), {"/org/freedesktop/GeoClue2/Location/1"});
  // An empty delivery stops the updates as well, since the list's contents play no part.
  auth.locationManagerDidUpdateLocations(lm(), {});

  EXPECT_EQ(script_.calls, (Calls{"stopUpdatingLocation", "stopUpdatingLocation"}));
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace korvale
