/*
 * Builds the help text from two tables that pair switch spellings with the number of a
 * description. UsageText walks the tables from top to bottom and lets Append format each row, so
 * the order of the rows is the order in the output. The spellings are the same in every language;
 * only the strings fetched through LoadProgramString vary.
 */
#include "service/usage_text.h"

#include <cstdint>
#include <cstring>

#include "service/program_strings.h"

namespace {

struct UsageEntry {
    const char* switches;  // as printed: synonyms separated by ", "
    uint32_t textId;
};

// The text number belongs to its row, not to the position: 128, 140 and 143 stand between 115 and
// 116. A row can move without renumbering any string.
const UsageEntry kCommands[] = {
    {"-install", 110},
    {"-uninstall, -remove", 111},
    {"-start", 112},
    {"-stop", 113},
    {"-pause, -continue", 114},
    {"-status", 115},
    {"-alarms", 128},
    {"-list", 140},
    {"-mqtt", 143},
    {"-debug, -app, -application, -console", 116},
    {"-help, -?, --help", 117},
    {"-version, --version", 118},
};

// One entry a line, as printed.
// clang-format off
const UsageEntry kSwitches[] = {
    {"-auto", 119},
    {"-SN:<name>", 142},
    {"-device:<serial>, -device:path=<path>", 141},
    {"-port:<n>", 120},
    {"-listen:<address>", 121},
    {"-clients:<n>", 138},
    {"-control:<network>", 139},
    {"-alarm-absent:<raise>,<clear>", 129},
    {"-alarm-lost:<raise>,<clear>", 130},
    {"-alarm-pi:<mask>,<raise>,<clear>", 131},
    {"-alarm-ps:<name>[|<name>...],<raise>,<clear>", 132},
    {"-alarm-ps-static:<seconds>,<raise>,<clear>", 133},
    {"-alarm-errors:<percent>,<raise>,<clear>", 134},
    {"-alarm-clock:<seconds>,<raise>,<clear>", 135},
    {"-alarm-group:<type>[|<type>...],<seconds>,<raise>,<clear>", 136},
    {"-alarm-<name>:off", 137},
    {"-mqtt:<url>|off", 144},
    {"-mqtt-prefix:<topic>|default", 145},
    {"-mqtt-client:<id>|off", 146},
    {"-mqtt-user:<name>|off", 147},
    {"-mqtt-password-file:<path>|off", 148},
    {"-mqtt-ca:<path>|off", 149},
    {"-mqtt-groups:<on|off>", 150},
    {"-T:<ms>", 122},
    {"-silent", 123},
    {"-SCL:<text>", 124},
    {"-U:<user>", 125},
    {"-P:<password>", 126},
    {"-SD:<text>, -SDN:<name>", 127},
};
// clang-format on

// Wide enough for most entries; a longer one keeps a gap of two spaces.
constexpr size_t kColumn = 22;

// Descriptions start after 26 characters: "-stop" has 5, gets 17 blanks of padding and then the
// two spaces of the gap.
void Append(std::string& text, const UsageEntry& entry, platform::Language language) {
    text += "  ";
    text += entry.switches;
    const size_t width = std::strlen(entry.switches);
    // The test guards an unsigned subtraction: the 36 characters of the -debug row would make 22 -
    // 36 wrap to a huge count.
    text.append(width < kColumn ? kColumn - width : 0, ' ');
    text += "  ";
    text += LoadProgramString(entry.textId, language);
    text += '\n';
}

}  // namespace

std::string UsageText(platform::Language language) {
    std::string text = LoadProgramString(103, language);
    text += "\n\n";
    text += LoadProgramString(104, language);
    text += '\n';
    for (const UsageEntry& e : kCommands) Append(text, e, language);
    text += LoadProgramString(105, language);
    text += '\n';
    for (const UsageEntry& e : kSwitches) Append(text, e, language);
    text += LoadProgramString(106, language);
    text += '\n';
    return text;
}
