#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hid.h"

// Report lengths from a HID report descriptor, counted the way the design's
// lengths are: per kind (input, output, feature) the longest report in whole
// bytes plus one byte for the report ID, whether or not the device numbers
// its reports; 0 for a kind with no report. Understands short and long items,
// the global state with Push and Pop, Report ID, Report Size and Report
// Count, and the Input, Output and Feature main items; everything else
// (usages, collections, logical ranges) does not change a length.

namespace hid {

// False when the descriptor is truncated inside an item, pops more than it
// pushed, nests Push deeper than 64, or declares a report longer than 65534
// bytes.
bool ParseReportDescriptor(const uint8_t* data, size_t size, DescriptorInfo& info);

}  // namespace hid
