#pragma once

#include <string_view>

#include "line_reader.hpp"
#include "model.hpp"
#include "parse.hpp"

namespace korvale::view {

// Lines in, model updated: each line parsed, and every line that cannot be used counted. A
// fleet's lines are "sensor TAB record" (a record line holds no raw TAB: JSON escapes it).
class Feed : public LineSink {
 public:
  explicit Feed(Model& model, bool fleet = false) : model_(model), fleet_(fleet) {}
  void line(std::string_view text) override {
    std::string_view sensor;
    if (fleet_) {
      const std::size_t tab = text.find('\t');
      if (tab == std::string_view::npos) return model_.skipped(Skip::NotObject);
      sensor = text.substr(0, tab);
      text.remove_prefix(tab + 1);
    }
    const auto parsed = parser_.parse(text);
    if (const auto* record = std::get_if<Record>(&parsed))
      model_.add(*record, sensor);
    else
      model_.skipped(std::get<Skip>(parsed));
  }
  void skipped(Skip why) override { model_.skipped(why); }

 private:
  Model& model_;
  bool fleet_;
  RecordParser parser_;
};

}  // namespace korvale::view
