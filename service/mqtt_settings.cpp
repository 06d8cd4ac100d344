/*
 * Checks the MQTT switches, keeps them in the settings store and turns the stored values back into
 * settings for a start. Check validates the switches into a list, Save writes that list, and Load,
 * at a later start, reads the entries and tests the files again. The key table ties switch names
 * to entry names for both Check and Describe. File contents read on the way are wiped before the
 * functions return.
 */
#include "service/mqtt_settings.h"

#include "mqtt/broker_url.h"
#include "platform/ascii.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/wipe.h"

namespace mqtt_settings {

namespace {

// Entry names in the section; the switch is "-" + the key + ":".
struct Entry {
    // In lower case, because Check lowers the given switch before EntryOf compares it exactly.
    const char* key;
    // The name in the store. Load spells these names out again, so a rename must be made in both
    // places, and values kept under the old name are then no longer found.
    const char* entry;
};
const Entry kEntries[] = {
    {"mqtt", "Url"},
    {"mqtt-prefix", "Prefix"},
    {"mqtt-client", "ClientId"},
    {"mqtt-user", "User"},
    {"mqtt-password-file", "PasswordFile"},
    {"mqtt-ca", "CaFile"},
    {"mqtt-groups", "Groups"},
};
// In bytes (65536). The text "larger than 64 KiB" in ReadableFile has to follow a change here.
constexpr size_t kMaxFile = 64 * 1024;

void Wipe(std::string& text) {
    // The whole buffer: a short string moved away leaves its characters
    // in the object.
    platform::WipeMemory(text.data(), text.capacity());
    // Clearing comes after the wipe: it sets the length to 0 but leaves the characters in the
    // buffer.
    text.clear();
    text.shrink_to_fit();
}

bool Off(const std::string& value) { return platform::EqualsNoCase(value, "off"); }

// Reads the whole file to learn whether it can be read; the content is dropped and reason is set
// on failure.
bool ReadableFile(const std::string& path, std::string& reason) {
    std::string content;
    const platform::Status read = platform::ReadRegularFile(path, kMaxFile, content);
    // Wiped before the status is looked at, so a read that failed halfway leaves nothing behind
    // either.
    Wipe(content);
    if (read.ok()) return true;
    if (platform::IsNotRegularFile(read)) {
        reason = "not a regular file";
    } else if (platform::IsFileTooLarge(read)) {
        reason = "larger than 64 KiB";
    } else {
        reason = read.Message();  // the system's text
    }
    return false;
}

// True with out left empty means the entry is to be deleted, which is how "off" and "default"
// return to the unset state. True with a value means store it; false sets why.
bool CheckOne(const std::string& key, const std::string& value, std::optional<std::string>& out,
              std::string& why) {
    const bool off = Off(value);
    if (key == "mqtt") {
        if (off) return true;
        mqtt::BrokerUrl url;
        if (!mqtt::ParseBrokerUrl(value, url)) {
            why =
                "give mqtt://host[:port] or mqtts://host[:port] with a port from 1 to 65535, or "
                "off";
            return false;
        }
        out = value;
        return true;
    }
    if (key == "mqtt-prefix") {
        if (platform::EqualsNoCase(value, "default")) return true;
        // The empty test has to come first, since front() and back() need a character. "plant/a"
        // passes, "/plant" and "plant/#" do not. A NUL is refused because Save passes the value on
        // as a C string, which would end there.
        if (value.empty() || value.front() == '/' || value.back() == '/' ||
            value.find_first_of("+#") != std::string::npos ||
            value.find('\0') != std::string::npos) {
            why =
                "give topic levels separated by '/', without '+' or '#' and without a '/' at "
                "either end, or default";
            return false;
        }
        out = value;
        return true;
    }
    if (key == "mqtt-client") {
        if (off) return true;
        // Accepts '!' to '~'. Bytes above 127 fail whichever sign char has: as negative values
        // they are below the blank, as positive ones above '~'.
        for (char c : value)
            if (c <= ' ' || c > '~') {
                why = "give printable characters without blanks, or off";
                return false;
            }
        if (value.size() > 128) {
            why = "give at most 128 characters";
            return false;
        }
        out = value;
        return true;
    }
    if (key == "mqtt-user") {
        // Any other text is taken as it is; a user really named "off" cannot be given.
        if (!off) out = value;
        return true;
    }
    if (key == "mqtt-password-file" || key == "mqtt-ca") {
        if (off) return true;
        if (value.empty() || value.front() != '/') {
            why = "give the file's absolute path, or off";
            return false;
        }
        std::string reason;
        if (!ReadableFile(value, reason)) {
            why = "the file cannot be read (" + reason + ")";
            return false;
        }
        out = value;
        return true;
    }
    if (key == "mqtt-groups") {
        if (platform::EqualsNoCase(value, "on")) {
            out = "on";
            return true;
        }
        if (off) return true;
        why = "give on or off";
        return false;
    }
    why = "no such switch";
    return false;
}

const char* EntryOf(const std::string& key) {
    for (const Entry& e : kEntries)
        if (key == e.key) return e.entry;
    return nullptr;
}

// A missing entry, a failed read and a stored empty text all come back as "", which the callers
// treat as not set.
std::string Get(const alarm_settings::Store& store, const char* entry) {
    std::string value;
    if (!store.read(entry, value)) value.clear();
    return value;
}

// Makes one topic level of any text: "a/b+c" becomes "a_b_c", and "" becomes "_" so that the level
// does not vanish. The cast keeps UTF-8 bytes, negative where char is signed, from counting as
// control characters.
std::string Level(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < ' ') c = '_';
    return out.empty() ? "_" : out;
}

}  // namespace

bool Check(const std::vector<std::pair<std::string, std::string>>& switches, Checked& checked,
           std::string& message) {
    checked.clear();
    for (const auto& [given, value] : switches) {
        std::string key = given;
        // Lowers ASCII letters without regard to the locale; the message below still shows the
        // switch as typed.
        for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const char* entry = EntryOf(key);
        std::optional<std::string> out;
        std::string why;
        // A password file's path is no secret; its content never appears.
        if (entry == nullptr || !CheckOne(key, value, out, why)) {
            message = "orvelbridge: invalid -" + given + ": \"" + value + "\": " + why;
            checked.clear();
            return false;
        }
        // A switch given twice is listed twice; Save writes in this order, so the later one wins.
        checked.emplace_back(entry, out);
    }
    return true;
}

bool Save(const Checked& checked, const alarm_settings::Store& store, std::string& message) {
    for (const auto& [entry, value] : checked) {
        // A null value asks the store to delete the entry. Entries handled before a failure are
        // not undone.
        if (!store.write(entry.c_str(), value ? value->c_str() : nullptr)) {
            message =
                "orvelbridge: cannot store the MQTT setting " + entry + " in the state directory";
            return false;
        }
    }
    return true;
}

bool Load(const alarm_settings::Store& store, const std::string& defaultPrefix,
          mqtt::Settings& settings, std::string& why) {
    why.clear();
    const std::string url = Get(store, "Url");
    if (url.empty()) return false;
    // Collected apart from the caller's settings, which stay untouched on every path that returns
    // false.
    mqtt::Settings s;
    if (!mqtt::ParseBrokerUrl(url, s.connect.url)) {
        why = "The stored MQTT broker \"" + url + "\" is no broker's URL";
        return false;
    }
    s.prefix = Get(store, "Prefix");
    if (s.prefix.empty()) s.prefix = defaultPrefix;
    s.connect.clientId = Get(store, "ClientId");
    s.connect.user = Get(store, "User");
    s.connect.caFile = Get(store, "CaFile");
    s.groups = platform::EqualsNoCase(Get(store, "Groups"), "on");
    // Tested again although Check did so, because the file may have changed since the switch was
    // given.
    if (!s.connect.caFile.empty()) {
        std::string reason;
        if (!ReadableFile(s.connect.caFile, reason)) {
            why = "The MQTT CA file " + s.connect.caFile + " cannot be read (" + reason + ")";
            return false;
        }
    }
    const std::string passwordFile = Get(store, "PasswordFile");
    std::string content;
    if (!passwordFile.empty()) {
        const platform::Status read = platform::ReadRegularFile(passwordFile, kMaxFile, content);
        if (!read.ok()) {
            // Only a failed open or read has a reason to show: the system's.
            const bool systemFailure = read.SystemCode() != 0;
            const std::string reason = systemFailure ? read.Message() : std::string();
            Wipe(content);
            why = "The MQTT password file " + passwordFile + " cannot be read" +
                  (reason.empty() ? std::string() : " (" + reason + ")");
            return false;
        }
    }
    // The old password is wiped first, as the move below could free or reuse its buffer with the
    // characters still in it.
    Wipe(settings.connect.password);
    settings = std::move(s);
    // The first line is the password; a file written by an editor ends in
    // a line break that is no part of it. Read straight into its one place.
    const size_t end = content.find_first_of("\r\n");
    // "secret\r\n" gives end 6 and the password "secret". Without a line break the whole content
    // is taken; with no file, or an empty one, the password is empty.
    settings.connect.password.assign(content, 0, end == std::string::npos ? content.size() : end);
    Wipe(content);
    return true;
}

std::string Describe(const alarm_settings::Store& store) {
    std::string text;
    for (const Entry& e : kEntries) {
        const std::string value = Get(store, e.entry);
        if (!value.empty()) text += std::string("-") + e.key + ":" + value + "\n";
    }
    // With nothing stored at all, the text is the switch that stands for that state.
    return text.empty() ? "-mqtt:off\n" : text;
}

// Host "srv/1" and an empty receiver give a prefix ending in "/srv_1/_", so it has three levels
// whatever the names hold.
std::string DefaultPrefix(const std::string& host, const std::string& receiver) {
    return "orvelbridge/" + Level(host) + "/" + Level(receiver);
}

}  // namespace mqtt_settings
