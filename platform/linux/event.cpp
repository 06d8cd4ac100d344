/*
 * Keeps the event's state in an eventfd counter: nonzero is set, zero is clear. Set adds one, a
 * read empties it, and poll looks without changing it. Wait polls and then acknowledges, which
 * clears auto-reset events only.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/linux/errno_status.h"
#include "platform/linux/unique_fd.h"

platform::Status Event::Create(bool manualReset, std::unique_ptr<Event>& out) {
    out.reset();
    platform::UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.Valid()) {
        const int err = errno != 0 ? errno : EIO;
        return platform::FromErrno(err,
                                   std::string("make an event (eventfd): ") + std::strerror(err));
    }
    // Until the object exists the descriptor stays with fd, so a failed allocation does not leak
    // it.
    out.reset(new (std::nothrow) Event(fd.Get(), manualReset));
    if (!out) return platform::FromErrno(ENOMEM, "make an event: out of memory");
    fd.Release();
    return {};
}

namespace {
int Fd(intptr_t native) { return static_cast<int>(native); }
}  // namespace

Event::~Event() { close(Fd(native)); }

void Event::Set() {
    const uint64_t one = 1;
    // EAGAIN means the counter is saturated, which is still "set".
    while (write(Fd(native), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::Reset() {
    uint64_t value = 0;
    // One read takes the whole count, so three Sets clear at once; on a clear event it fails with
    // EAGAIN and the loop ends.
    while (read(Fd(native), &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void Event::Acknowledge() {
    if (!manual) Reset();
}

bool Event::IsSet() const {
    pollfd p{Fd(native), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

bool Event::Wait(int timeoutMs) {
    pollfd p{Fd(native), POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // 0 is a time-out; a poll error other than EINTR also gives false.
        if (r != 1) return false;
        Acknowledge();
        return true;
    }
}
