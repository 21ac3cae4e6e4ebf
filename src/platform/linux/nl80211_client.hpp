#pragma once

#include <cstdint>
#include <memory>

#include "platform/wifi_client.hpp"

struct nl_sock;

namespace korvale::linux {

// The Wi-Fi client over nl80211 (generic netlink). The nl80211 family is resolved once, at
// construction; without it (no Wi-Fi in the kernel) there is never an interface. The client and
// its sockets belong to the thread that created it: the Wi-Fi worker.
class Nl80211Client final : public platform::WifiClient {
 public:
  Nl80211Client();
  ~Nl80211Client() override;
  Nl80211Client(const Nl80211Client&) = delete;
  Nl80211Client& operator=(const Nl80211Client&) = delete;

  // The station interface with the lowest ifindex, or none.
  std::unique_ptr<platform::WifiInterface> interface() override;

  // Triggers a scan on `ifindex` and waits, bounded, for its end; when the kernel refuses the
  // trigger for want of privilege, reads the results it already holds.
  platform::WifiScanResult scan(std::uint32_t ifindex);

 private:
  struct SocketDeleter {
    void operator()(nl_sock* socket) const;
  };
  using SocketPtr = std::unique_ptr<nl_sock, SocketDeleter>;

  SocketPtr openEventSocket() const;
  int triggerScan(std::uint32_t ifindex);
  int waitForScanEnd(nl_sock* events, std::uint32_t ifindex);
  platform::WifiScanResult readResults(std::uint32_t ifindex);

  SocketPtr socket_;
  int family_ = -1;
  int scanGroup_ = -1;
};

}  // namespace korvale::linux
