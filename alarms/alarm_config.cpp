/*
 * Turns the text of one alarm switch into a Setting and back, and supplies the matching tests for
 * received PI and PS values. Parse cuts the text at its commas, lets Delays take the last two
 * fields and hands the rest to the check for that kind. Format writes the same fields in the same
 * order. Mask and Names store their values in the shape PiMatches and PsMatches compare against,
 * upper-case digits and eight padded characters, so a change to one side needs the same change to
 * the other.
 */
#include "alarms/alarm_config.h"

#include <cstdio>

#include "platform/parse_decimal.h"

namespace alarms {
namespace {

// Info indexes this table by the enum's value, so the rows must stay in the order of Kind.
const std::array<KindInfo, kKinds> kInfo = {{
    {Kind::Absent, "absent", "receiver absent", "RAISE,CLEAR"},
    {Kind::Lost, "lost", "RDS lost", "RAISE,CLEAR"},
    {Kind::Pi, "pi", "PI", "MASK,RAISE,CLEAR"},
    {Kind::Ps, "ps", "PS", "NAME[|NAME...],RAISE,CLEAR"},
    {Kind::PsStatic, "ps-static", "PS unchanged", "SECONDS,RAISE,CLEAR"},
    {Kind::Errors, "errors", "block errors", "PERCENT,RAISE,CLEAR"},
    {Kind::Clock, "clock", "clock", "SECONDS,RAISE,CLEAR"},
    {Kind::Group, "group", "group missing", "TYPE[|TYPE...],SECONDS,RAISE,CLEAR"},
}};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Both texts must end together: "OFF" equals "off", but "of" does not, because b still has a
// character left when a runs out.
bool EqualNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return i == a.size() && b[i] == '\0';
}

// Gives one part more than there are separators, so the result is never empty: "" gives one empty
// part and "1,,2" gives three, the middle one empty. Rejecting empty parts is left to the callers.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Leaves out untouched on failure. The upper limit goes to ParseDecimal, the lower one is checked
// here.
bool Seconds(const std::string& text, uint32_t min, uint32_t max, uint32_t& out) {
    uint64_t v = 0;
    if (!ParseDecimal(text, max, v) || v < min) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Takes the two delays off the end of parts.
bool Delays(std::vector<std::string>& parts, Setting& s, std::string& error) {
    if (parts.size() < 2) {
        error = "it needs a raise delay and a clear delay";
        return false;
    }
    const std::string clear = parts.back();
    parts.pop_back();
    const std::string raise = parts.back();
    parts.pop_back();
    if (!Seconds(raise, 0, kMaxDelaySeconds, s.raiseSeconds) || !Seconds(clear, 0, kMaxDelaySeconds, s.clearSeconds)) {
        error = "a delay must be whole seconds from 0 to " + std::to_string(kMaxDelaySeconds);
        return false;
    }
    return true;
}

bool Mask(const std::string& text, std::string& out) {
    if (text.size() != 4) return false;
    out.clear();
    for (char c : text) {
        const char u = Upper(c);
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || u == '?')) return false;
        out += u;
    }
    return true;
}

bool Names(const std::string& text, std::vector<std::string>& out, std::string& error) {
    out = Split(text, '|');
    if (out.size() > kMaxNames) {
        error = "it takes at most " + std::to_string(kMaxNames) + " names";
        return false;
    }
    for (std::string& name : out) {
        if (name.empty() || name.size() > kPsLength) {
            error = "a name has 1 to " + std::to_string(kPsLength) + " characters";
            return false;
        }
        for (char c : name) {
            // Where char is signed, bytes from 0x80 up are negative and fail the first test; where
            // it is unsigned, they fail the second.
            if (c < 0x20 || c > 0x7E) {
                error = "a name is written in printable ASCII characters";
                return false;
            }
        }
        // PsMatches wants exactly eight characters, so "NEWS" is stored with four blanks after it.
        // Format takes them off again.
        name.resize(kPsLength, ' ');
    }
    return true;
}

}  // namespace

const KindInfo& Info(Kind kind) { return kInfo[static_cast<size_t>(kind)]; }
const std::array<KindInfo, kKinds>& AllKinds() { return kInfo; }

bool KindFromKey(const std::string& text, Kind& kind) {
    for (const KindInfo& i : kInfo) {
        if (EqualNoCase(text, i.key)) {
            kind = i.kind;
            return true;
        }
    }
    return false;
}

bool Config::Any() const {
    for (const Setting& s : alarms) {
        if (s.on) return true;
    }
    return false;
}

// Packs number and version as the engine numbers received groups: "8A" gives 8 * 2 = 16 and "15B"
// gives 15 * 2 + 1 = 31, the highest index of the engine's lastSeen array. type is written only on
// success.
bool ParseGroupType(const std::string& text, uint8_t& type) {
    if (text.size() < 2 || text.size() > 3) return false;
    const char version = Upper(text.back());
    uint64_t number = 0;
    if ((version != 'A' && version != 'B') || !ParseDecimal(std::string_view(text).substr(0, text.size() - 1), 15, number))
        return false;
    // Refuses a leading zero such as "08A", so each type has one spelling apart from the letter's
    // case. "0A" has two characters and passes.
    if (text.size() == 3 && text[0] == '0') return false;
    type = static_cast<uint8_t>(number * 2 + (version == 'B' ? 1 : 0));
    return true;
}

std::string GroupTypeName(uint8_t type) { return std::to_string(type / 2) + (type % 2 ? "B" : "A"); }

bool PiMatches(const std::string& mask, uint16_t pi) {
    if (mask.size() != 4) return false;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) {
        const char want = mask[static_cast<size_t>(i)];
        if (want != '?' && want != kHex[(pi >> (12 - 4 * i)) & 0xF]) return false;
    }
    return true;
}

// ps must point to at least kPsLength bytes. The comparison is exact in letter case, and blanks
// count, so a shorter name matches only if the received one is padded with blanks too.
bool PsMatches(const std::string& name, const uint8_t* ps) {
    if (name.size() != kPsLength) return false;
    for (size_t i = 0; i < kPsLength; ++i) {
        if (name[i] != '?' && static_cast<uint8_t>(name[i]) != ps[i]) return false;
    }
    return true;
}

bool Parse(Kind kind, const std::string& text, Setting& out, std::string& error) {
    // Everything is gathered here and copied to out on success, so a rejected value leaves the
    // caller's Setting as it was. "off" copies the defaults and so drops earlier delays and
    // thresholds.
    Setting s;
    if (EqualNoCase(text, "off")) {
        out = s;
        return true;
    }
    s.on = true;
    std::vector<std::string> parts;
    if (kind == Kind::Ps) {
        // Names may hold a comma: the delays are the last two fields.
        parts = Split(text, ',');
        if (!Delays(parts, s, error)) return false;
        // Puts back the commas that Split took out. "A,B|C,5,10" comes apart as "A", "B|C", "5",
        // "10"; without the delays it is joined to "A,B|C", which Names reads as the two names
        // "A,B" and "C".
        std::string names;
        for (size_t i = 0; i < parts.size(); ++i) names += (i ? "," : "") + parts[i];
        // Reached by a value such as "5,10", where the delays used up both fields.
        if (parts.empty()) {
            error = "it needs at least one name";
            return false;
        }
        if (!Names(names, s.names, error)) return false;
        out = s;
        return true;
    }
    parts = Split(text, ',');
    if (!Delays(parts, s, error)) return false;
    // Fields left once the delays are gone: none for Absent and Lost, the types and the seconds
    // for Group, one for the others. The check below makes the parts[0] and parts[1] accesses in
    // the switch valid.
    const size_t wanted = kind == Kind::Absent || kind == Kind::Lost ? 0 : kind == Kind::Group ? 2 : 1;
    if (parts.size() != wanted) {
        error = std::string("it takes the form ") + Info(kind).syntax;
        return false;
    }
    switch (kind) {
        case Kind::Pi:
            if (!Mask(parts[0], s.piMask)) {
                error = "the PI mask is four hexadecimal digits, '?' for any digit";
                return false;
            }
            break;
        case Kind::PsStatic:
        case Kind::Clock:
            // Zero is refused: with a threshold of 0 the engine would take a name as unchanged too
            // long at the moment it arrived.
            if (!Seconds(parts[0], 1, kMaxDelaySeconds, s.threshold)) {
                error = "the seconds are a whole number from 1 to " + std::to_string(kMaxDelaySeconds);
                return false;
            }
            break;
        case Kind::Errors:
            // The engine asks for a share above the threshold, so 99 is the highest value that can
            // still be exceeded; 100 percent could not be.
            if (!Seconds(parts[0], 0, 99, s.threshold)) {
                error = "the percentage is a whole number from 0 to 99";
                return false;
            }
            break;
        case Kind::Group: {
            const std::vector<std::string> types = Split(parts[0], '|');
            if (types.size() > kMaxGroupTypes) {
                error = "it takes at most " + std::to_string(kMaxGroupTypes) + " group types";
                return false;
            }
            for (const std::string& t : types) {
                uint8_t type = 0;
                if (!ParseGroupType(t, type)) {
                    error = "a group type is a number from 0 to 15 and A or B, such as 8A";
                    return false;
                }
                s.groupTypes.push_back(type);
            }
            if (!Seconds(parts[1], 1, kMaxDelaySeconds, s.threshold)) {
                error = "the seconds are a whole number from 1 to " + std::to_string(kMaxDelaySeconds);
                return false;
            }
            break;
        }
        default:
            break;
    }
    out = s;
    return true;
}

// For types 16 and 31, threshold 60 and delays 5 and 10, the result is "8A|15B,60,5,10".
std::string Format(Kind kind, const Setting& s) {
    if (!s.on) return "off";
    std::string head;
    switch (kind) {
        case Kind::Pi: head = s.piMask; break;
        case Kind::Ps:
            for (size_t i = 0; i < s.names.size(); ++i) {
                std::string name = s.names[i];
                while (!name.empty() && name.back() == ' ') name.pop_back();
                head += (i ? "|" : "") + name;
            }
            break;
        case Kind::PsStatic:
        case Kind::Clock:
        case Kind::Errors: head = std::to_string(s.threshold); break;
        case Kind::Group:
            for (size_t i = 0; i < s.groupTypes.size(); ++i) head += (i ? "|" : "") + GroupTypeName(s.groupTypes[i]);
            head += "," + std::to_string(s.threshold);
            break;
        default: break;
    }
    const std::string delays = std::to_string(s.raiseSeconds) + "," + std::to_string(s.clearSeconds);
    // Absent and Lost have no head, and a comma before their delays would give Parse an extra,
    // empty field.
    return head.empty() ? delays : head + "," + delays;
}

}  // namespace alarms
