/*
 * Records event entries in the systemd journal, with syslog as the fallback, for sources
 * registered under numeric handles. Write looks up the source name under the lock, releases it,
 * echoes the line to the console, then tries the journal and takes the lock again only if it must
 * use syslog. The handle table and the syslog identity share that one lock. A handle has to come
 * from Open and works until Close removes it.
 */
#include "platform/linux/journal_event_sink.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

// The entry's code location would only name this file; leave it out.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "platform/journal_message_id.h"
#include "platform/linux/errno_status.h"
#include "platform/win32_error.h"

namespace platform {

namespace {
// Two digits per byte, high nibble first: 0x3F gives "3F", and empty data gives an empty string.
std::string Hex(const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
}  // namespace

JournalEventSink::JournalEventSink(std::string socketPath) : journalSocket(std::move(socketPath)) {}

JournalEventSink::~JournalEventSink() {
    // Only a log this object opened is closed, and that happens before syslogIdent, whose buffer
    // it points into, is destroyed.
    if (syslogOpen) {
        closelog();
    }
}

Status JournalEventSink::Open(const std::string& serverName, const std::string& sourceName,
                              EventSourceHandle& handle) {
    // Cleared first, so a refused call does not leave an old handle with the caller.
    handle = kNoEventSource;
    // Entries go to this machine's journal only; a named remote computer
    // has no meaning here.
    if (!serverName.empty()) {
        return Status::Failure(ErrorKind::kNotSupported, win32::kNotSupported,
                               "event sources on another computer (" + serverName + ")");
    }
    MutexLock guard(lock);
    handle = nextHandle++;
    // When the counter wraps onto kNoEventSource it restarts at 1, since that value means "no
    // source" and must not be handed out.
    if (nextHandle == kNoEventSource) {
        nextHandle = 1;
    }
    sources[handle] = sourceName;
    return Status::Ok();
}

Status JournalEventSink::Close(EventSourceHandle handle) {
    MutexLock guard(lock);
    // erase returns how many entries it removed, so an unknown handle, or the same one closed
    // twice, reports EventSourceNotOpen.
    return sources.erase(handle) == 1 ? Status::Ok() : EventSourceNotOpen();
}

void JournalEventSink::SetConsoleEcho(bool on) {
    if (on)
        console.Start();
    else
        console.Stop();
}

int JournalEventSink::Priority(uint16_t type) {
    switch (type) {
        case kEventTypeError: return LOG_ERR;
        case kEventTypeWarning: return LOG_WARNING;
        // Types other than error and warning, unknown ones included, are logged as information and
        // not refused.
        default: return LOG_INFO;
    }
}

std::string JournalEventSink::ConsoleLine(const EventEntry& entry) {
    char head[48];
    // Only the type name and the ID go through the fixed buffer; the text can have any length and
    // is appended afterwards.
    std::snprintf(head, sizeof head, "%s 0x%08X ", EventTypeName(entry.type),
                  static_cast<unsigned>(entry.eventId));
    return head + entry.text;
}

bool JournalEventSink::JournalReachable() const {
    // Asked anew for each entry, so a journal that appears later is picked up. A path that exists
    // but is no socket counts as unreachable.
    struct stat st {};
    return stat(journalSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Status JournalEventSink::WriteJournal(const std::string& source, const EventEntry& entry) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(entry.eventId));
    std::vector<std::string> fields;
    fields.push_back("MESSAGE=" + entry.text);
    fields.push_back("PRIORITY=" + std::to_string(Priority(entry.type)));
    fields.push_back("SYSLOG_IDENTIFIER=" + source);
    fields.push_back("MESSAGE_ID=" + JournalMessageId(entry.eventId));
    fields.push_back(std::string("ORVEL_EVENT_ID=") + id);
    fields.push_back("ORVEL_EVENT_TYPE=" + std::to_string(entry.type));
    if (entry.category != 0) {
        fields.push_back("ORVEL_EVENT_CATEGORY=" + std::to_string(entry.category));
    }
    for (size_t i = 0; i < entry.strings.size(); ++i) {
        // Field numbers start at 1: strings[0] becomes ORVEL_STRING1. Where JournalInsertField has
        // a name for that number, the same value is stored a second time under it.
        fields.push_back("ORVEL_STRING" + std::to_string(i + 1) + "=" + entry.strings[i]);
        if (std::string twin = JournalInsertField(i + 1); !twin.empty()) {
            fields.push_back(twin + "=" + entry.strings[i]);
        }
    }
    if (!entry.rawData.empty()) {
        fields.push_back("ORVEL_RAW_DATA=" + Hex(entry.rawData));
    }
    // The iovecs point into the strings of fields, so fields must be complete here and stay
    // unchanged until the send returns.
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    for (auto& f : fields) {
        iov.push_back({f.data(), f.size()});
    }
    const int r = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    return r < 0 ? FromErrno(-r, "write to the journal") : Status::Ok();
}

std::string JournalEventSink::SyslogTag(const std::string& source) {
    // A syslog tag ends at the first blank, so "Kelmont OrvelBridge" would
    // arrive as "Kelmont": every run of other characters becomes one '-'.
    std::string tag;
    bool gap = false;
    for (char c : source) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
        if (keep) {
            // The dash is written only once a kept character follows and the tag has begun, so
            // blanks at either end vanish: " A  B " gives "A-B".
            if (gap && !tag.empty()) tag += '-';
            tag += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return tag.empty() ? "orvelbridge" : tag;
}

void JournalEventSink::WriteSyslog(const std::string& source, const EventEntry& entry) {
    std::string tag = SyslogTag(source);
    if (!syslogOpen || syslogIdent != tag) {
        if (syslogOpen) {
            closelog();
        }
        // Assigning can move the string's buffer, so the log that still points at it is closed
        // beforehand.
        syslogIdent = tag;
        openlog(syslogIdent.c_str(), LOG_PID, LOG_DAEMON);
        syslogOpen = true;
    }
    // The text is an argument and not the format, so a '%' in it is printed as it stands.
    syslog(Priority(entry.type), "0x%08X %s", static_cast<unsigned>(entry.eventId), entry.text.c_str());
}

Status JournalEventSink::Write(EventSourceHandle handle, const EventEntry& entry) {
    std::string source;
    {
        // The name is copied out, so the writes below need no lock and a concurrent Close cannot
        // pull it away.
        MutexLock guard(lock);
        auto it = sources.find(handle);
        if (it == sources.end()) return EventSourceNotOpen();
        source = it->second;
    }
    // One write per line, so lines from several threads never interleave.
    console.Write(ConsoleLine(entry) + "\n");
    // A journal that refuses the entry (full, restarting) is not a reason to
    // lose it: syslog gets it then.
    if (JournalReachable() && WriteJournal(source, entry).ok()) return Status::Ok();
    // Held from the tag check to the syslog call, so another thread cannot switch the identity in
    // between. syslog returns no result, hence the Ok.
    MutexLock guard(lock);
    WriteSyslog(source, entry);
    return Status::Ok();
}

}  // namespace platform
