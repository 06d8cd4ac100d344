/*
 * Keeps a one-minute tally in a ring of one-second slots: Count reuses a slot when its turn comes
 * round again, and Sum skips stale slots itself, so no timer has to clear them.
 */
#include "rds/error_window.h"

namespace rds {

void ErrorWindow::Count(bool errored, uint32_t nowMs) {
    if (!counting) {
        counting = true;
        start = nowMs;
    }
    const uint32_t index = (nowMs - start) / 1000;
    Second& s = seconds[index % kSeconds];
    // A slot still holding a second a minute old (or more) starts again.
    if (s.index != index || s.groups == 0) s = Second{index, 0, 0};
    ++s.groups;
    if (errored) ++s.errored;
}

void ErrorWindow::Reset() {
    counting = false;
    seconds.fill(Second{});
}

ErrorWindow::Totals ErrorWindow::Sum(uint32_t nowMs) const {
    Totals t;
    if (!counting) return t;
    const uint32_t current = (nowMs - start) / 1000;
    for (const Second& s : seconds) {
        // With current at 75, slots from second 16 to 75 count.
        if (s.groups != 0 && s.index <= current && current - s.index < kSeconds) {
            t.groups += s.groups;
            t.errored += s.errored;
        }
    }
    return t;
}

}  // namespace rds
