#include "broker/fleet.hpp"

#include <gtest/gtest.h>

namespace korvale::mqtt {
namespace {

TEST(RecordSensor, OnlyARecordOnItsTypesTopicNamesASensor) {
  const std::string ble = R"({"type":"ble","id":"A1","rssi":-50,"ts":1})";
  const std::string wifi = R"({"type":"wifi","items":[],"ts":1})";
  const struct {
    const char* name;
    std::string topic, payload;
    const char* sensor;  // nullptr: not a record topic
  } cases[] = {
      {"ble record", "korvale/kitchen/ble", ble, "kitchen"},
      {"retained state", "korvale/hall/wifi", wifi, "hall"},
      {"deeper prefix", "site/2f/korvale/hall/ble", ble, "hall"},
      {"the ble copy under its id", "korvale/kitchen/ble/A1", ble, nullptr},
      {"type and topic disagree", "korvale/kitchen/wifi", ble, nullptr},
      {"status", "korvale/kitchen/status", "online", nullptr},
      {"stats", "korvale/kitchen/stats", R"({"type":"stats","records":1})", nullptr},
      {"no prefix", "kitchen/ble", ble, nullptr},
      {"empty sensor", "korvale//ble", ble, nullptr},
      {"TAB in the sensor", "korvale/kit\tchen/ble", ble, nullptr},
      {"line feed in the payload", "korvale/kitchen/ble", ble + "\n" + ble, nullptr},
  };
  for (const auto& c : cases) {
    const auto sensor = recordSensor(c.topic, c.payload);
    if (c.sensor) {
      ASSERT_TRUE(sensor.has_value()) << c.name;
      EXPECT_EQ(*sensor, c.sensor) << c.name;
    } else {
      EXPECT_FALSE(sensor.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvale::mqtt
