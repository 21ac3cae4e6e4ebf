#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/wifi_client.hpp"

struct nl_sock;

namespace korvale::sys {

// The Wi-Fi client over nl80211 (generic netlink). The nl80211 family is resolved at
// construction, which makes the kernel load cfg80211 if it can; while the family is absent (no
// Wi-Fi in the kernel yet) there is no interface, and each interface() looks it up again. The
// client and its sockets belong to the thread that created it: the Wi-Fi worker.
class Nl80211Client final : public platform::WifiClient {
 public:
  struct Family {
    int id = -1;
    int scanGroup = -1;  // the "scan" multicast group; -1 when the kernel has none
  };
  // Resolves the family on the command socket; none when the kernel has no such family.
  using FamilyLookup = std::function<std::optional<Family>(nl_sock*)>;
  static std::optional<Family> lookupNl80211(nl_sock* socket);

  explicit Nl80211Client(FamilyLookup lookup = lookupNl80211);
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

  // Connects and resolves the family when either is still missing; true when both are there.
  bool ready();
  SocketPtr openEventSocket() const;
  int triggerScan(std::uint32_t ifindex);
  int waitForScanEnd(nl_sock* events, std::uint32_t ifindex);
  platform::WifiScanResult readResults(std::uint32_t ifindex);

  FamilyLookup lookup_;
  SocketPtr socket_;
  std::optional<Family> family_;
};

}  // namespace korvale::sys
