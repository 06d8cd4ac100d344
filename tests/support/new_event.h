#pragma once

#include <memory>
#include <stdexcept>

#include "platform/event.h"

// An event for a test or a benchmark. One that cannot be made throws with
// the reason, which fails the test there (GoogleTest reports it) rather
// than leaving a null to crash on later.
inline std::unique_ptr<Event> NewEvent(bool manualReset = false) {
    std::unique_ptr<Event> event;
    const platform::Status made = Event::Create(manualReset, event);
    if (!made) throw std::runtime_error(made.ToString());
    return event;
}
