#include "platform/linux/bluez/bluez_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/irk_hex.hpp"
#include "support/temp_dir.hpp"

namespace korvale::sys {
namespace {

using testing::irkHex;
using testing::TempDir;

const DeviceAddress kPhone = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};

// An info file as bluetoothd 5.66 writes it for a paired phone: the key least significant byte
// first, the name with GLib's escapes.
const std::string kPhoneInfo =
    "[General]\n"
    "Name=\\sJin's iPhone\\t2\n"
    "AddressType=public\n"
    "SupportedTechnologies=LE;\n"
    "Trusted=false\n"
    "\n"
    "[IdentityResolvingKey]\n"
    "Key=9B7D390AA610103405ADC857A33402EC\n"
    "\n"
    "[LongTermKey]\n"
    "Key=00112233445566778899AABBCCDDEEFF\n";

TEST(BluezStorage, InfoFileGivesTheKeyMostSignificantByteFirst) {
  struct Case {
    const char* name;
    std::string text;
    const char* irk;  // nullptr: no paired device with an IRK
    const char* label;
  };
  const Case cases[] = {
      {"as bluetoothd writes it", kPhoneInfo, "ec0234a357c8ad05341010a60a397d9b",
       " Jin's iPhone\t2"},
      {"0x prefix, spaces, no name",
       "[IdentityResolvingKey]\r\nKey = 0x9b7d390aa610103405adc857a33402ec\r\n",
       "ec0234a357c8ad05341010a60a397d9b", ""},
      {"only a long-term key",
       "[General]\nName=Speaker\n[LongTermKey]\nKey=9B7D390AA610103405ADC857A33402EC\n", nullptr,
       ""},
      {"a Key outside its group", "Key=9B7D390AA610103405ADC857A33402EC\n[General]\nName=x\n",
       nullptr, ""},
      {"a short key", "[IdentityResolvingKey]\nKey=9B7D390AA6101034\n", nullptr, ""},
      {"not hex", "[IdentityResolvingKey]\nKey=9B7D390AA610103405ADC857A33402EZ\n", nullptr, ""},
      {"an unclosed group", "[IdentityResolvingKey\nKey=9B7D390AA610103405ADC857A33402EC\n",
       nullptr, ""},
      {"empty", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    const std::optional<platform::PairedDevice> device = parseDeviceInfo(c.text, kPhone);
    ASSERT_EQ(device.has_value(), c.irk != nullptr) << c.name;
    if (!device) continue;
    EXPECT_EQ(irkHex(device->irk), c.irk) << c.name;
    EXPECT_EQ(device->identity, kPhone) << c.name;
    EXPECT_EQ(device->name, c.label) << c.name;
  }
}

TEST(BluezStorage, WalksAdaptersAndDevicesInOrderEachDeviceOnce) {
  TempDir store;
  // Two adapters; the phone is paired with both; a speaker has no IRK; a cache and settings are
  // not devices; a device directory without an info file is skipped.
  store.write("00:AA:01:00:00:23/settings", "[General]\nDiscoverable=false\n");
  store.write("00:AA:01:00:00:23/cache/00:1A:7D:DA:71:13", "[General]\nName=cached\n");
  store.write("00:AA:01:00:00:23/00:1A:7D:DA:71:13/info", kPhoneInfo);
  store.write(
      "00:AA:01:00:00:23/C3:00:00:00:00:01/info",
      "[General]\nName=Watch\n[IdentityResolvingKey]\nKey=FFEEDDCCBBAA99887766554433221100\n");
  store.write("00:AA:01:00:00:23/11:22:33:44:55:66/info", "[General]\nName=Speaker\n");
  store.write("00:AA:01:00:00:23/11:22:33:44:55:67/attributes", "");
  store.write("00:AA:01:00:00:24/00:1A:7D:DA:71:13/info", kPhoneInfo);
  store.write("not-an-adapter/00:1A:7D:DA:71:14/info", kPhoneInfo);
  // What is no device's info file does not stop the others: a directory in its place, one far
  // larger than bluetoothd writes.
  store.write("00:AA:01:00:00:23/00:1A:7D:DA:71:20/info/x", kPhoneInfo);
  store.write("00:AA:01:00:00:23/00:1A:7D:DA:71:21/info",
              std::string(kPhoneInfo) + "[X]\n" + std::string(std::size_t{2} << 20, 'x') + "\n");
  // A name past 248 bytes is cut at a character's start: 124 two-byte characters and one more.
  std::string longName;
  for (int i = 0; i < 125; ++i) longName += "\xC3\xA9";
  store.write("00:AA:01:00:00:24/C3:00:00:00:00:02/info",
              "[General]\nName=" + longName +
                  "\n[IdentityResolvingKey]\nKey=0F0E0D0C0B0A09080706050403020100\n");

  std::string error;
  const auto devices = readPairedDevices(store.path(), error);
  ASSERT_TRUE(devices) << error;
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ(deviceAddressText((*devices)[0].identity), "00:1A:7D:DA:71:13");
  EXPECT_EQ(irkHex((*devices)[0].irk), "ec0234a357c8ad05341010a60a397d9b");
  EXPECT_EQ(deviceAddressText((*devices)[1].identity), "C3:00:00:00:00:01");
  EXPECT_EQ(irkHex((*devices)[1].irk), "00112233445566778899aabbccddeeff");
  EXPECT_EQ((*devices)[1].name, "Watch");
  EXPECT_EQ((*devices)[2].name, longName.substr(0, 248));

  const auto empty = readPairedDevices(store / "00:AA:01:00:00:23/11:22:33:44:55:67", error);
  ASSERT_TRUE(empty) << error;
  EXPECT_TRUE(empty->empty());
}

TEST(BluezStorage, UnreadableStoreIsAnError) {
  TempDir store;
  std::string error;
  EXPECT_FALSE(readPairedDevices(store / "missing", error));
  EXPECT_NE(error.find("cannot read " + store / "missing"), std::string::npos) << error;
  EXPECT_EQ(error.find("sudo"), std::string::npos) << "a missing store needs no root: " << error;

  // bluetoothd's own store is root's alone (mode 700): read by anyone else, it refuses. Root
  // reads whatever the modes say, so as root the refusal is met by a child that drops to nobody.
  store.write("00:AA:01:00:00:23/00:1A:7D:DA:71:13/info", kPhoneInfo);
  ASSERT_EQ(chmod(store.path().c_str(), geteuid() == 0 ? 0700 : 0), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string refusal;
    const bool read = readPairedDevices(store.path(), refusal).has_value();
    [[maybe_unused]] const ssize_t n = write(pipeFds[1], refusal.data(), refusal.size());
    _exit(read ? 1 : 0);
  }
  close(pipeFds[1]);
  char text[512] = {};
  [[maybe_unused]] const ssize_t n = read(pipeFds[0], text, sizeof text - 1);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  chmod(store.path().c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the store was read";
  EXPECT_EQ(std::string(text),
            "cannot read " + store.path() + ": Permission denied (run it with sudo)");
}

}  // namespace
}  // namespace korvale::sys
