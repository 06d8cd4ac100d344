#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Decodes RDS groups into what a radio engineer watches: PI, programme
// service name, RadioText, programme type, TP/TA, clock time, alternative
// frequencies, group-type counts and the block error rate. No I/O: the
// monitor feeds it groups and renders its state, the tests feed it tables.
namespace rds {

// Programme type names (0..31); anything else gives "".
const char* PtyNameRds(unsigned pty);
const char* PtyNameRbds(unsigned pty);

// One RDS character (the receiver's basic character set) as UTF-8.
std::string CharToUtf8(uint8_t c);

// A clock-time group, as sent (UTC) and with the station's local offset.
struct ClockTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;  // UTC
    int offsetHalfHours = 0;                                  // signed
    int localYear = 0, localMonth = 0, localDay = 0, localHour = 0, localMinute = 0;
};
// Decodes blocks B..D of group 4A; false for a time no clock could show.
bool DecodeClockTime(uint16_t b, uint16_t c, uint16_t d, ClockTime& out);

// Which parts of the state a group changed (Feed's result).
enum Change : unsigned {
    kPi = 1u << 0,
    kPs = 1u << 1,
    kRadioText = 1u << 2,
    kPty = 1u << 3,
    kTraffic = 1u << 4,
    kClock = 1u << 5,
    kAf = 1u << 6,
};

class Decoder {
public:
    // blocks A..D; errors holds a 2-bit error field per block, block A in
    // the lowest bits (0 = received clean). Blocks with errors are not used.
    unsigned Feed(const uint16_t blocks[4], unsigned errors = 0);

    bool HasPi() const { return hasPi; }
    uint16_t Pi() const { return pi; }

    // The name with '_' where a segment has not been received yet.
    std::string Ps() const;
    // The name's eight bytes as sent (blanks where nothing arrived yet).
    const std::array<uint8_t, 8>& PsBytes() const { return ps; }
    // True once all four segments of the current name have arrived.
    bool PsComplete() const { return psMask == 0xF; }

    // The text up to its end (0x0D or 64 characters), trailing blanks
    // removed, '_' where a segment is still missing.
    std::string RadioText() const;
    bool RadioTextComplete() const;
    bool HasRadioText() const { return rtMask != 0; }
    char RadioTextFlag() const { return rtFlag ? 'B' : 'A'; }

    bool HasPty() const { return hasPty; }
    unsigned Pty() const { return pty; }
    bool Tp() const { return tp; }
    bool HasTa() const { return hasTa; }
    bool Ta() const { return ta; }

    bool HasClock() const { return hasClock; }
    const ClockTime& Clock() const { return clock; }

    // Alternative frequencies in units of 100 kHz (e.g. 875 = 87.5 MHz),
    // oldest first, at most kMaxAf distinct values.
    static constexpr size_t kMaxAf = 25;
    const std::vector<unsigned>& Af() const { return af; }

    // Counts per group type, index = type * 2 + version (0 = A, 1 = B).
    const std::array<uint64_t, 32>& GroupCounts() const { return counts; }
    uint64_t Groups() const { return groups; }
    uint64_t GroupsWithErrors() const { return groupsWithErrors; }

private:
    unsigned SetPi(uint16_t value);
    unsigned FeedPs(uint16_t b, uint16_t d);
    unsigned FeedAf(uint16_t c);
    unsigned FeedRadioText(uint16_t b, const uint16_t* c, uint16_t d);
    void ResetStation();

    bool hasPi = false;
    uint16_t pi = 0;
    std::array<uint8_t, 8> ps{};
    unsigned psMask = 0;  // bit per received segment
    std::array<uint8_t, 64> rt{};
    uint32_t rtMask = 0;  // bit per received segment (16 in 2A, 32 in 2B)
    bool rtFlag = false;
    bool rtVersionB = false;
    bool hasPty = false;
    unsigned pty = 0;
    bool tp = false;
    bool hasTa = false;
    bool ta = false;
    bool hasClock = false;
    ClockTime clock;
    std::vector<unsigned> af;
    std::array<uint64_t, 32> counts{};
    uint64_t groups = 0;
    uint64_t groupsWithErrors = 0;
};

}  // namespace rds
