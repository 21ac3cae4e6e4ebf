#include "read_all.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "feed.hpp"
#include "text.hpp"

namespace korvale::view {
namespace {

// The offset just past the first line feed at or after `from`, or `end`.
long long nextLineStart(int fd, long long from, long long end) {
  char block[4096];
  while (from < end) {
    const ssize_t n = pread(fd, block, sizeof block, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return end;
    if (const void* nl = std::memchr(block, '\n', static_cast<std::size_t>(n)))
      return from + (static_cast<const char*>(nl) - block) + 1;
    from += n;
  }
  return end;
}

struct Piece {
  long long begin = 0;
  long long end = -1;  // -1: to the end of the file, however far it has grown
  Model model;
  std::string error;
  std::exception_ptr failure;
  // Set once `model` holds this piece and every later one its thread took in.
  std::promise<void> merged;
};

bool readable(int fd, int timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Whether `stop` (-1: none) asks the reading to end.
bool stopping(int stop) {
  return stop >= 0 && readable(stop, 0);
}

void readPiece(int fd, Piece& piece, int stop) {
  try {
    AheadFeed feed(piece.model);
    LineReader reader;
    long long at = piece.begin;
    bool stopped = false;
    while (piece.end < 0 || at < piece.end) {
      if ((stopped = stopping(stop))) break;
      const std::span<char> room = reader.space();
      std::size_t want = room.size();
      if (piece.end >= 0)
        want = std::min<std::size_t>(want, static_cast<std::size_t>(piece.end - at));
      const ssize_t n = pread(fd, room.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) piece.error = std::error_code(errno, std::generic_category()).message();
      if (n <= 0) break;
      reader.commit(static_cast<std::size_t>(n), feed);
      at += n;
    }
    // A line cut by the stop is not one the file holds cut.
    if (!stopped) reader.finish(feed);
    feed.drain();
  } catch (...) {
    piece.failure = std::current_exception();
  }
}

// Reads piece `i`, then takes in the pieces after it as a binary tree does: at each step the
// piece 2*step apart waits for its neighbour `step` later, so the merges run side by side, start
// as soon as both halves are read, and free the later model on this thread.
void readAndMerge(int fd, std::vector<Piece>& pieces, std::size_t i, int stop) {
  Piece& piece = pieces[i];
  readPiece(fd, piece, stop);
  for (std::size_t step = 1; step < pieces.size() && i % (2 * step) == 0; step *= 2) {
    if (i + step >= pieces.size()) continue;
    Piece& later = pieces[i + step];
    later.merged.get_future().wait();
    if (piece.error.empty()) piece.error = std::move(later.error);
    if (!piece.failure) piece.failure = later.failure;
    if (!piece.failure) {
      try {
        piece.model.merge(std::move(later.model));
      } catch (...) {
        piece.failure = std::current_exception();
      }
    }
    later.model = Model();
  }
  piece.merged.set_value();
}

// Milliseconds for poll() until `deadline`, at most `cap` (-1: none).
int pollTimeout(double deadline, int cap) {
  if (!std::isfinite(deadline)) return cap;
  const double left = std::max(0.0, deadline - monotonicClock()) * 1000;
  const int ms = static_cast<int>(std::min(left, 1e9)) + 1;
  return cap < 0 ? ms : std::min(ms, cap);
}

// A followed file is looked at this often at its end.
constexpr int kFollowPollMs = 100;
// What a pipe holds when reading stops is read up to this many bytes more: a writer that never
// pauses cannot hold the summary back.
constexpr std::size_t kDrainBytes = std::size_t{256} << 20;

}  // namespace

Model readUntil(Input& input, double seconds, int stop, std::string& error) {
  Model model;
  Feed feed(model, input.fleet());
  LineReader reader;
  const double deadline = seconds > 0 ? monotonicClock() + seconds : INFINITY;
  const bool follow = seconds > 0 && input.followable();
  const std::size_t budget = LineReader::kChunk * 64;
  bool ended = false;
  unsigned told = 0;
  while (!ended) {
    if (input.notices() != told) {
      told = input.notices();
      std::fprintf(stderr, "korvale-view: '%s' cannot be read yet (%s); waiting for a file\n",
                   sanitize(input.path()).c_str(), sanitize(input.notice()).c_str());
    }
    if (!input.regular()) {
      pollfd fds[2] = {{input.fd(), POLLIN, 0}, {stop, POLLIN, 0}};
      const int ready = poll(fds, stop >= 0 ? 2 : 1, pollTimeout(deadline, -1));
      if (ready < 0 && errno != EINTR) break;
      const bool stopping = (stop >= 0 && fds[1].revents) || monotonicClock() >= deadline;
      if (fds[0].revents) ended = input.read(reader, feed, budget, false) == Input::Result::kEnded;
      if (!stopping) continue;
      for (std::size_t drained = 0; !ended && drained < kDrainBytes && readable(input.fd(), 0);)
        ended = input.read(reader, feed, budget, false, &drained) == Input::Result::kEnded;
      break;
    }
    const Input::Result result = input.read(reader, feed, budget, follow);
    ended = result == Input::Result::kEnded;
    if (ended) break;
    const bool wait = result == Input::Result::kAtEnd;
    if ((stop >= 0 && readable(stop, wait ? pollTimeout(deadline, kFollowPollMs) : 0)) ||
        monotonicClock() >= deadline) {
      // What the file holds by now belongs to the time read.
      while (!ended && input.read(reader, feed, budget, follow) == Input::Result::kMore) {
      }
      break;
    }
    if (wait && stop < 0) poll(nullptr, 0, pollTimeout(deadline, kFollowPollMs));
  }
  reader.finish(feed);
  error = input.error();
  return model;
}

Model readAll(Input& input, unsigned threads, std::string& error, long long pieceMin, int stop) {
  struct stat st {};
  const long long start = input.regular() ? lseek(input.fd(), 0, SEEK_CUR) : -1;
  const bool split = input.regular() && start >= 0 && fstat(input.fd(), &st) == 0 && threads > 1 &&
                     pieceMin > 0 && st.st_size - start >= 2 * pieceMin;
  if (!split) {
    Model model;
    Feed feed(model, input.fleet());
    LineReader reader;
    while (!stopping(stop) &&
           input.read(reader, feed, LineReader::kChunk * 8, false) != Input::Result::kEnded) {
    }
    error = input.error();
    return model;
  }

  const long long size = st.st_size;
  const auto count =
      static_cast<std::size_t>(std::min<long long>(threads, (size - start) / pieceMin));
  std::vector<Piece> pieces(count);
  long long begin = start;
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i].begin = begin;
    if (i + 1 < count) {
      const long long nominal =
          start + (size - start) * static_cast<long long>(i + 1) / static_cast<long long>(count);
      begin = nextLineStart(input.fd(), std::max(nominal, begin), size);
      pieces[i].end = begin;
    }
  }
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    workers.emplace_back(readAndMerge, input.fd(), std::ref(pieces), i, stop);
  for (std::thread& worker : workers) worker.join();

  // The first piece's failure or error is the earliest in the file.
  if (pieces[0].failure) std::rethrow_exception(pieces[0].failure);
  error = std::move(pieces[0].error);
  return std::move(pieces[0].model);
}

}  // namespace korvale::view
