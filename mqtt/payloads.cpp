/*
 * Builds the JSON that the MQTT topics carry by appending strings, without a JSON library. Text
 * values pass through JsonString for escaping, while numbers, flags and hex digits are written
 * directly. In StateJson a value not yet known becomes null, so its keys stay the same. A batch of
 * groups is built in two steps: AppendGroup extends a list over time and GroupsJson wraps it when
 * it is sent.
 */
#include "mqtt/payloads.h"

#include <cstdio>

#include "alarms/alarm_monitor.h"

namespace mqtt {

std::string IsoUtc(int64_t seconds) {
    // "2026-12-15 20:15:03 UTC" -> "2026-12-15T20:15:03Z"
    std::string text = alarms::UtcText(seconds);
    const size_t space = text.find(' ');
    // Each mark is replaced only if found, so text in another form passes through unchanged.
    if (space != std::string::npos) text[space] = 'T';
    const size_t tail = text.rfind(" UTC");
    if (tail != std::string::npos) text.replace(tail, 4, "Z");
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and be escaped as a
        // control character.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

namespace {

std::string Fixed1(double value) {
    char buf[32];
    // The publisher compares whole state texts, so a change that this rounding hides does not make
    // a new state.
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

std::string Hex4(unsigned value) {
    char buf[8];
    // The mask limits the value to four digits, and the padding fills them: 0x123 gives "0123".
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFFu);
    return buf;
}

std::string ClockJson(const rds::ClockTime& c) {
    char buf[64];
    // RDS clock time has no seconds, so 00 is written. It is in UTC; StateJson gives the local
    // offset as a separate field.
    std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:00Z\"", c.year, c.month, c.day,
                  c.hour, c.minute);
    return buf;
}

}  // namespace

std::string StateJson(const rds::Decoder& d, const StateExtras& x) {
    std::string j = "{";
    j += "\"pi\":" + (d.HasPi() ? JsonString(Hex4(d.Pi())) : std::string("null"));
    // A name of underscores alone counts as not received; one with any other character is sent as
    // it stands, gaps included.
    const bool anyPs = d.Ps().find_first_not_of('_') != std::string::npos;
    j += ",\"ps\":" + (anyPs ? JsonString(d.Ps()) : std::string("null"));
    j += ",\"rt\":" + (d.HasRadioText() ? JsonString(d.RadioText()) : std::string("null"));
    j += ",\"pty\":" + (d.HasPty() ? std::to_string(d.Pty()) : std::string("null"));
    j += ",\"pty_name\":" +
         (d.HasPty() ? JsonString(rds::PtyNameRds(d.Pty())) : std::string("null"));
    // TP comes in the same block as PTY, so HasPty answers for both.
    j += ",\"tp\":" + std::string(d.HasPty() ? (d.Tp() ? "true" : "false") : "null");
    j += ",\"ta\":" + std::string(d.HasTa() ? (d.Ta() ? "true" : "false") : "null");
    j += ",\"clock\":" + (d.HasClock() ? ClockJson(d.Clock()) : std::string("null"));
    // The offset is in half hours: 2 gives 60 minutes, -3 gives -90.
    j += ",\"clock_offset_min\":" +
         (d.HasClock() ? std::to_string(d.Clock().offsetHalfHours * 30) : std::string("null"));
    j += ",\"af\":[";
    for (size_t i = 0; i < d.Af().size(); ++i) {
        const unsigned f = d.Af()[i];
        // f is in tenths, split by integer arithmetic: 1017 becomes 101.7.
        j += (i != 0 ? "," : "") + std::to_string(f / 10) + "." + std::to_string(f % 10);
    }
    j += "]";
    j += ",\"bler\":" + (x.errorPercent >= 0 ? Fixed1(x.errorPercent) : std::string("null"));
    j += ",\"groups_per_s\":" + Fixed1(x.groupsPerSecond);
    j += ",\"receiver\":" + std::string(x.receiverPresent ? "true" : "false");
    j += ",\"clients\":" + std::to_string(x.clients);
    j += ",\"last_group\":" +
         (x.lastGroupUtc >= 0 ? JsonString(IsoUtc(x.lastGroupUtc)) : std::string("null"));
    return j + "}";
}

std::string AlarmsJson(const std::vector<alarms::ActiveAlarm>& active) {
    std::string j = "{\"active\":[";
    for (size_t i = 0; i < active.size(); ++i) {
        const alarms::KindInfo& k = alarms::Info(active[i].kind);
        // The std::string is needed because two character pointers cannot be added. With no alarm
        // the loop leaves "active" an empty array.
        j += (i != 0 ? "," : "") + std::string("{\"alarm\":") + JsonString(k.key) +
             ",\"name\":" + JsonString(k.name) +
             ",\"since\":" + JsonString(IsoUtc(active[i].raisedUtc)) +
             ",\"seen\":" + JsonString(active[i].seen) + "}";
    }
    return j + "]}";
}

std::string EventJson(const alarms::Transition& t, int64_t utc) {
    const alarms::KindInfo& k = alarms::Info(t.kind);
    return "{\"time\":" + JsonString(IsoUtc(utc)) + ",\"alarm\":" + JsonString(k.key) +
           ",\"name\":" + JsonString(k.name) +
           ",\"state\":" + (t.raised ? "\"raised\"" : "\"cleared\"") +
           ",\"seen\":" + JsonString(t.seen) + ",\"expected\":" + JsonString(t.expected) + "}";
}

// Reads nine bytes: the four blocks, high byte first, then the error byte. The comma goes before
// an entry, and only if list has one already, so none trails.
void AppendGroup(std::string& list, const uint8_t* e) {
    char buf[32];
    // The closing quote waits until the error byte is settled. At most 20 characters are written,
    // so nothing is cut and n is the true length.
    int n = std::snprintf(buf, sizeof buf, "\"%02X%02X%02X%02X%02X%02X%02X%02X", e[0], e[1], e[2],
                          e[3], e[4], e[5], e[6], e[7]);
    if (e[8] != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ":%02X", e[8]);
    if (!list.empty()) list += ',';
    list.append(buf, static_cast<size_t>(n));
    list += '"';
}

// list goes in unescaped, so it must hold only what AppendGroup wrote.
std::string GroupsJson(int64_t firstUtc, const std::string& list) {
    return "{\"time\":" + JsonString(IsoUtc(firstUtc)) + ",\"groups\":[" + list + "]}";
}

}  // namespace mqtt
