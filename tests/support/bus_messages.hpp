#pragma once

// Builds D-Bus messages offline, for tests, benchmarks and fuzzers that drive a decoder without a
// bus. Part of the test support that the unit tests, benchmarks and fuzzers share.

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/dbus.hpp"

namespace korvale::testing {

using sys::MessagePtr;

using Bytes = std::vector<std::uint8_t>;
// Appends one value (a variant, an entry, a whole body) to a message being built.
using Put = std::function<void(sd_bus_message*)>;

// Stops building: a message the test cannot build is a defect of the test, not of the code.
inline void check(int r) {
  if (r < 0) throw std::runtime_error("building a D-Bus message: error " + std::to_string(-r));
}

// sd-bus makes messages only on a started connection; one end of a socket pair is enough, and
// nothing is ever sent.
class OfflineBus {
 public:
  OfflineBus() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) check(-errno);
    peer_ = fds[1];
    sd_bus* raw = nullptr;
    check(sd_bus_new(&raw));
    bus_.reset(raw);
    check(sd_bus_set_fd(raw, fds[0], fds[0]));
    check(sd_bus_start(raw));
  }
  ~OfflineBus() { close(peer_); }
  OfflineBus(const OfflineBus&) = delete;
  OfflineBus& operator=(const OfflineBus&) = delete;

  sd_bus* get() const { return bus_.get(); }

 private:
  struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
  };
  std::unique_ptr<sd_bus, BusClose> bus_;
  int peer_ = -1;
};

// Sealed messages, made on a bus of their own.
class Messages {
 public:
  // A sealed signal holding what `body` appends, its read position at the start; from `sender`
  // when one is given.
  MessagePtr make(const Put& body, const char* sender = nullptr) {
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new(bus_.get(), &raw, SD_BUS_MESSAGE_SIGNAL));
    MessagePtr m(raw);
    if (sender) check(sd_bus_message_set_sender(raw, sender));
    body(raw);
    check(sd_bus_message_seal(raw, ++cookie_, 0));
    check(sd_bus_message_rewind(raw, 1));
    return m;
  }

  sd_bus* bus() const { return bus_.get(); }

 private:
  OfflineBus bus_;
  std::uint64_t cookie_ = 0;
};

inline Put variant(const char* signature, Put inner) {
  return [=](sd_bus_message* m) {
    check(sd_bus_message_open_container(m, 'v', signature));
    inner(m);
    check(sd_bus_message_close_container(m));
  };
}
template <typename T>
inline Put basic(char type, T value) {
  return [=](sd_bus_message* m) { check(sd_bus_message_append_basic(m, type, &value)); };
}
inline Put str(std::string s) {
  return [=](sd_bus_message* m) { check(sd_bus_message_append_basic(m, 's', s.c_str())); };
}
inline Put byteArray(Bytes b) {
  return [=](sd_bus_message* m) { check(sd_bus_message_append_array(m, 'y', b.data(), b.size())); };
}
inline Put stringArray(std::vector<std::string> list) {
  return [=](sd_bus_message* m) {
    check(sd_bus_message_open_container(m, 'a', "s"));
    for (const auto& s : list) str(s)(m);
    check(sd_bus_message_close_container(m));
  };
}

inline Put vI16(std::int16_t v) {
  return variant("n", basic('n', v));
}
inline Put vI32(std::int32_t v) {
  return variant("i", basic('i', v));
}
inline Put vBool(bool v) {
  return variant("b", basic('b', int{v}));
}
inline Put vStr(std::string s) {
  return variant("s", str(s));
}
inline Put vBytes(Bytes b) {
  return variant("ay", byteArray(b));
}
inline Put vStrings(std::vector<std::string> list) {
  return variant("as", stringArray(list));
}

// ManufacturerData as bluetoothd sends it: a{qv}, each value `ay` unless the entry says otherwise.
inline Put vMfg(std::vector<std::pair<std::uint16_t, Put>> entries) {
  return variant("a{qv}", [=](sd_bus_message* m) {
    check(sd_bus_message_open_container(m, 'a', "{qv}"));
    for (const auto& [company, value] : entries) {
      check(sd_bus_message_open_container(m, 'e', "qv"));
      basic('q', company)(m);
      value(m);
      check(sd_bus_message_close_container(m));
    }
    check(sd_bus_message_close_container(m));
  });
}
inline Put payload(Bytes b) {
  return vBytes(std::move(b));
}

using Props = std::vector<std::pair<std::string, Put>>;

inline Put dict(Props props) {
  return [=](sd_bus_message* m) {
    check(sd_bus_message_open_container(m, 'a', "{sv}"));
    for (const auto& [key, value] : props) {
      check(sd_bus_message_open_container(m, 'e', "sv"));
      str(key)(m);
      value(m);
      check(sd_bus_message_close_container(m));
    }
    check(sd_bus_message_close_container(m));
  };
}

// The a{sa{sv}} of one object.
inline Put interfaces(std::vector<std::pair<std::string, Props>> list) {
  return [=](sd_bus_message* m) {
    check(sd_bus_message_open_container(m, 'a', "{sa{sv}}"));
    for (const auto& [interface, props] : list) {
      check(sd_bus_message_open_container(m, 'e', "sa{sv}"));
      str(interface)(m);
      dict(props)(m);
      check(sd_bus_message_close_container(m));
    }
    check(sd_bus_message_close_container(m));
  };
}

inline Put objectPath(std::string path) {
  return [=](sd_bus_message* m) { check(sd_bus_message_append_basic(m, 'o', path.c_str())); };
}

inline Put seq(std::vector<Put> parts) {
  return [=](sd_bus_message* m) {
    for (const Put& p : parts) p(m);
  };
}

}  // namespace korvale::testing
