/*
 * Turns the raw values of a scanned network into the labels shown for it, a guess whether it is a
 * phone hotspot, and a key that identifies it. Security is found by asking the network type by
 * type, width and band by indexing small tables with the raw value. The hotspot check sends both
 * the SSID and the keywords through foldForMatching(), so the two are compared in one form. The
 * folded keywords are the only state kept between calls, built once at first use. Labels are views
 * of string literals and stay valid for good.
 */
#include "wifi/labels.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <charconv>
#include <vector>

#include "base/utf8.hpp"

namespace korvale {
namespace {

using platform::WifiSecurity;

struct SecurityRow {
  WifiSecurity security;
  std::string_view label;
};

// The order is the precedence: a transition network is "WPA3", WPA ranks below Enterprise.
constexpr SecurityRow kSecurityOrder[] = {
    {platform::kSecurityWpa3Personal, "WPA3"},
    {platform::kSecurityWpa3Transition, "WPA3"},
    {platform::kSecurityWpa2Personal, "WPA2"},
    {platform::kSecurityWpa2Enterprise, "Enterprise"},
    {platform::kSecurityWpa3Enterprise, "Enterprise"},
    {platform::kSecurityWpaPersonal, "WPA"},
    {platform::kSecurityNone, "Open"},
};
constexpr std::string_view kOtherSecurity = "기타";

// The index is the raw value, so the order must follow the enumerators; slot 0 is the unknown
// value and has no label.
constexpr std::string_view kWidthLabels[] = {"", "20MHz", "40MHz", "80MHz", "160MHz"};
constexpr std::string_view kBandLabels[] = {"", "2.4GHz", "5GHz", "6GHz"};

// Matched as substrings. Their case does not matter, since they are folded like the SSID.
constexpr std::string_view kHotspotKeywords[] = {"iphone",  "galaxy", "android",
                                                 "hotspot", "아이폰", "갤럭시"};

// N is taken from the table, so the bounds follow when a label is added. Raw 4 is "160MHz" as a
// width (N = 5) but "" as a band (N = 4).
template <std::size_t N>
std::string_view lookUp(const std::string_view (&labels)[N], std::optional<std::int64_t> raw) {
  if (!raw || *raw < 0 || *raw >= static_cast<std::int64_t>(N)) return "";
  return labels[*raw];
}

// UTF-16 text in a stack buffer, spilling to the heap only for unusually long input.
class Utf16Text {
 public:
  // `produce(dest, capacity, status)` follows ICU's preflighting convention: it returns the
  // length it needs and reports U_BUFFER_OVERFLOW_ERROR when `capacity` is too small.
  template <typename Produce>
  bool assign(Produce produce) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = produce(stack_.data(), kStackUnits, &status);
    data_ = stack_.data();
    // The first call has reported the length it needs: 607 units against 128, say, leads to a
    // second call with a heap buffer of exactly 607.
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      heap_.resize(static_cast<std::size_t>(length));
      // ICU functions return at once when handed a failure status, so it must be cleared before
      // the retry.
      status = U_ZERO_ERROR;
      length = produce(heap_.data(), length, &status);
      data_ = heap_.data();
    }
    // A buffer filled to the last unit has no room for a terminating NUL; ICU reports that as a
    // warning, which U_FAILURE lets pass. Readers must therefore use size(), not a terminator.
    if (U_FAILURE(status) || length < 0) return false;
    size_ = static_cast<std::size_t>(length);
    return true;
  }

  const UChar* data() const { return data_; }
  std::int32_t size() const { return static_cast<std::int32_t>(size_); }
  std::u16string_view view() const { return {data_, size_}; }

 private:
  static constexpr std::int32_t kStackUnits = 128;
  std::array<UChar, kStackUnits> stack_{};
  std::vector<UChar> heap_;
  // May point into this object's own stack_, so a copy would still refer to the original's buffer;
  // hand the object on by reference.
  const UChar* data_ = stack_.data();
  std::size_t size_ = 0;
};

// Default full lower-case mapping (root locale, so the same everywhere), then NFC. False when
// the text is not valid UTF-8 or ICU fails.
bool foldForMatching(std::string_view utf8, Utf16Text& out) {
  // ICU takes lengths as 32-bit signed integers, so longer text is refused before the cast below.
  if (!isValidUtf8(utf8) || utf8.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  // A shared instance owned by ICU; it must not be closed.
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  Utf16Text raw;
  Utf16Text lower;
  // Each step reads the buffer the previous one filled, and && skips the rest after a failure. NFC
  // comes last so that it composes what lower-casing produced.
  return raw.assign([&](UChar* dest, std::int32_t capacity, UErrorCode* error) {
    std::int32_t length = 0;
    u_strFromUTF8(dest, capacity, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                  error);
    return length;
  }) && lower.assign([&](UChar* dest, std::int32_t capacity, UErrorCode* error) {
    return u_strToLower(dest, capacity, raw.data(), raw.size(), "", error);
  }) && out.assign([&](UChar* dest, std::int32_t capacity, UErrorCode* error) {
    return unorm2_normalize(nfc, lower.data(), lower.size(), dest, capacity, error);
  });
}

struct FoldedKeywords {
  std::array<std::u16string, std::size(kHotspotKeywords)> keywords;
  bool ready = true;

  // Once one keyword fails to fold, ready stays false and the remaining ones are left empty.
  // Callers must check ready first, because an empty keyword would be found in any text.
  FoldedKeywords() {
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      Utf16Text folded;
      ready = ready && foldForMatching(kHotspotKeywords[i], folded);
      // Copies the text, as folded ends with this iteration.
      keywords[i] = folded.view();
    }
  }
};

}  // namespace

// The first supported row decides, so a network with types 2 and 9 is "Enterprise": 9 is asked
// before 2.
std::string_view securityLabel(const platform::WifiNetwork& network) {
  for (const SecurityRow& row : kSecurityOrder)
    if (network.supportsSecurity(row.security)) return row.label;
  return kOtherSecurity;
}

std::string_view widthLabel(std::optional<std::int64_t> channelWidth) {
  return lookUp(kWidthLabels, channelWidth);
}

std::string_view bandLabel(std::optional<std::int64_t> channelBand) {
  return lookUp(kBandLabels, channelBand);
}

bool looksLikeHotspot(std::string_view ssid) {
  // Initialised once, on the first call; if ICU fails then, no SSID matches for the rest of the
  // process.
  static const FoldedKeywords folded;
  if (ssid.empty() || !folded.ready) return false;
  Utf16Text text;
  if (!foldForMatching(ssid, text)) return false;
  // A code-unit match of well-formed UTF-16 is exactly a byte match of the same text in UTF-8.
  for (const std::u16string& keyword : folded.keywords)
    if (text.view().find(keyword) != std::u16string_view::npos) return true;
  return false;
}

// Empty parts keep their separators, so "Lab" on channel 0 without a band becomes "Lab#ch0##Open".
std::string networkID(std::string_view ssid, std::string_view bssid, std::int64_t channelNumber,
                      std::string_view bandLabel, std::string_view securityLabel) {
  if (!bssid.empty()) return std::string(bssid);
  // The longest value, INT64_MIN, takes 20 characters, so to_chars always has room. It writes no
  // NUL, which is why the end pointer is kept.
  char number[24];
  const auto end = std::to_chars(number, number + sizeof number, channelNumber).ptr;
  std::string id;
  // 3 is for "#ch", 2 for the two single "#".
  id.reserve(ssid.size() + 3 + static_cast<std::size_t>(end - number) + 2 + bandLabel.size() +
             securityLabel.size());
  id.append(ssid).append("#ch").append(number, end);
  id.append("#").append(bandLabel).append("#").append(securityLabel);
  return id;
}

}  // namespace korvale
