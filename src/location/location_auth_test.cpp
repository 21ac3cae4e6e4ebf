#include "location/location_auth.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_location_manager.hpp"
#include "output/emitter.hpp"

namespace korvale {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Sends every record to an in-memory file for the length of a test.
class LocationAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("loc_state", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    saved_ = outHandle;
    outHandle = fd_;
  }
  void TearDown() override {
    outHandle = saved_;
    close(fd_);
  }

  // Every line written so far, parsed.
  std::vector<json> records() const {
    struct stat st {};
    fstat(fd_, &st);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    if (pread(fd_, data.data(), data.size(), 0) != st.st_size) ADD_FAILURE() << "short read";
    std::vector<json> out;
    std::istringstream lines(data);
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  FakeLocationManager& lm() { return *script_.created; }

  FakeLocationManager::Script script_;

 private:
  int fd_ = -1;
  std::optional<int> saved_;
};

TEST_F(LocationAuthTest, ConstructsInOrderAndWritesOneRecordBeforeReturning) {
  script_.status = 0;
  LocationAuth auth(FakeLocationManager::factory(script_));

  EXPECT_EQ(script_.calls, (Calls{"create", "setDelegate", "requestAlwaysAuthorization",
                                  "startUpdatingLocation", "authorizationStatus"}));
  EXPECT_EQ(lm().delegate(), &auth);
  const std::vector<json> written = records();
  ASSERT_EQ(written.size(), 1u);
  const json& record = written[0];
  EXPECT_EQ(record.size(), 3u) << record;
  EXPECT_EQ(record["type"], "loc_state");
  EXPECT_EQ(record["state"], "not_determined");
  EXPECT_TRUE(record["ts"].is_number_float()) << record;
}

TEST_F(LocationAuthTest, MapsEveryRawStatusToItsWord) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "not_determined"}, {1, "restricted"},      {2, "denied"},
      {3, "authorized"},     {4, "authorized"},      {5, "unknown"},
      {-1, "unknown"},       {INT32_MIN, "unknown"}, {INT32_MAX, "unknown"},
  };
  LocationAuth auth(FakeLocationManager::factory(script_));
  for (const auto& [raw, word] : cases) {
    script_.status = raw;
    auth.locationManagerDidChangeAuthorization(lm());
    EXPECT_EQ(records().back()["state"], word) << "raw " << raw;
  }
  EXPECT_EQ(records().size(), 1 + std::size(cases));
}

TEST_F(LocationAuthTest, ReportsEveryCallbackEvenWhenNothingChanged) {
  script_.status = 3;
  LocationAuth auth(FakeLocationManager::factory(script_));
  auth.locationManagerDidChangeAuthorization(lm());
  auth.locationManagerDidChangeAuthorization(lm());

  const std::vector<json> written = records();
  ASSERT_EQ(written.size(), 3u);
  for (const json& record : written) {
    EXPECT_EQ(record["type"], "loc_state");
    EXPECT_EQ(record["state"], "authorized");
  }
}

TEST_F(LocationAuthTest, ReadsTheStatusFromItsOwnManagerNotTheCallbacksArgument) {
  script_.status = 3;
  LocationAuth auth(FakeLocationManager::factory(script_));
  FakeLocationManager::Script strangerScript;
  strangerScript.status = 2;
  FakeLocationManager stranger(strangerScript);

  auth.locationManagerDidChangeAuthorization(stranger);

  EXPECT_EQ(records().back()["state"], "authorized");
  EXPECT_TRUE(strangerScript.calls.empty());
  EXPECT_EQ(script_.calls.back(), "authorizationStatus");
}

TEST_F(LocationAuthTest, ADeliveryOfLocationsStopsUpdatesWithoutARecordEachTime) {
  LocationAuth auth(FakeLocationManager::factory(script_));
  script_.calls.clear();

  auth.locationManagerDidUpdateLocations(lm(), {"/org/freedesktop/GeoClue2/Location/1"});
  auth.locationManagerDidUpdateLocations(lm(), {});

  EXPECT_EQ(script_.calls, (Calls{"stopUpdatingLocation", "stopUpdatingLocation"}));
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace korvale
