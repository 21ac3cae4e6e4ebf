/*
 * Opens a file, standard input or a fleet's pipe and feeds its bytes to a LineReader in budgeted
 * steps. For a followed file it keeps the read offset and the file's first bytes, and compares
 * both with the file to tell a run that grew from a new one, which it reads from the top. A caller
 * can hand an earlier offset and head to resume() before the first read().
 */
#include "input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvale::view {

std::unique_ptr<Input> Input::open(const std::string& path, std::string& error) {
  if (path == "-") {
    // Zeroed, so that after a failed fstat the mode matches neither a file nor a pipe.
    struct stat st {};
    const bool regular = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    // A bigger pipe lets a writer that emits in bursts go on while the screen is drawn.
    if (!regular && S_ISFIFO(st.st_mode)) fcntl(0, F_SETPIPE_SZ, 1 << 20);
    return std::unique_ptr<Input>(new Input(0, true, regular));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // A directory opens for reading without error, so it is turned away here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Input>(new Input(fd, false, S_ISREG(st.st_mode)));
}

// The Input owns `fd` from here on and closes it when destroyed.
std::unique_ptr<Input> Input::fleetPipe(int fd) {
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::unique_ptr<Input> input(new Input(fd, false, false));
  input->fleet_ = true;
  return input;
}

Input::~Input() {
  if (!stdin_) close(fd_);
}

bool Input::sameHead() const {
  // With nothing read yet there is nothing to differ from. Below, pread leaves the read position
  // alone, and a file now shorter than the head gives a short count, so false.
  if (head_.empty()) return true;
  char now[kHead];
  const ssize_t n = pread(fd_, now, head_.size(), 0);
  return n == static_cast<ssize_t>(head_.size()) &&
         std::memcmp(now, head_.data(), head_.size()) == 0;
}

bool Input::resume(long long offset, std::string_view head) {
  // The length check also keeps the pread below within now[kHead]. The lseek comes last in the
  // next condition, so that a mismatch found before it leaves the position at the start.
  if (!followable() || offset <= 0 ||
      head.size() != std::min(static_cast<std::size_t>(offset), kHead))
    return false;
  struct stat st {};
  char now[kHead];
  if (fstat(fd_, &st) != 0 || st.st_size < offset ||
      pread(fd_, now, head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      std::memcmp(now, head.data(), head.size()) != 0 || lseek(fd_, offset, SEEK_SET) != offset)
    return false;
  offset_ = offset;
  head_.assign(head);
  return true;
}

Input::Result Input::read(LineReader& reader, LineSink& sink, std::size_t budget, bool follow,
                          std::size_t* bytesRead) {
  // Added to *bytesRead on whichever return is taken.
  std::size_t total = 0;
  struct Count {
    std::size_t& total;
    std::size_t* out;
    ~Count() {
      if (out) *out += total;
    }
  } count{total, bytesRead};
  // Before reading on: a new run's bytes past our offset are not the rest of the old run.
  if (follow && followable() && offset_ > 0 && !sameHead() && lseek(fd_, 0, SEEK_SET) == 0) {
    reader.restart(sink);
    offset_ = 0;
    head_.clear();
    ++restarts_;
  }
  while (total < budget) {
    const std::span<char> room = reader.space();
    const ssize_t n = ::read(fd_, room.data(), std::min(room.size(), budget - total));
    if (n > 0) {
      // The head grows only while it reaches exactly to the offset, so it stays the unbroken start
      // of the file.
      if (offset_ < static_cast<long long>(kHead) &&
          offset_ == static_cast<long long>(head_.size()))
        head_.append(room.data(), std::min(static_cast<std::size_t>(n), kHead - head_.size()));
      reader.commit(static_cast<std::size_t>(n), sink);
      offset_ += n;
      total += static_cast<std::size_t>(n);
      // A second read on a pipe could block.
      if (!regular_) return Result::More;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::AtEnd;
    if (n < 0) error_ = std::strerror(errno);
    if (n == 0 && follow && followable()) {
      // korvale empties its file when a new run starts: begin again from the top.
      struct stat st {};
      // With 34 bytes read, a file of 26 is shorter and so a new run; one of 59 is told by its
      // head.
      if (fstat(fd_, &st) == 0 && (st.st_size < offset_ || !sameHead()) &&
          lseek(fd_, 0, SEEK_SET) == 0) {
        reader.restart(sink);
        offset_ = 0;
        head_.clear();
        ++restarts_;
        continue;
      }
      return Result::AtEnd;
    }
    // A read error ends the input as its real end does, with error_ set.
    reader.finish(sink);
    return Result::Ended;
  }
  return Result::More;
}

}  // namespace korvale::view
