#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alarms/alarm_engine.h"
#include "rds/decoder.h"

// The JSON the topics carry (docs/mqtt.md shows each with an example).
// Pure functions: the publisher hands in what it gathered.
namespace mqtt {

// "2026-12-15T20:15:03Z".
std::string IsoUtc(int64_t seconds);
// A JSON string literal with its quotes; text is UTF-8.
std::string JsonString(const std::string& text);

// What the state topic says besides the decoder's fields.
struct StateExtras {
    bool receiverPresent = false;
    size_t clients = 0;
    // The block error share over the last minute in percent; <0: no group.
    double errorPercent = -1;
    double groupsPerSecond = 0;
    int64_t lastGroupUtc = -1;  // -1: none yet
};
std::string StateJson(const rds::Decoder& decoded, const StateExtras& extras);

// {"active":[{"alarm":"pi","name":"PI","since":"...","seen":"1234"}]}
std::string AlarmsJson(const std::vector<alarms::ActiveAlarm>& active);

// One raise or clear as the events topic carries it.
std::string EventJson(const alarms::Transition& t, int64_t utc);

// A batch of groups: {"time":"...","groups":["F0990408E20A5241","F0992410E20A2049:30",...]}
// each group the four blocks in hex and, when any block had an error, ':'
// and the error byte in hex (two bits a block, block A lowest).
void AppendGroup(std::string& list, const uint8_t* entry);
std::string GroupsJson(int64_t firstUtc, const std::string& list);

}  // namespace mqtt
