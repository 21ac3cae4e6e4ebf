#pragma once

#include <vector>

#include "model.hpp"
#include "view.hpp"

namespace korvale::view {

// The pages beside the main one: every field of a device or a network, and the keys.

void deviceDetail(const DeviceRow& row, double now, int width, std::vector<Line>& out);
void networkDetail(const NetworkInfo& n, const Model& model, int width, std::vector<Line>& out);
void helpPage(int width, int height, std::vector<Line>& out);

}  // namespace korvale::view
