#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The signal alarms an operator can switch on, each with its own command-line
// switch and stored value, and the text form both share:
//
//   absent      RAISE,CLEAR                       no receiver present
//   lost        RAISE,CLEAR                       no group with a clean block A
//   pi          MASK,RAISE,CLEAR                  PI outside MASK (D3??)
//   ps          NAME[|NAME...],RAISE,CLEAR        PS none of up to four names
//   ps-static   SECONDS,RAISE,CLEAR               PS unchanged for SECONDS
//   errors      PERCENT,RAISE,CLEAR               block errors above PERCENT
//   clock       SECONDS,RAISE,CLEAR               station clock off by more
//   group       TYPE[|TYPE...],SECONDS,RAISE,CLEAR  a group type missing
//
// RAISE and CLEAR are the seconds a condition must last before the alarm is
// raised, and its end before the alarm clears. "off" switches one off.
namespace alarms {

enum class Kind : uint8_t { Absent, Lost, Pi, Ps, PsStatic, Errors, Clock, Group };
constexpr size_t kKinds = 8;

struct KindInfo {
    Kind kind;
    const char* key;     // the switch is "-alarm-" + key, the stored entry key
    const char* name;    // in events and the status line
    const char* syntax;  // the value's form, for messages and help
};
const KindInfo& Info(Kind kind);
const std::array<KindInfo, kKinds>& AllKinds();
// The kind whose key equals text (any letter case); false for none.
bool KindFromKey(const std::string& text, Kind& kind);

constexpr uint32_t kMaxDelaySeconds = 86400;
constexpr size_t kMaxNames = 4;
constexpr size_t kPsLength = 8;
constexpr size_t kMaxGroupTypes = 4;

struct Setting {
    bool on = false;
    uint32_t raiseSeconds = 0;
    uint32_t clearSeconds = 0;
    // ps-static, clock and group: seconds; errors: percent.
    uint32_t threshold = 0;
    // pi: four characters, hexadecimal digits (upper case) or '?'.
    std::string piMask;
    // ps: names of eight characters, blank-padded, '?' for any character.
    std::vector<std::string> names;
    // group: type * 2 + version (0 = A, 1 = B).
    std::vector<uint8_t> groupTypes;
};

struct Config {
    std::array<Setting, kKinds> alarms;
    Setting& operator[](Kind k) { return alarms[static_cast<size_t>(k)]; }
    const Setting& operator[](Kind k) const { return alarms[static_cast<size_t>(k)]; }
    bool Any() const;
};

// Reads one switch's value; on failure error says what is wrong with it
// (without the switch's name, which the caller adds).
bool Parse(Kind kind, const std::string& text, Setting& out, std::string& error);
// The value as the switch takes it ("off" when off); Parse reads it back.
std::string Format(Kind kind, const Setting& setting);

// "8A", "15B"; false for anything else.
bool ParseGroupType(const std::string& text, uint8_t& type);
std::string GroupTypeName(uint8_t type);

// Whether a PI matches a mask of four characters ('?' any digit).
bool PiMatches(const std::string& mask, uint16_t pi);
// Whether eight PS bytes match a name ('?' any character).
bool PsMatches(const std::string& name, const uint8_t* ps);

}  // namespace alarms
