// One datagram from the management control channel, as the reader takes it: the frame, a Device
// Found's fields and its advertising data, handed to the scanner. Nothing may be read outside the
// datagram, the spans must lie inside it, and the record must always be writable.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/record.hpp"
#include "platform/linux/bluez/mgmt_advertisement.hpp"
#include "platform/linux/bluez/mgmt_events.hpp"
#include "support/scanner_sink.hpp"

namespace {

korvale::testing::ScannerSink& sink() {
  static auto* s = new korvale::testing::ScannerSink;
  return *s;
}

bool inside(std::span<const uint8_t> part, const uint8_t* data, size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvale::sys;
  const auto frame = parseMgmtFrame(std::span<const uint8_t>(data, size));
  if (!frame) return 0;
  if (frame->params.size() + kMgmtHeaderSize != size || !inside(frame->params, data, size))
    __builtin_trap();

  if (const auto supported = parseReadCommandsReply(*frame)) {
    if (7 + 2 * (supported->commands.size() + supported->events.size()) > frame->params.size())
      __builtin_trap();
    if (isReadCommandsRefusal(*frame)) __builtin_trap();
  }

  const auto found = parseDeviceFound(frame->params);
  if (!found) return 0;
  if (found->eir.size() + 14 != frame->params.size() || !inside(found->eir, data, size))
    __builtin_trap();

  // One decoding space for every input, as the management path keeps one.
  static auto* decoded = new AdvertisingData;
  const auto record = sink().advertise(found->rssi, [&](Advertisement& model) {
    fillFromDeviceFound(
        model, *found, *decoded,
        []() -> std::string_view { return "00000000-0000-5000-8000-000000000000"; },
        []() -> const BluezDevice* { return nullptr; });
    // The manufacturer data is a view of the event itself.
    if (model.manufacturerData && !inside(*model.manufacturerData, data, size)) __builtin_trap();
  });
  const bool inWindow = found->rssi >= -120 && found->rssi <= 0;
  if (record.has_value() != inWindow) __builtin_trap();
  if (record && !korvale::jsonLine(*record)) __builtin_trap();
  return 0;
}
