/*
 * Sorts each command-line switch into an action, an option field or a list of pairs for later
 * checking. ParseArgument is called once per argument and tries whole keywords, then alarm
 * switches, then MQTT switches, then the prefix table; what matches none of them goes into
 * unknownSwitches. Ports and client limits are parsed at once, with 0 marking a bad value, while
 * alarm and MQTT values are kept as text. CommandLineSwitches builds its list from the same
 * tables, so a switch added to a table appears there too.
 */
#include "service/command_line_info.h"

#include <cctype>
#include <cstring>

#include "alarms/alarm_config.h"
#include "platform/ascii.h"
#include "platform/parse_decimal.h"
#include "platform/wipe.h"

// The credentials are overwritten here even if nobody called WipeCredentials earlier.
CNTServiceCommandLineInfo::~CNTServiceCommandLineInfo() { WipeCredentials(); }

void CNTServiceCommandLineInfo::WipeCredentials() {
    platform::WipeString(userName);
    platform::WipeString(password);
}

// Never fails: "-12x" skips no blanks, notes the sign, reads 12, stops at the x and gives -12.
// Callers that must refuse bad text use the three-argument ParseDecimal instead.
int32_t ParseDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Unsigned arithmetic makes overflow wrap by definition, where a signed value would be
    // undefined: "4294967297" gives 1. Negation is done as 0u - value for the same reason.
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

// Leaves port untouched on failure, so the caller picks the value that marks a bad one.
bool ParsePort(const std::string& text, uint16_t& port) {
    uint64_t value = 0;
    // The limit passed in is only an upper bound, so zero needs its own test. It also keeps the
    // narrowing to 16 bits below from losing anything.
    if (!ParseDecimal(std::string_view(text), 65535, value) || value == 0) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Same pattern as ParsePort, with 64 as the upper bound and clients unchanged on failure.
bool ParseClientLimit(const std::string& text, uint32_t& clients) {
    uint64_t value = 0;
    if (!ParseDecimal(std::string_view(text), 64, value) || value == 0) return false;
    clients = static_cast<uint32_t>(value);
    return true;
}

// Setters for options that must also record that they were given. They are gathered in a named
// struct because the flags are private and the class makes this struct its friend.
struct CommandLineSetters {
    static void Port(CNTServiceCommandLineInfo& i, const std::string& v) {
        i.portGiven = true;
        i.portText = v;
        // A repeated switch replaces the earlier one even when it is bad: 7000 followed by "x"
        // leaves port at 0 with portGiven true, not at 7000.
        if (!ParsePort(v, i.port)) i.port = 0;
    }
    static void Listen(CNTServiceCommandLineInfo& i, const std::string& v) {
        i.listenGiven = true;
        i.listenText = v;
    }
    static void Clients(CNTServiceCommandLineInfo& i, const std::string& v) {
        i.clientsGiven = true;
        i.clientsText = v;
        if (!ParseClientLimit(v, i.clients)) i.clients = 0;
    }
    static void Control(CNTServiceCommandLineInfo& i, const std::string& v) {
        i.controlGiven = true;
        i.controlText = v;
    }
    static void Device(CNTServiceCommandLineInfo& i, const std::string& v) {
        i.deviceGiven = true;
        i.deviceText = v;
    }
};

namespace {

// "alarm-absent:" ... in the alarms' own order; kept for the program's life,
// as the switch list hands out pointers into it.
const std::vector<std::string>& AlarmSwitches() {
    // Built on first use and not changed afterwards, so the c_str() pointers taken from it stay
    // valid.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> names;
        for (const alarms::KindInfo& k : alarms::AllKinds()) {
            names.push_back(std::string("alarm-") + k.key + ":");
        }
        return names;
    }();
    return list;
}

// The MQTT switches, each followed by its value.
const char* const kMqttSwitches[] = {"mqtt:",      "mqtt-prefix:",        "mqtt-client:", "mqtt-user:",
                                     "mqtt-password-file:", "mqtt-ca:", "mqtt-groups:"};

// A switch without a value. It must equal text as a whole, apart from letter case, so "mqtt" does
// not catch "mqtt-user:bob".
struct Keyword {
    const char* text;
    void (*apply)(CNTServiceCommandLineInfo&);
};

// In this order: the first equal keyword wins.
const Keyword kKeywords[] = {
    {"install", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kInstall; }},
    {"silent", [](CNTServiceCommandLineInfo& i) { i.silent = true; }},
    {"start", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kStart; }},
    {"pause", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kPause; }},
    {"continue", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kContinue; }},
    {"stop", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kStop; }},
    {"auto", [](CNTServiceCommandLineInfo& i) { i.autoStart = true; }},
    {"remove", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kUninstall; }},
    {"uninstall", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kUninstall; }},
    {"debug", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kForeground; }},
    {"app", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kForeground; }},
    {"application", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kForeground; }},
    {"console", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kForeground; }},
    {"status", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kStatus; }},
    {"alarms", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kAlarms; }},
    {"list", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kList; }},
    {"mqtt", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kMqtt; }},
    {"help", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kHelp; }},
    {"?", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kHelp; }},
    // What other programs have taught a user to type.
    {"-help", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kHelp; }},
    {"version", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kVersion; }},
    {"-version", [](CNTServiceCommandLineInfo& i) { i.action = CNTServiceCommandLineInfo::kVersion; }},
};

// A switch whose value follows text directly. The value is passed to apply without the prefix.
struct Prefix {
    const char* text;
    void (*apply)(CNTServiceCommandLineInfo&, const std::string&);
};

// The closing colon is part of each text and keeps short names from catching longer ones: "SDN:x"
// fails against "SD:" because its third character is N. A new entry needs the colon too.
const Prefix kPrefixes[] = {
    {"T:", [](CNTServiceCommandLineInfo& i, const std::string& v) { i.timeout = ParseDecimal(v); }},
    {"SCL:", [](CNTServiceCommandLineInfo& i, const std::string& v) { i.commandLineSuffix = v; }},
    {"SD:", [](CNTServiceCommandLineInfo& i, const std::string& v) { i.description = v; }},
    {"SN:", [](CNTServiceCommandLineInfo& i, const std::string& v) { i.serviceName = v; }},
    {"SDN:", [](CNTServiceCommandLineInfo& i, const std::string& v) { i.displayName = v; }},
    {"P:", [](CNTServiceCommandLineInfo& i, const std::string& v) { i.password = v; }},
    {"U:", [](CNTServiceCommandLineInfo& i, const std::string& v) { i.userName = v; }},
    {"PORT:", CommandLineSetters::Port},
    {"LISTEN:", CommandLineSetters::Listen},
    {"CLIENTS:", CommandLineSetters::Clients},
    {"CONTROL:", CommandLineSetters::Control},
    {"DEVICE:", CommandLineSetters::Device},
};

}  // namespace

// The pointers returned refer to literals and to the static alarm list, so they outlive the
// returned vector.
std::vector<CommandLineSwitch> CommandLineSwitches() {
    std::vector<CommandLineSwitch> list;
    for (const Keyword& k : kKeywords) list.push_back({k.text, false});
    for (const Prefix& p : kPrefixes) list.push_back({p.text, true});
    for (const std::string& a : AlarmSwitches()) list.push_back({a.c_str(), true});
    for (const char* m : kMqttSwitches) list.push_back({m, true});
    return list;
}

void CNTServiceCommandLineInfo::ParseArgument(const std::string& text, bool isSwitch) {
    if (!isSwitch) return;
    for (const Keyword& k : kKeywords) {
        if (platform::EqualsNoCase(text, k.text)) {
            // There is one action field, so the last action switch wins: install followed by start
            // leaves kStart. Flags such as silent and autoStart add to it.
            k.apply(*this);
            return;
        }
    }
    // -alarm-<key>:<value>: the key is checked with the value, so that a
    // mistyped one is refused rather than ignored.
    static constexpr char kAlarm[] = "ALARM-";
    const size_t colon = text.find(':');
    // sizeof counts the closing zero, so the prefix length is 6 and the colon must lie beyond
    // index 6, which demands a key of at least one character. "alarm-absent:30" has its colon at
    // 12 and gives the key "absent" and the value "30". An empty value is accepted here and left
    // to the later check.
    if (colon != std::string::npos && colon > sizeof kAlarm - 1 && platform::StartsWithNoCase(text, kAlarm)) {
        alarmSwitches.emplace_back(text.substr(sizeof kAlarm - 1, colon - (sizeof kAlarm - 1)), text.substr(colon + 1));
        return;
    }
    for (const char* m : kMqttSwitches) {
        const size_t n = std::strlen(m);
        // The value must not be empty, so a bare "mqtt-user:" ends among the unknown switches. For
        // "mqtt-user:bob" n is 10, and the pair becomes "mqtt-user" and "bob".
        if (text.size() > n && platform::StartsWithNoCase(text, m)) {
            mqttSwitches.emplace_back(text.substr(0, n - 1), text.substr(n));
            return;
        }
    }
    for (const Prefix& p : kPrefixes) {
        const size_t n = std::strlen(p.text);
        // Here too an empty value does not match; apart from DEVICE, a bare prefix falls through
        // to unknownSwitches.
        if (text.size() > n && platform::StartsWithNoCase(text, p.text)) {
            // Values may be credentials: the temporary copy is wiped.
            std::string value = text.substr(n);
            p.apply(*this, value);
            platform::WipeString(value);
            return;
        }
    }
    // A bare -device: names no receiver: refused with its own message, not
    // as a switch nobody knows.
    if (platform::EqualsNoCase(text, "DEVICE:")) {
        CommandLineSetters::Device(*this, std::string());
        return;
    }
    // The text is cut after the first ':' or '=', whichever comes first, so a mistyped
    // "pasword=abc" is kept as "pasword=" and its value is not repeated in a message.
    const size_t valueStart = text.find_first_of(":=");
    unknownSwitches.push_back(valueStart == std::string::npos ? text : text.substr(0, valueStart + 1));
}
