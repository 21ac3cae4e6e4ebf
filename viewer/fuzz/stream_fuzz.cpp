// Any bytes as a record stream: nothing may crash, nothing drawn or printed may hold a control
// character, and reading the stream in two pieces and merging must give what one pass gives.
// The same bytes as a fleet's pipe (sensors, their news, the details the live screen keeps) must
// draw every page safely too.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/feed.hpp"
#include "../src/summary.hpp"
#include "../src/view.hpp"
#include "support/push_lines.hpp"

namespace {

using namespace korvale::view;
using korvale::LineReader;

void read(std::string_view bytes, std::size_t piece, Model& model, bool fleet = false) {
  Feed feed(model, fleet, fleet);
  LineReader reader(4096, 256);
  korvale::testing::pushLines(reader, bytes, feed, piece);
  reader.finish(feed);
}

void requireNoControl(std::string_view text, bool newlines) {
  for (unsigned char c : text)
    if ((c < 0x20 && !(newlines && c == '\n')) || c == 0x7F) std::abort();
}

std::string screen(const Model& model, int width, int height, Page page = Page::kMain,
                   bool fleet = false) {
  UiState ui;
  ui.deviceSort = DeviceSort::kRate;
  ui.page = page;
  ui.fleet = fleet;
  ui.filter = "a";
  std::string out;
  for (const Line& line : layout(model, ui, model.lastTs() + 30, width, height).lines)
    for (const Span& span : line) out += span.text;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  Model whole;
  read(stream, piece, whole);
  const std::string text = summary(whole);
  requireNoControl(text, true);
  requireNoControl(screen(whole, 80, 24), false);
  requireNoControl(screen(whole, 7, 3), false);

  // Cut after a line feed, so that each piece holds whole lines.
  std::size_t cut = stream.size() * data[1] / 256;
  cut = stream.find('\n', cut);
  cut = cut == std::string_view::npos ? stream.size() : cut + 1;
  Model first, second;
  read(stream.substr(0, cut), piece, first);
  read(stream.substr(cut), piece, second);
  first.merge(std::move(second));
  if (summary(first) != text || screen(first, 80, 24) != screen(whole, 80, 24)) std::abort();

  Model fleet;
  read(stream, piece, fleet, true);
  requireNoControl(summary(fleet), true);
  for (const Page page : {Page::kMain, Page::kDetail, Page::kHelp})
    requireNoControl(screen(fleet, 100, 40, page, true), false);
  return 0;
}
