#pragma once

#include <string>

#include "base/input.hpp"

namespace korvale::view {

// The live dashboard on the terminal until the user quits or a signal ends it. `source` names the
// input in the header. Returns the exit status.
int runScreen(Input& input, const std::string& source);

}  // namespace korvale::view
