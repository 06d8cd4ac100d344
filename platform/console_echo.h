#pragma once

#include <cstdint>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace platform {

// Lines copied to standard error that never wait for its reader: a line the
// stream cannot take at once (a stalled terminal, a pipe nobody reads, a
// full journal stream) is dropped and counted, and the count is shown
// before the next line that gets through. Thread-safe; writes nothing while
// no descriptor is chosen.
class ConsoleEcho {
public:
    ConsoleEcho() = default;
    ~ConsoleEcho();
    ConsoleEcho(const ConsoleEcho&) = delete;
    ConsoleEcho& operator=(const ConsoleEcho&) = delete;

    // Looks at what standard error is now and picks a way to write to it
    // without blocking; Stop forgets it.
    void Start();
    void Stop();
    // One line, its line break included; cut to what one write keeps whole.
    void Write(const std::string& line);

private:
    enum class Way { None, Socket, Own, Poll, Plain };
    // True when all of text went out.
    bool Put(const std::string& text) REQUIRES(lock);

    Mutex lock;
    Way way GUARDED_BY(lock) = Way::None;
    int ownFd GUARDED_BY(lock) = -1;  // a non-blocking descriptor of our own on the same stream
    uint64_t dropped GUARDED_BY(lock) = 0;
};

}  // namespace platform
