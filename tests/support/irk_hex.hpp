#pragma once

#include <string>
#include <string_view>

#include "base/fleet_identity.hpp"
#include "base/hex.hpp"

namespace korvale::testing {

// The 32 lower-case hex digits of `irk`, most significant first: an IRK as the tests spell it.
inline std::string irkHex(const Irk& irk) {
  return hexText(std::string_view(reinterpret_cast<const char*>(irk.data()), irk.size()),
                 HexCase::kLower);
}

}  // namespace korvale::testing
