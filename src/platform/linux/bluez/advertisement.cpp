#include "platform/linux/bluez/advertisement.hpp"

namespace korvale::sys {
namespace {

constexpr std::string_view kBaseUuidTail = "-0000-1000-8000-00805F9B34FB";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The entry under one key: null when the model has none, else `slot` holding it.
template <typename T>
const platform::AdvertisementValue* entry(const std::optional<T>& value,
                                          platform::AdvertisementValue& slot) {
  if (!value) return nullptr;
  slot = *value;
  return &slot;
}

}  // namespace

bool serviceUuidText(std::string_view uuid, std::string& out) {
  if (uuid.size() != 36) return false;
  char text[36];
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !isHex(uuid[i])) return false;
    text[i] = upper(uuid[i]);
  }
  const std::string_view upperText(text, sizeof text);
  if (upperText.substr(8) != kBaseUuidTail)
    out.assign(upperText);
  else if (upperText.starts_with("0000"))
    out.assign(upperText.substr(4, 4));
  else
    out.assign(upperText.substr(0, 8));
  return true;
}

const Advertisement& AdvertisementView::model() const {
  if (fill_ != nullptr) {
    const void* fill = fill_;
    fill_ = nullptr;
    // Nothing of the last report stays: the fill sets only what this one has.
    model_.clear();
    thunk_(fill, model_);
  }
  return model_;
}

void AdvertisementView::identifierInto(std::string& out) const {
  out.assign(model().id);
}

bool AdvertisementView::nameInto(std::string& out) const {
  const std::optional<std::string_view>& known = model().knownName;
  if (!known) return false;
  out.assign(*known);
  return true;
}

const platform::AdvertisementValue* AdvertisementView::find(platform::AdvertisementKey key) const {
  using Key = platform::AdvertisementKey;
  const auto index = static_cast<std::size_t>(key);
  if (index >= values_.size()) return nullptr;
  const Advertisement& m = model();
  platform::AdvertisementValue& slot = values_[index];
  switch (key) {
    case Key::kManufacturerData:
      return entry(m.manufacturerData, slot);
    case Key::kLocalName:
      return entry(m.localName, slot);
    case Key::kIsConnectable:
      return entry(
          m.connectable ? std::optional<std::int64_t>(*m.connectable ? 1 : 0) : std::nullopt, slot);
    case Key::kTxPowerLevel:
      return entry(m.txPower, slot);
    case Key::kServiceUUIDs:
      return entry(m.services, slot);
  }
  return nullptr;
}

}  // namespace korvale::sys
