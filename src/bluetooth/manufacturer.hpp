#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvale {

// The four labels made from one advertisement's manufacturer-specific data.
struct ManufacturerInfo {
  std::string vendor;
  std::string hint;
  std::string companyHex;  // "0x004C"; empty when the data is absent or shorter than 2 bytes
  std::string mfgHex;      // the first 12 bytes at most, "4C001005"; empty likewise
};

// Classifies manufacturer data exactly as received (company identifier little-endian in bytes 0
// and 1). Pure; looks at no more than the first 12 bytes whatever the length.
ManufacturerInfo classifyManufacturer(std::optional<std::span<const std::uint8_t>> data);

// The four strings the labels are written over, wherever the caller keeps them.
struct ManufacturerLabels {
  std::string& vendor;
  std::string& hint;
  std::string& companyHex;
  std::string& mfgHex;
};

// The same labels written over `out`, whose strings keep their storage: a caller that classifies
// one advertisement after another allocates nothing once they have grown, and one that keeps a
// record writes them straight into its fields.
void classifyManufacturer(std::optional<std::span<const std::uint8_t>> data,
                          const ManufacturerLabels& out);
void classifyManufacturer(std::optional<std::span<const std::uint8_t>> data,
                          ManufacturerInfo& info);

}  // namespace korvale
