#pragma once

#include <netlink/handlers.h>

#include <cstdint>
#include <memory>

#include "platform/linux/nl80211/nl80211_parse.hpp"

namespace korvale::sys {

struct CallbackDeleter {
  void operator()(nl_cb* callbacks) const { nl_cb_put(callbacks); }
};
using CallbackPtr = std::unique_ptr<nl_cb, CallbackDeleter>;

// What the wait for the end of a scan on `ifindex` has seen so far.
struct ScanWait {
  std::uint32_t ifindex = 0;
  ScanEvent event = ScanEvent::kNone;
};

// The callback set that nl_recvmsgs reads the "scan" multicast group with: it records in `wait`
// the first end (results or abort) that the kernel announces for the scan on `wait.ifindex`.
// Notifications carry sequence number 0, never one of ours, so this set checks none: a set
// handed to nl_recvmsgs replaces the socket's own, and with it any check disabled there. None
// when out of memory.
CallbackPtr scanWaitCallbacks(ScanWait& wait);

}  // namespace korvale::sys
