/*
 * Turns the operator's text into a choice of receiver and applies it to the interfaces that are
 * present. ParseReceiverChoice fills a ReceiverChoice, FindReceivers probes what the backend
 * lists, and ChosenPaths filters that result through ChoiceMatches into the paths to try. Nothing
 * here keeps state between calls. For a parsed choice, Text gives a form that ParseReceiverChoice
 * reads back as the same choice.
 */
#include "device/receiver_choice.h"

#include "platform/ascii.h"

namespace {

// Printable ASCII; blanks only where allowed and never at either end, where
// they would be lost between a shell, a unit file and a registry value.
bool Printable(const std::string& text, bool blanks) {
    // The empty test must come first: front and back are undefined on an empty string.
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    for (const char c : text) {
        // Bytes from 0x80 up count as 128 to 255 whatever the sign of char, so UTF-8 text fails
        // the upper bound.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || (u == ' ' && !blanks)) return false;
    }
    return true;
}

}  // namespace

std::string ReceiverChoice::Text() const {
    switch (kind) {
        case Kind::Any: return {};
        case Kind::Serial: return value;
        case Kind::Path: return "path=" + value;
    }
    return {};
}

bool ParseReceiverChoice(const std::string& text, ReceiverChoice& choice, std::string& error) {
    if (text.empty() || platform::EqualsNoCase(text, "any")) {
        // A fresh object also clears a value left from an earlier choice.
        choice = ReceiverChoice{};
        return true;
    }
    if (platform::StartsWithNoCase(text, "path=")) {
        const std::string path = text.substr(5);
        // A bare "path=" ends here as an error, since Printable refuses empty text; it is not
        // tried as a serial number. On failure choice stays as it was.
        if (path.size() > kMaxChoicePathLength || !Printable(path, true)) {
            error = "give the path as orvelbridge -list prints it (1 to 259 printable characters)";
            return false;
        }
        choice = {ReceiverChoice::Kind::Path, path};
        return true;
    }
    if (text.size() > kMaxChoiceSerialLength || !Printable(text, false)) {
        error = "give the serial number as orvelbridge -list prints it (1 to 126 printable "
                "characters without blanks)";
        return false;
    }
    choice = {ReceiverChoice::Kind::Serial, text};
    return true;
}

bool ChoiceMatches(const ReceiverChoice& choice, const hid::InterfaceIdentity& identity,
                   const hid::HidBackend& backend) {
    switch (choice.kind) {
        case ReceiverChoice::Kind::Any: return true;
        // Serial numbers are compared exactly: two receivers may differ in
        // the case of one letter only.
        case ReceiverChoice::Kind::Serial: return !identity.serial.empty() && identity.serial == choice.value;
        case ReceiverChoice::Kind::Path:
            // As the system compares paths: exactly on Linux, without regard
            // to case on Windows.
            return (!identity.location.empty() && backend.SamePath(identity.location, choice.value)) ||
                   backend.SamePath(identity.path, choice.value);
    }
    return false;
}

std::vector<hid::InterfaceIdentity> FindReceivers(hid::HidBackend& backend, uint16_t vendorId,
                                                  uint16_t productId) {
    std::vector<std::string> paths = backend.ListInterfaces();
    // The cut comes before the loop, so it bounds the number of probes, not just the number of
    // results.
    if (paths.size() > hid::kMaxInterfaces) paths.resize(hid::kMaxInterfaces);
    std::vector<hid::InterfaceIdentity> found;
    for (const std::string& path : paths) {
        hid::InterfaceIdentity identity;
        if (backend.Probe(path, vendorId, productId, identity)) found.push_back(std::move(identity));
    }
    return found;
}

// A match by location still yields the interface's own path. The result is empty when nothing
// matches.
std::vector<std::string> ChosenPaths(const ReceiverChoice& choice,
                                     const std::vector<hid::InterfaceIdentity>& found,
                                     const hid::HidBackend& backend) {
    std::vector<std::string> paths;
    for (const hid::InterfaceIdentity& identity : found)
        if (ChoiceMatches(choice, identity, backend)) paths.push_back(identity.path);
    return paths;
}
