#include "spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace korvale::mqtt {
namespace {

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvale-spool-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Spool> open(std::uint64_t bound = std::uint64_t{1} << 20) {
    std::string error;
    auto spool = Spool::open(dir_, bound, error);
    EXPECT_TRUE(spool) << error;
    return spool;
  }
  static std::string line(int i) { return "{\"type\":\"ble\",\"n\":" + std::to_string(i) + "}"; }
  static void fill(Spool& spool, int from, int to) {
    for (int i = from; i < to; ++i) spool.append("ble", "ID" + std::to_string(i), line(i));
    std::string error;
    ASSERT_TRUE(spool.flush(error)) << error;
  }
  // Everything the spool hands out now, as record numbers, with the end of each.
  static std::vector<int> drain(Spool& spool, std::vector<Position>* ends = nullptr) {
    std::vector<int> out;
    Entry e;
    while (spool.next(e)) {
      EXPECT_EQ(e.type, "ble");
      const int n = std::stoi(std::string(e.line.substr(e.line.find("\"n\":") + 4)));
      EXPECT_EQ(e.id, "ID" + std::to_string(n));
      EXPECT_EQ(e.line, line(n));
      out.push_back(n);
      if (ends) ends->push_back(e.end);
    }
    return out;
  }
  std::size_t segmentFiles() const {
    std::size_t n = 0;
    DIR* d = opendir(dir_.c_str());
    while (const dirent* e = readdir(d)) n += std::string_view(e->d_name).ends_with(".seg");
    closedir(d);
    return n;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  }
  std::string dir_;
};

TEST_F(SpoolTest, HandsOutInOrderAndRewindsToTheFirstUnacknowledged) {
  auto spool = open(256 << 10);  // segments of 16 KiB: the entries span several
  fill(*spool, 0, 2000);
  std::vector<Position> ends;
  EXPECT_EQ(drain(*spool, &ends), range(0, 2000));
  EXPECT_GT(segmentFiles(), 3u);
  for (int i = 0; i < 700; ++i) spool->acknowledge(ends[static_cast<std::size_t>(i)]);
  EXPECT_EQ(spool->pending(), 1300u);
  EXPECT_EQ(spool->dropped(), 0u);
  // A repeated or older acknowledgement changes nothing.
  spool->acknowledge(ends[10]);
  EXPECT_EQ(spool->pending(), 1300u);

  spool->rewind();
  EXPECT_EQ(drain(*spool), range(700, 2000));
  // More arrives while some is out: handed out after the rest, once.
  fill(*spool, 2000, 2100);
  EXPECT_EQ(drain(*spool), range(2000, 2100));
  for (std::size_t i = 700; i < ends.size(); ++i) spool->acknowledge(ends[i]);
  EXPECT_EQ(segmentFiles(), 1u) << "acknowledged segments stay on disk";
}

TEST_F(SpoolTest, ARestartResumesAfterTheAcknowledgedAndCutsAHalfWrittenEntry) {
  {
    auto spool = open(64 << 10);
    fill(*spool, 0, 500);
    std::vector<Position> ends;
    drain(*spool, &ends);
    for (int i = 0; i < 123; ++i) spool->acknowledge(ends[static_cast<std::size_t>(i)]);
  }
  // A crash in the middle of a write leaves the start of an entry.
  std::vector<std::string> files;
  DIR* d = opendir(dir_.c_str());
  while (const dirent* e = readdir(d))
    if (std::string_view(e->d_name).ends_with(".seg")) files.push_back(e->d_name);
  closedir(d);
  std::sort(files.begin(), files.end());
  FILE* last = std::fopen((dir_ + "/" + files.back()).c_str(), "a");
  std::fputs("ble\tID9\t{\"type\":\"ble\",\"n\":9", last);
  std::fclose(last);

  auto spool = open(64 << 10);
  EXPECT_EQ(spool->pending(), 377u);
  EXPECT_EQ(drain(*spool), range(123, 500));
  fill(*spool, 500, 510);
  EXPECT_EQ(drain(*spool), range(500, 510));
}

TEST_F(SpoolTest, PastTheBoundTheOldestAreDroppedAndCounted) {
  const std::uint64_t bound = 64 << 10;
  {
    auto spool = open(bound);
    fill(*spool, 0, 10000);  // about 400 KiB of entries
    EXPECT_LE(spool->bytes(), bound);
    EXPECT_GT(spool->dropped(), 8000u);
    EXPECT_EQ(spool->dropped() + spool->pending(), 10000u);
    const auto kept = drain(*spool);
    EXPECT_EQ(kept, range(static_cast<int>(spool->dropped()), 10000));
  }
  auto spool = open(bound);
  EXPECT_EQ(spool->dropped() + spool->pending(), 10000u) << "the count survives a restart";
}

TEST_F(SpoolTest, DropsWhatWasHandedOutButNotAcknowledged) {
  auto spool = open(64 << 10);
  fill(*spool, 0, 100);
  std::vector<Position> ends;
  drain(*spool, &ends);
  fill(*spool, 100, 10000);
  const std::uint64_t dropped = spool->dropped();
  // Late acknowledgements of dropped entries count for nothing.
  for (const Position& end : ends) spool->acknowledge(end);
  EXPECT_EQ(spool->dropped(), dropped);
  EXPECT_EQ(spool->dropped() + spool->pending(), 10000u);
  spool->rewind();
  EXPECT_EQ(drain(*spool), range(static_cast<int>(dropped), 10000));
}

TEST_F(SpoolTest, TheFollowedFilesMarkIsKeptWithTheAcknowledgedPosition) {
  // Any bytes may begin a file: the head goes through the state file unchanged.
  const std::string head("{\"t\"\n\t \0\xff", 10);
  {
    auto spool = open();
    fill(*spool, 0, 50);
    std::vector<Position> ends;
    drain(*spool, &ends);
    spool->acknowledge(ends[19]);
    spool->mark(4096, head);
    std::string error;
    ASSERT_TRUE(spool->sync(error)) << error;
  }
  {
    auto spool = open();
    EXPECT_EQ(spool->inputMark().offset, 4096u);
    EXPECT_EQ(spool->inputMark().head, head);
    EXPECT_EQ(drain(*spool), range(20, 50)) << "the acknowledged position is kept beside it";
    // Back to the start (a new run, or another file): no mark.
    spool->mark(0, {});
  }
  auto spool = open();
  EXPECT_EQ(spool->inputMark().offset, 0u);
  EXPECT_EQ(spool->inputMark().head, "");
}

TEST_F(SpoolTest, OneProcessAtATime) {
  auto first = open();
  std::string error;
  EXPECT_FALSE(Spool::open(dir_, 1 << 20, error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

TEST_F(SpoolTest, TailIsWhereTheLastAppendedEntryEnds) {
  // Across segment boundaries, and before the entries are written: the relay takes it at each
  // append to know when the newest of a type is acknowledged.
  auto spool = open(256 << 10);
  std::vector<Position> tails;
  for (int i = 0; i < 2000; ++i) {
    spool->append("ble", "ID" + std::to_string(i), line(i));
    tails.push_back(spool->tail());
    if (i % 300 == 0) {
      std::string error;
      ASSERT_TRUE(spool->flush(error)) << error;
    }
  }
  std::string error;
  ASSERT_TRUE(spool->flush(error)) << error;
  std::vector<Position> ends;
  drain(*spool, &ends);
  ASSERT_EQ(ends.size(), tails.size());
  for (std::size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(tails[i], ends[i]) << i;

  // Done with once acknowledged, and once dropped for space.
  EXPECT_FALSE(tails[5] <= spool->acknowledged());
  spool->acknowledge(ends[5]);
  EXPECT_TRUE(tails[5] <= spool->acknowledged());
  EXPECT_FALSE(tails[6] <= spool->acknowledged());
  fill(*spool, 2000, 20000);  // past the bound
  EXPECT_GT(spool->dropped(), 0u);
  EXPECT_TRUE(tails[1999] <= spool->acknowledged());
}

}  // namespace
}  // namespace korvale::mqtt
