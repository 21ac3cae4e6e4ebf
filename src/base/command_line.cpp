#include "base/command_line.hpp"

#include <algorithm>
#include <string_view>

namespace korvale {

CommandLine::CommandLine(std::vector<std::string> args, const char* shortOptions,
                         const option* longOptions)
    : args_(std::move(args)),
      // ':' first: a missing value is told apart from an unknown option.
      shortOptions_(std::string(":") + shortOptions),
      longOptions_(longOptions) {
  // getopt_long permutes the array of pointers, never the strings.
  static char name[] = "korvale";
  argv_.push_back(name);
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  optind = 0;  // a full reset, so that a second command line in one process is read afresh
  opterr = 0;
}

bool CommandLine::takesNoValue(int code) const {
  for (const option* o = longOptions_; o->name; ++o)
    if (o->val == code && o->has_arg == no_argument) return true;
  return false;
}

int CommandLine::next() {
  const int argc = static_cast<int>(argv_.size() - 1);
  const int c = getopt_long(argc, argv_.data(), shortOptions_.c_str(), longOptions_, nullptr);
  if (c != ':' && c != '?') return c;
  // The argument getopt was at; for a short option not last in its cluster, optind has not moved
  // past that cluster yet, and the letter is optopt.
  const std::string_view at = optind > 0 ? argv_[optind - 1] : "";
  const bool longForm = at.starts_with("--");
  std::string given(longForm ? at.substr(0, at.find('=')) : std::string_view());
  if (c == ':') {
    mistake_ = {Mistake::kNeedsValue,
                longForm ? given : std::string("-") + static_cast<char>(optopt), optopt};
  } else if (optopt == 0) {
    mistake_ = {Mistake::kUnknown, std::string(at.substr(0, at.find('='))), 0};
  } else if (longForm && takesNoValue(optopt)) {
    mistake_ = {Mistake::kTakesNoValue, given, optopt};
  } else {
    mistake_ = {Mistake::kUnknown, std::string("-") + static_cast<char>(optopt), 0};
  }
  return kMistake;
}

std::string CommandLine::Mistake::text() const {
  if (kind == kNeedsValue) return "option '" + option + "' needs a value";
  std::string out = "unknown option '" + option + "'";
  if (kind == kTakesNoValue) out += " with a value: it takes no value";
  return out;
}

std::vector<std::string> CommandLine::operands() const {
  const int argc = static_cast<int>(argv_.size() - 1);
  return std::vector<std::string>(argv_.begin() + std::min(optind, argc), argv_.end() - 1);
}

}  // namespace korvale
