/*
 * Keeps a queue of entries in numbered segment files and hands them out in order until each is
 * acknowledged or dropped. append() gathers bytes for the last segment and write() puts them in
 * its file; next() sees only what was written, through a window that moves with cursor_. acked_
 * follows behind: acknowledge() and dropOldest() move it forward, rewind() takes the cursor back
 * to it, and segments wholly before it are unlinked. sync() saves it in the state file, from which
 * load() starts again.
 */
#include "spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/hex.hpp"

namespace korvale::mqtt {
namespace {

constexpr std::string_view kSuffix = ".seg";
// The largest 64-bit number has 20 digits. path() spells out the same width and suffix in its
// format, so they must change together.
constexpr std::size_t kDigits = 20;
constexpr std::string_view kStateHeader = "korvale-mqtt spool 1\n";

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// mkdir -p, each new directory private to the user.
bool makeDirs(const std::string& dir, std::string& error) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errnoText("cannot make " + part);
      return false;
    }
  }
  // mkdir() gives EEXIST for a plain file of that name too, so only this check tells them apart.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  return true;
}

bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > kDigits) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that value cannot wrap: after 1844674407370955161 a last digit
    // 5 still fits, and 6 is refused.
    if (value > (~std::uint64_t{0} - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

// A segment is a sixteenth of the bound, so one drop loses only about that share, but at least
// 4096 bytes: 1 MiB gives 65536, and 32 KiB gives 4096 rather than 2048.
Spool::Spool(std::string dir, int lockFd, std::uint64_t maxBytes)
    : dir_(std::move(dir)),
      lockFd_(lockFd),
      maxBytes_(maxBytes),
      segmentMax_(std::max<std::uint64_t>(maxBytes / 16, 4096)),
      readBuffer_(std::size_t{1} << 18) {}

// Entries are written before the state that may mark their input as taken in. The lock goes last,
// so that no other process opens the directory while this one still writes.
Spool::~Spool() {
  std::string ignored;
  flush(ignored);
  sync(ignored);
  if (writeFd_ >= 0) close(writeFd_);
  closeReader();
  close(lockFd_);
}

std::unique_ptr<Spool> Spool::open(const std::string& dir, std::uint64_t maxBytes,
                                   std::string& error) {
  if (!makeDirs(dir, error)) return nullptr;
  const std::string lockPath = dir + "/lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    error = errnoText("cannot open " + lockPath);
    return nullptr;
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "spool " + dir + " is in use by another korvale-mqtt"
                                 : errnoText("cannot lock " + lockPath);
    close(lockFd);
    return nullptr;
  }
  std::unique_ptr<Spool> spool(new Spool(dir, lockFd, maxBytes));
  if (!spool->load(error)) return nullptr;
  return spool;
}

std::string Spool::path(std::uint64_t number) const {
  char name[kDigits + 8];
  std::snprintf(name, sizeof name, "%020" PRIu64 ".seg", number);
  return dir_ + "/" + name;
}

// Each entry ends in one line feed, so counting those from `from` up to `to` counts entries, if
// `from` is where one starts. A file that cannot be opened counts as 0.
std::uint64_t Spool::countEntries(std::uint64_t number, std::uint64_t from, std::uint64_t to) {
  const int fd = ::open(path(number).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t count = 0;
  char block[1 << 16];
  while (from < to) {
    const ssize_t n = pread(fd, block, std::min<std::uint64_t>(sizeof block, to - from),
                            static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<std::uint64_t>(std::count(block, block + n, '\n'));
    from += static_cast<std::uint64_t>(n);
  }
  close(fd);
  return count;
}

bool Spool::load(std::string& error) {
  std::vector<std::uint64_t> numbers;
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    error = errnoText("cannot read " + dir_);
    return false;
  }
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    std::uint64_t number = 0;
    if (name.size() == kDigits + kSuffix.size() && name.ends_with(kSuffix) &&
        parseNumber(name.substr(0, kDigits), number))
      numbers.push_back(number);
  }
  closedir(d);
  std::sort(numbers.begin(), numbers.end());

  // The state file; without one, nothing was acknowledged yet.
  bool haveState = false;
  if (FILE* f = std::fopen((dir_ + "/state").c_str(), "re")) {
    char header[64] = {};
    std::uint64_t segment = 0, offset = 0, dropped = 0;
    if (std::fgets(header, sizeof header, f) && header == kStateHeader &&
        std::fscanf(f, "%" SCNu64 " %" SCNu64 " %" SCNu64, &segment, &offset, &dropped) == 3) {
      acked_ = {segment, offset};
      dropped_ = dropped;
      haveState = true;
      // The followed file's mark, in a state file of a run that followed one.
      std::uint64_t inputOffset = 0;
      // 64 bytes make 128 hex digits; %129s and its terminating null just fill these 130. An empty
      // head is stored as "-", since %s cannot read an empty word.
      char head[2 * 64 + 2] = {};
      std::string bytes;
      if (std::fscanf(f, " input %" SCNu64 " %129s", &inputOffset, head) == 2 &&
          readHex(head[0] == '-' ? "" : head, bytes) && bytes.size() <= 64)
        mark_ = {inputOffset, std::move(bytes)};
    }
    std::fclose(f);
  }
  if (!haveState && !numbers.empty()) acked_ = {numbers.front(), 0};

  for (const std::uint64_t number : numbers) {
    const std::string file = path(number);
    if (number < acked_.segment) {
      unlink(file.c_str());
      continue;
    }
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
      error = errnoText("cannot read " + file);
      return false;
    }
    segments_.push_back({number, static_cast<std::uint64_t>(st.st_size)});
  }
  // The other methods call front() and back() unchecked, so segments_ must never be empty. Taking
  // the acknowledged number keeps new positions from sorting before acked_.
  if (segments_.empty()) segments_.push_back({std::max<std::uint64_t>(acked_.segment, 1), 0});
  Segment& front = segments_.front();
  // Segments are unlinked as they are acknowledged, but the position is saved only by sync(), so
  // after a crash it can lag the files: with segment 3 saved and 5 the oldest left, reading starts
  // at {5, 0}.
  if (acked_.segment != front.number) acked_ = {front.number, 0};
  acked_.offset = std::min(acked_.offset, front.size);

  // An entry cut short by a crash is not an entry: the last segment ends at its last line feed.
  Segment& back = segments_.back();
  if (back.size > 0) {
    const int fd = ::open(path(back.number).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = errnoText("cannot open " + path(back.number));
      return false;
    }
    // Searches backwards in blocks: a size of 10000 is read from 5904, then 1808, then 0. Left
    // uncut, the broken entry would run into the next one appended.
    std::uint64_t end = back.size;
    char block[4096];
    bool found = false;
    while (end > 0 && !found) {
      const std::uint64_t from = end - std::min<std::uint64_t>(end, sizeof block);
      const ssize_t n = pread(fd, block, end - from, static_cast<off_t>(from));
      if (n <= 0) break;
      for (ssize_t i = n; i > 0 && !found; --i)
        if (block[i - 1] == '\n') found = true, end = from + static_cast<std::uint64_t>(i);
      if (!found) end = from;
    }
    if (end != back.size && ftruncate(fd, static_cast<off_t>(end)) == 0) back.size = end;
    close(fd);
    if (acked_.segment == back.number) acked_.offset = std::min(acked_.offset, back.size);
  }

  for (const Segment& s : segments_) {
    bytes_ += s.size;
    pending_ += countEntries(s.number, s.number == acked_.segment ? acked_.offset : 0, s.size);
  }
  cursor_ = acked_;
  removeAcknowledged();
  // syncedAcked_ starts at a value no real position has, so opening writes the state file, and a
  // directory that refuses it fails here rather than later.
  return sync(error);
}

void Spool::append(std::string_view type, std::string_view id, std::string_view line) {
  const std::uint64_t n = type.size() + id.size() + line.size() + 3;
  Segment* back = &segments_.back();
  // The buffer is written first because write() puts it in whichever segment is last. An entry
  // larger than segmentMax_ gets a segment to itself, and the test for more than 0 bytes keeps an
  // empty one from being left before it. The last segment is never dropped, so alone it may exceed
  // the bound.
  if (back->size + buffer_.size() > 0 && back->size + buffer_.size() + n > segmentMax_) {
    write();
    segments_.push_back({back->number + 1, 0});
    back = &segments_.back();
  }
  while (bytes() + n > maxBytes_ && segments_.size() > 1) dropOldest();
  buffer_.append(type);
  buffer_ += '\t';
  buffer_.append(id);
  buffer_ += '\t';
  buffer_.append(line);
  buffer_ += '\n';
  ++pending_;
}

void Spool::write() {
  if (buffer_.empty()) return;
  Segment& back = segments_.back();
  if (writeFd_ >= 0 && writeNumber_ != back.number) {
    close(writeFd_);
    writeFd_ = -1;
  }
  if (writeFd_ < 0) {
    writeFd_ = ::open(path(back.number).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    writeNumber_ = back.number;
  }
  std::string_view rest = buffer_;
  // A write may take only part; the sizes grow by what was taken, so that next() does not expect
  // bytes the file lacks.
  while (writeFd_ >= 0 && !rest.empty()) {
    const ssize_t n = ::write(writeFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    back.size += static_cast<std::uint64_t>(n);
    bytes_ += static_cast<std::uint64_t>(n);
  }
  if (!rest.empty() && error_.empty()) error_ = errnoText("cannot write " + path(back.number));
  buffer_.clear();
}

// error_ is not cleared, so after one failed write each later flush returns false with that first
// message.
bool Spool::flush(std::string& error) {
  write();
  if (error_.empty()) return true;
  error = error_;
  return false;
}

void Spool::closeReader() {
  if (readFd_ >= 0) close(readFd_);
  readFd_ = -1;
  readSegment_ = ~std::uint64_t{0};
  readBegin_ = readEnd_ = 0;
}

// Each turn takes an entry from the window, reads more into it, or goes on to the next segment.
// Byte i of readBuffer_ is byte readBase_ + i of the segment throughout.
bool Spool::next(Entry& out) {
  while (true) {
    if (cursor_ < Position{segments_.front().number, 0}) {
      cursor_ = {segments_.front().number, 0};
      closeReader();
    }
    auto seg = std::find_if(segments_.begin(), segments_.end(),
                            [&](const Segment& s) { return s.number >= cursor_.segment; });
    if (seg == segments_.end()) return false;
    if (seg->number != cursor_.segment) cursor_ = {seg->number, 0};
    if (readSegment_ != seg->number) {
      closeReader();
      if (seg->size == 0) return false;  // its file is made by the first write
      readFd_ = ::open(path(seg->number).c_str(), O_RDONLY | O_CLOEXEC);
      if (readFd_ < 0) return false;
      readSegment_ = seg->number;
      readBase_ = cursor_.offset;
    }
    char* data = readBuffer_.data();
    if (const void* found = std::memchr(data + readBegin_, '\n', readEnd_ - readBegin_)) {
      const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      std::string_view text(data + readBegin_, nl - readBegin_);
      readBegin_ = nl + 1;
      // With readBase_ 1000 and the line feed at index 49, the entry ends at 1050. Moved before
      // the tabs are checked, so that a damaged line is not met again.
      cursor_.offset = readBase_ + readBegin_;
      const std::size_t tab1 = text.find('\t');
      const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : text.find('\t', tab1 + 1);
      if (tab2 == std::string_view::npos) continue;  // not ours: a damaged file
      out.type = text.substr(0, tab1);
      out.id = text.substr(tab1 + 1, tab2 - tab1 - 1);
      out.line = text.substr(tab2 + 1);
      out.end = cursor_;
      return true;
    }
    const std::uint64_t have = readBase_ + readEnd_;
    if (have < seg->size) {
      // Moves the unfinished entry to the front, overwriting what earlier views point to. With
      // less than 64 KiB then free the buffer grows, so that a long entry fits: 200 KiB kept of
      // 256 leaves 56, and it becomes 512 KiB.
      std::memmove(data, data + readBegin_, readEnd_ - readBegin_);
      readBase_ += readBegin_;
      readEnd_ -= readBegin_;
      readBegin_ = 0;
      if (readBuffer_.size() - readEnd_ < (1 << 16))
        readBuffer_.resize(std::max<std::size_t>(readBuffer_.size() * 2, 1 << 18));
      const ssize_t n =
          pread(readFd_, readBuffer_.data() + readEnd_,
                std::min<std::uint64_t>(readBuffer_.size() - readEnd_, seg->size - have),
                static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      readEnd_ += static_cast<std::size_t>(n);
      continue;
    }
    // At the end of the last segment the cursor stays, so a later call goes on from here once more
    // is written.
    if (std::next(seg) == segments_.end()) return false;
    cursor_ = {std::next(seg)->number, 0};
  }
}

void Spool::rewind() {
  cursor_ = acked_;
  closeReader();
}

// Takes one from pending_ per call, however far `end` moves, so the count stays exact only when
// entries are acknowledged one by one, in order.
void Spool::acknowledge(Position end) {
  if (end <= acked_) return;  // dropped meanwhile, or already counted
  acked_ = end;
  if (pending_ > 0) --pending_;
  removeAcknowledged();
}

void Spool::removeAcknowledged() {
  while (segments_.size() > 1 && (segments_.front().number < acked_.segment ||
                                  (segments_.front().number == acked_.segment &&
                                   acked_.offset >= segments_.front().size))) {
    const Segment front = segments_.front();
    segments_.pop_front();
    unlink(path(front.number).c_str());
    bytes_ -= front.size;
    // The end of removed segment 3 becomes {4, 0}, the same place in the order, so acked_ still
    // names a segment that is kept.
    if (acked_.segment <= front.number) acked_ = {segments_.front().number, 0};
  }
}

// Needs a later segment to exist. Counts before unlinking, since counting reads the file, and only
// past acked_: of 60 entries with 10 acknowledged, 50 are lost.
void Spool::dropOldest() {
  const Segment front = segments_.front();
  const std::uint64_t lost =
      countEntries(front.number, front.number == acked_.segment ? acked_.offset : 0, front.size);
  dropped_ += lost;
  pending_ -= std::min(pending_, lost);
  segments_.pop_front();
  unlink(path(front.number).c_str());
  bytes_ -= front.size;
  // Moving acked_ past the lost entries makes acknowledge() ignore their late acknowledgements.
  if (acked_ < Position{segments_.front().number, 0}) acked_ = {segments_.front().number, 0};
  if (readSegment_ == front.number) closeReader();
}

void Spool::mark(std::uint64_t offset, std::string_view head) {
  if (offset == mark_.offset && head == mark_.head) return;
  mark_ = {offset, std::string(head)};
  markSynced_ = false;
}

bool Spool::sync(std::string& error) {
  if (acked_ == syncedAcked_ && dropped_ == syncedDropped_ && markSynced_) return true;
  const std::string file = dir_ + "/state";
  // Written beside the state file and renamed over it, so that a crash midway leaves the old state
  // whole.
  const std::string temp = file + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (fd >= 0 && !f) close(fd);
  bool ok = f && std::fprintf(f, "%s%" PRIu64 " %" PRIu64 " %" PRIu64 "\n", kStateHeader.data(),
                              acked_.segment, acked_.offset, dropped_) > 0;
  if (ok && mark_.offset > 0)
    ok = std::fprintf(f, "input %" PRIu64 " %s\n", mark_.offset,
                      mark_.head.empty() ? "-" : hexText(mark_.head, HexCase::kLower).c_str()) > 0;
  // Buffered text may reach the file only in fclose(), so a full disk can first show here.
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    error = errnoText("cannot write " + file);
    return false;
  }
  // Remembered only after the rename, so that the next call tries a failed sync again.
  syncedAcked_ = acked_;
  syncedDropped_ = dropped_;
  markSynced_ = true;
  return true;
}

}  // namespace korvale::mqtt
