#pragma once

#include <map>
#include <string>
#include <vector>

#include "rds/decoder.h"

// How uecp-monitor --decode shows a decoder's state: a screen that a
// terminal redraws in place, or one line per change for pipes and logs.
namespace rds {

// Each line of the view, by topic ("PI", "PS", "RT", ...). A line is left
// out while its value is unknown; PS and RT appear in the screen while
// they are assembled ('_' for missing segments), in the change log only
// once complete.
std::string PiLine(const Decoder& d);
std::string PsLine(const Decoder& d, bool partial);
std::string RadioTextLine(const Decoder& d, bool partial);
std::string PtyLine(const Decoder& d);
std::string TrafficLine(const Decoder& d);
std::string ClockLine(const Decoder& d);
std::string AfLine(const Decoder& d);
std::string GroupCountLine(const Decoder& d);
std::string ErrorRateLine(const Decoder& d);

// The whole screen; receiver is the last receiver status line ("" if none).
std::vector<std::string> Screen(const Decoder& d, const std::string& receiver);

// Remembers what it printed and gives the lines that differ from it.
class ChangeLog {
public:
    std::vector<std::string> Lines(const Decoder& d, const std::string& receiver);

private:
    std::map<std::string, std::string> printed;
};

}  // namespace rds
