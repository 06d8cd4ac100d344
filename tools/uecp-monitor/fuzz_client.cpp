// Feeds outside input to the monitor's decoding and command parsing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/uecp-monitor/group_port_client.h"

// The first input byte picks the path: odd values parse the rest as a command, even values decode
// it as a message field. The same byte doubles as the SQC, and its bit 1 selects the hex output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        std::vector<unsigned char> field;
        std::string error;
        if (uecpclient::ParseCommand(std::string_view(reinterpret_cast<const char*>(data), size), field, error)) {
            // A successful parse must give 1 to 255 bytes; the trap makes the fuzzer report a
            // breach.
            if (field.empty() || field.size() > 255) __builtin_trap();
            (void)uecpclient::MakeFrame(field, mode);
        }
    } else {
        const auto m = uecpclient::Decode(data, size, mode);
        (void)uecpclient::Format(m, (mode & 2) != 0);
    }
    return 0;
}
