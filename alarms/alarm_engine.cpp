/*
 * Keeps two flags for each alarm, whether its condition holds (bad) and whether it has been
 * announced (raised), and lets the second follow the first once a delay has run. Feed and
 * SetReceiverPresent change conditions as data arrives; Tick adds those that elapsed time brings
 * about, compares the two flags and emits the transitions. Both paths go through Set, which stamps
 * the change, and Tick measures the delays from that stamp. Times in milliseconds are unsigned
 * 32-bit counter values compared by subtraction, so the counter may wrap. The calls share this
 * state without a lock, so the caller must keep them from overlapping.
 */
#include "alarms/alarm_engine.h"

#include <cstdio>
#include <cstdlib>

namespace alarms {
namespace {

// Signed milliseconds from now until then, right across the wrap.
int32_t Until(uint32_t then, uint32_t now) { return static_cast<int32_t>(then - now); }

// Counts days from 1970-01-01 in the Gregorian calendar, in eras of 400 years or 146097 days.
// 1970-01-01 itself becomes year 1969 of the shifted count, with era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int y, int m, int d) {
    // January and February count as the end of the year before, which puts the leap day last and
    // keeps it out of the month formula below.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string Hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

}  // namespace

// The timers start at nowMs rather than 0, so a new engine grants a full period before it finds
// block A, a name or a group overdue. wallClock is kept by reference and must outlive the engine.
Engine::Engine(const Config& configured, WallClock& wallClock, uint32_t nowMs)
    : config(configured), wall(wallClock), lastCleanA(nowMs), nextErrorCheck(nowMs), lastNameChange(nowMs) {
    lastSeen.fill(nowMs);
    for (State& s : states) s.since = nowMs;
}

// Does nothing for an alarm that is off or a condition that stays the same, so repeated bad groups
// do not restart the delay. at may lie in the past, as it does when Tick finds that a time limit
// has run out.
bool Engine::Set(Kind k, bool bad, uint32_t at) {
    State& s = S(k);
    if (!On(k) || s.bad == bad) return false;
    s.bad = bad;
    s.since = at;
    return true;
}

bool Engine::SetReceiverPresent(bool isPresent, uint32_t nowMs) {
    present = isPresent;
    // Groups counted before the receiver went away no longer weigh on the error share once it is
    // back.
    if (!isPresent) window.Reset();
    return Set(Kind::Absent, !isPresent, nowMs);
}

bool Engine::Feed(const uint16_t blocks[4], unsigned errors, uint32_t nowMs) {
    const unsigned changed = decoder.Feed(blocks, errors);
    bool wake = false;
    // Only the block error alarm reads the minute's share.
    if (On(Kind::Errors)) window.Count((errors & 0xFF) != 0, nowMs);
    lastGroup = nowMs;
    anyGroup = true;
    // The lowest two bits belong to block A and the next two to block B; zero means the block
    // arrived without error.
    if ((errors & 3u) == 0) {
        lastCleanA = nowMs;
        wake |= Set(Kind::Lost, false, nowMs);
    }
    if (((errors >> 2) & 3u) == 0) {
        // The top five bits of block B are the group number and its version bit, the same
        // numbering ParseGroupType produces: 0x8400 >> 11 is 16, which is 8A.
        const unsigned type = blocks[1] >> 11;
        lastSeen[type] = nowMs;
        // One group may end the wait for its own type while another is still missing, so the
        // condition ends only when MissingGroup finds none.
        if (S(Kind::Group).bad && MissingGroup(nowMs) < 0) wake |= Set(Kind::Group, false, nowMs);
    }
    if (changed != 0) {
        if ((changed & rds::kPi) && decoder.HasPi()) wake |= Set(Kind::Pi, !PiMatches(config[Kind::Pi].piMask, decoder.Pi()), nowMs);
        if ((changed & rds::kPs) && decoder.PsComplete()) {
            const std::string name = decoder.Ps();
            if (On(Kind::Ps)) {
                bool match = false;
                for (const std::string& n : config[Kind::Ps].names) match |= PsMatches(n, decoder.PsBytes().data());
                wake |= Set(Kind::Ps, !match, nowMs);
            }
            // The same name completing again does not count as a change and leaves lastNameChange
            // running. lastName is kept up to date even with Ps and PsStatic off.
            if (name != lastName) {
                lastName = name;
                lastNameChange = nowMs;
                wake |= Set(Kind::PsStatic, false, nowMs);
            }
        }
        if ((changed & rds::kClock) && decoder.HasClock() && On(Kind::Clock)) {
            const rds::ClockTime& t = decoder.Clock();
            // Only hours and minutes enter the sum, so the station's time falls on a whole minute.
            // If the host reads 12:00:07 when 12:00 arrives, clockOffset is 7: positive means the
            // host is ahead.
            const int64_t station = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60;
            clockOffset = wall.UtcSeconds() - station;
            wake |= Set(Kind::Clock, std::llabs(clockOffset) > static_cast<int64_t>(config[Kind::Clock].threshold), nowMs);
        }
    }
    // With groups flowing, the share is worked out about once a second instead of for every group;
    // CheckErrors moves the next time on.
    if (On(Kind::Errors) && Until(nextErrorCheck, nowMs) <= 0) wake |= CheckErrors(nowMs);
    return wake;
}

bool Engine::CheckErrors(uint32_t nowMs) {
    nextErrorCheck = nowMs + 1000;
    const rds::ErrorWindow::Totals t = window.Sum(nowMs);
    // Multiplying across avoids a division and its rounding. With a threshold of 20, 21 errored
    // groups of 100 are bad (2100 > 2000) and 20 are not. No groups at all counts as good.
    const bool bad = t.groups != 0 && t.errored * 100 > t.groups * config[Kind::Errors].threshold;
    return Set(Kind::Errors, bad, nowMs);
}

// Goes through the types in configured order and stops at the first overdue one. An empty list
// gives -1.
int Engine::MissingGroup(uint32_t nowMs) const {
    const Setting& g = config[Kind::Group];
    for (uint8_t type : g.groupTypes) {
        if (nowMs - lastSeen[type] >= g.threshold * 1000u) return type;
    }
    return -1;
}

int Engine::Tick(uint32_t nowMs, std::vector<Transition>& out) {
    // Conditions that time alone switches on.
    if (!S(Kind::Lost).bad && nowMs - lastCleanA >= kLostAfterMs) Set(Kind::Lost, true, lastCleanA + kLostAfterMs);
    // This is 0 while the alarm is off, so the test below then always holds; Set is what keeps it
    // from having an effect.
    const uint32_t staticMs = config[Kind::PsStatic].threshold * 1000u;
    // The start is dated to the moment the limit ran out, not to this call, so a late Tick does
    // not lengthen the raise delay. A name from 10000 ms with a limit of 60 s starts the condition
    // at 70000, even if Tick runs at 70400.
    if (!S(Kind::PsStatic).bad && nowMs - lastNameChange >= staticMs) Set(Kind::PsStatic, true, lastNameChange + staticMs);
    if (!S(Kind::Group).bad) {
        const int missing = MissingGroup(nowMs);
        if (missing >= 0) Set(Kind::Group, true, lastSeen[static_cast<size_t>(missing)] + config[Kind::Group].threshold * 1000u);
    }
    // Old groups leave the window without any call to Feed, so the share has to be worked out
    // again here.
    if (On(Kind::Errors)) CheckErrors(nowMs);

    // -1 stands for no deadline. consider keeps the nearest one and turns a deadline already past
    // into 0, so it cannot be mistaken for -1.
    int32_t next = -1;
    const auto consider = [&next](int32_t ms) {
        if (ms < 0) ms = 0;
        if (next < 0 || ms < next) next = ms;
    };
    for (const KindInfo& info : AllKinds()) {
        const Kind k = info.kind;
        if (!On(k)) continue;
        State& s = S(k);
        // The delay depends on the direction in which the condition last changed. The longest,
        // 86400 s, is 86400000 ms and fits a signed 32-bit value, which Until relies on.
        const uint32_t delayMs = (s.bad ? config[k].raiseSeconds : config[k].clearSeconds) * 1000u;
        // The flags differ only while a raise or clear is pending. A condition that flips back
        // before its delay is over makes them equal again, and nothing is reported.
        if (s.bad != s.raised) {
            if (nowMs - s.since >= delayMs) {
                s.raised = s.bad;
                // The time of the raise itself, which is later than the start of the condition by
                // at least the raise delay.
                if (s.raised) s.raisedUtc = wall.UtcSeconds();
                out.push_back(Transition{k, s.raised, Seen(k, nowMs), Expected(k)});
            } else {
                consider(Until(s.since + delayMs, nowMs));
            }
        }
    }
    // When a condition that time switches on would next start.
    if (On(Kind::Lost) && !S(Kind::Lost).bad) consider(Until(lastCleanA + kLostAfterMs, nowMs));
    if (On(Kind::PsStatic) && !S(Kind::PsStatic).bad) consider(Until(lastNameChange + staticMs, nowMs));
    if (On(Kind::Group) && !S(Kind::Group).bad) {
        // Each type has its own deadline, and the soonest decides the next Tick.
        for (uint8_t type : config[Kind::Group].groupTypes)
            consider(Until(lastSeen[type] + config[Kind::Group].threshold * 1000u, nowMs));
    }
    // The share of the last minute changes without groups only as they
    // leave it: once the last one has, it is nothing.
    if (On(Kind::Errors) && S(Kind::Errors).bad && anyGroup)
        consider(Until(lastGroup + rds::ErrorWindow::kSeconds * 1000u + 1000u, nowMs));
    return next;
}

// Describes the state at the time of the call, so for a clear it tells what was received once
// things were good again. The clock text uses the offset stored when the last clock time was
// compared.
std::string Engine::Seen(Kind k, uint32_t nowMs) const {
    switch (k) {
        case Kind::Absent: return present ? "receiver present" : "no receiver";
        case Kind::Lost:
            return states[static_cast<size_t>(k)].bad
                       ? "no clean block A for " + std::to_string((nowMs - lastCleanA) / 1000) + " s"
                       : "groups with a clean block A";
        case Kind::Pi: return decoder.HasPi() ? Hex4(decoder.Pi()) : "none";
        case Kind::Ps: return "\"" + lastName + "\"";
        case Kind::PsStatic:
            return "\"" + lastName + "\" for " + std::to_string((nowMs - lastNameChange) / 1000) + " s";
        case Kind::Errors: {
            const rds::ErrorWindow::Totals t = window.Sum(nowMs);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.1f %%", t.groups ? 100.0 * static_cast<double>(t.errored) / static_cast<double>(t.groups) : 0.0);
            return buf;
        }
        case Kind::Clock: return decoder.HasClock() ? std::to_string(clockOffset) + " s off" : "no clock time";
        case Kind::Group: {
            std::string missing;
            // Lists every overdue type, as in "8A 15B missing", where MissingGroup stops at the
            // first.
            for (uint8_t type : config[Kind::Group].groupTypes) {
                if (nowMs - lastSeen[type] >= config[Kind::Group].threshold * 1000u)
                    missing += (missing.empty() ? "" : " ") + GroupTypeName(type);
            }
            return missing.empty() ? "all received" : missing + " missing";
        }
    }
    return "";
}

// Built from the configuration alone, so a raise and its clear carry the same text.
std::string Engine::Expected(Kind k) const {
    const Setting& s = config[k];
    switch (k) {
        case Kind::Absent: return "receiver present";
        case Kind::Lost: return "groups with a clean block A";
        case Kind::Pi: return s.piMask;
        case Kind::Ps: {
            std::string names;
            for (const std::string& n : s.names) names += (names.empty() ? "\"" : " | \"") + n + "\"";
            return names;
        }
        case Kind::PsStatic: return "a new name within " + std::to_string(s.threshold) + " s";
        case Kind::Errors: return "at most " + std::to_string(s.threshold) + " %";
        case Kind::Clock: return "within " + std::to_string(s.threshold) + " s";
        case Kind::Group: {
            std::string types;
            for (uint8_t type : s.groupTypes) types += (types.empty() ? "" : " ") + GroupTypeName(type);
            return types + " within " + std::to_string(s.threshold) + " s";
        }
    }
    return "";
}

std::vector<ActiveAlarm> Engine::Active() const {
    std::vector<ActiveAlarm> out;
    for (const KindInfo& info : AllKinds()) {
        // Goes by raised, not bad: an alarm whose condition has ended stays in the list until its
        // clear delay is over. seen is left empty here.
        const State& s = states[static_cast<size_t>(info.kind)];
        if (s.raised) out.push_back(ActiveAlarm{info.kind, s.raisedUtc, ""});
    }
    return out;
}

}  // namespace alarms
