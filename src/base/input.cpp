#include "base/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvale {

std::unique_ptr<Input> Input::open(const std::string& path, std::string& error) {
  if (path == "-") {
    struct stat st {};
    const bool regular = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    // A bigger pipe lets a writer that emits in bursts go on while the screen is drawn.
    if (!regular && S_ISFIFO(st.st_mode)) fcntl(0, F_SETPIPE_SZ, 1 << 20);
    return std::unique_ptr<Input>(new Input(0, true, regular));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    // Not there yet: `korvale --out FILE & korvale-view FILE` may look before korvale made it.
    std::unique_ptr<Input> input(new Input(-1, false, true));
    input->path_ = path;
    return input;
  }
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : std::strerror(errno);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<Input> input(new Input(fd, false, S_ISREG(st.st_mode)));
  input->path_ = path;
  input->dev_ = st.st_dev;
  input->ino_ = st.st_ino;
  return input;
}

std::unique_ptr<Input> Input::fleetPipe(int fd) {
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::unique_ptr<Input> input(new Input(fd, false, false));
  input->fleet_ = true;
  return input;
}

Input::~Input() {
  if (!stdin_ && fd_ >= 0) close(fd_);
}

bool Input::tryOpen() {
  // Without blocking: whatever turns up under the name, a FIFO included, must not stop the caller.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // What cannot be read may be a moment in a writer's life (made, then chmod or renamed over):
  // like nothing there, it is waited out, and said once.
  auto notYet = [this](std::string why) {
    if (why != notice_) {
      notice_ = std::move(why);
      if (!notice_.empty()) ++notices_;
    }
    return false;
  };
  if (fd < 0) return notYet(errno == ENOENT ? "" : std::strerror(errno));
  struct stat st {};
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    std::string why = !stated               ? std::strerror(errno)
                      : S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                            : "it is not a regular file";
    close(fd);
    return notYet(std::move(why));
  }
  notYet("");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

bool Input::replaced() const {
  struct stat st {};
  return !path_.empty() && stat(path_.c_str(), &st) == 0 &&
         (st.st_dev != dev_ || st.st_ino != ino_);
}

void Input::startAgain(LineReader& reader, LineSink& sink) {
  reader.restart(sink);
  offset_ = 0;
  head_.clear();
  ++restarts_;
}

bool Input::sameHead() const {
  if (head_.empty()) return true;
  char now[kHead];
  const ssize_t n = pread(fd_, now, head_.size(), 0);
  return n == static_cast<ssize_t>(head_.size()) &&
         std::memcmp(now, head_.data(), head_.size()) == 0;
}

bool Input::resume(long long offset, std::string_view head) {
  if (!followable() || fd_ < 0 || offset <= 0 ||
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
  std::size_t total = 0;
  struct Count {
    std::size_t& total;
    std::size_t* out;
    ~Count() {
      if (out) *out += total;
    }
  } count{total, bytesRead};
  if (waiting()) {
    if (!follow) {
      error_ = std::strerror(ENOENT);
      reader.finish(sink);
      return Result::kEnded;
    }
    if (!tryOpen()) return Result::kAtEnd;
  }
  // Before reading on: a new run's bytes past our offset are not the rest of the old run.
  if (follow && followable() && offset_ > 0 && !sameHead() && lseek(fd_, 0, SEEK_SET) == 0)
    startAgain(reader, sink);
  while (total < budget) {
    const std::span<char> room = reader.space();
    const ssize_t n = ::read(fd_, room.data(), std::min(room.size(), budget - total));
    if (n > 0) {
      if (offset_ < static_cast<long long>(kHead) &&
          offset_ == static_cast<long long>(head_.size()))
        head_.append(room.data(), std::min(static_cast<std::size_t>(n), kHead - head_.size()));
      reader.commit(static_cast<std::size_t>(n), sink);
      offset_ += n;
      total += static_cast<std::size_t>(n);
      if (!regular_) return Result::kMore;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::kAtEnd;
    if (n < 0) error_ = std::strerror(errno);
    if (n == 0 && follow && followable()) {
      // korvale empties its file when a new run starts: begin again from the top.
      struct stat st {};
      if (fstat(fd_, &st) == 0 && (st.st_size < offset_ || !sameHead()) &&
          lseek(fd_, 0, SEEK_SET) == 0) {
        startAgain(reader, sink);
        continue;
      }
      // Another file under the name (rotated, or removed and made again): read that one, all
      // of this one having been read. A name that is gone keeps the file it named.
      if (replaced()) {
        close(fd_);
        fd_ = -1;
        startAgain(reader, sink);
        if (tryOpen()) continue;
        return Result::kAtEnd;
      }
      return Result::kAtEnd;
    }
    reader.finish(sink);
    return Result::kEnded;
  }
  return Result::kMore;
}

}  // namespace korvale
