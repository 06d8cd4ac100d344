// Probing a node that is not the receiver must not lock it: another program
// that takes its own lock at that moment would be refused.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "device/report_descriptor.h"
#include "platform/linux/hidraw.h"

namespace {
std::atomic<int> flockCalls{0};
}  // namespace

// Stands in for the C library's flock in this program, so that every lock
// the backend takes is counted.
extern "C" int flock(int fd, int operation) {
    ++flockCalls;
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

namespace {

TEST(HidrawProbe, ANodeThatIsNotTheReceiverIsNeverLocked) {
    const auto backend = hid::MakeHidrawBackend(hid::ParseReportDescriptor);
    // Character devices that answer no hidraw request, and paths that are
    // no device at all, as device events could name them.
    for (const char* path : {"/dev/null", "/dev/zero", "/dev/hidraw-none", "/tmp"}) {
        flockCalls = 0;
        EXPECT_EQ(backend->OpenAndMatch(path, 0x1234, 0x5678), nullptr) << path;
        EXPECT_EQ(flockCalls.load(), 0) << path;
    }
}

}  // namespace
