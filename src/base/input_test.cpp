#include "base/input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/line_recorder.hpp"
#include "support/temp_dir.hpp"

namespace korvale {
namespace {

using Lines = testing::LineRecorder;
using testing::TempDir;

TEST(Input, AFollowedFileStartsAgainForANewRunWhateverItsSize) {
  const TempDir dir;
  const std::string path = dir.write("scan.jsonl", "");
  struct Case {
    const char* name;
    std::string next;  // the new run's whole file, written before the follower looks again
    std::vector<std::string> expected;
  };
  const std::string first = "{\"type\":\"ready\",\"ts\":1.1}\nrun one\n";
  const Case cases[] = {
      {"shorter", "{\"type\":\"ready\",\"ts\":2.2}\n", {"{\"type\":\"ready\",\"ts\":2.2}"}},
      {"longer than what was read",
       "{\"type\":\"ready\",\"ts\":3.3}\nrun two, already longer\nand more\n",
       {"{\"type\":\"ready\",\"ts\":3.3}", "run two, already longer", "and more"}},
      {"the same run grown", first + "more of run one\n", {"more of run one"}},
  };
  for (const Case& c : cases) {
    dir.write("scan.jsonl", first);
    std::string error;
    auto input = Input::open(path, error);
    ASSERT_TRUE(input) << error;
    LineReader reader;
    Lines sink;
    EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << c.name;
    sink.lines.clear();
    if (c.next.starts_with(first)) {
      const int append = ::open(path.c_str(), O_WRONLY | O_APPEND);
      const std::string more = c.next.substr(first.size());
      ASSERT_EQ(::write(append, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      close(append);
    } else {
      dir.write("scan.jsonl", c.next);
    }
    EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << c.name;
    EXPECT_EQ(sink.lines, c.expected) << c.name;
    EXPECT_EQ(input->restarts(), c.next.starts_with(first) ? 0u : 1u) << c.name;
  }
}

// As `tail -F`: a name that names no file yet is waited for, and a file that takes the name
// later (rotation, or removed and made again) is read from its start once the old one is read.
TEST(Input, AFollowedNameIsWaitedForAndReadAgainWhenAnotherFileTakesIt) {
  const TempDir dir;
  const std::string path = dir / "scan.jsonl";
  std::string error;
  auto input = Input::open(path, error);
  ASSERT_TRUE(input) << error;
  EXPECT_TRUE(input->waiting());
  EXPECT_TRUE(input->followable());
  LineReader reader;
  Lines sink;
  EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "not there yet";
  EXPECT_TRUE(sink.lines.empty());

  dir.write("scan.jsonl", "one\ntwo\n");
  EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "made";
  EXPECT_FALSE(input->waiting());
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "two"}));

  // The old file grows after its name went to a new one: its last line is still read, then the
  // new file from its start.
  const std::string old = path + ".1";
  ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
  dir.write("scan.jsonl", "new run\n");
  const int append = ::open(old.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(append, "three\n", 6), 6);
  close(append);
  sink.lines.clear();
  EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "rotated";
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"three", "new run"}));
  EXPECT_EQ(input->restarts(), 1u);

  // A name that goes away keeps the file it named until another takes it.
  ASSERT_EQ(unlink(path.c_str()), 0);
  sink.lines.clear();
  EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "removed";
  EXPECT_FALSE(input->waiting());
  dir.write("scan.jsonl", "again\n");
  EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "made again";
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"again"}));

  // Read once to its end (a summary), a name still awaited is an input that does not exist.
  const std::string never = dir / "never.jsonl";
  auto absent = Input::open(never, error);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->read(reader, sink, 1 << 20, false), Input::Result::kEnded);
  EXPECT_EQ(absent->error(), "No such file or directory");

  // Whatever else takes the name for a while is waited out as tail -F does, never opened in a way
  // that could block, each reason given once; the file that comes after it is read.
  sink.lines.clear();
  ASSERT_EQ(mkfifo(never.c_str(), 0600), 0);
  for (int look = 0; look < 2; ++look)
    EXPECT_EQ(absent->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "a FIFO";
  EXPECT_TRUE(absent->waiting());
  EXPECT_EQ(absent->notice(), "it is not a regular file");
  EXPECT_EQ(absent->notices(), 1u);
  ASSERT_EQ(unlink(never.c_str()), 0);
  ASSERT_EQ(mkdir(never.c_str(), 0700), 0);
  EXPECT_EQ(absent->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "a directory";
  EXPECT_EQ(absent->notice(), "Is a directory");
  EXPECT_EQ(absent->notices(), 2u);
  ASSERT_EQ(rmdir(never.c_str()), 0);
  EXPECT_EQ(absent->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "gone again";
  EXPECT_EQ(absent->notice(), "");
  dir.write("never.jsonl", "at last\n");
  EXPECT_EQ(absent->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << "a file";
  EXPECT_FALSE(absent->waiting());
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"at last"}));
}

TEST(Input, ResumesAFollowedFileOnlyInTheSameRun) {
  const TempDir dir;
  // The first run, as a follower read it up to the end of its second line.
  const std::string run = "{\"type\":\"ready\",\"ts\":1.125}\n" + std::string(70, 'a') + "\n";
  const auto offset = static_cast<long long>(run.size());
  const std::string head = run.substr(0, 64);
  struct Case {
    const char* name;
    std::string file;  // the file when the follower starts again
    std::string head;
    bool resumes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the same run, grown", run + "more\n", head, true, {"more"}},
      {"the same run, no more yet", run, head, true, {}},
      {"a new run, longer already",
       "{\"type\":\"ready\",\"ts\":2.250}\n" + std::string(80, 'b') + "\n",
       head,
       false,
       {"{\"type\":\"ready\",\"ts\":2.250}", std::string(80, 'b')}},
      {"a new run, shorter",
       "{\"type\":\"ready\",\"ts\":1.125}\n",
       head,
       false,
       {"{\"type\":\"ready\",\"ts\":1.125}"}},
      {"a head not of the offset's length",
       run + "more\n",
       head.substr(0, 10),
       false,
       {"{\"type\":\"ready\",\"ts\":1.125}", std::string(70, 'a'), "more"}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("scan.jsonl", c.file);
    std::string error;
    auto input = Input::open(path, error);
    ASSERT_TRUE(input) << error;
    EXPECT_EQ(input->resume(offset, c.head), c.resumes) << c.name;
    LineReader reader;
    Lines sink;
    EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::kAtEnd) << c.name;
    EXPECT_EQ(sink.lines, c.expected) << c.name;
    EXPECT_EQ(input->offset(), static_cast<long long>(c.file.size())) << c.name;
    // The head is the run's, whether resumed or read: a later new run is still told apart.
    EXPECT_EQ(input->head(), c.file.substr(0, 64)) << c.name;
  }
}

}  // namespace
}  // namespace korvale
