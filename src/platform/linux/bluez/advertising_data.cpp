#include "platform/linux/bluez/advertising_data.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"
#include "base/text_fields.hpp"
#include "base/utf8.hpp"
#include "platform/linux/bluez/advertisement.hpp"

namespace korvale::sys {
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

// The UUID whose little-endian bytes are `le` (2, 4 or 16 of them), in the platform's text form,
// written over `out`. It is written first as bluetoothd puts it on the bus (lower-case, 128 bits,
// short ones on the base UUID) and then given the same treatment as a UUID read from the bus, so
// both paths always agree. Out of line: inlined into the list loops, it made every report's parse
// slower.
[[gnu::noinline]] void uuidText(std::span<const std::uint8_t> le, std::string& out) {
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
  // Well-formed by construction, so the text form is always written.
  serviceUuidText(std::string_view(text, sizeof text), out);
}

// GLib's ASCII white space, which bluetoothd trims with: ours but the vertical tab.
bool isGlibSpace(char c) {
  return c != '\v' && isAsciiSpace(c);
}

}  // namespace

void AdvertisingData::addUuids(std::span<const std::uint8_t> data, std::size_t size) {
  // A list whose length is not a multiple of the UUID size gives its whole UUIDs only.
  ByteCursor in(data);
  while (const auto uuid = in.bytes(size)) {
    // Written into the next slot, whose text keeps its storage from report to report; counted
    // only when new. bluetoothd keeps a device's advertised UUIDs as a list without repeats, in
    // the order first seen, and one report's list is made the same way.
    if (uuidCount_ == uuids_.size()) uuids_.emplace_back();
    std::string& text = uuids_[uuidCount_].text;
    uuidText(*uuid, text);
    const auto seen = serviceUuids();
    if (std::none_of(seen.begin(), seen.end(),
                     [&](const platform::ServiceUuid& other) { return other.text == text; }))
      ++uuidCount_;
  }
}

// One structure's data; the structure's length has been checked already.
void AdvertisingData::decode(std::uint8_t type, std::span<const std::uint8_t> data) {
  switch (type) {
    case kUuid16Incomplete:
    case kUuid16Complete:
      addUuids(data, 2);
      break;
    case kUuid32Incomplete:
    case kUuid32Complete:
      addUuids(data, 4);
      break;
    case kUuid128Incomplete:
    case kUuid128Complete:
      addUuids(data, 16);
      break;
    case kShortenedName:
    case kCompleteName: {
      // The complete name wins over a shortened one wherever each comes; between two of the same
      // kind the later one wins, as in bluetoothd.
      const bool complete = type == kCompleteName;
      if (name_ && nameComplete_ && !complete) break;
      const std::optional<std::string_view> name = advertisedName(data, trial_);
      if (!name) break;
      if (name->data() == trial_.data()) {
        // Mended: the trial becomes the name in use, and the old one's storage the next trial.
        std::swap(mended_, trial_);
        name_ = mended_;
      } else {
        name_ = name;
      }
      nameComplete_ = complete;
      break;
    }
    case kTxPower:
      if (!data.empty()) txPower_ = static_cast<std::int8_t>(data[0]);
      break;
    case kManufacturerData: {
      ByteCursor in(data);
      const auto company = in.le16();
      if (!company || data.size() > kMaxManufacturerData) break;
      if (!manufacturer_ || *company < manufacturerCompany_) {
        manufacturer_ = data;
        manufacturerCompany_ = *company;
      }
      break;
    }
    default:
      break;
  }
}

void AdvertisingData::decodeAll(std::span<const std::uint8_t> bytes) {
  ByteCursor in(bytes);
  // A structure needs its length and type bytes; a lone byte at the end is no structure.
  while (in.left() >= 2) {
    const auto length = in.u8();
    if (!length || *length == 0) break;  // the rest is padding
    const auto structure = in.bytes(*length);
    if (!structure) break;  // runs past the end: nothing follows it
    decode(structure->front(), structure->subspan(1));
  }
}

void AdvertisingData::parse(std::span<const std::uint8_t> advertising,
                            std::span<const std::uint8_t> scanResponse) {
  name_.reset();
  nameComplete_ = false;
  manufacturer_.reset();
  uuidCount_ = 0;
  txPower_.reset();
  decodeAll(advertising);
  decodeAll(scanResponse);
}

std::optional<std::string_view> advertisedName(std::span<const std::uint8_t> data,
                                               std::string& mended) {
  // Some vendors end the name with NULs.
  std::size_t size = data.size();
  while (size > 0 && data[size - 1] == 0) --size;
  std::string_view name(reinterpret_cast<const char*>(data.data()), size);

  // GLib's validation, which bluetoothd uses, also refuses a NUL inside the name.
  if (name.find('\0') != std::string_view::npos || !isValidUtf8(name)) {
    name = name.substr(0, name.find('\0'));
    // Every non-ASCII byte made a space, then the ends trimmed: what is left is ASCII.
    const auto isKept = [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && !isGlibSpace(c);
    };
    const std::size_t first = std::find_if(name.begin(), name.end(), isKept) - name.begin();
    const std::size_t last = name.rend() - std::find_if(name.rbegin(), name.rend(), isKept);
    mended.clear();
    for (std::size_t i = first; i < last; ++i)
      mended.push_back(static_cast<unsigned char>(name[i]) >= 0x80 ? ' ' : name[i]);
    name = mended;
  }
  name = cutUtf8(name, kMaxNameBytes);
  // A mended name is cut in its own storage too, so that the storage is the name.
  if (name.data() == mended.data()) mended.resize(name.size());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace korvale::sys
