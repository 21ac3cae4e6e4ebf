#include "output/emitter.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base/exit_status.hpp"

namespace korvale {

std::optional<int> outHandle;
std::mutex emitLock;

namespace {

// After a failed write left `written` bytes of a line at the end of a regular file, cut them off
// again; nobody else writes the file while emitLock is held.
void takeBackPartialLine(int fd, std::size_t written) {
  struct stat st {};
  if (written == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::size_t>(st.st_size) < written) return;
  const off_t lineStart = st.st_size - static_cast<off_t>(written);
  if (ftruncate(fd, lineStart) != 0) return;
  // Without O_APPEND (standard output redirected with >) the offset would stay past the new end
  // and the next line would follow a run of NUL bytes.
  lseek(fd, lineStart, SEEK_SET);
}

// The reader has gone for good, so nothing can be written again. The process ends as a pipeline
// member does, also when it inherited SIGPIPE ignored.
[[noreturn]] void endWithBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// Writes all of `line` to `fd`, retrying short writes and EINTR, waiting out EAGAIN. On failure,
// bytes of it already written to a regular file are taken back so no partial line stays.
bool writeWhole(int fd, std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) endWithBrokenPipe();
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor inherited from the caller: wait until it takes more.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    takeBackPartialLine(fd, done);
    return false;
  }
  return true;
}

}  // namespace

void emit(const Record& record) {
  // Each producer thread serialises into its own buffer, reused so the steady state allocates
  // nothing; an exceptionally long line does not keep its memory.
  constexpr std::size_t kKeptScratch = 64 * 1024;
  thread_local std::string scratch;
  const std::optional<std::string_view> line = jsonLineInto(record, scratch);
  if (line) {
    std::lock_guard<std::mutex> hold(emitLock);
    writeWhole(outHandle.value_or(STDOUT_FILENO), *line);
  }
  if (scratch.size() > kKeptScratch) std::string().swap(scratch);
}

void endForFailedProducer(std::string_view what, std::string_view why) noexcept {
  emitLock.lock();  // never released: the process ends holding it
  const auto piece = [](std::string_view text) {
    return iovec{const_cast<char*>(text.data()), text.size()};
  };
  iovec line[] = {piece("korvale: "), piece(what), piece(": "), piece(why), piece("\n")};
  [[maybe_unused]] const ssize_t written = writev(STDERR_FILENO, line, std::size(line));
  _exit(exit_status::kFailed);
}

}  // namespace korvale
