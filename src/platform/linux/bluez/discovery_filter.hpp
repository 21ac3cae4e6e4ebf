#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

#include "platform/bluetooth_central.hpp"

// The one message korvale writes for bluetoothd's scan: the discovery filter.
namespace korvale::sys {

// The RSSI threshold of the discovery filter: the lowest that bluetoothd takes (HCI reports
// -127..20), below the signal window's -120, so that every report that could make a record passes.
inline constexpr std::int16_t kDiscoveryRssiThreshold = -127;

// Appends the a{sv} of Adapter1.SetDiscoveryFilter for `request`: LE only, DuplicateData as
// asked, RSSI kDiscoveryRssiThreshold, and the service UUIDs when there are any. Any filter makes
// bluetoothd keep advertisers without the discoverable flags. The RSSI entry is a proximity
// condition, and bluetoothd after 5.87 (upstream commit e004414a1) signals RSSI at every report
// only while a client's filter has one (otherwise only after an 8 dBm change), so without it a
// steady advertiser with neither manufacturer nor service data would give no record at all. Its
// price: the kernel drops every report whose RSSI is 127 ("not available") under a threshold,
// before bluetoothd sees it, and the signal window would turn those away anyway.
int appendDiscoveryFilter(sd_bus_message* m, const platform::ScanRequest& request);

}  // namespace korvale::sys
