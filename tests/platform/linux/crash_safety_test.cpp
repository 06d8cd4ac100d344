// A value rewritten by a process that is killed at a random moment is read
// back afterwards as one whole value, old or new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/linux/file_settings_tree.h"
#include "tests/support/temp_dir.h"

using namespace platform;

namespace {
// Two values of different sizes and contents, so that any mixture or a cut
// shows.
std::vector<uint8_t> Value(int which) {
    return which == 0 ? std::vector<uint8_t>(3000, 'a') : std::vector<uint8_t>(70000, 'b');
}
}  // namespace

TEST(CrashSafety, KilledWriterLeavesAWholeValue) {
    TempDir dir;
    FileSettingsTree tree(dir / "state");
    SettingsKey key = tree.Root();
    for (const char* name : {"Services", "Svc", "Parameters", "S"}) {
        SettingsKey next;
        ASSERT_EQ(tree.CreateKey(key, name, kKeyRead | kKeyWrite, &next).ReportedCode(), 0u);
        key = next;
    }
    auto first = Value(0);
    ASSERT_EQ(tree.SetValue(key, "V", kRegBinary, first.data(), first.size(), true).ReportedCode(),
              0u);

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    for (int round = 0; round < 25; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto values = std::array{Value(0), Value(1)};
            bool flush = true;
            for (int i = 0;; ++i) {
                const auto& v = values[static_cast<size_t>(i % 2)];
                tree.SetValue(key, "V", i % 3 == 0 ? kRegBinary : kRegSz, v.data(), v.size(), flush);
                flush = !flush;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        uint32_t type = 0;
        std::vector<uint8_t> data;
        ASSERT_EQ(tree.QueryValue(key, "V", &type, &data).ReportedCode(), 0u) << "round " << round;
        EXPECT_TRUE(data == Value(0) || data == Value(1))
            << "round " << round << ": " << data.size() << " bytes";
        EXPECT_TRUE(type == kRegBinary || type == kRegSz);
    }
    size_t leftovers = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "state/Services/Svc/Parameters/S")) {
        leftovers += e.path().filename().string().rfind(".tmp.", 0) == 0;
    }
    std::printf("temporary files left by killed writers: %zu\n", leftovers);
    // Temporary files the killed writers left behind do not disturb the key.
    SettingsKey parameters;
    ASSERT_EQ(tree.OpenKey(SettingsKey{"Services/Svc", kKeyRead | kKeyWrite}, "Parameters",
                           kKeyRead | kKeyWrite, &parameters)
                  .ReportedCode(),
              0u);
    EXPECT_EQ(tree.DeleteKey(parameters, "S").ReportedCode(), 0u);
}
