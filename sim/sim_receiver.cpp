/*
 * Turns a group log, a hid-recorder file or a built-in demo station into a list of timed input
 * reports and plays it back as the receiver would. ParseSpec reads the settings, LoadSource
 * obtains the list, and ReceiverModel replays it: after Start has set time zero, NextReport hands
 * out one due report per call or says when to ask again. Nothing here waits; the caller passes in
 * the time and does the sleeping. Feature reports work on a few registers that PowerOn resets. The
 * parsers hand over their result only on success and otherwise leave a message in error.
 */
#include "sim/sim_receiver.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/parse_decimal.h"

namespace sim {

namespace {
using std::chrono::microseconds;
using std::chrono::milliseconds;

// LoadSource names this limit as 64 MiB in its message; the two have to change together.
constexpr size_t kMaxSourceBytes = 64u << 20;
// hidraw never hands over more than this in one report.
constexpr size_t kMaxReportBytes = 4096;
// Reports older than this when the reader comes for them are dropped, as a
// real device's reports are when nobody reads the node.
constexpr microseconds kStaleAfter{2000000};
// Once the log is full, each new write pushes out the oldest.
constexpr size_t kMaxLoggedWrites = 4096;

// Returns a view into the same text, so the text must outlive it. Dropping '\r' lets files with
// CRLF line ends parse like others.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Takes the next blank-separated word off the front of s. An empty result means the line is used
// up, which the byte loop of ParseHidRecording relies on.
std::string_view NextToken(std::string_view& s) {
    s = Trim(s);
    size_t end = 0;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    std::string_view token = s.substr(0, end);
    s.remove_prefix(end);
    return token;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 1..maxDigits hex digits.
bool ParseHex(std::string_view s, size_t maxDigits, uint32_t& value) {
    // The callers pass 2, 4 or 8 as the limit. More than 8 digits would shift the leading ones out
    // of the 32 bits unnoticed.
    if (s.empty() || s.size() > maxDigits) return false;
    uint32_t v = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    // Written only on success, so a failed parse leaves the caller's value as it was.
    value = v;
    return true;
}


std::string LineError(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// Calls onLine with each trimmed line and its number from 1, until it returns false. The result is
// false only if the callback stopped the walk. A last line without a line feed counts as a line,
// while a final line feed does not add an empty one.
template <typename F>
bool ForEachLine(std::string_view text, F&& onLine) {
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a line feed left, end is npos and end + 1 would wrap to 0, so nothing would be
        // removed and the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (!onLine(Trim(line), number)) return false;
    }
    return true;
}

// Skipped lines still count in the line numbers of error messages, but take no time in the replay.
bool IsSkippedLogLine(std::string_view line) {
    return line.empty() || line.front() == '<' || line.front() == '%' || line.front() == '#';
}

// "X:" at the start of a line, the mark of a hid-recorder file.
bool IsRecorderLine(std::string_view line) {
    return line.size() >= 2 && line[1] == ':' && line[0] >= 'A' && line[0] <= 'Z';
}

// Block A is 0 and D is 3, each with the high byte first: D lands in bytes 7 and 8. The report
// must have at least 9 bytes.
void PutBlock(std::vector<uint8_t>& report, int block, uint16_t value) {
    report[1 + 2 * block] = static_cast<uint8_t>(value >> 8);
    report[2 + 2 * block] = static_cast<uint8_t>(value & 0xFF);
}

// Blocks C and D of a group 4A for the given UTC time (offset 0).
void FillClockTime(std::vector<uint8_t>& report, std::time_t when) {
    // UTC has no leap seconds in time_t: the day and the time of day are
    // plain divisions, with no calendar call that differs between systems.
    const int64_t seconds = static_cast<int64_t>(when);
    // Division rounds toward zero, so times before 1970 need one day less: -1 second gives day -1
    // and 86399 seconds into it.
    const int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    const int64_t ofDay = seconds - days * 86400;
    const int hour = static_cast<int>(ofDay / 3600);
    const int minute = static_cast<int>(ofDay % 3600 / 60);
    const uint32_t mjd = static_cast<uint32_t>(40587 + days);  // 1970-01-01 is MJD 40587
    // The two lowest bits of block B carry the top of the 17-bit day number. They are cleared
    // first, the rest of the block is kept.
    const uint16_t blockB = static_cast<uint16_t>((report[3] << 8 | report[4]) & ~0x3u);
    PutBlock(report, 1, static_cast<uint16_t>(blockB | ((mjd >> 15) & 0x3)));
    // MJD 60000 at 18:30 is split like this: 60000 >> 15 puts 1 into block B, the remaining 27232
    // shifted left by one plus the top hour bit gives C = D4C1, and the hour's low four bits with
    // the minute give D = 2780.
    PutBlock(report, 2, static_cast<uint16_t>(((mjd & 0x7FFF) << 1) | (hour >> 4)));
    PutBlock(report, 3, static_cast<uint16_t>((hour & 0xF) << 12 | minute << 6));
}
}  // namespace

std::string HexBytes(const uint8_t* bytes, size_t length) {
    std::string out;
    // Room for a blank, two digits and the terminator.
    char piece[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(piece, sizeof piece, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += piece;
    }
    return out;
}

// Reads "<source>[,key=value...]", for example "demo,speed=2,loop=1". Work goes on in a local
// copy, so config is untouched if any item is wrong. A key given twice keeps its last value.
bool ParseSpec(std::string_view spec, SimConfig& config, std::string& error) {
    SimConfig c;
    const size_t comma = spec.find(',');
    // The source ends at the first comma, so a file name that contains one cannot be given.
    c.source = std::string(spec.substr(0, comma));
    if (c.source.empty()) {
        error = "no file given (use a group log, a hid-recorder file or \"demo\")";
        return false;
    }
    std::string_view rest =
        comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    // One comma at the very end is accepted, since nothing is left to read. An empty item in the
    // middle, as in "demo,,loop=1", fails because it has no "=".
    while (!rest.empty()) {
        const size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        const std::string where = "\"" + std::string(item) + "\"";
        uint64_t n = 0;
        if (eq == std::string_view::npos || value.empty()) {
            error = where + " is not key=value";
            return false;
        } else if (key == "speed") {
            // strtod needs a terminated string, which a view does not promise. Comparing end with
            // the string's end rejects "2x", and the isfinite test rejects "inf" and "nan", which
            // strtod accepts.
            const std::string text(value);
            char* end = nullptr;
            errno = 0;
            const double v = std::strtod(text.c_str(), &end);
            // Below kMinSpeed the schedule of a long log, scaled up, leaves
            // the clock's range.
            if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 ||
                v > kMaxSpeed || (v > 0 && v < kMinSpeed)) {
                error = where + ": speed must be 0 (as fast as read) or a number from 0.001 to 1000000";
                return false;
            }
            c.speed = v;
        } else if (key == "option") {
            // The "0x" is optional. A bare "0x" is not stripped and then fails on the x.
            std::string_view digits = value;
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits.remove_prefix(2);
            uint32_t v = 0;
            if (!ParseHex(digits, 8, v)) {
                error = where + ": option must be a hex number of at most 8 digits";
                return false;
            }
            c.option = v;
        } else if (key == "report3") {
            if (!ParseDecimal(value, 65535, n)) {
                error = where + ": report3 must be a decimal number from 0 to 65535";
                return false;
            }
            c.report3 = static_cast<uint16_t>(n);
        } else if (key == "status" || key == "unplug" || key == "replug") {
            // The limit is one day in milliseconds, which also fits the 32-bit fields.
            if (!ParseDecimal(value, 86400000, n)) {
                error = where + ": milliseconds from 0 to 86400000 expected";
                return false;
            }
            (key == "status"   ? c.statusMs
             : key == "unplug" ? c.unplugMs
                               : c.replugMs) = static_cast<uint32_t>(n);
        } else if (key == "serial") {
            bool printable = value.size() <= kMaxSerialLength;
            // Bytes from 0x80 up fail either way: where char is signed they are negative and not
            // above a blank, where it is unsigned they are not below 0x7f.
            for (const char ch : value) printable = printable && ch > ' ' && ch < 0x7f && ch != ',';
            if (!printable) {
                error = where + ": serial must be 1 to 126 printable characters without blanks";
                return false;
            }
            c.serial = std::string(value);
        } else if (key == "loop" || key == "debug") {
            if (value != "0" && value != "1") {
                error = where + ": 0 or 1 expected";
                return false;
            }
            (key == "loop" ? c.loop : c.debug) = value == "1";
        } else {
            error = where +
                    ": unknown key (speed, option, report3, status, loop, unplug, replug, debug, serial)";
            return false;
        }
    }
    config = c;
    return true;
}

// Builds input report 1: the ID, four blocks of two bytes, and byte 9 with two bits for each
// block. Both bits are set for a missing one, so missing B and D give CC and a complete group
// gives 00.
std::vector<uint8_t> GroupReport(const uint16_t blocks[4], const bool present[4]) {
    std::vector<uint8_t> report(ReceiverModel::kInputReportLength, 0);
    report[0] = 1;
    for (int b = 0; b < 4; ++b) {
        if (present[b]) {
            PutBlock(report, b, blocks[b]);
        } else {
            report[9] = static_cast<uint8_t>(report[9] | 3 << (2 * b));
        }
    }
    return report;
}

// One group a line. The log's own times are ignored: a group's offset is its index times
// kGroupInterval.
bool ParseGroupLog(std::string_view text, Source& source, std::string& error) {
    Source out;
    const bool ok = ForEachLine(text, [&](std::string_view line, size_t number) {
        if (IsSkippedLogLine(line)) return true;
        uint16_t blocks[4] = {};
        bool present[4] = {};
        for (int b = 0; b < 4; ++b) {
            const std::string_view token = NextToken(line);
            uint32_t v = 0;
            // present stays false for this block, which GroupReport turns into its mark in byte 9.
            if (token == "----") continue;
            // ParseHex would also take fewer digits, hence the length test. A line with fewer than
            // four blocks fails here as well, because its next token is empty.
            if (token.size() != 4 || !ParseHex(token, 4, v)) {
                error = LineError(number, "block " + std::string(1, static_cast<char>('A' + b)) +
                                              " is neither four hex digits nor \"----\"");
                return false;
            }
            blocks[b] = static_cast<uint16_t>(v);
            present[b] = true;
        }
        // What follows the blocks (RDS Spy's "@date time") is not needed.
        TimedReport r;
        r.offset = kGroupInterval * static_cast<int64_t>(out.reports.size());
        r.bytes = GroupReport(blocks, present);
        out.reports.push_back(std::move(r));
        return true;
    });
    if (!ok) return false;
    if (out.reports.empty()) {
        error = "no groups in the log";
        return false;
    }
    // Count times interval, not the last offset, so a looped replay leaves one interval between
    // the last group and the first of the next pass.
    out.period = kGroupInterval * static_cast<int64_t>(out.reports.size());
    source = std::move(out);
    return true;
}

// Uses the E: lines, each with a time stamp, a length and that many hex bytes. Offsets are taken
// from the first stamp: after 10.000000, a report at 10.087000 gets 87000 microseconds.
bool ParseHidRecording(std::string_view text, Source& source, std::string& error) {
    Source out;
    // -1 means no report seen yet; real stamps are not negative.
    int64_t first = -1;
    const bool ok = ForEachLine(text, [&](std::string_view line, size_t number) {
        if (line.empty() || line.front() == '#') return true;
        if (!IsRecorderLine(line)) {
            error = LineError(number, "not a hid-recorder line");
            return false;
        }
        if (line[0] != 'E') return true;  // descriptor, name, ids: the model has its own
        line.remove_prefix(2);
        const std::string_view stamp = NextToken(line);
        // The fraction must have exactly six digits, because it is read as a whole number of
        // microseconds: "5.1" would otherwise mean 5.000001.
        const size_t dot = stamp.find('.');
        uint64_t sec = 0;
        uint64_t usec = 0;
        if (dot == std::string_view::npos ||
            !ParseDecimal(stamp.substr(0, dot), 4000000000u, sec) ||
            !ParseDecimal(stamp.substr(dot + 1), 999999, usec) || stamp.size() - dot - 1 != 6) {
            error = LineError(number, "time stamp is not <seconds>.<6 digits>");
            return false;
        }
        uint64_t length = 0;
        if (!ParseDecimal(NextToken(line), kMaxReportBytes, length) || length == 0) {
            error = LineError(number, "report length must be from 1 to 4096");
            return false;
        }
        std::vector<uint8_t> bytes;
        for (std::string_view token = NextToken(line); !token.empty(); token = NextToken(line)) {
            uint32_t v = 0;
            // The last test stops a surplus byte before it is stored; missing bytes show up after
            // the loop.
            if (token.size() != 2 || !ParseHex(token, 2, v) || bytes.size() == length) {
                error = LineError(number, "report bytes do not match the length");
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(v));
        }
        if (bytes.size() != length) {
            error = LineError(number, "report bytes do not match the length");
            return false;
        }
        const int64_t at = static_cast<int64_t>(sec * 1000000 + usec);
        if (first < 0) first = at;
        TimedReport r;
        // A recording whose clock went backwards keeps its order.
        const int64_t previous = out.reports.empty() ? 0 : out.reports.back().offset.count();
        r.offset = microseconds(std::max(at - first, previous));
        r.bytes = std::move(bytes);
        out.reports.push_back(std::move(r));
        return true;
    });
    if (!ok) return false;
    if (out.reports.empty()) {
        error = "no input reports (E: lines) in the recording";
        return false;
    }
    const size_t n = out.reports.size();
    const microseconds span = out.reports.back().offset;
    // A recording does not say how long its last report lasted, so the average gap is added: three
    // reports over 200 ms give a gap of 100 ms and a period of 300 ms. A single report has no gap
    // to average and uses kGroupInterval.
    const microseconds gap = n > 1 ? span / static_cast<int64_t>(n - 1) : kGroupInterval;
    // If all stamps are equal the sum is 0, and a looped replay would not advance in time; 1 ms is
    // the least.
    out.period = std::max(span + gap, microseconds(1000));
    source = std::move(out);
    return true;
}

// The first line that is neither blank nor a comment decides the format. Returning false merely
// ends the search there, so the result of ForEachLine is not used. Text without such a line goes
// to ParseGroupLog, which reports that it has no groups.
bool ParseSourceText(std::string_view text, Source& source, std::string& error) {
    bool recording = false;
    ForEachLine(text, [&](std::string_view line, size_t) {
        if (line.empty() || line.front() == '#' || line.front() == '%' || line.front() == '<')
            return true;
        recording = IsRecorderLine(line);
        return false;
    });
    return recording ? ParseHidRecording(text, source, error) : ParseGroupLog(text, source, error);
}

// One pass is 1 + 32 * (4 + 16) = 641 groups. The model loops it, with the period equal to the
// whole pass.
Source DemoStation() {
    constexpr uint16_t kPi = 0xD0B7;
    constexpr uint16_t kPty = 10;  // pop music
    const char ps[9] = "ORVEL FM";
    char rt[65];
    // Padded to exactly 64 characters, because the sixteen RadioText segments read all of rt[0] to
    // rt[63].
    std::snprintf(rt, sizeof rt, "%-64s",
                  "OrvelBridge demo station - simulated RDS, no receiver needed");
    const bool all[4] = {true, true, true, true};

    Source out;
    auto add = [&](uint16_t b, uint16_t c, uint16_t d, bool clock = false) {
        const uint16_t blocks[4] = {kPi, b, c, d};
        TimedReport r;
        r.offset = kGroupInterval * static_cast<int64_t>(out.reports.size());
        r.bytes = GroupReport(blocks, all);
        // Marks the group whose blocks C and D are filled with the current time on delivery; the
        // zeros stored here are placeholders.
        r.clockTime = clock;
        out.reports.push_back(std::move(r));
    };
    // Packs two characters into a block, the first in the high byte: "OR" becomes 4F52. The casts
    // to uint8_t keep a negative char from spreading its sign bits.
    auto chars = [](const char* s, int i) {
        return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8 |
                                     static_cast<uint8_t>(s[i + 1]));
    };
    // Group 4A (clock time) opens the pass; about once a minute at speed 1.
    add(static_cast<uint16_t>(4 << 12 | kPty << 5), 0, 0, true);
    for (int cycle = 0; cycle < 32; ++cycle) {
        for (int seg = 0; seg < 4; ++seg) {  // 0A: PS name, two characters a group
            // The low bits of block B tell the receiver which pair it gets: segment 2 makes B =
            // 014A and carries ps[4] and ps[5].
            add(static_cast<uint16_t>(0 << 12 | kPty << 5 | 1 << 3 | seg), 0xE0CD,
                chars(ps, 2 * seg));
        }
        for (int seg = 0; seg < 16; ++seg) {  // 2A: RadioText, four characters a group
            add(static_cast<uint16_t>(2 << 12 | kPty << 5 | seg), chars(rt, 4 * seg),
                chars(rt, 4 * seg + 2));
        }
    }
    out.period = kGroupInterval * static_cast<int64_t>(out.reports.size());
    return out;
}

bool LoadSource(const SimConfig& config, Source& source, std::string& error) {
    // Checked before the file system, so a file called "demo" must be given with a path, such as
    // "./demo".
    if (config.source == "demo") {
        source = DemoStation();
        return true;
    }
    std::string text;
    const platform::Status read = platform::ReadRegularFile(config.source, kMaxSourceBytes, text);
    if (!read.ok()) {
        if (platform::IsNotRegularFile(read)) {
            error = config.source + " is not a regular file";
        } else if (platform::IsFileTooLarge(read)) {
            error = config.source + " is larger than 64 MiB";
        } else {
            error = (platform::IsReadFault(read) ? "cannot read " : "cannot open ") + config.source +
                    ": " + read.Message();
        }
        return false;
    }
    if (!ParseSourceText(text, source, error)) {
        // The parser's message has at most a line number; the file name is put in front here.
        error = config.source + ": " + error;
        return false;
    }
    return true;
}

// The counts leave out the ID byte, so each report is one byte longer than declared: ID 1 has 10
// bytes, ID 2 has 6 and ID 10 has 16. They have to agree with what GroupReport, StatusReport and
// GetFeature produce.
const std::vector<uint8_t>& ReceiverModel::Descriptor() {
    static const std::vector<uint8_t> descriptor = {
        0x06, 0x00, 0xFF,                                // Usage Page (vendor 0xFF00)
        0x09, 0x01,                                      // Usage (1)
        0xA1, 0x01,                                      // Collection (Application)
        0x15, 0x00,                                      //   Logical Minimum (0)
        0x26, 0xFF, 0x00,                                //   Logical Maximum (255)
        0x75, 0x08,                                      //   Report Size (8)
        0x85, 0x01, 0x95, 0x09, 0x09, 0x01, 0x81, 0x02,  // ID 1: 9 bytes, Input
        0x85, 0x02, 0x95, 0x05, 0x09, 0x02, 0x81, 0x02,  // ID 2: 5 bytes, Input
        0x85, 0x03, 0x95, 0x02, 0x09, 0x03, 0xB1, 0x02,  // ID 3: 2 bytes, Feature
        0x85, 0x06, 0x95, 0x02, 0x09, 0x06, 0xB1, 0x02,  // ID 6: 2 bytes, Feature
        0x85, 0x0A, 0x95, 0x0F, 0x09, 0x0A, 0xB1, 0x02,  // ID 10: 15 bytes, Feature
        0x85, 0x0C, 0x95, 0x02, 0x09, 0x0C, 0xB1, 0x02,  // ID 12: 2 bytes, Feature
        0xC0,                                            // End Collection
    };
    return descriptor;
}

ReceiverModel::ReceiverModel(SimConfig config, Source source)
    : config(std::move(config)), source(std::move(source)) {
    // The parameters hide the members of the same name and have already been moved from, hence
    // this->.
    if (this->config.source == "demo") this->config.loop = true;  // a station never ends
    // The parsers mostly ensure this already; repeated here for a source that was put together by
    // hand.
    if (this->source.period < microseconds(1000)) this->source.period = microseconds(1000);
    PowerOn();
}

// Resets the feature registers only. The position in the replay belongs to Start, and the mask
// generator runs on.
void ReceiverModel::PowerOn() {
    report3 = config.report3;
    report6 = 0;
    report12 = 0;
}

// Sets time zero for groups and status reports and returns to the first of each. With statusCount
// at 0 the first status report is due at once.
void ReceiverModel::Start(SimClock::time_point now) {
    start = now;
    started = true;
    nextIndex = 0;
    statusCount = 0;
}

// Speed 2 turns an offset of 87000 into 43500. Speed 0 turns every offset into 0, so all groups
// are due from the start and come as fast as they are read.
microseconds ReceiverModel::Scaled(microseconds offset) const {
    if (config.speed <= 0) return microseconds(0);
    return microseconds(static_cast<int64_t>(static_cast<double>(offset.count()) / config.speed));
}

std::vector<uint8_t> ReceiverModel::StatusReport() {
    // Status byte 0: 1 while groups flow; byte 1: a signal level that drifts
    // a little; value: the tuned frequency in 10 kHz steps (101.70 MHz).
    const size_t n = source.reports.size();
    const bool flowing = config.loop || nextIndex < n;
    // Runs through 40, 42, 44, 41, 43 and then repeats.
    const uint8_t level = static_cast<uint8_t>(40 + (statusCount * 7 % 5));
    // 10170 is 27BA in hex and is sent with the high byte first.
    const uint16_t frequency = 10170;
    return {2, static_cast<uint8_t>(flowing ? 1 : 0), level,
            0, static_cast<uint8_t>(frequency >> 8),  static_cast<uint8_t>(frequency & 0xFF)};
}

// Returns true with one report, or false with the time of the next one in next, which is the
// maximum if none will come. It first skips what has become too old, then picks between status and
// group. Call it again after a true result, as more may be due already.
bool ReceiverModel::NextReport(SimClock::time_point now, std::vector<uint8_t>& report,
                               SimClock::time_point& next) {
    constexpr auto kNever = SimClock::time_point::max();
    next = kNever;
    if (!started) return false;
    const size_t n = source.reports.size();

    auto statusDue = [&] {
        if (config.statusMs == 0) return kNever;
        return start + milliseconds(static_cast<int64_t>(config.statusMs) *
                                    static_cast<int64_t>(statusCount));
    };
    // nextIndex keeps counting across passes: with 4 reports, index 9 is report 1 of pass 2, due
    // two periods plus that report's offset after the start. The sum is scaled as a whole, so
    // rounding does not add up over the passes. The test for n == 0 also guards the divisions.
    auto groupDue = [&] {
        if (n == 0 || (!config.loop && nextIndex >= n)) return kNever;
        const auto pass = static_cast<int64_t>(nextIndex / n);
        return start + Scaled(source.period * pass + source.reports[nextIndex % n].offset);
    };

    // Not at speed 0: there each group is due at the start time, so after two seconds all of them
    // would look stale and be skipped.
    if (config.speed > 0) {
        // Skip what nobody read in time, whole passes at once.
        const auto scaledPeriod = std::max(Scaled(source.period), microseconds(1));
        for (auto due = groupDue(); due != kNever && due + kStaleAfter < now; due = groupDue()) {
            const auto behind = std::chrono::duration_cast<microseconds>(now - due);
            if (config.loop && behind > scaledPeriod * 2) {
                // Leaves at least one whole pass for the single steps, so the jump cannot
                // overshoot: 10.5 periods behind skips 9 passes and is then 1.5 behind.
                nextIndex += n * static_cast<size_t>(behind / scaledPeriod - 1);
            } else {
                ++nextIndex;
            }
        }
    }
    if (config.statusMs != 0) {
        const auto due = statusDue();
        if (due + kStaleAfter < now) {
            // Skips whole intervals only: at 1000 ms and 5.3 seconds behind, 5 are skipped and the
            // next was due 0.3 seconds ago, so the rhythm from the start is kept.
            statusCount += static_cast<uint64_t>((now - due) / milliseconds(config.statusMs));
        }
    }

    const auto s = statusDue();
    const auto g = groupDue();
    // The earlier one goes first. At speed 0 a group is always due at the start time and would win
    // forever, so there a due status report takes precedence.
    if (s <= now && (s <= g || config.speed <= 0)) {
        report = StatusReport();
        ++statusCount;
        return true;
    }
    if (g <= now) {
        const TimedReport& r = source.reports[nextIndex % n];
        // Copied, so filling in the clock below leaves the source unchanged for the next pass.
        report = r.bytes;
        // Uses the system's present time whatever the replay speed. The size test covers the bytes
        // that FillClockTime reads and writes.
        if (r.clockTime && report.size() >= 10) FillClockTime(report, std::time(nullptr));
        ++nextIndex;
        return true;
    }
    // Either may be the maximum; it is returned only if both are.
    next = std::min(s, g);
    return false;
}

// report[0] chooses the report on entry and the rest is filled in. A short buffer is enlarged and
// a longer one keeps its size, so the caller must copy back no more than it has room for. Unknown
// IDs return false.
bool ReceiverModel::GetFeature(std::vector<uint8_t>& report) {
    if (report.empty()) return false;
    const uint8_t id = report[0];
    switch (id) {
        case 3:
            report.resize(std::max<size_t>(report.size(), 3), 0);
            // Low byte first, as SetFeature reads it: 0x1234 is sent as 34 12.
            report[1] = static_cast<uint8_t>(report3 & 0xFF);
            report[2] = static_cast<uint8_t>(report3 >> 8);
            return true;
        case 6:
        case 12:
            report.resize(std::max<size_t>(report.size(), 3), 0);
            report[1] = id == 6 ? report6 : report12;
            report[2] = 0;
            return true;
        case 10: {
            report.resize(std::max<size_t>(report.size(), kFeatureReportLength), 0);
            // A mask that changes from read to read (an 8-bit generator with
            // full period), over ten bytes of device data and the option word.
            maskSeed = static_cast<uint8_t>(maskSeed * 37 + 101);
            const uint8_t mask = maskSeed;
            static const uint8_t info[10] = {'O', 'R', 'V', 'E', 'L', 1, 0, 3, 0, 0};
            for (int i = 0; i < 10; ++i) report[1 + i] = static_cast<uint8_t>(info[i] ^ mask);
            // The option word goes in low byte first: 12345678 gives 78 56 34 12 before masking.
            for (int i = 0; i < 4; ++i)
                report[11 + i] = static_cast<uint8_t>(((config.option >> (8 * i)) & 0xFF) ^ mask);
            // The mask itself goes last and unmasked, so a reader can undo the XOR on bytes 1 to
            // 14.
            report[15] = mask;
            return true;
        }
        default: return false;
    }
}

// Refused writes are logged as well, with accepted left false, so a test can see what was
// attempted.
bool ReceiverModel::SetFeature(const uint8_t* bytes, size_t length) {
    FeatureWrite w;
    w.bytes.assign(bytes, bytes + length);
    // Every register needs at least one byte after the ID.
    if (length >= 2) {
        switch (bytes[0]) {
            case 3:
                // This register is 16 bits wide, so a write of only two bytes is refused and
                // leaves it unchanged.
                if (length >= 3) {
                    report3 = static_cast<uint16_t>(bytes[1] | bytes[2] << 8);
                    w.accepted = true;
                }
                break;
            case 6:
                report6 = bytes[1];
                w.accepted = true;
                break;
            case 12:
                report12 = bytes[1];
                w.accepted = true;
                break;
            default: break;  // report 10 is read-only; others do not exist
        }
    }
    if (config.debug) {
        std::fprintf(stderr, "simulator: feature report written: %s%s\n",
                     HexBytes(bytes, length).c_str(), w.accepted ? "" : " (refused)");
    }
    // Read before w is moved into the log.
    const bool accepted = w.accepted;
    // A long-running daemon must not grow without end: the newest are kept.
    if (writes.size() >= kMaxLoggedWrites) writes.erase(writes.begin());
    writes.push_back(std::move(w));
    return accepted;
}

}  // namespace sim
