#include "view_pages.hpp"

#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "text.hpp"
#include "view_lines.hpp"

namespace korvale::view {
namespace {

// "14:32:40 (1m05 ago)": a record time in local time, and how long before `now` it was.
std::string whenText(double ts, double now) {
  tm local{};
  char clock[40] = "?";
  if (localTime(ts, local)) strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(clock) + " (" + ago(now - ts) + " ago)";
}

// A field of a detail view takes at most this many lines; a longer value ends in "…" there.
constexpr int kFieldLines = 3;

// The first `budget` columns' worth of whole characters of sanitized `text`, measured as they
// are taken, and the last space among them.
std::size_t takeColumns(std::string_view text, int budget, std::size_t& lastSpace) {
  std::size_t take = 0;
  int used = 0;
  lastSpace = std::string_view::npos;
  while (take < text.size()) {
    std::size_t next = take + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const int w = displayWidth(text.substr(take, next - take));
    if (used + w > budget) break;
    if (text[take] == ' ') lastSpace = take;
    used += w;
    take = next;
  }
  return take;
}

// One field of a detail view; a long value wraps onto the lines below it, up to `lines`.
// Only what those lines can show is looked at, so that a value of a megabyte (a stranger's
// manufacturer data) costs a frame no more than a short one.
void field(std::string_view key, std::string_view value, int width, std::vector<Line>& out,
           Style style = {}, int lines = kFieldLines) {
  constexpr int kKey = 14;
  const int room = std::max(1, width - kKey - 3);
  // Up to 4 bytes a column, and one more to tell that the value goes on.
  const std::string_view shown =
      cutUtf8(value, static_cast<std::size_t>(lines) * static_cast<std::size_t>(room) * 4 + 1);
  const bool cutShort = shown.size() < value.size();
  const std::string text = sanitize(shown);
  std::string_view rest = text;
  for (int n = 0; n < lines; ++n) {
    std::size_t space = 0;
    std::size_t take = takeColumns(rest, room, space);
    std::string piece;
    if (n + 1 == lines && (take < rest.size() || cutShort)) {
      piece = std::string(rest.substr(0, takeColumns(rest, room - 1, space))) + "…";
      take = rest.size();
    } else {
      // A character wider than the room still goes on a line of its own.
      if (take == 0 && !rest.empty()) {
        take = 1;
        while (take < rest.size() && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80)
          ++take;
      }
      // Prose breaks after a space; a run of hex or an id where it must.
      if (take < rest.size() && space != std::string_view::npos && space > 0) take = space + 1;
      piece = std::string(rest.substr(0, take));
    }
    LineBuilder b(width);
    b.raw("  ", {}).cell(n == 0 ? key : "", kKey, {.bold = n == 0}).raw(piece, style);
    out.push_back(b.done());
    rest.remove_prefix(take);
    if (rest.empty()) break;
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "-" : out;
}

}  // namespace

void deviceDetail(const DeviceRow& row, double now, int width, std::vector<Line>& out) {
  const Device& d = *row.device;
  out.push_back(titleLine("Device " + deviceName(d), true, width));
  const DeviceDetails* x = d.details.get();
  field("id", d.id, width, out);
  field("name", d.name.empty() ? "-" : d.name, width, out);
  field("vendor", d.vendor, width, out);
  field("hint", d.hint.empty() ? "-" : d.hint, width, out);
  field("company_id", x && !x->companyId.empty() ? x->companyId : "-", width, out);
  field("mfg_hex", x && !x->mfgHex.empty() ? x->mfgHex : "-", width, out);
  field("services", x ? joined(x->services) : "-", width, out);
  field("tx_power", x && x->txPower ? std::to_string(*x->txPower) + " dBm" : "-", width, out);
  field("connectable", x && x->connectable ? (*x->connectable ? "true" : "false") : "-", width,
        out);
  field("rssi", std::to_string(row.rssi) + " dBm   " + signalBar(row.rssi, kBarCells), width, out,
        {.tone = signalTone(row.rssi)});
  field("best rssi", std::to_string(d.bestRssi) + " dBm", width, out);
  field("history", sparkline(row.history), width, out);
  field("records", std::to_string(d.count) + ", " + fixed1(row.perSecond) + "/s", width, out);
  field("first seen", whenText(d.firstSeen, now), width, out);
  field("last seen", whenText(d.lastSeen, now), width, out);
  if (d.hearings.empty()) return;
  field("room", row.best ? row.best->sensor : "-", width, out, {.bold = true});
  for (const Hearing& h : d.hearings) {
    const auto level = h.peak.peak(now);
    field(&h == row.best ? "  ▸ " + h.sensor : "    " + h.sensor,
          std::to_string(h.rssi) + " dBm, strongest of 10 s " +
              (level ? std::to_string(*level) + " dBm" : std::string("-")) + ", " +
              whenText(h.lastSeen, now) + "  " + sparkline(h.history.readings()),
          width, out);
  }
}

void networkDetail(const NetworkInfo& n, const Model& model, int width, std::vector<Line>& out) {
  out.push_back(
      titleLine("Network " + (n.ssid.empty() ? std::string("(hidden)") : n.ssid), true, width));
  field("id", n.id, width, out);
  field("ssid", n.ssid.empty() ? "(hidden)" : n.ssid, width, out);
  field("bssid", n.bssid, width, out);
  field("rssi", std::to_string(n.rssi) + " dBm   " + signalBar(n.rssi, kBarCells), width, out,
        {.tone = signalTone(n.rssi)});
  field("noise", n.noise ? std::to_string(*n.noise) + " dBm" : "-", width, out);
  field("snr", std::to_string(n.snr) + " dB", width, out);
  field("channel", std::to_string(n.channel), width, out);
  field("band", n.band, width, out);
  field("width", n.width, width, out);
  field("security", n.security, width, out);
  field("is_hotspot", n.hotspot ? "true" : "false", width, out);
  if (const NetworkSeen* seen = model.networkSeen(n.id)) {
    field("best rssi", std::to_string(seen->bestRssi) + " dBm", width, out);
    field("scans", std::to_string(seen->scans), width, out);
  }
}

void helpPage(int width, int height, std::vector<Line>& out) {
  out.push_back(titleLine("Keys", true, width));
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"? F1", "this help (any key goes back)"},
      {"q", "quit"},
      {"Tab", "focus the other panel"},
      {"↑ ↓", "move the selection"},
      {"PgUp PgDn", "a page up or down"},
      {"Home End", "the first or the last row"},
      {"Enter", "every field of the selected device or network (Esc goes back)"},
      {"/", "filter by vendor, hint, name, SSID or id (Enter keeps it, Esc clears it)"},
      {"s", "change the sort of the focused panel"},
      {"r", "reverse the sort"},
      {"p", "pause the screen; records are still read"},
  };
  for (const auto& [key, what] : keys) field(key, what, width, out);
  out.push_back(blank(width));
  const std::string_view notes[] = {
      "Ages count on the stream's own clock: the time of its latest records (one or two far from "
      "the rest are not believed), moved on by the wall clock for up to 10 s while the stream is "
      "live. A finished file stands still at its end. In a fleet, ages count from when each "
      "record arrived, on this machine's clock.",
      "Devices not heard for 60 s are dimmed, and dropped after 120 s.",
  };
  // Our own words, whole: the page ends where the terminal does.
  for (std::string_view note : notes) field("", note, width, out, {}, height);
}

}  // namespace korvale::view
