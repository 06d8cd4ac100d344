#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The simulated Orvel receiver: a device model that replays RDS group logs or
// hid-recorder files as input reports, sends status reports, and answers the
// feature reports as the real receiver does. The in-process HID backend
// (sim/sim_hid.h) and the uhid tool (tools/orvel-sim) both drive it.
//
// The model itself is single-threaded and takes the time from its caller, so
// its owners decide about locks and clocks.

namespace sim {

using SimClock = std::chrono::steady_clock;

// The speeds a schedule can be paced at besides 0: slower than kMinSpeed,
// a log's offsets scaled up leave the clock's range.
constexpr double kMinSpeed = 0.001;
constexpr double kMaxSpeed = 1e6;

// Settings from "<file>[,key=value...]".
struct SimConfig {
    std::string source;  // a file, or "demo"
    double speed = 1.0;  // factor on real time; 0: as fast as the reader takes them
    uint32_t option = 0;
    uint16_t report3 = 0;
    uint32_t statusMs = 1000;  // 0: no status reports
    bool loop = false;
    uint32_t unplugMs = 0;  // 0: never goes away
    uint32_t replugMs = 0;  // 0: never comes back
    bool debug = false;     // feature writes also go to standard error
    // The HID serial-number string: printable ASCII, 1 to kMaxSerialLength
    // characters.
    std::string serial = "SIM0001";
};

// The longest serial-number string a USB device can carry (a string
// descriptor holds at most 126 UTF-16 units).
constexpr size_t kMaxSerialLength = 126;

// Parses the value of ORVELBRIDGE_SIMULATOR. False with a sentence in error.
bool ParseSpec(std::string_view spec, SimConfig& config, std::string& error);

// One input report of the source, due `offset` after the start of a pass.
struct TimedReport {
    std::chrono::microseconds offset{0};
    std::vector<uint8_t> bytes;  // byte 0 the report ID
    bool clockTime = false;      // a group 4A whose blocks C, D are filled when sent
};

// The whole source: the reports of one pass and the length of a pass (the
// time from its start to the start of the next when looping).
struct Source {
    std::vector<TimedReport> reports;
    std::chrono::microseconds period{0};
};

// One group every 87.6 ms at speed 1.
constexpr std::chrono::microseconds kGroupInterval{87600};

// RDS Spy (.spy) or plain hex lines "AAAA BBBB CCCC DDDD", "----" for a block
// not received; header lines ("<...") and "%"/"#" lines are skipped.
bool ParseGroupLog(std::string_view text, Source& source, std::string& error);
// hid-recorder: "E: <sec>.<usec> <len> <bytes>" lines; R:, N:, P:, I:, D:
// and "#" lines are skipped.
bool ParseHidRecording(std::string_view text, Source& source, std::string& error);
// Chooses the parser by the text's first meaningful line.
bool ParseSourceText(std::string_view text, Source& source, std::string& error);
// The built-in station: programme service name, RadioText and clock time.
Source DemoStation();
// Reads and parses config.source (or builds the demo).
bool LoadSource(const SimConfig& config, Source& source, std::string& error);

// Input report 1 for one group; a missing block has its error field set to 3.
std::vector<uint8_t> GroupReport(const uint16_t blocks[4], const bool present[4]);

struct FeatureWrite {
    std::vector<uint8_t> bytes;  // as written, report ID in byte 0
    bool accepted = false;
};

class ReceiverModel {
public:
    ReceiverModel(SimConfig config, Source source);

    // The report descriptor the device announces.
    static const std::vector<uint8_t>& Descriptor();
    static constexpr uint16_t kInputReportLength = 10;    // ID + 9
    static constexpr uint16_t kFeatureReportLength = 16;  // ID + 15

    // A new session (an open): the replay starts from the beginning.
    void Start(SimClock::time_point now);
    // The device was plugged in again: feature values return to their
    // initial state.
    void PowerOn();

    // The next input report due at or before now. When none is due, false
    // with the time the next one falls due in `next` (max() when none will).
    bool NextReport(SimClock::time_point now, std::vector<uint8_t>& report,
                    SimClock::time_point& next);

    // Feature exchange; report[0] carries the ID. GetFeature resizes report
    // to at least the report's own length and fills it.
    bool GetFeature(std::vector<uint8_t>& report);
    bool SetFeature(const uint8_t* bytes, size_t length);

    const std::vector<FeatureWrite>& Writes() const { return writes; }
    const SimConfig& Config() const { return config; }

private:
    std::chrono::microseconds Scaled(std::chrono::microseconds offset) const;
    std::vector<uint8_t> StatusReport();

    SimConfig config;
    Source source;
    SimClock::time_point start{};
    bool started = false;
    size_t nextIndex = 0;  // over all passes: pass = nextIndex / reports.size()
    uint64_t statusCount = 0;
    uint16_t report3 = 0;
    uint8_t report6 = 0;
    uint8_t report12 = 0;
    uint8_t maskSeed = 0x5A;
    std::vector<FeatureWrite> writes;
};

// Renders bytes as "03 34 12 00", for logs.
std::string HexBytes(const uint8_t* bytes, size_t length);

}  // namespace sim
