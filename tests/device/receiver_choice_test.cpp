// Which receiver an instance opens when several are plugged in, and what
// -device: takes.
#include "device/receiver_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/orvel_device.h"
#include "tests/support/fake_hid.h"

namespace {

constexpr uint16_t kVid = OrvelDevice::kVendorId;
constexpr uint16_t kPid = OrvelDevice::kProductId;

TEST(ReceiverChoiceParse, WhatTheSwitchTakes) {
    struct Case {
        std::string text;
        bool ok;
        ReceiverChoice::Kind kind;
        std::string value;
    };
    const std::string longest(kMaxChoiceSerialLength, 'S');
    const std::string longestPath(kMaxChoicePathLength, 'p');
    const std::vector<Case> cases = {
        {"", true, ReceiverChoice::Kind::Any, ""},
        {"any", true, ReceiverChoice::Kind::Any, ""},
        {"ANY", true, ReceiverChoice::Kind::Any, ""},
        {"SIM-A", true, ReceiverChoice::Kind::Serial, "SIM-A"},
        {"anyway", true, ReceiverChoice::Kind::Serial, "anyway"},
        {longest, true, ReceiverChoice::Kind::Serial, longest},
        {"path=usb-0000:00:14.0-2/input0", true, ReceiverChoice::Kind::Path, "usb-0000:00:14.0-2/input0"},
        {"PATH=/dev/hidraw3", true, ReceiverChoice::Kind::Path, "/dev/hidraw3"},
        {"path=\\\\?\\hid#vid_1234 pid_5678#1", true, ReceiverChoice::Kind::Path, "\\\\?\\hid#vid_1234 pid_5678#1"},
        {"path=" + longestPath, true, ReceiverChoice::Kind::Path, longestPath},
        // A serial number the receiver could not carry, or that would not
        // survive a unit file or the registry unchanged.
        {longest + "S", false, {}, ""},
        {"SIM A", false, {}, ""},
        {"SIM\tA", false, {}, ""},
        {"SIM\x01", false, {}, ""},
        {"Ser\xc3\xa9", false, {}, ""},
        {"path=", false, {}, ""},
        {"path= x", false, {}, ""},
        {"path=" + longestPath + "p", false, {}, ""},
    };
    for (const Case& c : cases) {
        ReceiverChoice choice{ReceiverChoice::Kind::Serial, "before"};
        std::string error;
        EXPECT_EQ(ParseReceiverChoice(c.text, choice, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            EXPECT_EQ(choice.value, "before") << "a refused text leaves the choice alone";
            continue;
        }
        EXPECT_EQ(choice.kind, c.kind) << c.text;
        EXPECT_EQ(choice.value, c.value) << c.text;
        // What is stored reads back as the same choice.
        ReceiverChoice again;
        ASSERT_TRUE(ParseReceiverChoice(choice.Text(), again, error)) << c.text;
        EXPECT_EQ(again.kind, choice.kind);
        EXPECT_EQ(again.value, choice.value);
    }
}

// A keyboard and two receivers, the way a site's host lists them.
struct Site {
    Site() {
        hid.AnswerProbes();
        hid.Add("/dev/hidraw0", 0x046d, 0xc31c);
        FakeHid::Device& a = hid.Add("/dev/hidraw1", kVid, kPid);
        a.serial = "SIM-A";
        a.location = "usb-0000:00:14.0-1/input0";
        FakeHid::Device& b = hid.Add("/dev/hidraw2", kVid, kPid);
        b.serial = "SIM-B";
        b.location = "usb-0000:00:14.0-2/input0";
    }
    FakeHid hid;
};

TEST(ReceiverChoiceSelect, OpensTheChosenReceiverOnly) {
    struct Case {
        const char* choice;
        const char* opened;  // nullptr: none
        bool present;
    };
    const Case cases[] = {
        {"SIM-B", "/dev/hidraw2", true},
        {"SIM-A", "/dev/hidraw1", true},
        {"path=usb-0000:00:14.0-2/input0", "/dev/hidraw2", true},
        {"path=/dev/hidraw1", "/dev/hidraw1", true},
        // Without a choice the first one found, as a single receiver always was.
        {"any", "/dev/hidraw1", true},
        // Serial numbers differ by case: no near match is taken.
        {"sim-b", nullptr, false},
        {"SIM-C", nullptr, false},
        {"path=usb-0000:00:14.0-3/input0", nullptr, false},
    };
    for (const Case& c : cases) {
        Site site;
        OrvelDevice device(site.hid);
        ReceiverChoice choice;
        std::string error;
        ASSERT_TRUE(ParseReceiverChoice(c.choice, choice, error));
        device.SetChoice(choice);
        EXPECT_EQ(device.IsPresent(), c.present) << c.choice;
        EXPECT_EQ(device.Open(), c.opened != nullptr) << c.choice;
        EXPECT_EQ(device.OpenPath(), c.opened != nullptr ? c.opened : "") << c.choice;
        if (!choice.IsAny()) {
            // Finding it opened nothing else, not even for a moment: another
            // instance may be opening its own receiver right then.
            const std::vector<std::string> opened = site.hid.Opened();
            EXPECT_EQ(opened, c.opened != nullptr ? std::vector<std::string>{c.opened}
                                                  : std::vector<std::string>{})
                << c.choice;
        }
    }
}

TEST(ReceiverChoiceSelect, SeveralWithoutAChoiceAreAllFound) {
    Site site;
    const std::vector<hid::InterfaceIdentity> found = FindReceivers(site.hid, kVid, kPid);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serial, "SIM-A");
    EXPECT_EQ(found[1].location, "usb-0000:00:14.0-2/input0");
    EXPECT_TRUE(site.hid.Opened().empty());
}

TEST(ReceiverChoiceSelect, AnotherInstancesReceiverIsLeftAlone) {
    Site site;
    OrvelDevice device(site.hid);
    device.SetChoice({ReceiverChoice::Kind::Serial, "SIM-B"});
    // The other receiver arrives: it is not this instance's to open.
    EXPECT_FALSE(device.IsChosen("/dev/hidraw1"));
    EXPECT_FALSE(device.Open("/dev/hidraw1"));
    EXPECT_FALSE(device.IsOpen());
    // Held by another process, the chosen one is not swapped for the other.
    site.hid.With("/dev/hidraw2", [](FakeHid::Device& d) { d.heldElsewhere = true; });
    EXPECT_FALSE(device.Open());
    EXPECT_TRUE(site.hid.Opened().empty()) << "the other receiver is not tried in its place";
    site.hid.With("/dev/hidraw2", [](FakeHid::Device& d) { d.heldElsewhere = false; });
    EXPECT_TRUE(device.IsChosen("/dev/hidraw2"));
    EXPECT_TRUE(device.Open("/dev/hidraw2"));
}

TEST(ReceiverChoiceSelect, NoMatchLeavesTheDeviceClosedUntilItComes) {
    FakeHid hid;
    hid.AnswerProbes();
    OrvelDevice device(hid);
    device.SetChoice({ReceiverChoice::Kind::Serial, "SIM-B"});
    EXPECT_FALSE(device.IsPresent());
    EXPECT_FALSE(device.Open());
    FakeHid::Device& b = hid.Add("/dev/hidraw4", kVid, kPid);
    b.serial = "SIM-B";
    EXPECT_TRUE(device.IsPresent());
    EXPECT_TRUE(device.Open("/dev/hidraw4"));
}

}  // namespace
