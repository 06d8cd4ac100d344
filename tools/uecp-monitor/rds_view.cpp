/*
 * Turns a decoder's state into short text lines, with an empty string meaning there is nothing to
 * show. Screen and ChangeLog::Lines share the line functions and drop empty results; the screen
 * accepts partial text and adds reception counts, while the log compares each line with the last
 * one given for its topic.
 */
#include "tools/uecp-monitor/rds_view.h"

#include "tools/uecp-monitor/printf.h"

namespace rds {
using monitor::Printf;

std::string PiLine(const Decoder& d) { return d.HasPi() ? Printf("PI  %04X", d.Pi()) : ""; }

std::string PsLine(const Decoder& d, bool partial) {
    if (!d.HasPi() || (!partial && !d.PsComplete())) return "";
    return "PS  \"" + d.Ps() + "\"";
}

std::string RadioTextLine(const Decoder& d, bool partial) {
    if (!d.HasRadioText() || (!partial && !d.RadioTextComplete())) return "";
    return std::string("RT  ") + d.RadioTextFlag() + " \"" + d.RadioText() + "\"";
}

std::string PtyLine(const Decoder& d) {
    if (!d.HasPty()) return "";
    return Printf("PTY %u %s (RBDS: %s)", d.Pty(), PtyNameRds(d.Pty()), PtyNameRbds(d.Pty()));
}

std::string TrafficLine(const Decoder& d) {
    if (!d.HasPty()) return "";
    std::string s = Printf("TP  %d", d.Tp() ? 1 : 0);
    if (d.HasTa()) s += Printf("  TA %d", d.Ta() ? 1 : 0);
    return s;
}

std::string ClockLine(const Decoder& d) {
    if (!d.HasClock()) return "";
    const ClockTime& t = d.Clock();
    // The sign is printed separately, so an offset of -1 keeps it as UTC-00:30; -7 gives 7 / 2 = 3
    // and 7 % 2 * 30 = 30, so UTC-03:30.
    const int off = t.offsetHalfHours < 0 ? -t.offsetHalfHours : t.offsetHalfHours;
    return Printf("CT  %04d-%02d-%02d %02d:%02d local (UTC%c%02d:%02d), %04d-%02d-%02d %02d:%02d UTC",
                  t.localYear, t.localMonth, t.localDay, t.localHour, t.localMinute,
                  t.offsetHalfHours < 0 ? '-' : '+', off / 2, off % 2 * 30, t.year, t.month, t.day, t.hour,
                  t.minute);
}

std::string AfLine(const Decoder& d) {
    if (d.Af().empty()) return "";
    std::string s = "AF ";
    // Integer division splits the tenths: 987 becomes 98.7.
    for (unsigned f : d.Af()) s += Printf(" %u.%u", f / 10, f % 10);
    return s;
}

std::string GroupCountLine(const Decoder& d) {
    std::string s = Printf("Groups %llu:", static_cast<unsigned long long>(d.Groups()));
    const auto& counts = d.GroupCounts();
    // Even indexes are A groups and odd ones B: index 5 prints as 2B.
    for (unsigned i = 0; i < counts.size(); ++i) {
        if (counts[i] != 0)
            s += Printf(" %u%c %llu", i / 2, i % 2 ? 'B' : 'A', static_cast<unsigned long long>(counts[i]));
    }
    return s;
}

std::string ErrorRateLine(const Decoder& d) {
    const unsigned long long n = d.Groups(), bad = d.GroupsWithErrors();
    // Before the first group the share is 0.0; dividing 0 by 0 would give not-a-number.
    const double share = n == 0 ? 0.0 : 100.0 * static_cast<double>(bad) / static_cast<double>(n);
    return Printf("Block errors in %.1f%% of groups (%llu of %llu)", share, bad, n);
}

std::vector<std::string> Screen(const Decoder& d, const std::string& receiver) {
    std::vector<std::string> lines;
    // The elements of an initializer list are const, so s is a copy that can be moved from.
    for (std::string s : {PiLine(d), PsLine(d, true), RadioTextLine(d, true), PtyLine(d), TrafficLine(d),
                          ClockLine(d), AfLine(d)}) {
        if (!s.empty()) lines.push_back(std::move(s));
    }
    lines.push_back(GroupCountLine(d));
    lines.push_back(ErrorRateLine(d));
    if (!receiver.empty()) lines.push_back("Receiver " + receiver);
    return lines;
}

std::vector<std::string> ChangeLog::Lines(const Decoder& d, const std::string& receiver) {
    const std::pair<const char*, std::string> now[] = {
        {"PI", PiLine(d)},       {"PS", PsLine(d, false)}, {"RT", RadioTextLine(d, false)},
        {"PTY", PtyLine(d)},     {"TP", TrafficLine(d)},   {"CT", ClockLine(d)},
        {"AF", AfLine(d)},       {"RX", receiver.empty() ? "" : "Receiver " + receiver},
    };
    std::vector<std::string> out;
    for (const auto& [topic, line] : now) {
        std::string& last = printed[topic];
        // An unknown value leaves the remembered line alone, so one that vanishes and returns
        // unchanged is not printed again. A new topic starts out empty, so its first known line
        // differs.
        if (line.empty() || line == last) continue;
        last = line;
        out.push_back(line);
    }
    return out;
}

}  // namespace rds
