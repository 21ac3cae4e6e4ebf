// Messages as bluetoothd (or anything that owns its name) could send them, built from the fuzzer's
// bytes with real sd-bus messages: property dictionaries whose keys are the ones we read and whose
// values have any D-Bus type, in every message we decode. Decoding must never fail, the cache
// must stay consistent and bounded, and what the survey reads must keep its shapes.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "platform/linux/bluez/bluez_advertisement.hpp"
#include "platform/linux/bluez/bluez_objects.hpp"
#include "support/bus_messages.hpp"

namespace {

using korvale::sys::BluezObjects;
using korvale::sys::BluezUpdate;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  // Low byte first; two reads in one expression would come in either order.
  uint16_t word() {
    const uint8_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  std::string bytes(size_t max) {
    size_t n = std::min<size_t>(byte() % (max + 1), size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  // D-Bus text: valid UTF-8 without NUL.
  std::string text(size_t max) {
    std::string s = korvale::toValidUtf8(bytes(max));
    for (char& c : s)
      if (c == '\0') c = ' ';
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char* const kKeys[] = {
    "RSSI",        "TxPower", "Name",     "Alias",       "ManufacturerData",
    "ServiceData", "UUIDs",   "Address",  "AddressType", "Powered",
    "PowerState",  "Class",   "Connected"};

const char* const kPaths[] = {
    "/org/bluez/hci0",       "/org/bluez/hci1",       "/org/bluez/hci10", "/org/bluez/hci0/dev_A",
    "/org/bluez/hci0/dev_B", "/org/bluez/hci1/dev_A", "/org/bluez",       "/"};

const char* const kInterfaces[] = {"org.bluez.Adapter1", "org.bluez.Device1", "org.bluez.Battery1",
                                   "org.freedesktop.DBus.Properties"};

const char* const kUuids[] = {"0000180d-0000-1000-8000-00805f9b34fb",
                              "fe2c1234-0000-1000-8000-00805f9b34fb",
                              "6e400001-b5a3-f393-e0a9-e50e24dcca9e", "180d", ""};

template <typename T, size_t N>
const T& pick(Reader& in, const T (&table)[N]) {
  return table[in.byte() % N];
}

// Appends one value of a type the input chooses; false when sd-bus refused it.
bool appendValue(sd_bus_message* m, Reader& in, int depth);

bool appendVariant(sd_bus_message* m, Reader& in, int depth) {
  // The common types of the properties we read come often, so deeper paths are reached.
  static const char* const kSignatures[] = {"n", "s", "b", "ay", "as",   "a{qv}", "a{sv}",  "q",
                                            "i", "u", "o", "v",  "(ns)", "a{yv}", "aa{qv}", "d"};
  const char* signature = depth > 3 ? "n" : pick(in, kSignatures);
  if (sd_bus_message_open_container(m, 'v', signature) < 0) return false;
  bool ok = true;
  const std::string sig = signature;
  if (sig == "n") {
    const int16_t v = static_cast<int16_t>(in.word());
    ok = sd_bus_message_append_basic(m, 'n', &v) >= 0;
  } else if (sig == "q") {
    const uint16_t v = in.word();
    ok = sd_bus_message_append_basic(m, 'q', &v) >= 0;
  } else if (sig == "i" || sig == "u") {
    const uint32_t v = static_cast<uint32_t>(in.word()) << 16 | in.word();
    ok = sd_bus_message_append_basic(m, sig[0], &v) >= 0;
  } else if (sig == "d") {
    const double v = in.word() / 7.0;
    ok = sd_bus_message_append_basic(m, 'd', &v) >= 0;
  } else if (sig == "b") {
    const int v = in.byte() & 1;
    ok = sd_bus_message_append_basic(m, 'b', &v) >= 0;
  } else if (sig == "s") {
    // Now and then longer than a device name may be.
    std::string s = in.text(40);
    if (!s.empty() && in.byte() % 8 == 0)
      for (int i = 0; i < 3; ++i) s += s;
    ok = sd_bus_message_append_basic(m, 's', s.c_str()) >= 0;
  } else if (sig == "o") {
    ok = sd_bus_message_append_basic(m, 'o', pick(in, kPaths)) >= 0;
  } else if (sig == "ay") {
    const std::string b = in.bytes(64);
    ok = sd_bus_message_append_array(m, 'y', b.data(), b.size()) >= 0;
  } else if (sig == "as") {
    ok = sd_bus_message_open_container(m, 'a', "s") >= 0;
    // Now and then more than a device may list.
    const int count = in.byte();
    for (int i = count >= 250 ? 300 : count % 5; ok && i > 0; --i) {
      const std::string s = in.byte() & 1 ? std::string(pick(in, kUuids)) : in.text(40);
      ok = sd_bus_message_append_basic(m, 's', s.c_str()) >= 0;
    }
    ok = ok && sd_bus_message_close_container(m) >= 0;
  } else if (sig == "a{qv}") {
    ok = sd_bus_message_open_container(m, 'a', "{qv}") >= 0;
    for (int i = in.byte() % 4; ok && i > 0; --i) {
      const uint16_t company = in.byte() & 1 ? 0x004C : in.word();
      ok = sd_bus_message_open_container(m, 'e', "qv") >= 0 &&
           sd_bus_message_append_basic(m, 'q', &company) >= 0 && appendVariant(m, in, depth + 1) &&
           sd_bus_message_close_container(m) >= 0;
    }
    ok = ok && sd_bus_message_close_container(m) >= 0;
  } else if (sig == "a{sv}") {
    ok = appendValue(m, in, depth + 1);
  } else if (sig == "v") {
    ok = appendVariant(m, in, depth + 1);
  } else if (sig == "(ns)") {
    ok = sd_bus_message_append(m, "(ns)", static_cast<int16_t>(in.word()), "x") >= 0;
  } else if (sig == "a{yv}") {
    ok = sd_bus_message_append(m, "a{yv}", 1, in.byte(), "y", in.byte()) >= 0;
  } else if (sig == "aa{qv}") {
    ok = sd_bus_message_append(m, "aa{qv}", 0) >= 0;
  }
  return ok && sd_bus_message_close_container(m) >= 0;
}

// An a{sv} of properties.
bool appendValue(sd_bus_message* m, Reader& in, int depth) {
  if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) return false;
  for (int i = in.byte() % 8; i > 0 && !in.empty(); --i) {
    const std::string key = in.byte() % 8 == 0 ? in.text(12) : std::string(pick(in, kKeys));
    if (sd_bus_message_open_container(m, 'e', "sv") < 0 ||
        sd_bus_message_append_basic(m, 's', key.c_str()) < 0 || !appendVariant(m, in, depth) ||
        sd_bus_message_close_container(m) < 0)
      return false;
  }
  return sd_bus_message_close_container(m) >= 0;
}

bool appendInterfaces(sd_bus_message* m, Reader& in) {
  if (sd_bus_message_open_container(m, 'a', "{sa{sv}}") < 0) return false;
  for (int i = in.byte() % 3; i > 0; --i) {
    if (sd_bus_message_open_container(m, 'e', "sa{sv}") < 0 ||
        sd_bus_message_append_basic(m, 's', pick(in, kInterfaces)) < 0 || !appendValue(m, in, 0) ||
        sd_bus_message_close_container(m) < 0)
      return false;
  }
  return sd_bus_message_close_container(m) >= 0;
}

bool appendStrings(sd_bus_message* m, Reader& in, const char* const* table, size_t n) {
  if (sd_bus_message_open_container(m, 'a', "s") < 0) return false;
  for (int i = in.byte() % 4; i > 0; --i)
    if (sd_bus_message_append_basic(m, 's', table[in.byte() % n]) < 0) return false;
  return sd_bus_message_close_container(m) >= 0;
}

sd_bus* offlineBus() {
  static korvale::testing::OfflineBus bus;
  return bus.get();
}

void checkAdvertisement(korvale::sys::BluezDevice& device, const BluezUpdate& update) {
  device.identifier = "00000000-0000-5000-8000-000000000000";  // no hashing: not under test here
  korvale::sys::Advertisement model;
  korvale::sys::fillFromDevice(model, device, nullptr, korvale::sys::perHostIdentifiers(),
                                 update.company);
  // The company identifier in front, and the entry the signal brought when it names one.
  if (const auto bytes = model.manufacturerData) {
    if (bytes->size() < 2) __builtin_trap();
    const uint16_t company = static_cast<uint16_t>((*bytes)[0] | ((*bytes)[1] << 8));
    if (update.company && company != *update.company) __builtin_trap();
  }
  // What one device can put in a record is bounded: 256 services, a 248-byte name.
  if (const auto uuids = model.services) {
    if (uuids->size() > 256) __builtin_trap();
    for (const auto& uuid : *uuids)
      if (uuid.text.size() != 4 && uuid.text.size() != 8 && uuid.text.size() != 36)
        __builtin_trap();
  }
  if (const auto name = model.localName)
    if (name->size() > 248 || !korvale::isValidUtf8(*name)) __builtin_trap();
  if (model.connectable) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  BluezObjects objects;
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new(offlineBus(), &m, SD_BUS_MESSAGE_SIGNAL) < 0) __builtin_trap();
    const int kind = in.byte() % 4;
    const char* path = pick(in, kPaths);
    bool built = false;
    switch (kind) {
      case 0:  // InterfacesAdded
        built = sd_bus_message_append_basic(m, 'o', path) >= 0 && appendInterfaces(m, in);
        break;
      case 1:  // PropertiesChanged
        built = sd_bus_message_append_basic(m, 's', pick(in, kInterfaces)) >= 0 &&
                appendValue(m, in, 0) && appendStrings(m, in, kKeys, std::size(kKeys));
        break;
      case 2:  // InterfacesRemoved
        built = sd_bus_message_append_basic(m, 'o', path) >= 0 &&
                appendStrings(m, in, kInterfaces, std::size(kInterfaces));
        break;
      case 3: {  // GetManagedObjects reply
        built = sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}") >= 0;
        for (int i = in.byte() % 4; built && i > 0; --i)
          built = sd_bus_message_open_container(m, 'e', "oa{sa{sv}}") >= 0 &&
                  sd_bus_message_append_basic(m, 'o', pick(in, kPaths)) >= 0 &&
                  appendInterfaces(m, in) && sd_bus_message_close_container(m) >= 0;
        built = built && sd_bus_message_close_container(m) >= 0;
        break;
      }
    }
    // A message may also end early or carry the wrong body for what it is decoded as.
    const int shape = in.byte() % 8;
    if (built && sd_bus_message_seal(m, static_cast<uint64_t>(step) + 1, 0) >= 0 &&
        sd_bus_message_rewind(m, 1) >= 0) {
      const int as = shape == 0 ? (kind + 1) % 4 : kind;
      BluezUpdate update;
      switch (as) {
        case 0:
          update = objects.interfacesAdded(m);
          break;
        case 1:
          update = objects.propertiesChanged(path, m);
          break;
        case 2:
          update = objects.interfacesRemoved(m);
          break;
        case 3:
          objects.load(m);
          break;
      }
      if (update.advertised) checkAdvertisement(*update.advertised, update);
    }
    sd_bus_message_unref(m);
    // No device without an adapter, and each under the adapter its path names.
    for (const char* at : kPaths) {
      const auto* device = objects.device(at);
      if (device == nullptr) continue;
      if (objects.currentAdapterPath() == nullptr) __builtin_trap();
      if (std::string_view(at).substr(0, device->adapterPath.size()) != device->adapterPath)
        __builtin_trap();
    }
    if (const auto* adapter = objects.currentAdapter()) {
      const std::int64_t state = korvale::sys::rawAdapterState(*adapter);
      if (state != 1 && state != 4 && state != 5) __builtin_trap();
    }
  }
  return 0;
}
