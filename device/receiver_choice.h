#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid.h"

// Which receiver an instance serves when several are plugged in: any (the
// first found, as a single receiver always was), the one with a given HID
// serial number, or the one plugged in at a given place.
struct ReceiverChoice {
    enum class Kind { Any, Serial, Path };
    Kind kind = Kind::Any;
    std::string value;  // the serial number or the path; empty for Any

    bool IsAny() const { return kind == Kind::Any; }
    // As an operator writes it after -device: ("any", "path=<p>" or the
    // serial), and as it is stored ("" for any).
    std::string Text() const;
};

// The longest serial number or path taken: a USB string descriptor holds at
// most 126 characters; paths get the room of the interface path buffer.
constexpr size_t kMaxChoiceSerialLength = 126;
constexpr size_t kMaxChoicePathLength = 259;

// "any" (any case) and "" choose any; "path=<p>" (key in any case) a place;
// anything else a serial number. A serial or path must be 1 to its maximum
// printable ASCII characters (blanks inside a path allowed). False with a
// sentence in error.
bool ParseReceiverChoice(const std::string& text, ReceiverChoice& choice, std::string& error);

// Whether the probed interface is the chosen receiver. A path matches the
// interface's location or, as the backend compares paths, its own path.
bool ChoiceMatches(const ReceiverChoice& choice, const hid::InterfaceIdentity& identity,
                   const hid::HidBackend& backend);

// Every present interface that carries the identifiers, probed without
// being opened, in the backend's order.
std::vector<hid::InterfaceIdentity> FindReceivers(hid::HidBackend& backend, uint16_t vendorId,
                                                  uint16_t productId);

// Of the receivers found, the paths to try in order: all of them for Any,
// else those the choice matches.
std::vector<std::string> ChosenPaths(const ReceiverChoice& choice,
                                     const std::vector<hid::InterfaceIdentity>& found,
                                     const hid::HidBackend& backend);
