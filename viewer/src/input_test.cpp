/*
 * Checks how an Input tells a followed file that grew from one a new run rewrote, both while it is
 * being read and when a follower starts again from a saved offset and head. Each case writes a
 * real temporary file, reads it into a sink that keeps the lines, and compares those lines and the
 * Input's counters with what the case expects.
 */
#include "input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvale::view {
namespace {

// Copies each line, as the view passed in need not outlast the call. Skipped pieces leave no trace
// here.
struct Lines : LineSink {
  std::vector<std::string> lines;
  void line(std::string_view text) override { lines.emplace_back(text); }
  void skipped(Skip) override {}
};

// Truncates the file in place, so an Input that already has it open meets the new text through the
// same descriptor.
void rewrite(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST(Input, AFollowedFileStartsAgainForANewRunWhateverItsSize) {
  char name[] = "/tmp/korvale-input-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = name;
  struct Case {
    const char* name;
    std::string next;  // the new run's whole file, written before the follower looks again
    std::vector<std::string> expected;
  };
  // 34 bytes, less than a full head, so the whole file is the head. The "shorter" run has 26
  // bytes; the longer one has 59, so its size alone would pass for growth and its timestamp gives
  // it away.
  const std::string first = "{\"type\":\"ready\",\"ts\":1.1}\nrun one\n";
  const Case cases[] = {
      {"shorter", "{\"type\":\"ready\",\"ts\":2.2}\n", {"{\"type\":\"ready\",\"ts\":2.2}"}},
      {"longer than what was read",
       "{\"type\":\"ready\",\"ts\":3.3}\nrun two, already longer\nand more\n",
       {"{\"type\":\"ready\",\"ts\":3.3}", "run two, already longer", "and more"}},
      {"the same run grown", first + "more of run one\n", {"more of run one"}},
  };
  for (const Case& c : cases) {
    rewrite(path, first);
    std::string error;
    auto input = Input::open(path, error);
    ASSERT_TRUE(input) << error;
    LineReader reader;
    Lines sink;
    EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::AtEnd) << c.name;
    // Drops the first run's lines, so that `expected` holds just what the second read delivers.
    sink.lines.clear();
    // Growth is appended, as a running writer would do it; a new run truncates first.
    if (c.next.starts_with(first)) {
      const int append = ::open(path.c_str(), O_WRONLY | O_APPEND);
      const std::string more = c.next.substr(first.size());
      ASSERT_EQ(::write(append, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      close(append);
    } else {
      rewrite(path, c.next);
    }
    EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::AtEnd) << c.name;
    EXPECT_EQ(sink.lines, c.expected) << c.name;
    // The count shows that a restart was seen, and that growth caused none.
    EXPECT_EQ(input->restarts(), c.next.starts_with(first) ? 0u : 1u) << c.name;
  }
  unlink(name);
}

TEST(Input, ResumesAFollowedFileOnlyInTheSameRun) {
  char name[] = "/tmp/korvale-input-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = name;
  // The first run, as a follower read it up to the end of its second line.
  const std::string run = "{\"type\":\"ready\",\"ts\":1.125}\n" + std::string(70, 'a') + "\n";
  // 28 bytes of first line and 71 of second make 99. That is more than 64, so the saved head is
  // the first line and 36 of the letters.
  const auto offset = static_cast<long long>(run.size());
  const std::string head = run.substr(0, 64);
  struct Case {
    const char* name;
    std::string file;  // the file when the follower starts again
    std::string head;
    bool resumes;
    std::vector<std::string> expected;
  };
  // The longer new run has 109 bytes, past the offset of 99, so its head must refuse it; the
  // shorter one has 28 and fails on size. A head of 10 bytes is refused although its bytes match,
  // since this offset calls for 64.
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
    rewrite(path, c.file);
    std::string error;
    auto input = Input::open(path, error);
    ASSERT_TRUE(input) << error;
    // A refused resume leaves the Input at the start, so the read below delivers the file from its
    // first line.
    EXPECT_EQ(input->resume(offset, c.head), c.resumes) << c.name;
    LineReader reader;
    Lines sink;
    EXPECT_EQ(input->read(reader, sink, 1 << 20, true), Input::Result::AtEnd) << c.name;
    EXPECT_EQ(sink.lines, c.expected) << c.name;
    // The offset counts from the start of the file even when reading began at 99: the grown run
    // ends at 104.
    EXPECT_EQ(input->offset(), static_cast<long long>(c.file.size())) << c.name;
    // The head is the run's, whether resumed or read: a later new run is still told apart.
    EXPECT_EQ(input->head(), c.file.substr(0, 64)) << c.name;
  }
  unlink(name);
}

}  // namespace
}  // namespace korvale::view
