#pragma once

#include <getopt.h>

#include <string>
#include <vector>

namespace korvale {

// getopt_long as korvale-view and korvale-mqtt both read their command lines: options and operands
// in any order, "--opt value" and "--opt=value", a long option shortened while it stays
// unambiguous, short options clustered, and "--" ending the options. getopt itself prints
// nothing: each program words its own messages, which show an option's name but never what
// follows its '=' (it may be a mistyped secret).
class CommandLine {
 public:
  // next()'s answer after the last option, and for a mistake (see mistake()).
  static constexpr int kEnd = -1;
  static constexpr int kMistake = '?';

  // `args` without the program's name; `shortOptions` as getopt takes them, `longOptions` ended by
  // an entry of zeros. Only one CommandLine may be read at a time: getopt's state is global.
  CommandLine(std::vector<std::string> args, const char* shortOptions, const option* longOptions);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The next option's code (its letter, or the value of its long form), kEnd after the last one,
  // or kMistake.
  int next();
  // The value given to the option next() returned, when it takes one.
  std::string value() const { return optarg ? optarg : ""; }

  struct Mistake {
    enum Kind {
      kUnknown,       // no such option, or a shortening that fits several
      kTakesNoValue,  // "--flag=value" for an option that takes none
      kNeedsValue,    // an option that takes a value, given none
    } kind = kUnknown;
    std::string option;  // as given, without any "=value": "--for", "-z"
    int code = 0;        // the option's code, for kTakesNoValue and kNeedsValue
    // "unknown option 'X'", "unknown option 'X' with a value: it takes no value", or "option 'X'
    // needs a value" (which a program may word itself, naming what the value is).
    std::string text() const;
  };
  // What the last kMistake was.
  const Mistake& mistake() const { return mistake_; }

  // The arguments after the options, in order, once next() has given kEnd.
  std::vector<std::string> operands() const;

 private:
  bool takesNoValue(int code) const;

  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::string shortOptions_;
  const option* longOptions_;
  Mistake mistake_;
};

}  // namespace korvale
