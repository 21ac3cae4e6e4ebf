/*
 * Feeds streams to a LineReader in pieces of different sizes and compares what the sink recorded:
 * whole lines in lines, reasons for skipped ones in broken. The results must not depend on where
 * the pieces cut the stream. Most readers here get tiny limits, so that partial lines, refills and
 * over-long lines come up within a few bytes.
 */
#include "base/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/line_recorder.hpp"
#include "support/push_lines.hpp"

namespace korvale {
namespace {

using Recorder = testing::LineRecorder;

TEST(LineReader, CutsLinesWhateverTheChunks) {
  // Two line feeds in a row make an empty line, which is handed out like the others.
  const std::string stream = "{\"a\":1}\n\n{\"b\":\"two\"}\nlast\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    LineReader reader(64, 8);
    Recorder sink;
    for (std::size_t at = 0; at < stream.size(); at += piece)
      testing::pushLines(reader, std::string_view(stream).substr(at, piece), sink);
    reader.finish(sink);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":\"two\"}", "last"}))
        << "pieces of " << piece;
    EXPECT_TRUE(sink.broken.empty()) << "pieces of " << piece;
  }
}

TEST(LineReader, KeepsEveryLineIntactThroughManyRefills) {
  // A small buffer makes the reader move partial lines to its front again and again.
  LineReader reader(40, 16);
  Recorder sink;
  std::vector<std::string> expected;
  std::string stream;
  for (int i = 0; i < 500; ++i) {
    // The longest line is three digits and 36 letters, 39 bytes, just inside the limit of 40, so
    // none may be skipped.
    expected.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x'));
    stream += expected.back() + "\n";
  }
  for (std::size_t at = 0; at < stream.size(); at += 7)
    testing::pushLines(reader, std::string_view(stream).substr(at, 7), sink);
  EXPECT_EQ(sink.lines, expected);
}

TEST(LineReader, SkipsAnOverLongLineOnceWithoutHoldingIt) {
  struct Case {
    const char* name;
    std::size_t piece;
  } cases[] = {{"in one piece", 1000}, {"byte by byte", 1}, {"in chunks", 5}};
  for (const auto& c : cases) {
    // With a limit of 8 and a chunk of 4 the buffer holds 12 bytes of data, far less than the
    // 100-byte line.
    LineReader reader(8, 4);
    Recorder sink;
    // Eight bytes are exactly the limit and still a line; nine are one too many. Fed byte by byte,
    // the nine-byte line is reported at its ninth byte, before its line feed comes, and that line
    // feed must not report it again.
    const std::string stream = "12345678\n" + std::string(100, 'y') + "\nok\n123456789\nend\n";
    for (std::size_t at = 0; at < stream.size(); at += c.piece)
      testing::pushLines(reader, std::string_view(stream).substr(at, c.piece), sink);
    reader.finish(sink);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"12345678", "ok", "end"})) << c.name;
    EXPECT_EQ(sink.broken, (std::vector<BrokenLine>{BrokenLine::kTooLong, BrokenLine::kTooLong}))
        << c.name;
  }
}

TEST(LineReader, UnfinishedIsWhatFollowsTheLastLineEndWhateverTheChunks) {
  // Where a reader of the same input would go on from: just past the last line feed seen, also
  // in the middle of an over-long line being skipped.
  const std::string stream = "12345678\n" + std::string(30, 'y') + "\nok\n123456789\npart";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    LineReader reader(8, 4);
    Recorder sink;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The last piece may be shorter than the others, so the count stops at the stream's end.
      const std::size_t pushed = std::min(stream.size(), at + piece);
      testing::pushLines(reader, std::string_view(stream).substr(at, piece), sink);
      // Looks only at the bytes pushed so far. In pieces of 5, after 10 bytes the last line feed
      // is at index 8, so 10 - 9 = 1 byte is unfinished; after the first 5 there is none, and all
      // 5 are.
      const std::size_t lastEnd = stream.rfind('\n', pushed - 1);
      const std::size_t expected = pushed - (lastEnd == std::string::npos ? 0 : lastEnd + 1);
      ASSERT_EQ(reader.unfinished(), expected) << "pieces of " << piece << ", at " << pushed;
    }
  }
}

TEST(LineReader, CountsALineLeftWithoutItsLineFeed) {
  LineReader reader;
  Recorder sink;
  testing::pushLines(reader, "one\ntw", sink);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"one"});  // the rest may still come
  reader.restart(sink);  // the file was emptied: that half line never ends
  testing::pushLines(reader, "three\nfour", sink);
  reader.finish(sink);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "three"}));
  // One for "tw", cut off by restart(), and one for "four", cut off by finish().
  EXPECT_EQ(sink.broken, (std::vector<BrokenLine>{BrokenLine::kPartial, BrokenLine::kPartial}));

  // The same reader goes on after finish(); input that ends with a line feed leaves nothing to
  // report.
  Recorder clean;
  testing::pushLines(reader, "five\n", clean);
  reader.finish(clean);
  EXPECT_EQ(clean.lines, std::vector<std::string>{"five"});
  EXPECT_TRUE(clean.broken.empty());
}

TEST(LineReader, AnOverLongLineCutOffByTheEndCountsOnce) {
  LineReader reader(8, 4);
  Recorder sink;
  // The skip is reported while the bytes are committed, so finish() must not add a kPartial for
  // the same line.
  testing::pushLines(reader, std::string(50, 'z'), sink);
  reader.finish(sink);
  EXPECT_EQ(sink.broken, std::vector<BrokenLine>{BrokenLine::kTooLong});
}

}  // namespace
}  // namespace korvale
