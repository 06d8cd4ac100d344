// Report descriptors come from whatever device is plugged in.
#include <cstddef>
#include <cstdint>

#include "device/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hid::DescriptorInfo info;
    if (hid::ParseReportDescriptor(data, size, info)) {
        // Parsing twice gives the same answer: no state survives a call.
        hid::DescriptorInfo again;
        if (!hid::ParseReportDescriptor(data, size, again) ||
            again.lengths.input != info.lengths.input ||
            again.lengths.output != info.lengths.output ||
            again.lengths.feature != info.lengths.feature) {
            __builtin_trap();
        }
    }
    return 0;
}
