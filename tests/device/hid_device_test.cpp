/*
 * Feeds byte strings to the report descriptor parser and drives CHIDDevice through FakeHid, which
 * stands in for the system's HID interfaces. The parser tests are table driven: each row holds a
 * descriptor and the report lengths it must give. The CHIDDevice tests share a pattern: add fake
 * interfaces, build the device on the fake, call it, then compare both the returned error kind and
 * what the fake saw. Interfaces are added before the device looks for them, and each test has its
 * own fake, so no state passes between tests.
 */
#include "device/hid_device.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/report_descriptor.h"
#include "tests/support/fake_hid.h"

namespace {

constexpr uint16_t kVid = 0x1234;
constexpr uint16_t kPid = 0x5678;

// One row of the included table. The rows are aggregate initialisers, so the field order here must
// match the order of values in the .inc file.
struct DescriptorCase {
    const char* name;
    uint16_t input;
    uint16_t output;
    uint16_t feature;
    std::vector<uint8_t> bytes;
};

const DescriptorCase kRealDescriptors[] = {
#include "tests/device/hid_descriptors.inc"
};

TEST(ReportDescriptor, RealDescriptorsGiveTheRecordedLengths) {
    for (const DescriptorCase& c : kRealDescriptors) {
        SCOPED_TRACE(c.name);
        hid::DescriptorInfo info;
        // The assertion ends the whole test, so descriptors after the first one that fails to
        // parse are not checked in that run.
        ASSERT_TRUE(hid::ParseReportDescriptor(c.bytes.data(), c.bytes.size(), info));
        EXPECT_EQ(info.lengths.input, c.input);
        EXPECT_EQ(info.lengths.output, c.output);
        EXPECT_EQ(info.lengths.feature, c.feature);
    }
}

TEST(ReportDescriptor, ItemRules) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        hid::ReportLengths lengths;
        bool numbered;
    };
    // Lengths are in bytes and include the ID byte: size 8 and count 3 give 24 bits, so 3 + 1 = 4,
    // while three 1-bit fields round up to 1 + 1 = 2. In the feature row, ID 1 collects 2 + 2
    // bytes and ID 2 has 3, so the longest is 4 + 1 = 5. In the Pop row, the pushed state gives 16
    // * 4 bits for ID 5, 8 + 1 = 9; after Pop, ID 1 gets 2 + 1 = 3, which does not raise the
    // maximum.
    const Case cases[] = {
        {"empty descriptor declares nothing", {}, true, {0, 0, 0}, false},
        {"unnumbered report still counts an ID byte",
         {0x75, 0x08, 0x95, 0x03, 0x81, 0x02},
         true,
         {4, 0, 0},
         false},
        {"bits round up to whole bytes",
         {0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x91, 0x02},
         true,
         {2, 2, 0},
         false},
        {"items of one report ID add up, the longest report wins",
         {0x75, 0x08, 0x85, 0x01, 0x95, 0x02, 0xB1, 0x02, 0x85, 0x02,
          0x95, 0x03, 0xB1, 0x02, 0x85, 0x01, 0x95, 0x02, 0xB1, 0x02},
         true,
         {0, 0, 5},
         true},
        {"Pop restores size, count and ID",
         {0x75, 0x08, 0x95, 0x02, 0x85, 0x01, 0xA4, 0x75, 0x10, 0x95, 0x04, 0x85, 0x05, 0x81, 0x02,
          0xB4, 0x81, 0x02},
         true,
         {9, 0, 0},
         true},
        {"long item is skipped whole",
         {0xFE, 0x02, 0x10, 0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
         true,
         {2, 0, 0},
         false},
        {"four-byte data is read little-endian",
         {0x77, 0x08, 0x00, 0x00, 0x00, 0x97, 0x02, 0x00, 0x00, 0x00, 0x81, 0x02},
         true,
         {3, 0, 0},
         false},
        {"local items and collections change nothing",
         {0x09, 0x01, 0xA1, 0x01, 0x19, 0x01, 0x29, 0x08, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
         true,
         {2, 0, 0},
         false},
        {"truncated short item", {0x75, 0x08, 0x96, 0x01}, false, {}, false},
        {"truncated long item", {0xFE, 0x05, 0x10, 0x00}, false, {}, false},
        {"Pop without Push", {0xB4}, false, {}, false},
        {"report beyond 65534 bytes",
         {0x77, 0xFF, 0xFF, 0x00, 0x00, 0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02},
         false,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hid::DescriptorInfo info;
        ASSERT_EQ(hid::ParseReportDescriptor(c.bytes.data(), c.bytes.size(), info), c.ok);
        // Rows that must be rejected carry empty lengths, which say nothing about what a failed
        // parse leaves in info.
        if (!c.ok) continue;
        EXPECT_EQ(info.lengths.input, c.lengths.input);
        EXPECT_EQ(info.lengths.output, c.lengths.output);
        EXPECT_EQ(info.lengths.feature, c.lengths.feature);
        EXPECT_EQ(info.numbered, c.numbered);
    }
}

// 0xA4 is a Push without data, so the vector is 64 nested pushes. They are accepted although none
// is popped before the descriptor ends; the 65th is refused.
TEST(ReportDescriptor, PushDepthIsBounded) {
    std::vector<uint8_t> deep(64, 0xA4);
    hid::DescriptorInfo info;
    EXPECT_TRUE(hid::ParseReportDescriptor(deep.data(), deep.size(), info));
    deep.push_back(0xA4);
    EXPECT_FALSE(hid::ParseReportDescriptor(deep.data(), deep.size(), info));
}

TEST(CHIDDevice, NoMatchingInterface) {
    FakeHid fake;
    // The product ID matches and the vendor ID does not, so a search that compared one of the two
    // would find it. Opening by path checks the IDs as well, and reports a mismatch as not found.
    fake.Add("/dev/hidraw0", 0x1111, kPid);
    CHIDDevice device(fake);
    EXPECT_EQ(device.CountDevices(kVid, kPid), 0u);
    EXPECT_EQ(device.OpenByOrdinal(0, kVid, kPid, 0).kind(), platform::ErrorKind::kNotFound);
    EXPECT_EQ(device.OpenByPath("/dev/hidraw0", kVid, kPid, 0).kind(), platform::ErrorKind::kNotFound);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(fake.IsOpen("/dev/hidraw0"));
}

TEST(CHIDDevice, OrdinalCountsMatchesInEnumerationOrderAndSkipsHeldOnes) {
    FakeHid fake;
    fake.Add("/dev/hidraw0", kVid, kPid);
    fake.Add("/dev/hidraw1", kVid, 0x9999);
    fake.Add("/dev/hidraw2", kVid, kPid).heldElsewhere = true;
    fake.Add("/dev/hidraw3", kVid, kPid, {20, 5, 33});
    CHIDDevice device(fake);
    EXPECT_EQ(device.CountDevices(kVid, kPid), 2u);
    EXPECT_FALSE(fake.IsOpen("/dev/hidraw0"));  // counting closes at once

    // Ordinals start at 0 and number the usable matches, not the interfaces: hidraw1 has another
    // product ID and hidraw2 is held, so ordinal 1 is hidraw3.
    ASSERT_EQ(device.OpenByOrdinal(1, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    EXPECT_EQ(device.GetDevicePath(), "/dev/hidraw3");
    EXPECT_FALSE(fake.IsOpen("/dev/hidraw0"));
    EXPECT_TRUE(fake.IsOpen("/dev/hidraw3"));
    EXPECT_EQ(device.GetInputReportLength(), 20);
    EXPECT_EQ(device.GetOutputReportLength(), 5);
    EXPECT_EQ(device.GetFeatureReportLength(), 33);
    EXPECT_EQ(device.GetInputBufferCount(), hid::kInputBufferCount);

    // A second open is refused until Close and leaves the current interface in place, even when it
    // names another one that is free.
    EXPECT_EQ(device.OpenByOrdinal(0, kVid, kPid, 0).kind(), platform::ErrorKind::kAlreadyExists);
    EXPECT_EQ(device.OpenByPath("/dev/hidraw0", kVid, kPid, 0).kind(), platform::ErrorKind::kAlreadyExists);
    EXPECT_EQ(device.GetDevicePath(), "/dev/hidraw3");

    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
    EXPECT_FALSE(fake.IsOpen("/dev/hidraw3"));
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kWrongState);
    // The path outlives Close, so a non-empty path does not mean the device is open; the report
    // lengths do go back to 0.
    EXPECT_EQ(device.GetDevicePath(), "/dev/hidraw3");
    EXPECT_EQ(device.GetInputReportLength(), 0);
    EXPECT_EQ(device.GetInputBufferCount(), 32);  // none recorded while closed
}

// The sole match is the 65th interface, index 64, so neither counting nor opening reaches it.
// Index 63 is the last one that yields a path.
TEST(CHIDDevice, OnlySixtyFourInterfacesAreExamined) {
    FakeHid fake;
    for (int i = 0; i < 64; ++i) fake.Add("/dev/hidraw" + std::to_string(i), 0x1111, 0x2222);
    fake.Add("/dev/hidraw64", kVid, kPid);
    CHIDDevice device(fake);
    EXPECT_EQ(device.CountDevices(kVid, kPid), 0u);
    EXPECT_EQ(device.OpenByOrdinal(0, kVid, kPid, 0).kind(), platform::ErrorKind::kNotFound);
    std::string path;
    EXPECT_TRUE(device.GetInterfacePath(63, path));
    EXPECT_EQ(path, "/dev/hidraw63");
    EXPECT_FALSE(device.GetInterfacePath(64, path));
}

TEST(CHIDDevice, PathTooLongForTheWalkEndsIt) {
    FakeHid fake;
    // With "/dev/" in front, the path is five characters over kMaxPathLength. It stops the walk
    // instead of being skipped, so the matching interface after it is not counted.
    fake.Add("/dev/" + std::string(CHIDDevice::kMaxPathLength, 'x'), 0x1111, 0x2222);
    fake.Add("/dev/hidraw1", kVid, kPid);
    CHIDDevice device(fake);
    EXPECT_EQ(device.CountDevices(kVid, kPid), 0u);
}

TEST(CHIDDevice, ReadLengthChecksTimeoutAndRemoval) {
    FakeHid fake;
    fake.Add("/dev/hidraw0", kVid, kPid);
    CHIDDevice device(fake);
    uint8_t buffer[64] = {};
    uint32_t got = 12345;

    // Closed: the length check comes first (no count is recorded), then NotOpen.
    EXPECT_EQ(device.Read(buffer, sizeof buffer, 1, got).kind(), platform::ErrorKind::kInvalidArgument);
    // A request for zero reports passes the length check even while closed, and so gets as far as
    // the open check.
    EXPECT_EQ(device.Read(buffer, sizeof buffer, 0, got).kind(), platform::ErrorKind::kWrongState);

    ASSERT_EQ(device.OpenByPath("/dev/hidraw0", kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    // Short time-outs let the read of an empty queue below come back quickly with kTimeout.
    device.SetTimeouts(20, 20);
    EXPECT_EQ(device.Read(buffer, 9, 1, got).kind(), platform::ErrorKind::kInvalidArgument);
    EXPECT_EQ(device.Read(buffer, sizeof buffer, 65, got).kind(), platform::ErrorKind::kInvalidArgument);
    // Both bad requests were turned down before the interface was read: 9 bytes cannot hold one
    // 10-byte report, and 65 reports are too many.
    EXPECT_EQ(fake.Reads(), 0u);

    EXPECT_EQ(device.Read(buffer, 10, 1, got).kind(), platform::ErrorKind::kTimeout);
    // A time-out leaves the count untouched, so the caller must look at the status before using
    // it.
    EXPECT_EQ(got, 12345u);
    EXPECT_TRUE(device.IsOpen());

    fake.Feed("/dev/hidraw0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(device.Read(buffer, 10, 1, got).kind(), platform::ErrorKind::kOk);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[9], 10);

    // Several reports: the first is waited for, the others taken when queued.
    fake.Feed("/dev/hidraw0", {2, 0xAA});
    fake.Feed("/dev/hidraw0", {2, 0xBB});
    // Each report gets a slot of the full input length, 10 bytes, however short it is: these start
    // at offsets 0 and 10. The count adds up the bytes received, 2 + 2 = 4, so it does not tell
    // where the last report ends. The third report is missing, and that is no error.
    ASSERT_EQ(device.Read(buffer, 30, 3, got).kind(), platform::ErrorKind::kOk);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buffer[1], 0xAA);
    EXPECT_EQ(buffer[11], 0xBB);
    EXPECT_EQ(buffer[20], 0);

    fake.Remove("/dev/hidraw0");
    EXPECT_EQ(device.Read(buffer, 10, 1, got).kind(), platform::ErrorKind::kIoError);
    EXPECT_EQ(device.Read(buffer, 10, 1, got).kind(), platform::ErrorKind::kIoError);
    EXPECT_EQ(device.GetFeature(buffer, 16).kind(), platform::ErrorKind::kIoError);
    // Removal makes each exchange fail but does not close the device; the owner still has to call
    // Close.
    EXPECT_TRUE(device.IsOpen());
    EXPECT_EQ(device.Close().kind(), platform::ErrorKind::kOk);
}

TEST(CHIDDevice, FeatureAndWriteRules) {
    FakeHid fake;
    fake.Add("/dev/hidraw0", kVid, kPid, {10, 4, 16}).featureAnswers[7] = {7, 0x11, 0x22};
    CHIDDevice device(fake);
    // The nines after the ID are there to show whether GetFeature clears stale bytes before the
    // exchange.
    uint8_t buffer[16] = {7, 9, 9, 9};
    EXPECT_EQ(device.GetFeature(buffer, 16).kind(), platform::ErrorKind::kWrongState);
    EXPECT_EQ(device.SetFeature(buffer, 16).kind(), platform::ErrorKind::kWrongState);
    EXPECT_EQ(device.Write(buffer, 4).kind(), platform::ErrorKind::kInvalidArgument);  // no output length while closed
    EXPECT_TRUE(fake.FeatureCalls().empty());

    ASSERT_EQ(device.OpenByOrdinal(0, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    ASSERT_EQ(device.GetFeature(buffer, 16).kind(), platform::ErrorKind::kOk);
    // The buffer is cleared but for the ID before the device is asked.
    const auto asked = fake.FeatureCalls().back().bytes;
    EXPECT_EQ(asked, std::vector<uint8_t>({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buffer[1], 0x11);
    EXPECT_EQ(buffer[2], 0x22);
    // The fake has an answer for ID 7 and none for ID 8, so this request reaches the device and
    // fails there.
    buffer[0] = 8;
    EXPECT_EQ(device.GetFeature(buffer, 16).kind(), platform::ErrorKind::kIoError);  // the device refuses

    // The output length is 4, so 5 bytes are refused and exactly 4 go through.
    EXPECT_EQ(device.Write(buffer, 5).kind(), platform::ErrorKind::kInvalidArgument);
    EXPECT_EQ(device.Write(buffer, 4).kind(), platform::ErrorKind::kOk);
}

// Open succeeds even when the lengths cannot be read, so an open device may report lengths of 0
// and callers must allow for that.
TEST(CHIDDevice, FailedCapabilitiesLeaveItOpenWithoutLengths) {
    FakeHid fake;
    fake.Add("/dev/hidraw0", kVid, kPid).lengthsFail = true;
    CHIDDevice device(fake);
    ASSERT_EQ(device.OpenByOrdinal(0, kVid, kPid, 0).kind(), platform::ErrorKind::kOk);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_EQ(device.GetInputReportLength(), 0);
    EXPECT_EQ(device.GetFeatureReportLength(), 0);
}

TEST(CHIDDevice, SerialNumberIsAlwaysTerminated) {
    FakeHid fake;
    fake.Add("/dev/hidraw0", kVid, kPid);
    CHIDDevice device(fake);
    char serial[8];
    // Filling the array with 'x' makes a missing terminator show. The serial is cut to seven
    // characters, which with the terminator fill all 8 bytes. No open is needed first: the
    // interface is chosen by ordinal and IDs, and ordinal 1 fails because there is a single match.
    std::memset(serial, 'x', sizeof serial);
    EXPECT_TRUE(device.GetSerialNumber(0, kVid, kPid, serial, sizeof serial).ok());
    EXPECT_STREQ(serial, "FAKE-/d");
    EXPECT_EQ(device.GetSerialNumber(1, kVid, kPid, serial, sizeof serial).kind(),
              platform::ErrorKind::kNotFound);
}

}  // namespace
