// orvelbridge -status against a manager that keeps its units in memory.
#include "service/status_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/recording_service_manager.h"

namespace {

constexpr const char* kUnit = "kelmont-orvelbridge.service";

// Runs the command with a memory stream as its output and returns the text; the command's result
// goes to code. The stream sets text and size for good only when it is closed, so fclose must come
// before the string is built, and the buffer then has to be freed here.
std::string ShowStatus(RecordingServiceManager& manager, platform::Language language, uint32_t& code) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    code = ShowServiceStatus(manager, kUnit, "Kelmont OrvelBridge", language, out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

TEST(StatusCommand, ShowsTheStateAndTheLiveLineInBothLanguages) {
    const std::string live = "port 6666, no client, no receiver, 0.0 groups/s, 0.0% with block errors in the last minute";
    // In the alarm rows the status text is cut at "; alarms: " or "; Alarme: ", and each alarm
    // after it gets an indented line of its own. The commas in the part before the cut stay as
    // they are.
    const struct {
        const char* name;
        bool installed;
        const char* state;
        std::string statusText;
        platform::Language language;
        uint32_t code;
        std::string out;
    } cases[] = {
        {"running", true, "active", live, platform::Language::English, 0, "Kelmont OrvelBridge: running: " + live + "\n"},
        {"läuft", true, "active", "Port 6666, kein Client", platform::Language::German, 0,
         "Kelmont OrvelBridge: läuft: Port 6666, kein Client\n"},
        {"active alarms, one line each", true, "active",
         live + "; alarms: PI (2026-12-15 20:15:03 UTC), RDS lost (2026-12-15 20:16:00 UTC)",
         platform::Language::English, 0,
         "Kelmont OrvelBridge: running: " + live +
             "\n  alarm: PI (2026-12-15 20:15:03 UTC)\n  alarm: RDS lost (2026-12-15 20:16:00 UTC)\n"},
        {"Alarme", true, "active", "Port 6666, kein Client; Alarme: PS (2026-12-15 20:15:03 UTC)",
         platform::Language::German, 0,
         "Kelmont OrvelBridge: läuft: Port 6666, kein Client\n  Alarm: PS (2026-12-15 20:15:03 UTC)\n"},
        {"stopped: its last words are left out", true, "inactive", "Stopped", platform::Language::English, 0,
         "Kelmont OrvelBridge: stopped\n"},
        {"failed", true, "failed", "Stopped, exit code 1", platform::Language::German, 0,
         "Kelmont OrvelBridge: fehlgeschlagen\n"},
        {"not installed", false, "", "", platform::Language::English, 1060,
         "Kelmont OrvelBridge is not installed (1060).\n"},
        {"nicht installiert", false, "", "", platform::Language::German, 1060,
         "Kelmont OrvelBridge ist nicht installiert (1060).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServiceManager manager;
        // Indexing the map creates the unit. Without this step the manager knows no such unit,
        // which is what the two rows with code 1060 rely on.
        if (c.installed) {
            auto& unit = manager.units[kUnit];
            unit.activeState = c.state;
            unit.statusText = c.statusText;
        }
        // Starts at 0, which is also the code expected for stopped and failed units: the result
        // tells whether the state could be read, not whether the service runs.
        uint32_t code = 0;
        EXPECT_EQ(ShowStatus(manager, c.language, code), c.out);
        EXPECT_EQ(code, c.code);
    }
}

TEST(StatusCommand, SaysWhenTheManagerCannotBeAsked) {
    RecordingServiceManager manager;
    manager.units[kUnit].activeState = "active";
    // The unit exists and is active, so the error can only come from opening it. A code other than
    // 1060 must not be shown as "not installed"; it appears in the message and is returned.
    manager.failures["Open"] = 1722;
    uint32_t code = 0;
    EXPECT_EQ(ShowStatus(manager, platform::Language::English, code),
              "Cannot query the state of Kelmont OrvelBridge, Error: 1722.\n");
    EXPECT_EQ(code, 1722u);
}

}  // namespace
