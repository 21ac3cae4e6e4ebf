/*
 * Reads a small file whole, or explains in `error` why it will not. The file is opened once, and
 * type, mode and contents are all taken from that one descriptor, which closes itself on return.
 * Size is bounded by counting the bytes read, not by trusting what fstat() reported.
 */
#include "base/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace korvale {
namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  // Negative when open() failed, and then there is nothing to close.
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::string_view what,
                                         FileAccess access, std::string& error) {
  const std::string named = std::string(what) + " " + path;
  const Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    error = "cannot open the " + named + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the " + named + " is not a regular file";
    return std::nullopt;
  }
  // Any single group or other bit is enough to refuse: 0640 fails, 0600 passes.
  if (access == FileAccess::kOwnerOnly && (st.st_mode & (S_IRWXG | S_IRWXO))) {
    error =
        "the " + named + " must be its owner's alone, but group or others may use it: chmod 600 it";
    return std::nullopt;
  }
  // Room for the whole file before the first read, so that no outgrown buffer is freed with a
  // secret in it.
  std::string text;
  text.reserve(static_cast<std::size_t>(
                   std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxSmallFile)) +
               1);
  char block[4096];
  // Goes on at exactly the bound, to tell a full file from one too big. With 1048577 bytes, 256
  // blocks reach 1048576, one more read brings the last byte, and the check below refuses it.
  while (text.size() <= kMaxSmallFile) {
    const ssize_t n = read(file.fd, block, sizeof block);
    // A signal cut the read short before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read the " + named + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxSmallFile) {
    error = "the " + named + " is larger than 1 MiB";
    return std::nullopt;
  }
  return text;
}

}  // namespace korvale
