/*
 * Checks how hid::MakeHidPlatform picks a backend from one text: none gives hidraw, "demo" with
 * options gives the simulator, and a path names a log file, also with options after a comma. The
 * calls share one platform and one error string, so each check speaks only for the call just
 * before it.
 */
#include "service/hid_factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/fifo_guard.h"

namespace {

TEST(HidFactory, ChoosesTheBackend) {
    hid::HidPlatform platform;
    std::string error;
    ASSERT_TRUE(hid::MakeHidPlatform(nullptr, platform, error));
    EXPECT_EQ(platform.description, "hidraw");
    ASSERT_TRUE(hid::MakeHidPlatform("", platform, error));
    EXPECT_EQ(platform.description, "hidraw");

    ASSERT_TRUE(hid::MakeHidPlatform("demo,speed=100", platform, error)) << error;
    EXPECT_EQ(platform.description, "simulator (demo,speed=100)");
    EXPECT_STREQ(platform.watcher->Source(), "simulator");
    EXPECT_EQ(platform.backend->ListInterfaces().size(), 1u);

    const std::string file = ::testing::TempDir() + "factory.spy";
    std::ofstream(file) << "D3A3 E555 6E4C D301\n";
    EXPECT_TRUE(hid::MakeHidPlatform((file + ",loop=1").c_str(), platform, error)) << error;

    EXPECT_FALSE(hid::MakeHidPlatform("/nonexistent/log.spy", platform, error));
    // The message must name both the setting and the refused path.
    EXPECT_NE(error.find("ORVELBRIDGE_SIMULATOR"), std::string::npos);
    EXPECT_NE(error.find("/nonexistent/log.spy"), std::string::npos);

    // A FIFO given as the log would block the start; it is refused.
    // Named per process: other test runs on the machine share the temp dir.
    PlantedFifo fifo(::testing::TempDir() + "factory." + std::to_string(getpid()) + ".fifo");
    ASSERT_TRUE(fifo.ok);
    // Starts as true so that the later check passes only if the call really returned false.
    bool made = true;
    EXPECT_TRUE(fifo.ReturnsPromptly(
        [&] { made = hid::MakeHidPlatform(fifo.path.c_str(), platform, error); }));
    EXPECT_FALSE(made);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    unlink(fifo.path.c_str());
    EXPECT_FALSE(hid::MakeHidPlatform("demo,speed=fast", platform, error));
}

}  // namespace
