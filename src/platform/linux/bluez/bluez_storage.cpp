#include "platform/linux/bluez/bluez_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace korvale::sys {
namespace {

// bluetoothd's info files are a few kilobytes; anything much larger is not one.
constexpr std::size_t kMaxInfoBytes = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A key file value with GLib's escapes (\s \n \t \r \\) undone; an unknown escape stays as it is.
std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(value[i]);
    }
  }
  return out;
}

std::string failure(const std::string& path, int error) {
  std::string text = "cannot read " + path + ": " + std::strerror(error);
  // bluetoothd keeps its store for root alone.
  if (error == EACCES || error == EPERM) text += " (run it with sudo)";
  return text;
}

// The entries of directory `path` whose names are device addresses, in name order.
std::optional<std::vector<std::string>> addressEntries(const std::string& path,
                                                       std::string& error) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    error = failure(path, errno);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir))
    if (parseDeviceAddress(entry->d_name)) names.emplace_back(entry->d_name);
  const int failed = errno;
  closedir(dir);
  if (failed != 0) {
    error = failure(path, failed);
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file at `path`; nothing and no error when there is none, as a device kept only in
// bluetoothd's cache has no info file. One that is not a regular file, or is larger than
// bluetoothd ever writes, is no device's either: skipped, so that it cannot stop the export of
// the others.
std::optional<std::string> readInfo(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) error = failure(path, errno);
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxInfoBytes) {
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char block[4096];
  while (text.size() <= kMaxInfoBytes) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = failure(path, errno);
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!error.empty() || text.size() > kMaxInfoBytes) return std::nullopt;
  return text;
}

}  // namespace

std::optional<platform::PairedDevice> parseDeviceInfo(std::string_view text,
                                                      const DeviceAddress& identity) {
  std::optional<Irk> irk;
  std::string name;
  std::string_view group;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      group = line.back() == ']' ? line.substr(1, line.size() - 2) : std::string_view();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (group == "IdentityResolvingKey" && key == "Key") {
      const std::string_view hex = value.starts_with("0x") ? value.substr(2) : value;
      irk = parseIrk("bluez:" + std::string(hex));
    } else if (group == "General" && key == "Name") {
      name = unescape(value);
    }
  }
  if (!irk) return std::nullopt;
  // A device name is at most 248 bytes; a longer one is cut at a character's start, so that an
  // export line always fits an IRK file.
  name.resize(cutUtf8(name, kMaxNameBytes).size());
  return platform::PairedDevice{*irk, identity, std::move(name)};
}

std::optional<std::vector<platform::PairedDevice>> readPairedDevices(const std::string& root,
                                                                     std::string& error) {
  error.clear();
  const auto adapters = addressEntries(root, error);
  if (!adapters) return std::nullopt;
  std::vector<platform::PairedDevice> devices;
  for (const std::string& adapter : *adapters) {
    const std::string adapterPath = root + "/" + adapter;
    const auto entries = addressEntries(adapterPath, error);
    if (!entries) return std::nullopt;
    for (const std::string& entry : *entries) {
      const std::optional<std::string> info = readInfo(adapterPath + "/" + entry + "/info", error);
      if (!error.empty()) return std::nullopt;
      if (!info) continue;
      std::optional<platform::PairedDevice> device =
          parseDeviceInfo(*info, *parseDeviceAddress(entry));
      if (!device) continue;
      const bool seen = std::any_of(devices.begin(), devices.end(), [&](const auto& earlier) {
        return earlier.irk == device->irk || earlier.identity == device->identity;
      });
      if (!seen) devices.push_back(std::move(*device));
    }
  }
  return devices;
}

}  // namespace korvale::sys

namespace korvale::platform {

std::optional<std::vector<PairedDevice>> readPairedDevices(std::string& error) {
  return sys::readPairedDevices(sys::kBluezStorage, error);
}

}  // namespace korvale::platform
