#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvale::mqtt {

// Where an entry ends in the spool: segment number, then byte offset. Ordered as the entries.
struct Position {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const Position&) const = default;
};

struct Entry {
  std::string_view type, id, line;  // valid until the next call into the spool
  Position end;
};

// The records not yet acknowledged by the broker, on disk, in order: a directory of segment
// files of "type TAB id TAB line LF" entries, and a small state file with the position up to which
// the broker has acknowledged everything and the count of entries dropped for space. Appends go
// to the newest segment; past the size bound the oldest segment is dropped whole, and its entries
// not yet acknowledged are counted as dropped. A restart reads the directory and goes on where
// the acknowledged position says, so an entry sent but not acknowledged before a crash is sent
// again (at least once, as QoS 1 promises), and an acknowledged one is not. One process at a
// time: the directory is locked.
class Spool {
 public:
  // Nothing, with `error` set, when the directory cannot be made, read or locked.
  static std::unique_ptr<Spool> open(const std::string& dir, std::uint64_t maxBytes,
                                     std::string& error);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds an entry (type and id hold no TAB or LF: they are valid topic levels; line holds no LF),
  // buffered until flush().
  void append(std::string_view type, std::string_view id, std::string_view line);
  // Writes what append() buffered. False, with `error`, when the disk refused it.
  bool flush(std::string& error);

  // The next flushed entry not handed out since the last rewind(), in order; false when none.
  bool next(Entry& out);
  // Hands out again from the first entry not acknowledged (the connection was lost).
  void rewind();
  // The broker has the entry ending at `end`, and every one before it.
  void acknowledge(Position end);
  // Writes the acknowledged position and the drop count to disk; false, with `error`, if it
  // could not.
  bool sync(std::string& error);

  // How far into a followed file the entries go: the offset past the last line taken in, and
  // the file's first bytes (up to 64), by which a restart knows the same run of the file. Set
  // after a flush() that wrote the lines before it, and kept by sync() with the acknowledged
  // position, so that what is on disk never lags the mark (a crash can only send lines again).
  struct InputMark {
    std::uint64_t offset = 0;
    std::string head;
  };
  void mark(std::uint64_t offset, std::string_view head);
  const InputMark& inputMark() const { return mark_; }

  // Entries appended (now or by an earlier run) and not yet acknowledged or dropped.
  std::uint64_t pending() const { return pending_; }
  // Entries dropped for space, over the life of this spool directory.
  std::uint64_t dropped() const { return dropped_; }
  // Bytes on disk and buffered.
  std::uint64_t bytes() const { return bytes_ + buffer_.size(); }
  // Where the entry appended last ends (buffered or not), and the position up to which the broker
  // has everything (or it was dropped): an entry is done with once its end is at most that.
  Position tail() const {
    return {segments_.back().number, segments_.back().size + buffer_.size()};
  }
  Position acknowledged() const { return acked_; }

 private:
  struct Segment {
    std::uint64_t number;
    std::uint64_t size;  // bytes on disk
  };
  Spool(std::string dir, int lockFd, std::uint64_t maxBytes);
  std::string path(std::uint64_t number) const;
  bool load(std::string& error);
  void dropOldest();
  void removeAcknowledged();
  void write();
  void closeReader();
  std::uint64_t countEntries(std::uint64_t number, std::uint64_t from, std::uint64_t to);

  std::string dir_;
  int lockFd_;
  std::uint64_t maxBytes_;
  std::uint64_t segmentMax_;
  std::deque<Segment> segments_;  // oldest first; the last one is written to
  int writeFd_ = -1;
  std::uint64_t writeNumber_ = 0;  // the segment writeFd_ is open on
  std::string buffer_;             // appended to the last segment, not yet written
  std::uint64_t bytes_ = 0;        // on disk, over all segments
  Position acked_;
  Position syncedAcked_{~std::uint64_t{0}, 0};
  std::uint64_t syncedDropped_ = ~std::uint64_t{0};
  InputMark mark_;
  bool markSynced_ = true;
  std::uint64_t pending_ = 0;
  std::uint64_t dropped_ = 0;
  std::string error_;  // the first write failure, kept until flush() reports it

  // The reader: a window of segment `readSegment_` from file offset `readBase_`.
  Position cursor_;
  int readFd_ = -1;
  std::uint64_t readSegment_ = ~std::uint64_t{0};
  std::uint64_t readBase_ = 0;
  std::vector<char> readBuffer_;
  std::size_t readBegin_ = 0, readEnd_ = 0;
};

}  // namespace korvale::mqtt
