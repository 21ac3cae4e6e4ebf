#pragma once

#include <string>

#include "model.hpp"

namespace korvale::view {

// Plain-text tables of everything the model holds, for scripts: sorted, aligned by display
// width, stream texts sanitized, and nothing in it but what the input says (no clock).
std::string summary(const Model& model);

// Labels of the skip reasons, as the summary and the screen show them.
std::string_view skipLabel(Skip why);

}  // namespace korvale::view
