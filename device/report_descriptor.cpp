/*
 * Walks a HID report descriptor once, item by item, and adds up the bits of each report ID per
 * kind of report. Global items change the current Globals, Push and Pop save and restore them, and
 * an Input, Output or Feature item adds size times count to the current ID's total. Only after the
 * whole walk is info written, so a refused descriptor leaves it untouched.
 */
#include "device/report_descriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace hid {

namespace {
constexpr size_t kMaxPushDepth = 64;
// 65534 bytes plus the ID byte make 65535, the most a uint16_t length can hold.
constexpr uint64_t kMaxReportBits = 65534ull * 8;

struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

// The first three values index bits and out; kKinds is their count.
enum Kind { kInput, kOutput, kFeature, kKinds };
}  // namespace

bool ParseReportDescriptor(const uint8_t* data, size_t size, DescriptorInfo& info) {
    Globals globals;
    std::vector<Globals> stack;
    // Bits per report ID, per kind.
    std::map<uint32_t, uint64_t> bits[kKinds];
    bool numbered = false;

    size_t pos = 0;
    while (pos < size) {
        const uint8_t prefix = data[pos++];
        if (prefix == 0xFE) {  // long item: size, tag, data; carries no lengths
            // pos never passes size, so size - pos cannot wrap below zero.
            if (size - pos < 2) return false;
            const size_t length = data[pos];
            pos += 2;
            if (size - pos < length) return false;
            pos += length;
            continue;
        }
        // The two low bits are a code, not a count: 3 stands for four bytes.
        static constexpr size_t kDataSize[4] = {0, 1, 2, 4};
        const size_t length = kDataSize[prefix & 0x3];
        if (size - pos < length) return false;
        uint32_t value = 0;
        // The lowest byte comes first: 96 00 01 is a Report Count of 0x0100, or 256.
        for (size_t i = 0; i < length; ++i)
            value |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
        pos += length;
        const uint8_t type = (prefix >> 2) & 0x3;
        const uint8_t tag = prefix >> 4;

        if (type == 0) {  // main
            int kind = -1;
            if (tag == 0x8) kind = kInput;
            if (tag == 0x9) kind = kOutput;
            if (tag == 0xB) kind = kFeature;
            // Collection and End Collection are main items too, but add no bits.
            if (kind < 0) continue;
            uint64_t& total = bits[kind][globals.reportId];
            // Widened before multiplying, as the product can pass 32 bits. The limit below keeps
            // the earlier total so small that the addition cannot wrap.
            total += static_cast<uint64_t>(globals.reportSize) * globals.reportCount;
            if (total > kMaxReportBits) return false;
        } else if (type == 1) {  // global
            switch (tag) {
                case 0x7: globals.reportSize = value; break;
                case 0x8:
                    globals.reportId = value;
                    numbered = true;
                    break;
                case 0x9: globals.reportCount = value; break;
                case 0xA:
                    if (stack.size() >= kMaxPushDepth) return false;
                    stack.push_back(globals);
                    break;
                case 0xB:
                    if (stack.empty()) return false;
                    globals = stack.back();
                    stack.pop_back();
                    break;
                default: break;
            }
        }
    }

    uint16_t* out[kKinds] = {&info.lengths.input, &info.lengths.output, &info.lengths.feature};
    for (int kind = 0; kind < kKinds; ++kind) {
        uint64_t longest = 0;
        bool any = false;
        for (const auto& [id, count] : bits[kind]) {
            (void)id;
            // An item of zero bits still made an entry, so its kind gets length 1 rather than 0.
            any = true;
            // Rounds up to whole bytes: 12 bits give 2, and the ID byte then makes the length 3.
            longest = std::max(longest, (count + 7) / 8);
        }
        *out[kind] = any ? static_cast<uint16_t>(longest + 1) : 0;
    }
    info.numbered = numbered;
    return true;
}

}  // namespace hid
