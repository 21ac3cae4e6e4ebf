#include "platform/linux/bluez/mgmt_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvale::sys {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes le16(std::size_t v) {
  return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes frame(std::uint16_t code, std::uint16_t index, const Bytes& params) {
  return cat({le16(code), le16(index), le16(params.size()), params});
}
Bytes readCommandsReply(const std::vector<std::uint16_t>& events) {
  Bytes p = cat({le16(kMgmtOpReadCommands), {0}, le16(0), le16(events.size())});
  for (auto e : events) p = cat({p, le16(e)});
  return frame(kMgmtEvCommandComplete, kMgmtIndexNone, p);
}
// A report from C1:02:03:04:05:0N with RSSI -N.
Bytes deviceFound(std::uint16_t index, std::uint8_t n) {
  return frame(kMgmtEvDeviceFound, index,
               cat({{n, 5, 4, 3, 2, 0xC1, 2, static_cast<std::uint8_t>(-n), 0, 0, 0, 0},
                    le16(3),
                    {2, 0x01, 0x06}}));
}

// The reader on a loop of its own, its socket one end of a pair whose other end plays the kernel.
struct Bench {
  sd_event* event = nullptr;
  int kernel = -1;
  int opened = 0;
  int openError = 0;  // what the next opening fails with, if not 0
  std::vector<std::pair<std::uint16_t, std::string>> found;  // index, address
  std::unique_ptr<MgmtReader> reader;

  Bench() {
    sd_event_new(&event);
    reader = std::make_unique<MgmtReader>(
        event,
        [this](std::uint16_t index, const MgmtDeviceFound& f) {
          found.emplace_back(index, MgmtAddressText(f.address).view());
        },
        [this] {
          ++opened;
          if (openError) return -openError;
          int pair[2];
          if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
            return -errno;
          if (kernel >= 0) close(kernel);
          kernel = pair[1];
          return pair[0];
        });
  }
  ~Bench() {
    reader.reset();
    if (kernel >= 0) close(kernel);
    sd_event_unref(event);
  }
  void send(const Bytes& b) { ASSERT_EQ(::send(kernel, b.data(), b.size(), 0), ssize_t(b.size())); }
  // What the reader sent, one datagram, or empty once it has closed its end.
  Bytes received() {
    Bytes b(64);
    const ssize_t n = recv(kernel, b.data(), b.size(), MSG_DONTWAIT);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  void run(std::chrono::milliseconds for_ = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < end) sd_event_run(event, 10000);
  }
};

TEST(MgmtReader, TrustedSocketHandsOnEachDeviceFound) {
  Bench b;
  b.reader->open();
  EXPECT_EQ(b.received(), Bytes({0x02, 0x00, 0xFF, 0xFF, 0x00, 0x00})) << "Read Commands";
  b.send(deviceFound(0, 1));  // before the reply: it can only come to a trusted socket
  b.send(readCommandsReply({0x0004, kMgmtEvDeviceFound}));
  b.send(Bytes{0x12, 0x00});                        // short of a header
  b.send(cat({deviceFound(0, 2), {0}}));            // longer than it says
  b.send(frame(kMgmtEvDeviceFound, 0, {1, 2, 3}));  // short of its fields
  b.send(deviceFound(1, 3));
  b.send(deviceFound(0, 4));
  b.run();
  EXPECT_TRUE(b.reader->trusted());
  using Found = std::vector<std::pair<std::uint16_t, std::string>>;
  EXPECT_EQ(b.found,
            (Found{{0, "C1:02:03:04:05:01"}, {1, "C1:02:03:04:05:03"}, {0, "C1:02:03:04:05:04"}}));
  EXPECT_TRUE(b.reader->delivering(0));
  EXPECT_TRUE(b.reader->delivering(1));
  EXPECT_FALSE(b.reader->delivering(2)) << "nothing heard from hci2";
  b.reader->open();
  EXPECT_EQ(b.opened, 1) << "open while open does nothing";
}

TEST(MgmtReader, TheFirstReportIsReadBeforeTheBusCanCountIt) {
  // The kernel has queued the first report to us by the time bluetoothd signals it, after the
  // answer to our question; asked before the loop has read either, the reader reads them then,
  // and says it delivers.
  using Found = std::vector<std::pair<std::uint16_t, std::string>>;
  for (const bool answerRead : {true, false}) {
    Bench b;
    b.reader->open();
    b.send(readCommandsReply({kMgmtEvDeviceFound}));
    if (answerRead) b.run();
    EXPECT_EQ(b.reader->trusted(), answerRead) << answerRead;
    EXPECT_TRUE(b.reader->mayDeliver()) << answerRead;
    b.send(deviceFound(0, 1));
    EXPECT_TRUE(b.reader->delivering(0)) << answerRead;
    EXPECT_EQ(b.found, (Found{{0, "C1:02:03:04:05:01"}})) << answerRead;
    EXPECT_FALSE(b.reader->delivering(1)) << "nothing queued for hci1: the bus still counts";
    b.run();
    EXPECT_EQ(b.found.size(), 1u) << "read once";
  }
  // Untrusted: the answer read on asking closes the socket, and the bus counts.
  Bench b;
  b.reader->open();
  b.send(readCommandsReply({0x0004}));
  EXPECT_FALSE(b.reader->delivering(0));
  EXPECT_FALSE(b.reader->mayDeliver());
}

TEST(MgmtReader, UntrustedSocketIsClosedForGood) {
  Bench b;
  b.reader->open();
  b.received();
  b.send(readCommandsReply({0x0004, 0x0005, 0x0006}));
  b.run();
  EXPECT_FALSE(b.reader->trusted());
  EXPECT_FALSE(b.reader->delivering(0));
  char byte;
  EXPECT_EQ(recv(b.kernel, &byte, 1, MSG_DONTWAIT), 0) << "the reader's end is closed";
  b.reader->open();
  EXPECT_EQ(b.opened, 1) << "the capability will not come later";
}

TEST(MgmtReader, RefusedReadCommandsIsUntrusted) {
  Bench b;
  b.reader->open();
  b.received();
  b.send(frame(kMgmtEvCommandStatus, kMgmtIndexNone, cat({le16(kMgmtOpReadCommands), {0x14}})));
  b.run();
  EXPECT_FALSE(b.reader->trusted());
  b.reader->open();
  EXPECT_EQ(b.opened, 1) << "closed for good";
}

TEST(MgmtReader, AFailedOpeningIsTriedAtTheNextScan) {
  Bench b;
  b.openError = EAFNOSUPPORT;  // no Bluetooth in the kernel yet
  b.reader->open();
  EXPECT_FALSE(b.reader->trusted());
  b.openError = 0;
  b.reader->open();
  EXPECT_EQ(b.opened, 2);
  EXPECT_EQ(b.received().size(), kMgmtHeaderSize) << "asked again";
}

TEST(MgmtReader, ALostTrustedSocketFallsBackThenReopens) {
  Bench b;
  b.reader->open();
  b.received();
  b.send(readCommandsReply({kMgmtEvDeviceFound}));
  b.send(deviceFound(0, 1));
  b.run();
  ASSERT_TRUE(b.reader->delivering(0));
  close(b.kernel);  // the socket breaks
  b.kernel = -1;
  b.run();
  EXPECT_FALSE(b.reader->delivering(0)) << "bluetoothd's signals count again";
  EXPECT_EQ(b.opened, 1);
  b.reader->open();
  EXPECT_EQ(b.opened, 1) << "a scan starting meanwhile waits for the reopening";
  b.run(MgmtReader::kReopenFirst + std::chrono::milliseconds(200));
  EXPECT_EQ(b.opened, 2) << "opened again after a while";
  EXPECT_EQ(b.received().size(), kMgmtHeaderSize);
  b.send(readCommandsReply({kMgmtEvDeviceFound}));
  b.run();
  EXPECT_TRUE(b.reader->trusted());
  EXPECT_FALSE(b.reader->delivering(0)) << "until hci0 is heard on the new socket";
}

}  // namespace
}  // namespace korvale::sys
