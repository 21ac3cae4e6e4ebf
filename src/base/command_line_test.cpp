#include "base/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvale {
namespace {

enum : int { kLongOnly = 256 };
const option kLong[] = {{"summary", no_argument, nullptr, 's'},
                        {"for", required_argument, nullptr, 'f'},
                        {"spool", required_argument, nullptr, kLongOnly},
                        {"quiet", no_argument, nullptr, 'q'},
                        {nullptr, 0, nullptr, 0}};

// What the command line reads as: each option as "code=value" (a long-only code as "L"), then
// the operands after a "|".
std::string readAll(const std::vector<std::string>& args, std::string* mistake = nullptr) {
  CommandLine line(args, "sf:q", kLong);
  std::string out;
  for (int c; (c = line.next()) != CommandLine::kEnd;) {
    if (c == CommandLine::kMistake) {
      if (mistake) *mistake = line.mistake().text() + " #" + std::to_string(line.mistake().kind);
      return "mistake";
    }
    out += (c == kLongOnly ? std::string("L") : std::string(1, static_cast<char>(c))) + "=" +
           line.value() + " ";
  }
  out += "|";
  for (const std::string& operand : line.operands()) out += " " + operand;
  return out;
}

TEST(CommandLine, ReadsOptionsAndOperandsInAnyOrder) {
  const struct {
    std::vector<std::string> args;
    const char* reads;
  } cases[] = {
      {{"--summary", "scan.jsonl"}, "s= | scan.jsonl"},
      {{"scan.jsonl", "--for", "2", "more"}, "f=2 | scan.jsonl more"},
      {{"--for=2", "--spool=/x", "-"}, "f=2 L=/x | -"},
      {{"--sum", "--sp", "d"}, "s= L=d |"},
      {{"-sqf3", "a"}, "s= q= f=3 | a"},
      {{"-s", "--", "--for", "-q"}, "s= | --for -q"},
      {{}, "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.args), c.reads) << c.args.size() << c.reads;
}

TEST(CommandLine, TellsWhichMistakeWithoutShowingAValue) {
  const struct {
    std::vector<std::string> args;
    std::string says;  // the text, then the kind's number
  } cases[] = {
      {{"--follow"}, "unknown option '--follow' #0"},
      {{"--follow=secret"}, "unknown option '--follow' #0"},
      {{"--s"}, "unknown option '--s' #0"},  // summary or spool
      {{"-z"}, "unknown option '-z' #0"},
      {{"-qz"}, "unknown option '-z' #0"},
      // A letter in the middle of a cluster, after a long option: the letter is what is unknown.
      {{"--summary", "-zq"}, "unknown option '-z' #0"},
      {{"--summary=secret"}, "unknown option '--summary' with a value: it takes no value #1"},
      {{"--sum=secret"}, "unknown option '--sum' with a value: it takes no value #1"},
      {{"--for"}, "option '--for' needs a value #2"},
      {{"--fo"}, "option '--fo' needs a value #2"},
      {{"-sf"}, "option '-f' needs a value #2"},
  };
  for (const auto& c : cases) {
    std::string mistake;
    EXPECT_EQ(readAll(c.args, &mistake), "mistake") << c.says;
    EXPECT_EQ(mistake, c.says);
  }
  // Each command line is read from its start, whatever the one before left in getopt's state.
  EXPECT_EQ(readAll({"-s", "a"}), "s= | a");
}

}  // namespace
}  // namespace korvale
