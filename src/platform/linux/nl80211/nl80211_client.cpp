#include "platform/linux/nl80211/nl80211_client.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <vector>

#include "platform/linux/nl80211/nl80211_events.hpp"
#include "platform/linux/nl80211/nl80211_parse.hpp"

namespace korvale::sys {
namespace {

// A scan of all bands, 6 GHz included, takes a few seconds; past this something is wrong.
constexpr std::chrono::seconds kScanTimeout{30};
// A dump that the kernel marks inconsistent (the list changed meanwhile) is read again.
constexpr int kDumpAttempts = 3;

struct MessageDeleter {
  void operator()(nl_msg* message) const { nlmsg_free(message); }
};
using MessagePtr = std::unique_ptr<nl_msg, MessageDeleter>;

// libnl folds the errno it saw into its own codes; turn them back for describeErrno.
int errnoFromNl(int nlError) {
  switch (nlError < 0 ? -nlError : nlError) {
    case NLE_NOMEM:
      return ENOMEM;
    case NLE_AGAIN:
      return EAGAIN;
    case NLE_INTR:
      return EINTR;
    case NLE_BUSY:
      return EBUSY;
    case NLE_PERM:
      return EPERM;
    case NLE_NODEV:
      return ENODEV;
    case NLE_OPNOTSUPP:
      return EOPNOTSUPP;
    case NLE_MSGSIZE:
    case NLE_MSG_TRUNC:
      return EMSGSIZE;
    case NLE_BAD_SOCK:
      return EBADF;
    case NLE_OBJ_NOTFOUND:
      return ENOENT;
    case NLE_INVAL:
      return EINVAL;
    case NLE_RANGE:
      return ERANGE;
    default:
      return EIO;
  }
}

platform::WifiScanResult failure(int errnum) {
  return {nullptr, describeErrno(errnum)};
}

bool fromKernel(const sockaddr_nl* sender) {
  return sender && sender->nl_pid == 0;
}

// One request and its replies on the command socket.
struct Exchange {
  std::function<void(nlmsghdr*)> onReply;
  int error = 0;  // positive errno
  bool done = false;
  bool interrupted = false;
};

int onValid(nl_msg* message, void* arg) noexcept {
  auto* exchange = static_cast<Exchange*>(arg);
  // Only the kernel answers our requests; anything else on the socket is ignored.
  if (!fromKernel(nlmsg_get_src(message))) return NL_SKIP;
  // Decoding a reply allocates; an exception must not unwind through libnl, so the exchange
  // ends there as failed, as any other error of the kernel's would end it.
  try {
    if (exchange->onReply) exchange->onReply(nlmsg_hdr(message));
  } catch (const std::exception&) {
    exchange->error = ENOMEM;
    exchange->done = true;
    return NL_STOP;
  }
  return NL_OK;
}

int onFinish(nl_msg* message, void* arg) {
  if (fromKernel(nlmsg_get_src(message))) static_cast<Exchange*>(arg)->done = true;
  return NL_SKIP;
}

int onAck(nl_msg* message, void* arg) {
  if (!fromKernel(nlmsg_get_src(message))) return NL_SKIP;
  static_cast<Exchange*>(arg)->done = true;
  return NL_STOP;
}

int onDumpInterrupted(nl_msg*, void* arg) {
  static_cast<Exchange*>(arg)->interrupted = true;
  return NL_OK;
}

int onError(sockaddr_nl* sender, nlmsgerr* error, void* arg) {
  if (!fromKernel(sender)) return NL_SKIP;
  auto* exchange = static_cast<Exchange*>(arg);
  exchange->error = error->error < 0 ? -error->error : EIO;
  exchange->done = true;
  return NL_STOP;
}

// Sends `message` and reads replies until the kernel's ack, error or end of dump.
Exchange exchange(nl_sock* socket, nl_msg* message, std::function<void(nlmsghdr*)> onReply) {
  Exchange result{std::move(onReply)};
  const CallbackPtr callbacks(nl_cb_alloc(NL_CB_DEFAULT));
  if (!callbacks) {
    result.error = ENOMEM;
    return result;
  }
  nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, onValid, &result);
  nl_cb_set(callbacks.get(), NL_CB_FINISH, NL_CB_CUSTOM, onFinish, &result);
  nl_cb_set(callbacks.get(), NL_CB_ACK, NL_CB_CUSTOM, onAck, &result);
  nl_cb_set(callbacks.get(), NL_CB_DUMP_INTR, NL_CB_CUSTOM, onDumpInterrupted, &result);
  nl_cb_err(callbacks.get(), NL_CB_CUSTOM, onError, &result);
  if (const int sent = nl_send_auto(socket, message); sent < 0) {
    result.error = errnoFromNl(sent);
    return result;
  }
  while (!result.done) {
    const int received = nl_recvmsgs(socket, callbacks.get());
    if (result.done) break;
    if (received < 0) {
      result.error = errnoFromNl(received);
      break;
    }
  }
  return result;
}

MessagePtr request(int family, std::uint8_t command, int flags) {
  MessagePtr message(nlmsg_alloc());
  if (!message ||
      !genlmsg_put(message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, command, 0))
    return nullptr;
  return message;
}

MessagePtr interfaceRequest(int family, std::uint8_t command, int flags, std::uint32_t ifindex) {
  MessagePtr message = request(family, command, flags);
  if (message && nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, ifindex) < 0) return nullptr;
  return message;
}

class Nl80211Interface final : public platform::WifiInterface {
 public:
  Nl80211Interface(Nl80211Client& client, std::uint32_t ifindex)
      : client_(client), ifindex_(ifindex) {}
  platform::WifiScanResult scanForNetworks() override { return client_.scan(ifindex_); }

 private:
  Nl80211Client& client_;
  std::uint32_t ifindex_;
};

}  // namespace

void Nl80211Client::SocketDeleter::operator()(nl_sock* socket) const {
  nl_socket_free(socket);
}

std::optional<Nl80211Client::Family> Nl80211Client::lookupNl80211(nl_sock* socket) {
  const int id = genl_ctrl_resolve(socket, "nl80211");
  if (id < 0) return std::nullopt;
  return Family{id, genl_ctrl_resolve_grp(socket, "nl80211", "scan")};
}

Nl80211Client::Nl80211Client(FamilyLookup lookup) : lookup_(std::move(lookup)) {
  ready();
}

bool Nl80211Client::ready() {
  if (!socket_) {
    SocketPtr socket(nl_socket_alloc());
    if (!socket || genl_connect(socket.get()) < 0) return false;
    socket_ = std::move(socket);
  }
  if (!family_) family_ = lookup_(socket_.get());
  return family_.has_value();
}

Nl80211Client::~Nl80211Client() = default;

std::unique_ptr<platform::WifiInterface> Nl80211Client::interface() {
  if (!ready()) return nullptr;
  const MessagePtr message = request(family_->id, NL80211_CMD_GET_INTERFACE, NLM_F_DUMP);
  if (!message) return nullptr;
  std::optional<std::uint32_t> first;
  const Exchange result = exchange(socket_.get(), message.get(), [&](nlmsghdr* reply) {
    const std::optional<InterfaceEntry> entry = parseInterfaceMessage(reply);
    if (entry && entry->station && (!first || entry->ifindex < *first)) first = entry->ifindex;
  });
  // ENOENT: no family of that id any more (cfg80211 unloaded); a reload may give it a new one.
  if (result.error == ENOENT) family_.reset();
  if (result.error != 0 || !first) return nullptr;
  return std::make_unique<Nl80211Interface>(*this, *first);
}

Nl80211Client::SocketPtr Nl80211Client::openEventSocket() const {
  SocketPtr events(nl_socket_alloc());
  if (!events || genl_connect(events.get()) < 0 ||
      nl_socket_add_membership(events.get(), family_->scanGroup) < 0 ||
      nl_socket_set_nonblocking(events.get()) < 0)
    return nullptr;
  return events;
}

int Nl80211Client::triggerScan(std::uint32_t ifindex) {
  const MessagePtr message = interfaceRequest(family_->id, NL80211_CMD_TRIGGER_SCAN, 0, ifindex);
  if (!message) return ENOMEM;
  // One wildcard SSID makes the scan active: probe requests on every channel allowed.
  nlattr* ssids = nla_nest_start(message.get(), NL80211_ATTR_SCAN_SSIDS);
  if (!ssids || nla_put(message.get(), 1, 0, "") < 0) return ENOMEM;
  nla_nest_end(message.get(), ssids);
  return exchange(socket_.get(), message.get(), nullptr).error;
}

int Nl80211Client::waitForScanEnd(nl_sock* events, std::uint32_t ifindex) {
  ScanWait wait{ifindex};
  const CallbackPtr callbacks = scanWaitCallbacks(wait);
  if (!callbacks) return ENOMEM;

  const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
  while (wait.event == ScanEvent::kNone) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd ready{nl_socket_get_fd(events), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled < 0 && errno != EINTR) return errno;
    if (polled <= 0) continue;
    const int received = nl_recvmsgs(events, callbacks.get());
    if (received < 0 && received != -NLE_AGAIN) return errnoFromNl(received);
  }
  // An aborted scan still leaves what it found in the kernel's list, which is read either way.
  return 0;
}

platform::WifiScanResult Nl80211Client::readResults(std::uint32_t ifindex) {
  std::vector<Nl80211Network> networks;
  for (int attempt = 1;; ++attempt) {
    networks.clear();
    const MessagePtr message =
        interfaceRequest(family_->id, NL80211_CMD_GET_SCAN, NLM_F_DUMP, ifindex);
    if (!message) return failure(ENOMEM);
    const Exchange result = exchange(socket_.get(), message.get(), [&](nlmsghdr* reply) {
      if (std::optional<Nl80211Network> network = parseScanMessage(reply))
        networks.push_back(std::move(*network));
    });
    if (result.error != 0) return failure(result.error);
    if (!result.interrupted) break;
    if (attempt == kDumpAttempts) return failure(EAGAIN);
  }

  // Noise is a bonus: a driver without channel surveys still gives networks, with noise 0.
  std::vector<SurveyEntry> survey;
  if (const MessagePtr message =
          interfaceRequest(family_->id, NL80211_CMD_GET_SURVEY, NLM_F_DUMP, ifindex)) {
    exchange(socket_.get(), message.get(), [&](nlmsghdr* reply) {
      if (std::optional<SurveyEntry> entry = parseSurveyMessage(reply)) survey.push_back(*entry);
    });
  }
  for (Nl80211Network& network : networks)
    network.setNoise(surveyNoise(survey, network.frequency()));
  return {std::make_unique<Nl80211Networks>(std::move(networks)), {}};
}

platform::WifiScanResult Nl80211Client::scan(std::uint32_t ifindex) {
  if (!socket_ || !family_) return failure(ENODEV);
  if (family_->scanGroup < 0) return failure(EOPNOTSUPP);
  // Subscribed before the trigger, so the end of the scan cannot slip past unseen.
  const SocketPtr events = openEventSocket();
  if (!events) return failure(EIO);
  const int triggered = triggerScan(ifindex);
  if (triggered == 0 || triggered == EBUSY) {
    // EBUSY: another scan is running; its results serve as well as ours.
    if (const int waited = waitForScanEnd(events.get(), ifindex); waited != 0)
      return failure(waited);
  } else if (triggered != EPERM) {
    return failure(triggered);
  }
  // EPERM: triggering needs CAP_NET_ADMIN, reading the kernel's current results does not.
  return readResults(ifindex);
}

}  // namespace korvale::sys

namespace korvale::platform {

WifiClient& sharedWifiClient() {
  static sys::Nl80211Client client;
  return client;
}

}  // namespace korvale::platform
