#include "output/emitter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvale {
namespace {

// Points outHandle at `fd` for one test and restores it afterwards.
class OutHandleScope {
 public:
  explicit OutHandleScope(std::optional<int> fd) : saved_(outHandle) { outHandle = fd; }
  ~OutHandleScope() { outHandle = saved_; }

 private:
  std::optional<int> saved_;
};

std::string readAll(int fd) {
  std::string all;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

constexpr int kThreads = 3;
constexpr int kPerThread = 2000;

// Each thread emits records whose size varies from a few bytes to several kilobytes, so lines
// cross the pipe buffer and would tear if a write were not whole and exclusive.
void emitFromThreads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        emit(Record().set("thread", t).set("seq", i).set("pad", std::string((i * 37) % 9000, 'x')));
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Every line whole and parseable, each (thread, seq) exactly once, and each thread's in order.
void expectAllLinesOnce(const std::string& output) {
  ASSERT_FALSE(output.empty());
  ASSERT_EQ(output.back(), '\n');
  std::set<std::pair<int, int>> seen;
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    const auto record = nlohmann::json::parse(output.substr(start, end - start));
    const int t = record["thread"];
    const int seq = record["seq"];
    EXPECT_EQ(record["pad"].get<std::string>().size(), static_cast<size_t>((seq * 37) % 9000));
    EXPECT_TRUE(seen.insert({t, seq}).second) << "doubled " << t << "/" << seq;
    EXPECT_EQ(seq, next[t]) << "out of order in thread " << t;
    next[t] = seq + 1;
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(Emit, ThreeThreadsToAFile) {
  const testing::TempDir dir;
  const std::string path = dir / "threads";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  {
    OutHandleScope scope(fd);
    emitFromThreads();
  }
  close(fd);
  const int in = open(path.c_str(), O_RDONLY);
  expectAllLinesOnce(readAll(in));
  close(in);
}

TEST(Emit, ThreeThreadsThroughAPipeToAReader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = readAll(fds[0]); });
  {
    OutHandleScope scope(fds[1]);
    emitFromThreads();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  expectAllLinesOnce(received);
}

TEST(Emit, DropsWhatCannotBeWrittenAndWritesTheNextRecord) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    OutHandleScope scope(fds[1]);
    emit(Record().set("type", "a").set("bad", "\xFF"));
    emit(Record().set("type", "b").set("ts", std::nan("")));
    emit(Record().set("type", "c"));
  }
  close(fds[1]);
  EXPECT_EQ(readAll(fds[0]), "{\"type\":\"c\"}\n");
  close(fds[0]);
}

TEST(Emit, AFullDeviceDropsTheLineAndReleasesTheLock) {
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  {
    OutHandleScope scope(full);
    emit(Record().set("type", "lost"));
    emit(Record().set("type", "lost too"));
  }
  close(full);
  EXPECT_TRUE(emitLock.try_lock());
  emitLock.unlock();
}

// A file-size limit makes the kernel take part of a line and then refuse the rest: the part must
// not stay in the file, or the next line would be glued to half a record. Both with O_APPEND
// (--out) and without it (standard output redirected with >).
TEST(Emit, APartlyWrittenLineIsTakenBack) {
  for (const int append : {O_APPEND, 0}) {
    const testing::TempDir dir;
    const std::string path = dir / "partial";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | append, 0600);
      outHandle = fd;
      emit(Record().set("type", "first"));  // 17 bytes
      rlimit limit{40, 40};
      setrlimit(RLIMIT_FSIZE, &limit);
      emit(Record().set("type", "cut").set("pad", std::string(100, 'x')));
      emit(Record().set("type", "fits"));
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int in = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(readAll(in), "{\"type\":\"first\"}\n{\"type\":\"fits\"}\n") << "append=" << append;
    close(in);
  }
}

// With the reader gone nothing can ever be written again: the process ends as a pipeline member
// does, even when it was started with SIGPIPE ignored.
TEST(Emit, EndsWhenTheReaderHasGoneForGood) {
  for (bool ignored : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
      outHandle = fds[1];
      emit(Record().set("type", "nobody reads this"));
      _exit(0);
    }
    close(fds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "ignored=" << ignored;
  }
}

}  // namespace
}  // namespace korvale
