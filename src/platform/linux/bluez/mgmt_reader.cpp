#include "platform/linux/bluez/mgmt_reader.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/guarded.hpp"

namespace korvale::sys {
namespace {

// From the kernel's <net/bluetooth/bluetooth.h> and <net/bluetooth/hci_sock.h>, which are not
// exported to user space.
constexpr int kBtProtoHci = 1;
constexpr unsigned short kHciChannelControl = 3;

struct SockaddrHci {
  sa_family_t family;
  unsigned short dev;
  unsigned short channel;
};

// Room for the largest frame: a 16-bit parameter length after the header.
constexpr std::size_t kMaxFrame = kMgmtHeaderSize + 0xFFFF;
// A flood must not starve the rest of the loop: this many frames, then back to the loop.
constexpr int kBatch = 64;
// Reports come in bursts while discovery runs; a deeper queue loses fewer of them. Only a trusted
// socket gets them, and that holds CAP_NET_ADMIN, which lifts the rmem_max cap.
constexpr int kReceiveBuffer = 4 << 20;
constexpr std::uint16_t kMaxIndex = 1024;

}  // namespace

int openMgmtControlSocket() {
  const int fd = socket(PF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kBtProtoHci);
  if (fd < 0) return -errno;
  const SockaddrHci address{AF_BLUETOOTH, kMgmtIndexNone, kHciChannelControl};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  // Refused without the capability; the socket is then untrusted and gets no reports anyway.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
  return fd;
}

MgmtReader::MgmtReader(sd_event* event, DeviceFound deviceFound, Opener opener)
    : event_(event), deviceFound_(std::move(deviceFound)), opener_(std::move(opener)) {}

MgmtReader::~MgmtReader() {
  close();
}

void MgmtReader::open() {
  if (state_ != State::kClosed || reopen_) return;
  const int fd = opener_();
  if (fd < 0) return;  // no Bluetooth in this kernel, or no socket: the D-Bus path serves
  sd_event_source* io = nullptr;
  if (sd_event_add_io(event_, &io, fd, EPOLLIN, onReadable, this) < 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  io_.reset(io);
  const auto ask = mgmtCommand(kMgmtOpReadCommands, kMgmtIndexNone);
  if (send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    close();
    return;
  }
  state_ = State::kAsking;
}

void MgmtReader::close() {
  io_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  heard_.clear();
  if (state_ != State::kRefused) state_ = State::kClosed;
}

// A trusted socket that broke: the D-Bus path takes over until it is open again.
void MgmtReader::fail() {
  const bool wasTrusted = state_ == State::kTrusted;
  close();
  if (wasTrusted) armTimer(event_, reopen_, backoff_.next(), onReopen, this);
}

int MgmtReader::onReopen(sd_event_source*, std::uint64_t, void* userdata) {
  return guarded([&] {
    auto* self = static_cast<MgmtReader*>(userdata);
    self->reopen_.reset();
    self->open();
  });
}

int MgmtReader::onReadable(sd_event_source*, int, std::uint32_t events, void* userdata) {
  return guarded([&] { static_cast<MgmtReader*>(userdata)->readFrames(events); });
}

void MgmtReader::readFrames(std::uint32_t events) {
  if (buffer_.size() < kMaxFrame) buffer_.resize(kMaxFrame);
  for (int i = 0; i < kBatch && fd_ >= 0; ++i) {
    const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail();
    }
    if (got == 0) return fail();  // the peer of a stream or pair is gone; the kernel never sends 0
    if (static_cast<std::size_t>(got) > buffer_.size()) continue;  // cut short: not a frame
    const auto frame = parseMgmtFrame(
        std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got)));
    if (frame) handle(*frame);
  }
  if (fd_ >= 0 && (events & (EPOLLERR | EPOLLHUP)) != 0) fail();
}

void MgmtReader::handle(const MgmtFrame& frame) {
  if (frame.code == kMgmtEvDeviceFound) {
    // Only a trusted socket gets these, so one is as good as the reply.
    if (state_ == State::kAsking) state_ = State::kTrusted;
    if (state_ != State::kTrusted) return;
    backoff_.reset();
    const auto found = parseDeviceFound(frame.params);
    if (!found) return;
    // Indexes are small (hci0, hci1, ...); one past any sane number is never marked.
    if (frame.index < kMaxIndex) {
      if (frame.index >= heard_.size()) heard_.resize(frame.index + 1u);
      heard_[frame.index] = true;
    }
    deviceFound_(frame.index, *found);
    return;
  }
  if (state_ != State::kAsking) return;
  if (const auto supported = parseReadCommandsReply(frame)) {
    if (supported->has(kMgmtEvDeviceFound)) {
      state_ = State::kTrusted;
      backoff_.reset();
    } else {
      state_ = State::kRefused;
      close();
    }
  } else if (isReadCommandsRefusal(frame)) {
    state_ = State::kRefused;
    close();
  }
}

}  // namespace korvale::sys
