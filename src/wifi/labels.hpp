#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wifi_client.hpp"

namespace korvale {

// The label of the first security type the network supports, asked in a fixed order of
// precedence; "기타" when it supports none of them.
std::string_view securityLabel(const platform::WifiNetwork& network);

// "20MHz".."160MHz" for raw widths 1..4; "" for anything else or no channel.
std::string_view widthLabel(std::optional<std::int64_t> channelWidth);

// "2.4GHz", "5GHz", "6GHz" for raw bands 1..3; "" for anything else or no channel.
std::string_view bandLabel(std::optional<std::int64_t> channelBand);

// Whether the lower-cased SSID contains a phone-hotspot keyword, compared under canonical
// equivalence. Text that is not valid UTF-8 never matches.
bool looksLikeHotspot(std::string_view ssid);

// The BSSID when there is one, else "SSID#chN#band#security".
std::string networkID(std::string_view ssid, std::string_view bssid, std::int64_t channelNumber,
                      std::string_view bandLabel, std::string_view securityLabel);

}  // namespace korvale
