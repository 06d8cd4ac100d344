#pragma once

#include "platform/event.h"

// The eventfd behind an Event, for a poll() set.
inline int EventFd(const Event& event) { return static_cast<int>(event.Native()); }
