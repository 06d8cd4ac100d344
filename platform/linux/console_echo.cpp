#include "platform/console_echo.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

ConsoleEcho::~ConsoleEcho() { Stop(); }

void ConsoleEcho::Start() {
    MutexLock guard(lock);
    if (way != Way::None) return;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        way = Way::Socket;  // send() takes MSG_DONTWAIT per call
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // O_NONBLOCK on descriptor 2 itself would change the stream for
        // every process sharing it; a fresh open of the same pipe or
        // terminal gets a description of our own.
        ownFd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        way = ownFd >= 0 ? Way::Own : Way::Poll;
    } else {
        way = Way::Plain;  // a file: a write does not wait for a reader
    }
}

void ConsoleEcho::Stop() {
    MutexLock guard(lock);
    if (ownFd >= 0) close(ownFd);
    ownFd = -1;
    way = Way::None;
}

bool ConsoleEcho::Put(const std::string& text) {
    ssize_t n = -1;
    switch (way) {
        case Way::None: return true;
        case Way::Socket:
            n = send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Way::Own: n = write(ownFd, text.data(), text.size()); break;
        case Way::Poll: {
            // Where no descriptor of our own could be had: write only when
            // the stream says it has room (a pipe then takes a line of up to
            // PIPE_BUF bytes whole).
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
            n = write(STDERR_FILENO, text.data(), text.size());
            break;
        }
        case Way::Plain: n = write(STDERR_FILENO, text.data(), text.size()); break;
    }
    return n == static_cast<ssize_t>(text.size());
}

void ConsoleEcho::Write(const std::string& line) {
    // Up to PIPE_BUF bytes go into a pipe whole or not at all.
    std::string text = line.size() <= PIPE_BUF ? line : line.substr(0, PIPE_BUF - 1) + "\n";
    MutexLock guard(lock);
    if (way == Way::None) return;
    if (dropped != 0) {
        const std::string note = "(" + std::to_string(dropped) +
                                 " event lines not shown: standard error did not take them)\n";
        if (!Put(note)) {
            ++dropped;
            return;
        }
        dropped = 0;
    }
    if (!Put(text)) ++dropped;
}

}  // namespace platform
