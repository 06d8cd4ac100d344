#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_config.h"

// The alarms' switches and their stored values: one string per alarm in the
// settings section "Alarms", under the alarm's key, in the form its switch
// takes; no value is an alarm that is off.
namespace alarm_settings {

constexpr const char* kSection = "Alarms";

// Reading and writing one value of the section; write with a null value
// deletes it. Both report success.
struct Store {
    std::function<bool(const char* entry, std::string& value)> read;
    std::function<bool(const char* entry, const char* value)> write;
};

using Checked = std::vector<std::pair<alarms::Kind, alarms::Setting>>;

// Reads every -alarm-<key>:<value> switch; false with a message naming the
// switch and what is wrong at the first bad one.
bool Check(const std::vector<std::pair<std::string, std::string>>& switches, Checked& checked,
           std::string& message);
// Stores what Check read; false with a message when a value cannot be kept.
bool Save(const Checked& checked, const Store& store, std::string& message);

// The stored settings. A value that cannot be read leaves its alarm off and
// is listed in unreadable as "<key>: <value>" for a warning.
alarms::Config Load(const Store& store, std::vector<std::string>& unreadable);

// What -alarms prints: one line per alarm, as its switch.
std::string Describe(const Store& store);

}  // namespace alarm_settings
