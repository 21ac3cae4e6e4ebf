#include "base/fleet_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/irk_hex.hpp"
#include "support/temp_dir.hpp"

namespace korvale {
namespace {

using testing::irkHex;
using testing::TempDir;

// The sample IRK that Bluetooth Core gives for ah (volume 3, H, D.7), most significant byte first,
// and the same key in the other forms a user meets: BlueZ's info file and an Apple keychain both
// hold it least significant first.
constexpr const char* kIrkHex = "ec0234a357c8ad05341010a60a397d9b";
constexpr const char* kIrkBluez = "9B7D390AA610103405ADC857A33402EC";
constexpr const char* kIrkApple = "m305CqYQEDQFrchXozQC7A==";
// The same 16 bytes read the wrong way round by base64: what a reader that forgot to reverse gets.
constexpr const char* kIrkAppleUnreversed = "7AI0o1fIrQU0EBCmCjl9mw==";

Irk irk(std::string_view hex) {
  Irk out{};
  std::string error;
  const std::optional<IdKey> key = parseIdKey(hex, error);
  EXPECT_TRUE(key && key->bytes.size() == 16) << hex << ": " << error;
  if (key && key->bytes.size() == 16) std::copy(key->bytes.begin(), key->bytes.end(), out.begin());
  return out;
}

TEST(IdKey, ParsesHexWithSurroundingWhitespaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t bytes;  // 0: refused
    const char* error;  // a word the refusal must hold
  };
  const Case cases[] = {
      {"32 lower-case digits", "000102030405060708090a0b0c0d0e0f", 16, ""},
      {"upper-case, with a line feed", "000102030405060708090A0B0C0D0E0F\n", 16, ""},
      {"any whitespace around", " \t\r\n00112233445566778899aabbccddeeff0011\n\n", 18, ""},
      {"256 bits", std::string(64, 'a'), 32, ""},
      {"empty", "", 0, "at least 32"},
      {"whitespace only", " \n", 0, "at least 32"},
      {"30 digits", std::string(30, '1'), 0, "at least 32"},
      {"31 digits: short before odd", std::string(31, '1'), 0, "at least 32"},
      {"33 digits", std::string(33, '1'), 0, "even"},
      {"a space inside", "00010203040506070809 0a0b0c0d0e0f1011", 0, "hex digits alone"},
      {"0x prefix", "0x000102030405060708090a0b0c0d0e0f", 0, "hex digits alone"},
      {"not hex", "000102030405060708090a0b0c0d0e0g", 0, "hex digits alone"},
      {"a NUL", std::string("000102030405060708090a0b0c0d0e0f\0", 33), 0, "hex digits alone"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<IdKey> key = parseIdKey(c.text, error);
    if (c.bytes == 0) {
      EXPECT_FALSE(key) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(error.find("0102"), std::string::npos) << c.name << ": the key is never shown";
    } else {
      ASSERT_TRUE(key) << c.name << ": " << error;
      EXPECT_EQ(key->bytes.size(), c.bytes) << c.name;
    }
  }
  std::string error;
  const std::optional<IdKey> key = parseIdKey("000102030405060708090A0B0C0D0Eff", error);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes,
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF}));
}

// The rule both secret files share: a regular file that only its owner may use.
TEST(IdKey, FileMustBeRegularAndTheOwnersAlone) {
  TempDir dir;
  const std::string key = "000102030405060708090a0b0c0d0e0f\n";
  struct Case {
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false},
                        {0604, false}, {0620, false}, {0601, false}, {0666, false}};
  for (const Case& c : cases) {
    const std::string path = dir.write("key", key, c.mode);
    std::string error;
    const std::optional<IdKey> read = readIdKey(path, error);
    EXPECT_EQ(read.has_value(), c.accepted) << std::oct << c.mode << ": " << error;
    if (!c.accepted) {
      EXPECT_NE(error.find(path), std::string::npos) << std::oct << c.mode << ": " << error;
      EXPECT_NE(error.find("chmod 600"), std::string::npos) << std::oct << c.mode << ": " << error;
    }
  }

  std::string error;
  EXPECT_FALSE(readIdKey(dir / "missing", error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(readIdKey(dir.path(), error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // A FIFO is refused at once rather than waited on.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readIdKey(dir / "fifo", error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // What is wrong with the content names the file.
  const std::string shortKey = dir.write("short", "0011\n");
  EXPECT_FALSE(readIdKey(shortKey, error));
  EXPECT_EQ(error, "the key file " + shortKey + ": a key needs at least 32 hex digits (128 bits)");
}

TEST(Irk, EachFormGivesTheKeyMostSignificantByteFirst) {
  const Irk expected = irk(kIrkHex);
  struct Case {
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {std::string("irk:") + kIrkHex, true},
      {kIrkHex, true},
      {"irk:EC0234A357C8AD05341010A60A397D9B", true},
      {std::string("bluez:") + kIrkBluez, true},
      {std::string("base64:") + kIrkApple, true},
      {kIrkApple, true},
      {"irk:ec0234a357c8ad05341010a60a397d9", false},    // 31 digits
      {"irk:ec0234a357c8ad05341010a60a397d9b0", false},  // 33
      {"ec0234a357c8ad05341010a60a397d9", false},
      {"irk:ec0234a357c8ad05341010a60a397d9g", false},
      {"bluez:9B7D390AA610103405ADC857A33402E", false},
      {"IRK:ec0234a357c8ad05341010a60a397d9b", false},  // the prefixes are lower-case
      {"base64:m305CqYQEDQFrchXozQC7A=", false},        // 23 characters
      {"base64:m305CqYQEDQFrchXozQC7A", false},         // unpadded
      {"base64:m305CqYQEDQFrchXozQC7AA=", false},       // 17 bytes' worth
      {"base64:m305CqYQEDQFrc!XozQC7A==", false},
      {"m305CqYQEDQFrchXozQC7A=A", false},  // a bare token is base64 only with its "=="
      {"", false},
      {"irk:", false},
  };
  for (const Case& c : cases) {
    const std::optional<Irk> got = parseIrk(c.token);
    EXPECT_EQ(got.has_value(), c.accepted) << c.token;
    if (got && c.accepted) {
      EXPECT_EQ(irkHex(*got), kIrkHex) << c.token;
    }
  }
  EXPECT_EQ(parseIrk(kIrkApple), expected);
  // The byte order is the trap: base64 read without reversing is the key backwards.
  EXPECT_EQ(irkHex(*parseIrk(kIrkAppleUnreversed)), "9b7d390aa610103405adc857a33402ec");
}

TEST(IrkList, ReadsDevicesLabelsAndIdentityAddresses) {
  const std::string text = std::string("# our phones\n") +                                   // 1
                           "\n" +                                                            // 2
                           "irk:" + kIrkHex + " C0:11:22:33:44:55 Jin's iPhone\n" +          // 3
                           "   # indented comment\n" +                                       // 4
                           "bluez:00112233445566778899AABBCCDDEEFF\r\n" +                    // 5
                           "\tbase64:AAECAwQFBgcICQoLDA0ODw==  갤럭시 워치  \n" +            // 6
                           "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF aa:bb:cc:dd:ee:ff\n" +          // 7
                           "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf Bed: 10:30 C0:11:22:33:44:66";  // 8
  std::string error;
  const auto entries = parseIrkList(text, "irks", error);
  ASSERT_TRUE(entries) << error;
  ASSERT_EQ(entries->size(), 5u);
  struct Want {
    int line;
    const char* irk;
    const char* identity;  // nullptr: none
    const char* label;
  };
  const Want want[] = {
      {3, kIrkHex, "C0:11:22:33:44:55", "Jin's iPhone"},
      {5, "ffeeddccbbaa99887766554433221100", nullptr, ""},
      {6, "0f0e0d0c0b0a09080706050403020100", nullptr, "갤럭시 워치"},
      {7, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "AA:BB:CC:DD:EE:FF", ""},
      {8, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", nullptr, "Bed: 10:30 C0:11:22:33:44:66"},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const IrkEntry& e = (*entries)[i];
    EXPECT_EQ(e.line, want[i].line) << i;
    EXPECT_EQ(irkHex(e.irk), want[i].irk) << i;
    EXPECT_EQ(e.identity ? deviceAddressText(*e.identity) : "",
              want[i].identity ? want[i].identity : "")
        << i;
    EXPECT_EQ(e.label, want[i].label) << i;
  }
}

TEST(IrkList, RefusesBadLinesWithTheirNumber) {
  const std::string good = std::string("irk:") + kIrkHex + " C0:11:22:33:44:55 phone\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not an IRK", "# c\n\nirk:ec02 phone\n", "list:3: not an IRK"},
      {"a label first", "phone " + std::string(kIrkHex) + "\n", "list:1: not an IRK"},
      {"bad address", good + "00112233445566778899aabbccddeeff C0:11:22:33:44:GG tag\n",
       "list:2: not an identity address"},
      {"address cut short", "00112233445566778899aabbccddeeff C0:11:22:33:44: tag\n",
       "list:1: not an identity address"},
      {"label not UTF-8", good + "00112233445566778899aabbccddeeff tag \xC3\x28\n",
       "list:2: the label is not UTF-8"},
      {"same IRK twice", good + "\nirk:" + kIrkHex + " watch\n", "list:3: the same IRK as line 1"},
      {"same IRK in another form", good + "bluez:" + kIrkBluez + "\n",
       "list:2: the same IRK as line 1"},
      {"same identity twice", good + "00112233445566778899aabbccddeeff c0:11:22:33:44:55 tag\n",
       "list:2: the same identity address as line 1"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parseIrkList(c.text, "list", error)) << c.name;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(parseIrkList("irk:ec0234a357c8ad05341010a60a397d9x\n", "list", error));
  EXPECT_EQ(error.find("ec0234"), std::string::npos) << "a mistyped key is not shown: " << error;

  const auto none = parseIrkList("# nothing yet\n\n", "list", error);
  ASSERT_TRUE(none) << error;
  EXPECT_TRUE(none->empty());
}

TEST(IrkList, FileFollowsTheSecretFileRuleAndNamesItself) {
  TempDir dir;
  std::string error;
  const std::string open = dir.write("irks", std::string(kIrkHex) + "\n", 0644);
  EXPECT_FALSE(readIrkFile(open, error));
  EXPECT_NE(error.find("the IRK file " + open), std::string::npos) << error;

  const std::string bad = dir.write("bad", std::string(kIrkHex) + "\nnonsense\n");
  EXPECT_FALSE(readIrkFile(bad, error));
  EXPECT_EQ(error.substr(0, bad.size() + 4), bad + ":2: ") << error;

  const std::string fine = dir.write("fine", std::string(kIrkHex) + " phone\n");
  const auto entries = readIrkFile(fine, error);
  ASSERT_TRUE(entries) << error;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().label, "phone");
}

TEST(IrkList, ExportedLinesReadBack) {
  const DeviceAddress identity = {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55};
  const struct {
    const char* name;
    std::string label;
    const char* line;
  } cases[] = {
      {"plain", "Jin's iPhone", " C0:11:22:33:44:55 Jin's iPhone"},
      {"empty", "", " C0:11:22:33:44:55"},
      {"a line break and a tab", "two\nlines\there", " C0:11:22:33:44:55 two lines here"},
      {"not UTF-8, padded", "  caf\xE9  ", " C0:11:22:33:44:55 caf\xEF\xBF\xBD"},
      {"looks like an address", "AA:BB:CC:DD:EE:FF", " C0:11:22:33:44:55 AA:BB:CC:DD:EE:FF"},
  };
  for (const auto& c : cases) {
    const std::string line = irkFileLine(irk(kIrkHex), identity, c.label);
    EXPECT_EQ(line, std::string("irk:") + kIrkHex + c.line) << c.name;
    std::string error;
    const auto entries = parseIrkList(line + "\n", "export", error);
    ASSERT_TRUE(entries && entries->size() == 1) << c.name << ": " << error;
    EXPECT_EQ(entries->front().identity, identity) << c.name;
    EXPECT_EQ(irkHex(entries->front().irk), kIrkHex) << c.name;
  }
}

TEST(FleetId, NamespaceAndIdsMatchAnIndependentComputation) {
  // Made with Python's hmac, hashlib and uuid:
  //   ns = hmac.new(key, APP_ID, sha256).digest()[:16]; uuid.uuid5(uuid.UUID(bytes=ns), name)
  struct Case {
    const char* key;
    const char* ns;
    const char* irkId;
    const char* randomId;
    const char* publicId;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "e3caff665649fa4e20cf4440d8fec47f",
       "8D46B8D0-4646-50C5-A880-FF49C5E1CDF5", "D538513C-3A04-525E-8B92-0D2398F394B3",
       "D2ABF540-0D1F-5611-A098-56F1D620FE17"},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
       "9d7e5bd943f0e4520db666fded03cf85", "832FD239-8F5D-53BA-A76B-095308BAA06D",
       "B60E99AA-B7AA-59F6-80E3-40582F9FBFF8", "798C712B-4E97-5309-940F-41F563E84D4D"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<IdKey> key = parseIdKey(c.key, error);
    ASSERT_TRUE(key) << c.key;
    const UuidBytes ns = fleetNamespace(*key);
    std::string nsHex;
    for (std::uint8_t b : ns)
      nsHex += "0123456789abcdef"[b >> 4], nsHex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(nsHex, c.ns) << c.key;
    EXPECT_EQ(uuidV5Upper(ns, irkIdentityName(irk(kIrkHex))), c.irkId) << c.key;
    EXPECT_EQ(uuidV5Upper(ns, addressIdentityName("c0:ff:ee:00:11:22", "random")), c.randomId)
        << c.key;
    EXPECT_EQ(uuidV5Upper(ns, addressIdentityName("00:1A:7D:DA:71:13", "public")), c.publicId)
        << c.key;
  }
  EXPECT_EQ(irkIdentityName(irk(kIrkHex)), std::string("irk:") + kIrkHex);
  EXPECT_EQ(addressIdentityName("c0:ff:ee:00:11:2a", "random"), "C0:FF:EE:00:11:2A\nrandom");
}

TEST(FleetId, DeviceAddressesReadAndWriteAsDevice1NamesThem) {
  const auto address = parseDeviceAddress("c0:ff:EE:00:11:2a");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, (DeviceAddress{0xC0, 0xFF, 0xEE, 0x00, 0x11, 0x2A}));
  EXPECT_EQ(deviceAddressText(*address), "C0:FF:EE:00:11:2A");
  for (const char* bad : {"", "C0:FF:EE:00:11", "C0:FF:EE:00:11:2", "C0:FF:EE:00:11:2AB",
                          "C0-FF-EE-00-11-2A", "C0:FF:EE:00:11:2G", "C0:FF:EE:00:11: A"})
    EXPECT_FALSE(parseDeviceAddress(bad)) << bad;
}

}  // namespace
}  // namespace korvale
