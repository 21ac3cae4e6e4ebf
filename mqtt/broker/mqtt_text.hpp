#pragma once

#include <string_view>

namespace korvale::mqtt {

// Whether `text` is what an MQTT broker takes as a UTF-8 string (a topic, a client id, a user
// name): well-formed UTF-8 with no surrogates and no NUL, and none of the code points that MQTT
// lets a broker refuse, which mosquitto does by closing the connection: the C0 and C1 controls,
// DEL, and the noncharacters (U+FDD0..U+FDEF, and U+xFFFE and U+xFFFF in every plane).
bool validMqttText(std::string_view text);

}  // namespace korvale::mqtt
