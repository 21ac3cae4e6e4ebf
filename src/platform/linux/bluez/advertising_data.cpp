#include "platform/linux/bluez/advertising_data.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace korvale::linux {
namespace {

constexpr std::uint8_t kUuid16Incomplete = 0x02;
constexpr std::uint8_t kUuid16Complete = 0x03;
constexpr std::uint8_t kUuid32Incomplete = 0x04;
constexpr std::uint8_t kUuid32Complete = 0x05;
constexpr std::uint8_t kUuid128Incomplete = 0x06;
constexpr std::uint8_t kUuid128Complete = 0x07;
constexpr std::uint8_t kShortenedName = 0x08;
constexpr std::uint8_t kCompleteName = 0x09;
constexpr std::uint8_t kTxPower = 0x0A;
constexpr std::uint8_t kManufacturerData = 0xFF;

// bluetoothd keeps manufacturer data in a fixed buffer and drops a structure whose data does not
// fit (company identifier included); we drop the same ones.
constexpr std::size_t kMaxManufacturerData = 2 + 236;
// bluetoothd's device name buffer, without its terminator.
constexpr std::size_t kMaxNameBytes = 248;

// The UUID whose little-endian bytes are `le` (2, 4 or 16 of them), in the platform's text form.
// It is written first as bluetoothd puts it on the bus (lower-case, 128 bits, short ones on the
// base UUID) and then given the same treatment as a UUID read from the bus, so both paths
// always agree. Out of line: inlined into the list loops, it made every report's parse slower.
[[gnu::noinline]] std::string uuidText(std::span<const std::uint8_t> le) {
  std::uint8_t be[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                         0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  if (le.size() == 16)
    std::reverse_copy(le.begin(), le.end(), be);
  else
    std::reverse_copy(le.begin(), le.end(), be + 4 - le.size());
  char text[36];
  char* at = text;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    at = writeHexByte(at, be[i], HexCase::kLower);
  }
  // Well-formed by construction, so the text form is always there.
  return serviceUuidText(std::string_view(text, sizeof text)).value_or(std::string());
}

void addUuid(AdvertisingData& out, std::string text) {
  // bluetoothd keeps a device's advertised UUIDs as a list without repeats, in the order first
  // seen; one report's list is made the same way.
  if (std::find(out.serviceUuids.begin(), out.serviceUuids.end(), text) == out.serviceUuids.end())
    out.serviceUuids.push_back(std::move(text));
}

void addUuids(AdvertisingData& out, std::span<const std::uint8_t> data, std::size_t size) {
  // A list whose length is not a multiple of the UUID size gives its whole UUIDs only.
  ByteCursor in(data);
  while (const auto uuid = in.bytes(size)) addUuid(out, uuidText(*uuid));
}

bool isAsciiSpace(char c) {
  // GLib's ASCII white space, which bluetoothd trims with: no vertical tab.
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// One structure's data into `out`; the structure's length has been checked already.
void decode(AdvertisingData& out, std::uint8_t type, std::span<const std::uint8_t> data) {
  switch (type) {
    case kUuid16Incomplete:
    case kUuid16Complete:
      addUuids(out, data, 2);
      break;
    case kUuid32Incomplete:
    case kUuid32Complete:
      addUuids(out, data, 4);
      break;
    case kUuid128Incomplete:
    case kUuid128Complete:
      addUuids(out, data, 16);
      break;
    case kShortenedName:
    case kCompleteName: {
      // The complete name wins over a shortened one wherever each comes; between two of the same
      // kind the later one wins, as in bluetoothd.
      const bool complete = type == kCompleteName;
      if (out.name && out.nameComplete && !complete) break;
      if (auto name = advertisedName(data)) {
        out.name = std::move(name);
        out.nameComplete = complete;
      }
      break;
    }
    case kTxPower:
      if (!data.empty()) out.txPower = static_cast<std::int8_t>(data[0]);
      break;
    case kManufacturerData: {
      ByteCursor in(data);
      const auto company = in.le16();
      if (!company || data.size() > kMaxManufacturerData) break;
      out.manufacturerData.push_back(
          {*company, std::vector<std::uint8_t>(in.rest().begin(), in.rest().end())});
      break;
    }
    default:
      break;
  }
}

void decodeAll(AdvertisingData& out, std::span<const std::uint8_t> bytes) {
  ByteCursor in(bytes);
  // A structure needs its length and type bytes; a lone byte at the end is no structure.
  while (in.left() >= 2) {
    const auto length = in.u8();
    if (!length || *length == 0) break;  // the rest is padding
    const auto structure = in.bytes(*length);
    if (!structure) break;  // runs past the end: nothing follows it
    decode(out, structure->front(), structure->subspan(1));
  }
}

}  // namespace

std::optional<std::string> advertisedName(std::span<const std::uint8_t> data) {
  // Some vendors end the name with NULs.
  std::size_t size = data.size();
  while (size > 0 && data[size - 1] == 0) --size;
  std::string name(reinterpret_cast<const char*>(data.data()), size);

  // GLib's validation, which bluetoothd uses, also refuses a NUL inside the name.
  if (name.find('\0') != std::string::npos || !isValidUtf8(name)) {
    name.resize(std::min(name.find('\0'), name.size()));
    for (char& c : name)
      if (static_cast<unsigned char>(c) >= 0x80) c = ' ';
    const auto first = std::find_if_not(name.begin(), name.end(), isAsciiSpace);
    const auto last = std::find_if_not(name.rbegin(), name.rend(), isAsciiSpace).base();
    name = first < last ? std::string(first, last) : std::string();
  }

  if (name.size() > kMaxNameBytes) {
    // Whole characters only: the cut must leave valid UTF-8.
    std::size_t keep = 0;
    while (keep < name.size()) {
      const std::size_t length = utf8SequenceLength(std::string_view(name).substr(keep));
      if (length == 0 || keep + length > kMaxNameBytes) break;
      keep += length;
    }
    name.resize(keep);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

AdvertisingData parseAdvertisingData(std::span<const std::uint8_t> advertising,
                                     std::span<const std::uint8_t> scanResponse) {
  AdvertisingData out;
  decodeAll(out, advertising);
  decodeAll(out, scanResponse);
  return out;
}

}  // namespace korvale::linux
