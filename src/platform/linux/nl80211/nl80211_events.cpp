#include "platform/linux/nl80211/nl80211_events.hpp"

#include <netlink/msg.h>

namespace korvale::sys {

CallbackPtr scanWaitCallbacks(ScanWait& wait) {
  CallbackPtr callbacks(nl_cb_alloc(NL_CB_DEFAULT));
  if (!callbacks) return nullptr;
  nl_cb_set(
      callbacks.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, [](nl_msg*, void*) -> int { return NL_OK; },
      nullptr);
  nl_cb_set(
      callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM,
      [](nl_msg* message, void* arg) -> int {
        auto* w = static_cast<ScanWait*>(arg);
        // Only the kernel speaks for nl80211; a user-space sender's word on a scan is ignored.
        const sockaddr_nl* sender = nlmsg_get_src(message);
        if (sender && sender->nl_pid == 0 && w->event == ScanEvent::kNone)
          w->event = parseScanEvent(nlmsg_hdr(message), w->ifindex);
        return NL_SKIP;
      },
      &wait);
  return callbacks;
}

}  // namespace korvale::sys
