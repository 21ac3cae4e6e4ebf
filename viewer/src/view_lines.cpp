/*
 * Builds the single lines that the screen is made of, along with the small text and time
 * conversions they use. Most of the work is in segmentLine(), which decides which parts of a
 * status or key line survive a narrow terminal. Widths are measured in terminal columns through
 * displayWidth(), not in bytes.
 */
#include "view_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace korvale::view {

std::string fixed1(double value) {
  char text[32];
  // The negated test sends NaN here too, and keeps a huge value from filling the buffer with
  // digits.
  if (!(value < 1e12)) return ">1e12";
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

Line blank(int width) {
  return LineBuilder(width).done();
}

// A panel's title rule: "─ Bluetooth: 3 devices  sort: signal ───…", reversed when focused.
Line titleLine(std::string text, bool focused, int width) {
  const std::string title = sanitize(text);
  LineBuilder b(width);
  b.raw("─ ", {}).raw(title, {.bold = true}).raw(" ", {});
  const int used = displayWidth("─ ") + displayWidth(title) + 1;
  std::string rule;
  for (int i = used; i < width; ++i) rule += "─";
  b.raw(rule, {});
  return b.done(focused ? Style{.bold = true, .reverse = true} : Style{});
}

std::string rangeText(int first, int shown, std::size_t total) {
  // Empty when the whole list is on screen. With first = 4, 5 rows shown and 20 in all it gives
  // "rows 5-9 of 20", counted from one.
  if (static_cast<std::size_t>(shown) >= total) return "";
  return "  rows " + std::to_string(total == 0 ? 0 : first + 1) + "-" +
         std::to_string(first + shown) + " of " + std::to_string(total);
}

// The last segment may be cut short only if at least this many of its columns, or all of a shorter
// one, still fit.
constexpr int kCutTo = 16;
Line segmentLine(const std::vector<Segment>& given, int width, std::string_view gap) {
  struct Placed : Segment {
    std::size_t order;
  };
  std::vector<Placed> segments, dropped;
  for (std::size_t i = 0; i < given.size(); ++i) segments.push_back({given[i], i});
  auto total = [&](std::size_t count) {
    int sum = 1;  // the leading space
    for (std::size_t i = 0; i < count; ++i)
      sum += displayWidth(segments[i].text) + (i ? displayWidth(gap) : 0);
    return sum;
  };
  // Finds the segment to drop next; among equals the later one goes, because of the <=. With
  // `belowLast`, the last segment is left out and only those of lower priority than it are
  // considered.
  auto lowest = [&](bool belowLast) {
    std::optional<std::size_t> at;
    const std::size_t n = segments.size() - (belowLast ? 1 : 0);
    for (std::size_t i = 0; i < n; ++i)
      if ((!belowLast || segments[i].priority < segments.back().priority) &&
          (!at || segments[i].priority <= segments[*at].priority))
        at = i;
    return at;
  };
  while (segments.size() > 1 && total(segments.size()) > width) {
    auto drop = lowest(true);
    // Nothing ranks below the last segment any more, so it is kept to be cut if enough of it fits;
    // otherwise the lowest of all goes, which may be the last one itself.
    if (!drop) {
      const std::size_t n = segments.size();
      if (total(n - 1) + displayWidth(gap) + std::min(kCutTo, displayWidth(segments.back().text)) <=
          width)
        break;
      drop = lowest(false);
    }
    dropped.push_back(segments[*drop]);
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(*drop));
  }
  // A shorter segment dropped on the way may fit again in what a longer one left.
  std::stable_sort(dropped.begin(), dropped.end(),
                   [](const Placed& a, const Placed& b) { return a.priority > b.priority; });
  // Each is put back at its original place on trial and removed again if the line becomes too
  // wide. In width 45, segments of 10, 5, 30 and 20 with priorities 4, 1, 2 and 5 lose the 5 and
  // then the 30; the 5 then returns, for 40 columns.
  for (const Placed& d : dropped) {
    const auto at = std::find_if(segments.begin(), segments.end(),
                                 [&](const Placed& s) { return s.order > d.order; });
    if (at == segments.end()) continue;  // the last place is the cut one's
    const auto inserted = segments.insert(at, d);
    if (total(segments.size()) > width) segments.erase(inserted);
  }
  LineBuilder b(width);
  b.raw(" ", {});
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) b.raw(std::string(gap), {});
    b.raw(segments[i].text, segments[i].style);
  }
  return b.done();
}

// The widest a column's content is, at least its title, at most `cap`.
int contentWidth(std::string_view title, int cap, std::initializer_list<std::string_view> texts) {
  int w = displayWidth(title);
  for (std::string_view t : texts) w = std::max(w, displayWidth(sanitize(t)));
  return std::min(w, cap);
}

std::string deviceName(const Device& d) {
  return d.name.empty() ? "id " + d.id.substr(0, 8) : d.name;
}

bool localTime(double t, tm& out) {
  // The range also refuses NaN and infinity, which must not reach the conversion to time_t.
  // floor() takes times before 1970 down to the second they fall in: -0.5 becomes -1, not 0.
  if (!(t > -1e11 && t < 1e11)) return false;
  const auto seconds = static_cast<time_t>(std::floor(t));
  return localtime_r(&seconds, &out) != nullptr;
}

}  // namespace korvale::view
