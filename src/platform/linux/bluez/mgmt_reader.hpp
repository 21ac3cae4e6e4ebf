#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/linux/bluez/bluez_flow.hpp"
#include "platform/linux/bluez/mgmt_events.hpp"
#include "platform/linux/dbus.hpp"

namespace korvale::sys {

// A control-channel socket of the kernel's Bluetooth management interface
// (BTPROTO_HCI bound to HCI_DEV_NONE, HCI_CHANNEL_CONTROL), non-blocking; or -errno.
int openMgmtControlSocket();

// Listens on the management control channel, on one sd-event loop, and hands on each Device
// Found event. It sends one command, Read Commands, which any socket may send: binding succeeds
// without CAP_NET_ADMIN too, but such a socket is untrusted and never gets Device Found, and the
// reply's event list says which kind it is. An untrusted socket is closed for good; a trusted one
// that fails is opened again after a while. Use from the loop's thread only.
class MgmtReader {
 public:
  using Opener = std::function<int()>;
  using DeviceFound = std::function<void(std::uint16_t index, const MgmtDeviceFound& found)>;

  static constexpr std::chrono::milliseconds kReopenFirst{1000};
  static constexpr std::chrono::milliseconds kReopenCap{30000};

  MgmtReader(sd_event* event, DeviceFound deviceFound, Opener opener = openMgmtControlSocket);
  ~MgmtReader();
  MgmtReader(const MgmtReader&) = delete;
  MgmtReader& operator=(const MgmtReader&) = delete;

  // Opens the socket and asks what it may receive, unless it is open already or the kernel has
  // said it is untrusted. Cheap: call it whenever a scan starts.
  void open();
  // Whether the kernel has told this socket it is trusted: Device Found events reach it.
  bool trusted() const { return state_ == State::kTrusted; }
  // Whether the socket is open and not known to be untrusted: it may bring reports.
  bool mayDeliver() const { return state_ == State::kAsking || state_ == State::kTrusted; }
  // Whether Device Found events for controller `index` reach us: trusted, and one has come since
  // the socket opened. The kernel queues an event to every listener at once and bluetoothd signals
  // it on the bus only after that, so a report on the bus is in our queue already, and so is the
  // answer to our question, which was asked before discovery started: until the first report is
  // heard, what the socket holds is read before answering, so that the first report is not also
  // taken from the bus. Until one comes (another machine's adapter on a test bus, say)
  // bluetoothd's signals still count.
  bool delivering(std::uint16_t index) {
    if (!mayDeliver()) return false;
    if ((state_ == State::kAsking || !heardFrom(index)) && fd_ >= 0) readFrames(0);
    return state_ == State::kTrusted && heardFrom(index);
  }

 private:
  // kRefused: the kernel answered that this process may not have the events; nothing more is
  // tried.
  enum class State { kClosed, kAsking, kTrusted, kRefused };

  static int onReadable(sd_event_source*, int fd, std::uint32_t events, void* self);
  static int onReopen(sd_event_source*, std::uint64_t usec, void* self);
  void readFrames(std::uint32_t events);
  bool heardFrom(std::uint16_t index) const { return index < heard_.size() && heard_[index]; }
  void handle(const MgmtFrame& frame);
  void close();
  void fail();

  sd_event* event_;
  DeviceFound deviceFound_;
  Opener opener_;
  State state_ = State::kClosed;
  int fd_ = -1;
  EventSourcePtr io_;
  EventSourcePtr reopen_;
  Backoff backoff_{kReopenFirst, kReopenCap};
  std::vector<std::uint8_t> buffer_;
  std::vector<bool> heard_;  // by controller index, since the socket opened
};

}  // namespace korvale::sys
