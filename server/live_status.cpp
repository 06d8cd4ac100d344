/*
 * Keeps the service's current state and turns it into one line of status text in German or
 * English. Setters and CountGroup store what they are told under the lock, and LineLocked builds
 * the text from it on demand, without taking the lock itself because its callers hold it. Publish
 * hands the text to the notifier, and PendingMs rebuilds it to tell the owner when to call Publish
 * again. Group counts sit in a ring of one-second slots, numbered from the first group counted.
 */
#include "server/live_status.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/status_notifier.h"

namespace {

// "12.5" or, in German, "12,5".
std::string Decimal(double value, bool german) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    std::string s = buf;
    if (german) {
        const size_t dot = s.find('.');
        if (dot != std::string::npos) s[dot] = ',';
    }
    return s;
}

}  // namespace

void LiveStatus::SetPort(uint16_t value) {
    MutexLock hold(lock);
    port = value;
}

void LiveStatus::SetClient(const std::string& address) {
    MutexLock hold(lock);
    clientCount = address.empty() ? 0 : 1;
    client = address;
}

void LiveStatus::SetClients(size_t count, const std::string& controller) {
    MutexLock hold(lock);
    clientCount = count;
    client = controller;
}

void LiveStatus::SetReceiver(const std::string& node) {
    MutexLock hold(lock);
    receiver = node;
    // Without a receiver the next group starts a new count at second 0. The slots are cleared as
    // well, since old entries with low numbers would otherwise pass for seconds of the new count.
    if (node.empty()) {
        counting = false;
        seconds.fill(Second{});
    }
}

void LiveStatus::SetAlarms(const std::string& text) {
    MutexLock hold(lock);
    alarms = text;
}

void LiveStatus::Stop() {
    MutexLock hold(lock);
    stopped = true;
}

void LiveStatus::CountGroup(bool blockErrors, uint32_t now) {
    MutexLock hold(lock);
    if (!counting) {
        counting = true;
        countStart = now;
    }
    const uint32_t index = ElapsedMs(now, countStart) / 1000;
    Second& s = seconds[index % kWindowSeconds];
    // A slot is reused every 60 seconds: second 65 lands in slot 5, finds second 5 there and
    // starts it afresh. Nothing clears slots as time passes, so LineLocked has to skip the stale
    // ones.
    if (s.index != index || (s.groups == 0 && s.errored == 0)) s = Second{index, 0, 0};
    ++s.groups;
    if (blockErrors) ++s.errored;
}

std::string LiveStatus::LineLocked(uint32_t now) const {
    const bool german = language == platform::Language::German;
    uint64_t groups = 0, errored = 0;
    double span = 1.0;
    if (counting) {
        const uint32_t elapsed = ElapsedMs(now, countStart);
        const uint32_t current = elapsed / 1000;
        for (const Second& s : seconds) {
            // At second 70 a slot from second 11 still counts (59 back) and one from second 10
            // does not. The test against current comes first because the unsigned subtraction
            // would wrap for a later index.
            if (s.groups != 0 && s.index <= current && current - s.index < kWindowSeconds) {
                groups += s.groups;
                errored += s.errored;
            }
        }
        // The window is the 59 whole seconds before the current one and the
        // part of the current one that has passed; a young count is divided
        // by the time it has run.
        const uint32_t window = (kWindowSeconds - 1) * 1000 + elapsed % 1000;
        // At 90500 ms the window is 59500 ms and the groups are divided by 59.5; at 12000 ms the
        // count itself is shorter, so they are divided by 12.
        const uint32_t ms = elapsed < window ? elapsed : window;
        // The first second counts as a whole one, which avoids a division by zero and a wild rate
        // from the first few groups.
        span = ms < 1000 ? 1.0 : static_cast<double>(ms) / 1000.0;
    }
    const double rate = static_cast<double>(groups) / span;
    // With no groups the share is 0 rather than 0/0; 3 errored groups out of 40 give 7.5.
    const double share = groups == 0 ? 0.0 : 100.0 * static_cast<double>(errored) / static_cast<double>(groups);

    std::string line;
    if (german) {
        line = port != 0 ? "Port " + std::to_string(port) : "kein Port offen";
        if (clientCount == 0)
            line += ", kein Client";
        else if (clientCount == 1 && !client.empty())
            line += ", Client " + client;
        else
            line += ", " + std::to_string(clientCount) + (clientCount == 1 ? " Client, " : " Clients, ") +
                    (client.empty() ? std::string("keine Steuerung") : "Steuerung " + client);
        line += receiver.empty() ? ", kein Empfänger" : ", Empfänger " + receiver;
        line += ", " + Decimal(rate, true) + " Gruppen/s, " + Decimal(share, true) +
                " % mit Blockfehlern in der letzten Minute";
        if (!alarms.empty()) line += "; Alarme: " + alarms;
    } else {
        line = port != 0 ? "port " + std::to_string(port) : "no port open";
        if (clientCount == 0)
            line += ", no client";
        else if (clientCount == 1 && !client.empty())
            line += ", client " + client;
        else
            line += ", " + std::to_string(clientCount) + (clientCount == 1 ? " client, " : " clients, ") +
                    (client.empty() ? std::string("no controller") : "controller " + client);
        line += receiver.empty() ? ", no receiver" : ", receiver " + receiver;
        line += ", " + Decimal(rate, false) + " groups/s, " + Decimal(share, false) +
                "% with block errors in the last minute";
        if (!alarms.empty()) line += "; alarms: " + alarms;
    }
    return line;
}

std::string LiveStatus::Line(uint32_t now) const {
    MutexLock hold(lock);
    return LineLocked(now);
}

void LiveStatus::Publish(uint32_t now) {
    MutexLock hold(lock);
    if (stopped || (published && ElapsedMs(now, lastPublished) < kIntervalMs)) return;
    std::string line = LineLocked(now);
    if (published && line == lastLine) return;
    // A newline would end the assignment and start another.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Sent with the lock still held, which is why Stop cannot return while a line is on its way.
    notifier.Notify("STATUS=" + line);
    published = true;
    lastPublished = now;
    lastLine = std::move(line);
}

int LiveStatus::PendingMs(uint32_t now) const {
    MutexLock hold(lock);
    if (stopped) return -1;
    if (!published) return 0;
    // The line is built for now, so a rate that shifts merely because time passes counts as a
    // change too.
    if (LineLocked(now) == lastLine) return -1;
    const uint32_t elapsed = ElapsedMs(now, lastPublished);
    // With 400 ms gone since the last line, 600 remain; the comparison first keeps the unsigned
    // subtraction from wrapping.
    return elapsed >= kIntervalMs ? 0 : static_cast<int>(kIntervalMs - elapsed);
}
