// HID access through SetupAPI and hid.dll against the virtual mouse and
// keyboard that Wine's winebus creates in every prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/windows/setupapi_hid.h"
#include "platform/windows/wide_text.h"

using namespace platform::windows;

namespace {

// The identifiers the system put into an interface path ("...vid_845e&pid_0001...").
bool IdsFromPath(const std::string& path, uint16_t& vendorId, uint16_t& productId) {
    // Matching is case-sensitive, so only lower-case tags are found. When either tag is absent,
    // both outputs keep the caller's values.
    const size_t v = path.find("vid_");
    const size_t p = path.find("pid_");
    if (v == std::string::npos || p == std::string::npos) return false;
    // Four characters of tag are skipped and four hex digits taken: "vid_845e" gives "845e", which
    // base 16 turns into 0x845E. The tag was found, so v + 4 is at most the path's length and
    // substr cannot throw.
    vendorId = static_cast<uint16_t>(std::strtoul(path.substr(v + 4, 4).c_str(), nullptr, 16));
    productId = static_cast<uint16_t>(std::strtoul(path.substr(p + 4, 4).c_str(), nullptr, 16));
    return true;
}

std::vector<std::string> Interfaces() {
    SetupApiHidBackend backend;
    return backend.ListInterfaces();
}

}  // namespace

TEST(SetupApiHid, ListsThePresentInterfacesWithTheirIdentifiers) {
    const auto paths = Interfaces();
    // With an empty list the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(paths.empty()) << "Wine's virtual HID devices are missing from the prefix";
    SetupApiHidBackend backend;
    for (const auto& path : paths) {
        uint16_t vid = 0, pid = 0;
        ASSERT_TRUE(IdsFromPath(path, vid, pid)) << path;
        auto device = backend.OpenAndMatch(path, vid, pid);
        ASSERT_NE(device, nullptr) << path;
        uint16_t attrVid = 0, attrPid = 0;
        // GetIds is reached through the concrete class. The static_cast is not checked at run
        // time, so it holds only while this backend hands out Win32HidInterface objects.
        ASSERT_TRUE(static_cast<Win32HidInterface&>(*device).GetIds(attrVid, attrPid));
        EXPECT_EQ(attrVid, vid) << path;
        EXPECT_EQ(attrPid, pid) << path;
    }
}

// A path that exists must still be turned down when its identifiers differ, and a path that names
// no device must give the same null result.
TEST(SetupApiHid, NoInterfaceMatchesTheReceiversIdentifiers) {
    SetupApiHidBackend backend;
    for (const auto& path : Interfaces()) {
        EXPECT_EQ(backend.OpenAndMatch(path, ORVEL_TEST_VENDOR_ID, ORVEL_TEST_PRODUCT_ID), nullptr)
            << path;
    }
    EXPECT_EQ(backend.OpenAndMatch("\\\\?\\hid#no_such_device", ORVEL_TEST_VENDOR_ID,
                                   ORVEL_TEST_PRODUCT_ID),
              nullptr);
}

TEST(SetupApiHid, ReportLengthsAndInputBuffersComeFromTheDriver) {
    SetupApiHidBackend backend;
    for (const auto& path : Interfaces()) {
        uint16_t vid = 0, pid = 0;
        IdsFromPath(path, vid, pid);
        auto device = backend.OpenAndMatch(path, vid, pid);
        ASSERT_NE(device, nullptr);
        hid::ReportLengths lengths;
        ASSERT_TRUE(device->GetReportLengths(lengths)) << path;
        // Every HID device sends input reports; the mouse and the keyboard
        // declare no feature reports.
        EXPECT_GT(lengths.input, 0) << path;
        auto& win = static_cast<Win32HidInterface&>(*device);
        // The count is set through the concrete class but read back through the general interface,
        // so both have to agree on the same 40.
        ASSERT_TRUE(win.SetInputBufferCount(40)) << path;
        EXPECT_EQ(device->GetInputBufferCount(), 40) << path;
    }
}

TEST(SetupApiHid, AReadWithNothingToReadTimesOutAndTheInterfaceStaysUsable) {
    SetupApiHidBackend backend;
    const auto paths = Interfaces();
    ASSERT_FALSE(paths.empty());
    uint16_t vid = 0, pid = 0;
    IdsFromPath(paths.front(), vid, pid);
    auto device = backend.OpenAndMatch(paths.front(), vid, pid);
    ASSERT_NE(device, nullptr);
    hid::ReportLengths lengths;
    ASSERT_TRUE(device->GetReportLengths(lengths));
    // A HID read needs room for a whole input report, so the buffer takes its size from the
    // driver's answer.
    std::vector<uint8_t> buffer(lengths.input);
    // The second round shows that the first time-out left no pending read behind that would
    // disturb the next one.
    for (int round = 0; round < 2; ++round) {
        // An arbitrary starting value makes a write to n visible; zero could not be told from a
        // reported count of zero.
        size_t n = 12345;
        EXPECT_EQ(device->Read(buffer.data(), buffer.size(), 50, n).kind(), platform::ErrorKind::kTimeout) << round;
        EXPECT_EQ(n, 12345u) << "a read that timed out reports no byte count";
    }
    // A device without feature reports refuses the exchange.
    std::vector<uint8_t> feature(8, 0);
    // In a feature buffer the first byte carries the report id, so the exchange asks for report 3.
    feature[0] = 3;
    EXPECT_FALSE(device->GetFeature(feature.data(), feature.size()));
    EXPECT_FALSE(device->SetFeature(feature.data(), feature.size()));
}

TEST(SetupApiHid, AnInterfaceHeldByTheProgramDoesNotOpenAgain) {
    SetupApiHidBackend backend;
    const auto paths = Interfaces();
    ASSERT_FALSE(paths.empty());
    uint16_t vid = 0, pid = 0;
    IdsFromPath(paths.front(), vid, pid);
    // This first interface has to stay alive during the second open, otherwise there is nothing to
    // conflict with.
    auto held = backend.OpenAndMatch(paths.front(), vid, pid);
    ASSERT_NE(held, nullptr);
    auto second = backend.OpenAndMatch(paths.front(), vid, pid);
    if (second != nullptr) {
        GTEST_SKIP() << "this system does not enforce exclusive opens of HID interfaces (Wine 8 "
                        "does not); Windows refuses the second open with a sharing violation";
    }
    SUCCEED();
}

// The reader of the receiver waits without a time-out, so closing must be
// able to end a read that waits: CancelIoEx against Wine's own driver.
TEST(SetupApiHid, AReadWithoutLimitEndsWhenItIsCancelled) {
    SetupApiHidBackend backend;
    const auto paths = Interfaces();
    ASSERT_FALSE(paths.empty());
    uint16_t vid = 0, pid = 0;
    IdsFromPath(paths.front(), vid, pid);
    auto device = backend.OpenAndMatch(paths.front(), vid, pid);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->CanCancelReads());
    hid::ReportLengths lengths;
    ASSERT_TRUE(device->GetReportLengths(lengths));
    std::vector<uint8_t> buffer(lengths.input);
    // The lambda borrows device and buffer by reference. The future is declared after them and,
    // coming from std::async, waits for its thread when destroyed, so the thread cannot outlive
    // either.
    auto reader = std::async(std::launch::async, [&] {
        size_t n = 0;
        return device->Read(buffer.data(), buffer.size(), 0xFFFFFFFFu, n);
    });
    // Still waiting after 200 ms means that the read did not return by itself, so the cancellation
    // below is what ends it.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    device->CancelReads();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Cancellation has no error kind of its own here: callers see kTimeout, as for a limit that
    // ran out.
    EXPECT_EQ(reader.get().kind(), platform::ErrorKind::kTimeout);
    size_t n = 0;
    // The cancellation has to be remembered by the interface. This call also has no limit, so if
    // only the read in progress were ended, the test would hang here.
    EXPECT_EQ(device->Read(buffer.data(), buffer.size(), 0xFFFFFFFFu, n).kind(), platform::ErrorKind::kTimeout)
        << "a cancelled interface reads nothing more";
}
