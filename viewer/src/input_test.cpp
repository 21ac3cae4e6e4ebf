#include "input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvale::view {
namespace {

struct Lines : LineSink {
  std::vector<std::string> lines;
  void line(std::string_view text) override { lines.emplace_back(text); }
  void skipped(Skip) override {}
};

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
    sink.lines.clear();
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
    EXPECT_EQ(input->restarts(), c.next.starts_with(first) ? 0u : 1u) << c.name;
  }
  unlink(name);
}

}  // namespace
}  // namespace korvale::view
