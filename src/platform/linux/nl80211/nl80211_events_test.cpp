#include "platform/linux/nl80211/nl80211_events.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/wifi_messages.hpp"

namespace korvale::sys {
namespace {

// One datagram as it arrives on the event socket: the sender's port, the groups it went to, and
// the netlink message itself.
struct Datagram {
  std::uint32_t senderPort = 0;
  std::uint32_t groups = 0;
  std::vector<std::uint8_t> bytes;
};

// nl_recvmsgs reads through this in place of recvmsg(2), so the callback set under test runs
// exactly as on the kernel's socket; the receive hook has no argument, hence the global queue.
std::deque<Datagram> arriving;

int receiveArriving(nl_sock*, sockaddr_nl* from, unsigned char** buffer, ucred** credentials) {
  if (arriving.empty()) return 0;
  const Datagram d = std::move(arriving.front());
  arriving.pop_front();
  std::memset(from, 0, sizeof *from);
  from->nl_family = AF_NETLINK;
  from->nl_pid = d.senderPort;
  from->nl_groups = d.groups;
  *buffer = static_cast<unsigned char*>(std::malloc(d.bytes.size()));  // libnl frees it
  std::memcpy(*buffer, d.bytes.data(), d.bytes.size());
  if (credentials) *credentials = nullptr;
  return static_cast<int>(d.bytes.size());
}

constexpr std::uint32_t kScanGroup = 1u << 3;

// An nl80211 notification for `ifindex`, as the kernel multicasts it: port 0 and, unless told
// otherwise, sequence number 0.
Datagram notification(std::uint8_t command, std::uint32_t ifindex, std::uint32_t seq = 0,
                      std::uint32_t senderPort = 0) {
  const testing::NlMessagePtr m = testing::nlMessage(
      command, [&](nl_msg* m) { nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex); }, 0, 0, seq);
  const nlmsghdr* header = nlmsg_hdr(m.get());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
  return Datagram{senderPort, kScanGroup, {bytes, bytes + header->nlmsg_len}};
}

struct SocketDeleter {
  void operator()(nl_sock* socket) const { nl_socket_free(socket); }
};

TEST(Nl80211Events, TheWaitSeesTheKernelsScanEvents) {
  struct Case {
    std::string name;
    std::vector<Datagram> datagrams;
    ScanEvent want;
  };
  const std::vector<Case> cases = {
      {"the trigger notice, then the results, both sequence 0",
       {notification(NL80211_CMD_TRIGGER_SCAN, 3), notification(NL80211_CMD_NEW_SCAN_RESULTS, 3)},
       ScanEvent::kResults},
      {"an aborted scan", {notification(NL80211_CMD_SCAN_ABORTED, 3)}, ScanEvent::kAborted},
      {"another interface's results first",
       {notification(NL80211_CMD_NEW_SCAN_RESULTS, 4), notification(NL80211_CMD_SCAN_ABORTED, 3)},
       ScanEvent::kAborted},
      {"a sequence number that is no request of ours",
       {notification(NL80211_CMD_NEW_SCAN_RESULTS, 3, 0x5EED)},
       ScanEvent::kResults},
      {"the first end counts",
       {notification(NL80211_CMD_NEW_SCAN_RESULTS, 3), notification(NL80211_CMD_SCAN_ABORTED, 3)},
       ScanEvent::kResults},
      {"results forged by a user-space sender",
       {notification(NL80211_CMD_NEW_SCAN_RESULTS, 3, 0, 4242)},
       ScanEvent::kNone},
  };
  for (const Case& c : cases) {
    // A socket fresh from nl_socket_alloc expects a sequence number of its own, never 0.
    const std::unique_ptr<nl_sock, SocketDeleter> socket(nl_socket_alloc());
    ASSERT_TRUE(socket);
    ScanWait wait{3};
    const CallbackPtr callbacks = scanWaitCallbacks(wait);
    ASSERT_TRUE(callbacks);
    nl_cb_overwrite_recv(callbacks.get(), receiveArriving);
    arriving.assign(c.datagrams.begin(), c.datagrams.end());
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
      const int received = nl_recvmsgs(socket.get(), callbacks.get());
      EXPECT_GE(received, 0) << c.name << ", datagram " << i << ": " << nl_geterror(received);
    }
    EXPECT_EQ(wait.event, c.want) << c.name;
    EXPECT_TRUE(arriving.empty()) << c.name;
  }
}

}  // namespace
}  // namespace korvale::sys
