/*
 * Turns alarm switches into settings and carries those settings to and from a store in one text
 * form. Check comes first and touches no store, so a bad switch is refused before Save writes
 * anything. Load and Describe read the entries back through the same alarms::Parse that Check
 * uses, so stored text follows the rules of the switch.
 */
#include "service/alarm_settings.h"

namespace alarm_settings {

bool Check(const std::vector<std::pair<std::string, std::string>>& switches, Checked& checked,
           std::string& message) {
    checked.clear();
    for (const auto& [key, value] : switches) {
        alarms::Kind kind;
        if (!alarms::KindFromKey(key, kind)) {
            message = "orvelbridge: -alarm-" + key + ": no such alarm; the alarms are";
            for (const auto& info : alarms::AllKinds()) message += std::string(" -alarm-") + info.key;
            return false;
        }
        alarms::Setting setting;
        std::string why;
        if (!alarms::Parse(kind, value, setting, why)) {
            message = std::string("orvelbridge: -alarm-") + alarms::Info(kind).key + ": invalid value \"" + value +
                      "\": " + why + " (" + alarms::Info(kind).syntax + " or off)";
            return false;
        }
        // Repeats are kept in order, so when one alarm is given twice Save writes it twice and the
        // last switch decides.
        checked.emplace_back(kind, setting);
    }
    return true;
}

// Stops at the first failed write; entries written before it stay stored.
bool Save(const Checked& checked, const Store& store, std::string& message) {
    for (const auto& [kind, setting] : checked) {
        const std::string text = alarms::Format(kind, setting);
        const char* key = alarms::Info(kind).key;
        // An alarm that is off has its entry deleted by the null value, which Load and Describe
        // then take as off.
        if (!store.write(key, setting.on ? text.c_str() : nullptr)) {
            message = std::string("orvelbridge: -alarm-") + key + ": cannot store " + text + " in the state directory";
            return false;
        }
    }
    return true;
}

alarms::Config Load(const Store& store, std::vector<std::string>& unreadable) {
    alarms::Config config;
    for (const auto& info : alarms::AllKinds()) {
        std::string value;
        if (!store.read(info.key, value) || value.empty()) continue;
        std::string why;
        // Parse fills the config entry directly, so a failure puts the default back in case some
        // fields were already set.
        if (!alarms::Parse(info.kind, value, config[info.kind], why) ) {
            config[info.kind] = alarms::Setting{};
            unreadable.push_back(std::string(info.key) + ": \"" + value + "\"");
        }
    }
    return config;
}

std::string Describe(const Store& store) {
    std::string out;
    for (const auto& info : alarms::AllKinds()) {
        std::string value;
        out += std::string("-alarm-") + info.key + ":";
        if (!store.read(info.key, value) || value.empty()) {
            out += "off\n";
            continue;
        }
        alarms::Setting setting;
        std::string why;
        if (alarms::Parse(info.kind, value, setting, why))
            out += alarms::Format(info.kind, setting) + "\n";
        else
            out += "off (the stored value \"" + value + "\" cannot be read: " + why + ")\n";
    }
    return out;
}

}  // namespace alarm_settings
