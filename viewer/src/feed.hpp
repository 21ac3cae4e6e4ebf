#pragma once

#include <string_view>

#include "line_reader.hpp"
#include "model.hpp"
#include "parse.hpp"

namespace korvale::view {

// Lines in, model updated: each line parsed, and every line that cannot be used counted.
class Feed : public LineSink {
 public:
  explicit Feed(Model& model) : model_(model) {}
  void line(std::string_view text) override {
    const auto parsed = parser_.parse(text);
    if (const auto* record = std::get_if<Record>(&parsed))
      model_.add(*record);
    else
      model_.skipped(std::get<Skip>(parsed));
  }
  void skipped(Skip why) override { model_.skipped(why); }

 private:
  Model& model_;
  RecordParser parser_;
};

}  // namespace korvale::view
