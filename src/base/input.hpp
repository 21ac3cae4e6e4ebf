#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/line_reader.hpp"

namespace korvale {

// The stream being read: a named file, followed as it grows and read again from its start when
// a new run begins it again (it shrank, its first bytes changed, or another file took its name),
// or standard input ("-"), read until it ends. A named file that does not exist yet is waited
// for, as `tail -F` does: read() looks for it again each time it is called to follow. So is one
// that cannot be read yet, or is no regular file (a FIFO, a directory): notice() says why.
class Input {
 public:
  // Nothing, with `error` set, when the file exists and cannot be opened (or is a directory).
  static std::unique_ptr<Input> open(const std::string& path, std::string& error);
  // A fleet's stream on a pipe (see Feed), taking `fd` over.
  static std::unique_ptr<Input> fleetPipe(int fd);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  enum class Result {
    kMore,   // the budget ran out before the end
    kAtEnd,  // nothing more for now; a followed file may grow (or appear)
    kEnded,  // the input is over (and its last partial line counted)
  };
  // Reads up to `budget` bytes into `reader`, adding how many to `bytesRead`. With `follow`, a
  // file's end is only "for now". A stream that is not a file is read once per call, so that a
  // call after poll() never blocks. Without `follow`, a file still awaited ends at once, with
  // error() saying that it does not exist.
  Result read(LineReader& reader, LineSink& sink, std::size_t budget, bool follow,
              std::size_t* bytesRead = nullptr);

  // Goes on from `offset` of a followed file read before, when it is still that run: its first
  // bytes are `head` (as head() gave them, cut to the offset) and it is that long still. False,
  // reading from the start, otherwise.
  bool resume(long long offset, std::string_view head);
  // Bytes read so far (from the start of the current run), and the run's first bytes read.
  long long offset() const { return offset_; }
  std::string_view head() const { return head_; }
  static constexpr std::size_t kHeadBytes = 64;

  // -1 while a named file is awaited.
  int fd() const { return fd_; }
  // A regular file, which can be read at any offset (standard input may be one too); a file
  // still awaited counts as one.
  bool regular() const { return regular_; }
  bool followable() const { return regular_ && !stdin_; }
  bool isStdin() const { return stdin_; }
  bool fleet() const { return fleet_; }
  // A named file that does not exist (yet).
  bool waiting() const { return fd_ < 0 && !path_.empty(); }
  // While waiting: why what holds the name cannot be read, "" while nothing does; and how many
  // times a new reason came, so that a caller says each once.
  const std::string& notice() const { return notice_; }
  unsigned notices() const { return notices_; }
  const std::string& path() const { return path_; }
  // Times a followed file was found emptied or replaced and read again from its start.
  unsigned restarts() const { return restarts_; }
  // Why reading stopped, when it did because of an error.
  const std::string& error() const { return error_; }

 private:
  Input(int fd, bool isStdin, bool regular) : fd_(fd), stdin_(isStdin), regular_(regular) {}
  bool sameHead() const;
  // Opens path_ when a regular file that can be read is there.
  bool tryOpen();
  // Another file has taken path_ since it was opened (a rotated or re-created file).
  bool replaced() const;
  void startAgain(LineReader& reader, LineSink& sink);

  int fd_;
  bool stdin_;
  bool regular_;
  bool fleet_ = false;
  std::string path_;  // a named file's, to look for it (again) by name
  dev_t dev_ = 0;     // the open file's identity, to tell when another one takes its name
  ino_t ino_ = 0;
  long long offset_ = 0;
  // The file's first bytes as read: a new run that has written past our offset already is told
  // by these, as its size alone cannot tell it.
  static constexpr std::size_t kHead = kHeadBytes;
  std::string head_;
  unsigned restarts_ = 0;
  std::string error_;
  std::string notice_;
  unsigned notices_ = 0;
};

}  // namespace korvale
