#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/publisher.h"
#include "service/alarm_settings.h"

// The MQTT switches and their stored values, in the settings section
// "MQTT": the broker's URL, the topic prefix, the client id, the user, the
// password file's path (never the password), the CA file's path and
// whether groups are published. No URL stored is MQTT off.
namespace mqtt_settings {

constexpr const char* kSection = "MQTT";

// One entry to write (a value) or delete (none).
using Checked = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Reads every -mqtt...:<value> switch; false with a message naming the
// switch and what is wrong at the first bad one. A password or CA file is
// read here once, to know it can be; the password read is wiped at once.
bool Check(const std::vector<std::pair<std::string, std::string>>& switches, Checked& checked,
           std::string& message);
// Stores what Check read; false with a message when a value cannot be kept.
bool Save(const Checked& checked, const alarm_settings::Store& store, std::string& message);

// The stored settings for a start. False when MQTT is off. why is set when
// a stored value cannot be used (a password file that cannot be read): the
// start then stops rather than publish in another way than meant.
bool Load(const alarm_settings::Store& store, const std::string& defaultPrefix,
          mqtt::Settings& settings, std::string& why);

// What -mqtt prints: the stored values, one a line, as the switches take
// them (the password file's path, never its content).
std::string Describe(const alarm_settings::Store& store);

// The default topic prefix: orvelbridge/<host>/<receiver>, each part with
// the characters a topic level cannot carry ('/', '+', '#') replaced.
std::string DefaultPrefix(const std::string& host, const std::string& receiver);

}  // namespace mqtt_settings
