#pragma once

#include <time.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "text.hpp"
#include "view.hpp"

namespace korvale::view {

// What the screen's panels and pages are drawn with: lines built cell by cell, panel titles,
// lines of segments that give way by priority, and the small texts they share.

// Columns of a signal bar.
inline constexpr int kBarCells = 10;

std::string fixed1(double value);

// Builds one line column by column; texts are sanitized on the way in.
class LineBuilder {
 public:
  explicit LineBuilder(int width) : width_(width) {}

  // A cell of exactly `columns` columns (cut if it is longer), then `gap` spaces.
  LineBuilder& cell(std::string_view text, int columns, Style style = {},
                    Align align = Align::kLeft, int gap = 1) {
    raw(fit(sanitize(text), columns, align), style);
    if (gap > 0) raw(std::string(static_cast<std::size_t>(gap), ' '), {});
    return *this;
  }
  // Text added as it is: the screen's own words and numbers, or text sanitized already.
  LineBuilder& raw(std::string text, Style style) {
    if (!line_.empty() && line_.back().style == style)
      line_.back().text += text;
    else
      line_.push_back({std::move(text), style});
    return *this;
  }
  // The line cut or padded to the full width, every span in `fill` where it has no style.
  Line done(Style fill = {}) {
    Line out;
    int used = 0;
    for (Span& span : line_) {
      const int w = displayWidth(span.text);
      if (used + w > width_) {
        span.text = clip(span.text, width_ - used);
        used += displayWidth(span.text);
        out.push_back(std::move(span));
        break;
      }
      used += w;
      out.push_back(std::move(span));
    }
    if (used < width_)
      out.push_back({std::string(static_cast<std::size_t>(width_ - used), ' '), {}});
    if (fill != Style{})
      for (Span& span : out)
        if (span.style == Style{}) span.style = fill;
    return out;
  }

 private:
  int width_;
  Line line_;
};

Line blank(int width);
// A panel's title rule: "─ Bluetooth: 3 devices  sort: signal ───…", reversed when focused.
Line titleLine(std::string text, bool focused, int width);
std::string rangeText(int first, int shown, std::size_t total);

// A line of segments: while they do not fit, the lowest priority goes first (the later of
// equals). The last one is cut, down to kCutTo columns, rather than dropped or rather than
// anything above it dropped.
struct Segment {
  std::string text;  // sanitized
  Style style;
  int priority;
};
Line segmentLine(const std::vector<Segment>& given, int width, std::string_view gap);

// The widest a column's content is, at least its title, at most `cap`.
int contentWidth(std::string_view title, int cap, std::initializer_list<std::string_view> texts);
std::string deviceName(const Device& d);
// `t` (seconds since 1970) as local time; false for a time no clock gives.
bool localTime(double t, tm& out);

}  // namespace korvale::view
